#pragma once
// A private scratch directory for a test or a benchmark, removed with everything in it when the
// object goes, also after a failed assertion.
//
// Header-only, for every test program and the benchmarks; include it as
// "tests/support/ScratchDirectory.hpp" (the repository root is on their include path).

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

// `<base>/<prefix>-XXXXXX`, made by mkdtemp (so mode 0700 and a name no other process holds), where
// <base> is $TMPDIR when that is an absolute path and /tmp otherwise. The path is returned as made,
// not resolved: a test that needs the canonical path asks for it.
//
// Construction throws std::system_error when mkdtemp fails. The destructor removes the tree and
// ignores a failure to do so (it cannot report one); it does not follow symbolic links inside it. Not
// copyable or movable: the object is the directory's one owner. Not thread-safe; use from one thread.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(std::string_view prefix) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" +
                              std::string(prefix) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::system_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace testsupport
