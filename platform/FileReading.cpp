// Bounded whole-file reads over POSIX calls, shared by every platform implementation; the contract is
// in platform/FileManager.hpp. The files belong to other programs, which may put anything under the
// name (a FIFO, a device, a link to one, a file that keeps growing): none may stall the caller or make
// it hold more than its limit, and a failure tells a file that says "no" from a read that failed for
// reasons of its own.

#include "platform/FileManager.hpp"
#include "platform/Posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

// An interrupted call is tried again this many times before the read counts as unreadable.
constexpr int interruptedRetries = 8;

// What an errno says about the file under the name (FileReadProblem's table).
FileReadError errorFor(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return {FileReadProblem::missing, error};
    case EACCES:
    case EPERM:
        return {FileReadProblem::permission, error};
    case ENXIO:  // a socket, or a device without its driver
    case ENODEV: // a device file of no device
    case EISDIR:
        return {FileReadProblem::notRegularFile, error};
    case EFBIG:
    case EOVERFLOW:
        return {FileReadProblem::tooLarge, error};
    default:
        return {FileReadProblem::unreadable, error};
    }
}

int openForReading(const char* path) {
    // O_NONBLOCK makes opening a FIFO without a writer, or a device that waits for a carrier, return
    // at once; O_NOCTTY keeps a terminal under the name from becoming the controlling terminal of a
    // caller that leads its own session. O_NONBLOCK has no effect on reads of a regular file.
    return posix::retryOnInterrupt(
        interruptedRetries, [path] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
}

// Reads until end of file or until `cap` bytes are in `content`; the errno on a read error, 0 otherwise.
int readUpTo(int fd, std::size_t cap, std::size_t sizeHint, std::string& content) {
    // Start from the reported size plus one byte, to see end of file without a regrow; files under
    // /proc report 0 and grow the buffer as they are read.
    content.resize(std::min(cap, std::max<std::size_t>(sizeHint + 1, 64)));
    std::size_t used = 0;
    while (true) {
        const posix::Transfer read =
            posix::readAll(fd, content.data() + used, content.size() - used, interruptedRetries);
        used += read.count;
        if (read.error != 0 || used < content.size() || used == cap) {
            content.resize(used); // end of file came first, or the cap is reached
            return read.error;
        }
        content.resize(content.size() > cap / 2 ? cap : content.size() * 2);
    }
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stampOf(const struct stat& status) {
    return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uintmax_t>(std::max<off_t>(status.st_size, 0)),
                     nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

// The one bounded read. Opens `path`, refuses what is not a regular file and a reported size above
// `limit`; then lets `readFrom(fd)` read (it returns the errno of a failed read, 0 otherwise) and
// closes. `stamp` is what fstat said, once the file was found regular.
template <typename ReadFrom>
std::optional<FileReadError> readRegularFile(const char* path, std::size_t limit, FileStamp& stamp,
                                             ReadFrom&& readFrom) {
    posix::FileDescriptor descriptor(openForReading(path));
    struct stat status {};
    if (!descriptor || ::fstat(descriptor.get(), &status) != 0) {
        return errorFor(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return FileReadError{FileReadProblem::notRegularFile, 0};
    }
    stamp = stampOf(status);
    // A size already above the limit decides without reading. The size can change under us, so the
    // read is bounded on its own and does not trust it.
    if (stamp.size > limit) {
        return FileReadError{FileReadProblem::tooLarge, 0};
    }
    if (const int error = readFrom(descriptor.get())) {
        return errorFor(error);
    }
    if (!descriptor.close()) {
        // EIO from a network file system that could not write back, or EINTR: nothing about the file.
        return FileReadError{FileReadProblem::unreadable, errno};
    }
    return std::nullopt;
}

} // namespace

std::optional<FileStamp> regularFileStamp(const char* path) {
    struct stat status {};
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return stampOf(status);
}

FileReadInto readFileInto(const char* path, std::span<char> buffer) {
    FileStamp stamp;
    std::size_t length = 0;
    const std::optional<FileReadError> error =
        readRegularFile(path, std::numeric_limits<std::size_t>::max(), stamp, [&](int fd) {
            const posix::Transfer got = posix::readAll(fd, buffer.data(), buffer.size(), interruptedRetries);
            length = got.count;
            return got.error;
        });
    return FileReadInto{error ? 0 : length, stamp.size, error};
}

FileRead readFileBoundedWithReason(const std::filesystem::path& path, std::size_t limit) {
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    FileRead read;
    if (std::optional<FileReadError> error = readRegularFile(path.c_str(), limit, read.stamp, [&](int fd) {
            return readUpTo(fd, cap, static_cast<std::size_t>(read.stamp.size), read.content);
        })) {
        return FileRead{{}, {}, error};
    }
    if (read.content.size() > limit) {
        return FileRead{{}, {}, FileReadError{FileReadProblem::tooLarge, 0}};
    }
    return read;
}

} // namespace platform
