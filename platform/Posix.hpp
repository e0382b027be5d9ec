#pragma once
// Plain POSIX helpers: one owner of an open file descriptor, a call retried while a signal interrupts
// it, and reads and writes of a whole buffer.
//
// Header-only and over the C library alone, so that everything can include it: the common code that
// every platform implementation links (FileReading.cpp), platform/linux, and the runtime writer
// library, an archive installed on its own that links nothing of the platform layer. Nothing here
// allocates or takes a lock, so every function may also be called between fork and exec.
//
// Thread: any. A FileDescriptor has one owner at a time; moving hands the descriptor over.

#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

#include <unistd.h>

namespace platform::posix {

// Calls `call` again while it fails with EINTR, at most `retries` times after the first, and returns
// its last result, which may then be a failure with EINTR: a storm of signals cannot keep the caller in
// the loop without bound.
template <typename Call> auto retryOnInterrupt(int retries, Call&& call) -> decltype(call()) {
    for (int attempt = 0;; ++attempt) {
        auto result = call();
        if (!(result < 0 && errno == EINTR) || attempt == retries) {
            return result;
        }
    }
}

// The same without a practical bound, for calls that do not block, or whose blocking is bounded
// otherwise (a timeout, a peer that is bound to answer).
template <typename Call> auto retryOnInterrupt(Call&& call) -> decltype(call()) {
    return retryOnInterrupt(std::numeric_limits<int>::max(), std::forward<Call>(call));
}

// How much of a buffer a readAll or writeAll moved, and why it stopped short: `error` is the errno of
// the call that failed, 0 when all was moved or (for a read) end of file came first.
struct Transfer {
    std::size_t count = 0;
    int error = 0;
};

// Calls `move(offset)` (a read or a write of the rest from there) until `size` bytes are moved or a
// call moves nothing, in which case `error` is `nothingMoved`.
template <typename Move> Transfer transferAll(std::size_t size, int retries, int nothingMoved, Move&& move) {
    Transfer done;
    while (done.count < size) {
        const ssize_t count = retryOnInterrupt(retries, [&] { return move(done.count); });
        if (count <= 0) {
            done.error = count < 0 ? errno : nothingMoved;
            break;
        }
        done.count += static_cast<std::size_t>(count);
    }
    return done;
}

// Reads into `buffer` until `size` bytes are in or end of file; EINTR is retried, `retries` times a
// call. On a non-blocking descriptor with nothing to read it stops with EAGAIN.
inline Transfer readAll(int fd, void* buffer, std::size_t size,
                        int retries = std::numeric_limits<int>::max()) {
    auto* bytes = static_cast<char*>(buffer);
    return transferAll(size, retries, 0, [&](std::size_t at) { return ::read(fd, bytes + at, size - at); });
}

// Writes all `size` bytes of `buffer`; EINTR is retried. A write that moves nothing stops with EIO
// rather than spinning.
inline Transfer writeAll(int fd, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const char*>(buffer);
    return transferAll(size, std::numeric_limits<int>::max(), EIO,
                       [&](std::size_t at) { return ::write(fd, bytes + at, size - at); });
}

// A move-only owner of one open file descriptor. The destructor closes what is still owned, so an
// early return or an exception never leaks a descriptor; close() does the same and says whether the
// descriptor was released cleanly, for a caller to whom a failed close means something (data a
// network file system could not write back).
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1)); // a self-move keeps the descriptor: fd_ is -1 by then
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over without closing it (to a directory stream, say).
    int release() { return std::exchange(fd_, -1); }

    // Closes the owned descriptor; false when close(2) failed (errno says why) or nothing was owned.
    // Never retried, here or anywhere: Linux releases the descriptor even when close fails with EINTR,
    // and a second close could hit a descriptor that another thread has been given in the meantime.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        if (fd < 0) {
            errno = EBADF;
            return false;
        }
        return ::close(fd) == 0;
    }

    // Closes the owned descriptor (if any) and takes `fd`. A failed close leaves nothing to undo here.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace platform::posix
