// Arbitrary bytes as the content of "recovery-enabled", read by the tick's readRecoveryFlagFile from a real
// file in a private scratch directory (made once, removed at exit). A crash, beyond the sanitizers' findings,
// is any answer other than "on exactly when the content is the three bytes yes".

#include "guardian/RuntimeFiles.hpp"

#include "contract/MainApplication.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

class ScratchRuntimeDirectory {
  public:
    ScratchRuntimeDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-fuzz-flag-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort(); // nothing can be fuzzed without it
        }
        path = pattern;
    }
    ~ScratchRuntimeDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Replaces the flag file's content with `content`; aborts when the file cannot be written, since the
// reader would then be judged on stale bytes.
void writeFlag(const std::filesystem::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchRuntimeDirectory directory; // destroyed at exit, after the last input
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = directory.path / std::string(contract::recoveryFlagFileName);
    writeFlag(file, content);
    if ((readRecoveryFlagFile(file) == RecoveryFlag::on) != (content == contract::recoveryFlagOn)) {
        std::abort();
    }
    return 0;
}
