#pragma once
// Whole-file reads and writes for tests and benchmarks, and the split of NUL-separated records (a
// /proc/<pid>/cmdline, or what `printf '%s\0'` wrote).
//
// Header-only; include it as "tests/support/FileContents.hpp". Each call blocks on the file system
// and holds no descriptor after it returns.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace testsupport {

// Every byte of `path`; empty when the file is empty, missing or cannot be read (a test that must
// tell these apart checks for the file first).
inline std::string readWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Replaces the contents of `path` (created when missing) with `content`, byte for byte. Throws
// std::runtime_error when the file cannot be opened or written.
inline void writeWhole(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        throw std::runtime_error("writing " + path.string() + " failed");
    }
}

// The NUL-terminated parts of `bytes`, in order, without their terminators: "a\0\0b\0" gives "a", ""
// and "b". Trailing bytes without a terminator count as one last part.
inline std::vector<std::string> splitAtNul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start < bytes.size()) {
        const auto end = bytes.find('\0', start);
        if (end == std::string::npos) {
            parts.push_back(bytes.substr(start));
            break;
        }
        parts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The names of the entries of `directory`.
inline std::set<std::string> namesIn(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The permission bits of `path` (through a symbolic link), or every bit set when it can't be looked
// at, which no file's mode has.
inline mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return static_cast<mode_t>(-1);
    }
    return status.st_mode & 07777;
}

} // namespace testsupport
