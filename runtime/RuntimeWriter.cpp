// Writing the runtime directory's two files by write-then-rename.
//
// Durability: the flag is written rarely (a start, a removal) and records a choice, so its data is
// fsync'ed before the rename and the directory after it: once enableSupervision() has returned, a power
// loss does not bring back the old state. The heartbeat is rewritten every few seconds and means
// nothing after a crash (its "uptime" and "time" go stale at once), so it is not synced: a flush per
// beat would only wake the disk. Should a crash leave either file empty or missing, the guardian reads
// that as "off" and "no heartbeat", both safe.

#include "runtime/RuntimeWriter.hpp"

#include "contract/MainApplication.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/Posix.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/HeartbeatFormat.hpp"
#include "runtime/LoginEntry.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kiv::runtime {

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

using platform::posix::FileDescriptor;

// Closes `fd` now and reports the result: on some file systems a write error surfaces only here.
std::error_code closeReporting(FileDescriptor& fd) {
    return fd.close() ? std::error_code{} : lastError();
}

// Makes `directory` with `mode` and its missing parents with `parentMode` (both through the umask);
// levels that exist are left as they are, and an existing non-directory is a failure. `made` tells
// whether `directory` itself was made by this call.
std::error_code makeLevels(const std::filesystem::path& directory, mode_t mode, mode_t parentMode,
                           bool& made) {
    made = false;
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT) {
        return lastError();
    }
    if (const std::filesystem::path parent = directory.parent_path();
        !parent.empty() && parent != directory) {
        bool parentMade = false;
        if (std::error_code error = makeLevels(parent, parentMode, parentMode, parentMade)) {
            return error;
        }
    }
    if (::mkdir(directory.c_str(), mode) != 0) {
        // Another writer (a second instance) may have made it in the meantime.
        if (errno == EEXIST && ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return {};
        }
        return lastError();
    }
    made = true;
    return {};
}

// The directory itself at mode 0700, its missing parents with `parentMode` (through the umask). An
// existing directory is left as it is; an existing non-directory under that name is a failure.
std::error_code ensureDirectory(const std::filesystem::path& directory, mode_t parentMode) {
    bool made = false;
    if (std::error_code error = makeLevels(directory, 0700, parentMode, made)) {
        return error;
    }
    // mkdir's mode passes through the umask; the directory is ours, so say exactly what it is.
    if (made && ::chmod(directory.c_str(), 0700) != 0) {
        return lastError();
    }
    return {};
}

std::error_code syncDirectory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return lastError();
    }
    if (::fsync(fd.get()) != 0) {
        return lastError();
    }
    return closeReporting(fd);
}

std::error_code writeAll(int fd, std::string_view content) {
    const platform::posix::Transfer written = platform::posix::writeAll(fd, content.data(), content.size());
    return written.error == 0 ? std::error_code{} : std::error_code{written.error, std::generic_category()};
}

enum class Durability { synced, unsynced };

// Writes `content` to a fresh temporary file beside `name` and renames it over `name`. The temporary
// name is unique (mkostemp) so two writers sharing the directory never write into one file; it starts
// with a dot and is removed on every failure path. Missing parents of `directory` are made with
// `parentMode`.
std::error_code replaceFile(const std::filesystem::path& directory, std::string_view name,
                            std::string_view content, Durability durability, mode_t parentMode = 0777) {
    if (std::error_code error = ensureDirectory(directory, parentMode)) {
        return error;
    }
    const std::filesystem::path target = directory / name;
    // Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) on "." + std::string + "...".
    std::string leaf = ".";
    leaf += name;
    leaf += ".XXXXXX";
    std::string pattern = (directory / leaf).string();
    std::vector<char> temporaryName(pattern.begin(), pattern.end());
    temporaryName.push_back('\0');

    FileDescriptor fd(::mkostemp(temporaryName.data(), O_CLOEXEC));
    if (!fd) {
        return lastError();
    }
    auto discard = [&](std::error_code error) {
        (void)::unlink(temporaryName.data());
        return error;
    };
    if (std::error_code error = writeAll(fd.get(), content)) {
        return discard(error);
    }
    if (durability == Durability::synced && ::fsync(fd.get()) != 0) {
        return discard(lastError());
    }
    if (std::error_code error = closeReporting(fd)) {
        return discard(error);
    }
    if (::rename(temporaryName.data(), target.c_str()) != 0) {
        return discard(lastError());
    }
    if (durability == Durability::synced) {
        return syncDirectory(directory);
    }
    return {};
}

std::error_code removeFile(const std::filesystem::path& directory, std::string_view name,
                           Durability durability) {
    if (::unlink((directory / name).c_str()) != 0) {
        // Already gone (or never made, with its directory) is what the caller asked for.
        return errno == ENOENT ? std::error_code{} : lastError();
    }
    if (durability == Durability::synced) {
        return syncDirectory(directory);
    }
    return {};
}

// The text of the file at `path`, read whole when it is at most `limit` bytes; nothing when it can't
// be opened or read, or is longer.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    std::string text(limit + 1, '\0');
    const platform::posix::Transfer read = platform::posix::readAll(fd.get(), text.data(), text.size());
    if (read.error != 0 || read.count > limit) {
        return std::nullopt;
    }
    text.resize(read.count);
    return text;
}

// What a refused registration does to the entry that is there.
enum class OlderEntry { none, removed, kept };

// Removes the entry in `directory` unless it starts `guardianExecutable` or nothing at all. An entry
// that can't be read or parsed may start anything: it goes too.
OlderEntry removeEntryOfAnotherGuardian(const std::filesystem::path& directory,
                                        const std::filesystem::path& guardianExecutable) {
    const std::filesystem::path file = directory / guardianAutostartEntryName;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 && errno == ENOENT) {
        return OlderEntry::none;
    }
    // A real entry is a few hundred bytes.
    constexpr std::size_t entryLimit = 64 * 1024;
    if (const std::optional<std::string> text = readSmallFile(file, entryLimit)) {
        const DesktopEntry entry = parseDesktopEntry(*text);
        if (entry.hidden ||
            (entry.exec && !entry.exec->empty() && entry.exec->front() == guardianExecutable.string())) {
            return OlderEntry::none;
        }
    }
    return removeFile(directory, guardianAutostartEntryName, Durability::synced) ? OlderEntry::kept
                                                                                 : OlderEntry::removed;
}

} // namespace

Heartbeat Heartbeat::current() {
    return Heartbeat{platform::ProcessInfo::processIdentifier(), platform::ProcessInfo::systemUptime(),
                     platform::Date::now().timeIntervalSince1970};
}

std::string heartbeatText(const Heartbeat& heartbeat) {
    nlohmann::ordered_json record;
    record[heartbeatMember::pid] = heartbeat.pid;
    record[heartbeatMember::uptime] = heartbeat.uptime;
    record[heartbeatMember::time] = heartbeat.time;
    // dump() writes doubles with the shortest digits that read back to the same value.
    return record.dump();
}

RuntimeWriter::RuntimeWriter()
    : RuntimeWriter(platform::FileManager::homeDirectoryForCurrentUser() /
                    contract::runtimeDirectoryRelativePath) {}

RuntimeWriter::RuntimeWriter(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::error_code RuntimeWriter::enableSupervision() const {
    return replaceFile(directory_, contract::recoveryFlagFileName, contract::recoveryFlagOn,
                       Durability::synced);
}

std::error_code RuntimeWriter::disableSupervision() const {
    return removeFile(directory_, contract::recoveryFlagFileName, Durability::synced);
}

std::error_code RuntimeWriter::writeHeartbeat(const Heartbeat& heartbeat) const {
    return replaceFile(directory_, contract::heartbeatFileName, heartbeatText(heartbeat),
                       Durability::unsynced);
}

std::error_code RuntimeWriter::removeHeartbeat() const {
    return removeFile(directory_, contract::heartbeatFileName, Durability::unsynced);
}

std::filesystem::path autostartDirectory() {
    return autostartDirectory(platform::FileManager::homeDirectoryForCurrentUser());
}

std::error_code registerGuardianAtLogin(const std::filesystem::path& guardianExecutable) {
    return registerGuardianAtLogin(guardianExecutable, autostartDirectory());
}

std::error_code registerGuardianAtLogin(const std::filesystem::path& guardianExecutable,
                                        const std::filesystem::path& directory) {
    if (std::error_code refused = guardianAutostartRefusal(guardianExecutable)) {
        // At the next login an entry of another copy would start that copy's guardian, and with it a
        // second Kiv beside this one.
        switch (removeEntryOfAnotherGuardian(directory, guardianExecutable)) {
        case OlderEntry::none:
            return refused;
        case OlderEntry::removed:
            return make_error_code(static_cast<LoginEntryError>(
                refused.value() | static_cast<int>(LoginEntryError::otherGuardianEntryRemoved)));
        case OlderEntry::kept:
            return make_error_code(static_cast<LoginEntryError>(
                refused.value() | static_cast<int>(LoginEntryError::otherGuardianEntryKept)));
        }
        return refused;
    }
    const std::optional<std::string> entry = guardianAutostartEntry(guardianExecutable);
    // The XDG rules create a missing configuration directory with mode 0700, and a session reads the
    // entry as the same user: nobody else needs to see it.
    return replaceFile(directory, guardianAutostartEntryName, *entry, Durability::synced, 0700);
}

std::error_code unregisterGuardianAtLogin() {
    return unregisterGuardianAtLogin(autostartDirectory());
}

std::error_code unregisterGuardianAtLogin(const std::filesystem::path& directory) {
    return removeFile(directory, guardianAutostartEntryName, Durability::synced);
}

} // namespace kiv::runtime
