#pragma once
// A move-only owner of one open file descriptor (private to platform/linux).
//
// Thread: one owner at a time; moving hands the descriptor over. The destructor closes what is still
// owned, so an early return or an exception never leaks a descriptor.

#include <unistd.h>

namespace platform::linux_detail {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the owned descriptor (if any) and takes `fd`. close() is not retried on EINTR: on Linux
    // the descriptor is released even then, and a retry could close a descriptor another thread has
    // just been given. Its other failures (EIO on some file systems) leave nothing to undo here.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace platform::linux_detail
