#pragma once
// Makes this process's descriptor table full for as long as the object lives: the soft RLIMIT_NOFILE
// is lowered to the lowest descriptor number that is free, so the next open, dup or socket fails with
// EMFILE; the destructor puts the limit back. Nothing is opened to fill the table, so nothing is left
// behind.
//
// Header-only; include it as "tests/support/DescriptorTableFull.hpp". Affects the whole process: hold
// it only around the call under test, on a test that starts no threads of its own. Construction throws
// std::system_error when the limit can't be read or set.

#include <cerrno>
#include <system_error>

#include <sys/resource.h>
#include <unistd.h>

namespace testsupport {

class DescriptorTableFull {
  public:
    DescriptorTableFull() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            throw std::system_error(errno, std::system_category(), "getrlimit");
        }
        // dup hands out the lowest free number, which is the one the next open would get.
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) {
            throw std::system_error(errno, std::system_category(), "dup");
        }
        static_cast<void>(::close(lowestFree));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
            throw std::system_error(errno, std::system_category(), "setrlimit");
        }
    }
    ~DescriptorTableFull() { static_cast<void>(::setrlimit(RLIMIT_NOFILE, &saved_)); }
    DescriptorTableFull(const DescriptorTableFull&) = delete;
    DescriptorTableFull& operator=(const DescriptorTableFull&) = delete;

  private:
    rlimit saved_{};
};

} // namespace testsupport
