// Bounded whole-file reads over POSIX calls; shared by every platform implementation.
//
// The callers read files that another program owns and may replace with anything: a FIFO, a device,
// a symbolic link to one, or a file that keeps growing. None of these may stall the caller or make it
// hold more than the caller's limit, so the descriptor is opened non-blocking, anything that is not a
// regular file is refused before the first read, and no more than limit + 1 bytes are ever read.

#include "platform/FileManager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Owns one open descriptor. close() reports whether the descriptor was released cleanly; the
// destructor closes what is still open on an early return or an exception.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            // Nothing is left to report on this path: the read has already failed or been refused.
            static_cast<void>(close());
        }
    }

    int get() const { return fd_; }

    // Never retried: Linux releases the descriptor even when close fails with EINTR, and a second
    // close could hit a descriptor that another thread has been given in the meantime.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

int openForReading(const char* path) {
    // O_NONBLOCK makes opening a FIFO without a writer, or a device that waits for a carrier, return
    // at once; O_NOCTTY keeps a terminal under the name from becoming the controlling terminal of a
    // caller that leads its own session. O_NONBLOCK has no effect on reads of a regular file.
    for (;;) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// Reads until end of file or until `cap` bytes are in `content`; false on a read error.
bool readUpTo(int fd, std::size_t cap, std::size_t sizeHint, std::string& content) {
    // Start from the size that fstat reported (plus one byte to see end of file without a regrow);
    // files whose size is not known in advance, such as those under /proc, report 0 and grow the
    // buffer as they are read.
    std::size_t capacity = std::min(cap, std::max<std::size_t>(sizeHint + 1, 64));
    content.resize(capacity);
    std::size_t used = 0;
    while (used < cap) {
        if (used == capacity) {
            capacity = capacity > cap / 2 ? cap : capacity * 2;
            content.resize(capacity);
        }
        const ssize_t got = ::read(fd, content.data() + used, capacity - used);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    content.resize(used);
    return true;
}

} // namespace

std::optional<std::string> readFileBounded(const std::filesystem::path& path, std::size_t limit) {
    const int fd = openForReading(path.c_str());
    if (fd < 0) {
        return std::nullopt;
    }
    Descriptor descriptor(fd);

    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // A size already above the limit decides without reading. The size can change under us, so the
    // read below is bounded on its own and does not trust it.
    const auto reportedSize = static_cast<std::uintmax_t>(std::max<off_t>(status.st_size, 0));
    if (reportedSize > limit) {
        return std::nullopt;
    }

    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::string content;
    if (!readUpTo(descriptor.get(), cap, static_cast<std::size_t>(reportedSize), content)) {
        return std::nullopt;
    }
    if (!descriptor.close() || content.size() > limit) {
        return std::nullopt;
    }
    return content;
}

} // namespace platform
