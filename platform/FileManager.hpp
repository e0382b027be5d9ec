#pragma once
// The file-system facts and reads that the programs need.
//
// Thread: any. Never blocks without bound: see readFileBounded.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

class FileManager {
  public:
    // The current user's home directory: $HOME when it is set to an absolute path, otherwise the
    // user's password-database entry; "/" when neither is available.
    static std::filesystem::path homeDirectoryForCurrentUser();
};

// The whole content of the regular file at `path`, when it holds at most `limit` bytes.
// Opens with O_RDONLY | O_CLOEXEC | O_NONBLOCK and reads at most limit + 1 bytes, so a FIFO, a device
// or a runaway file can neither stall the caller nor swell its memory. Returns nothing when the file is
// missing, unreadable, not a regular file (after following links) or longer than `limit`.
std::optional<std::string> readFileBounded(const std::filesystem::path& path, std::size_t limit);

} // namespace platform
