#pragma once
// The file-system facts and reads that the programs need.
//
// Thread: any. Never blocks without bound: see readFileBoundedWithReason.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

class FileManager {
  public:
    // The current user's home directory: $HOME when it is set to an absolute path, otherwise the
    // user's password-database entry; "/" when neither is available.
    static std::filesystem::path homeDirectoryForCurrentUser();
};

// Why a read gave no content. The first four say something about what lies under the name; an
// unreadable file says nothing about it, and the same read may succeed a moment later.
enum class FileReadProblem {
    // Nothing can be found under the name: ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG.
    missing,
    // The file or a directory on its way may not be read: EACCES, EPERM.
    permission,
    // A FIFO, a device, a socket or a directory (after following links), or ENXIO, ENODEV, EISDIR.
    notRegularFile,
    // Longer than the caller's limit, or EFBIG, EOVERFLOW.
    tooLarge,
    // Any other error: the process's or the system's descriptor table full (EMFILE, ENFILE), no memory
    // (ENOMEM, ENOBUFS), an I/O error or a stale handle on a network file system (EIO, ESTALE,
    // ETIMEDOUT), a call still interrupted after a few retries (EINTR), EAGAIN, and the like.
    unreadable,
};

// The case's name as written here.
constexpr std::string_view toString(FileReadProblem value) {
    switch (value) {
    case FileReadProblem::missing:
        return "missing";
    case FileReadProblem::permission:
        return "permission";
    case FileReadProblem::notRegularFile:
        return "notRegularFile";
    case FileReadProblem::tooLarge:
        return "tooLarge";
    case FileReadProblem::unreadable:
        return "unreadable";
    }
    return "unknown";
}

struct FileReadError {
    FileReadProblem problem = FileReadProblem::unreadable;
    // The errno of the call that failed; 0 when the file's type or size decided.
    int error = 0;

    friend bool operator==(const FileReadError&, const FileReadError&) = default;
};

// What fstat said of the file that a read opened: a later file under the same name differs in its
// device or inode (a replacement), or in its size, modification or change time (a rewrite in place).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uintmax_t size = 0; // as reported; the content read may differ when the file changes meanwhile
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at `path` (after following links), or nothing when there is none or
// it is of another kind: one stat, nothing opened. A reader that has cached a file's content compares
// this with the stamp of its read to know whether the content still holds.
std::optional<FileStamp> regularFileStamp(const char* path);

// The outcome of a read: the bytes read, or why there are none.
struct FileRead {
    // Empty when `error` is present.
    std::string content;
    // The file that was read; all zero when `error` is present.
    FileStamp stamp;
    std::optional<FileReadError> error;
};

// The whole content of the regular file at `path`, when it holds at most `limit` bytes, or the reason
// when there is none. Opens with O_RDONLY | O_CLOEXEC | O_NONBLOCK and reads at most limit + 1 bytes,
// so a FIFO, a device or a runaway file can neither stall the caller nor swell its memory. A file
// longer than `limit` is refused (tooLarge), from its reported size without being read when that is
// already too large.
FileRead readFileBoundedWithReason(const std::filesystem::path& path, std::size_t limit);

// The outcome of a read into a caller's buffer: how many bytes of it were filled, or why none were.
struct FileReadInto {
    // 0 when `error` is present.
    std::size_t length = 0;
    // The size that fstat reported for the file; 0 when it was not opened.
    std::uintmax_t size = 0;
    std::optional<FileReadError> error;
};

// The first buffer.size() bytes of the regular file at `path` (the whole file when it is shorter), read
// into `buffer` as readFileBoundedWithReason reads, but a longer file is no error, only cut short: for
// a reader that decides from a file's first bytes and shows them (the recovery flag).
FileReadInto readFileInto(const char* path, std::span<char> buffer);

} // namespace platform
