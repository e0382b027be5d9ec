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
#include <iterator>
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

// Makes `directory`, which is `base` or lies below it, with mode 0700 and the missing levels between
// the two with `levelMode` (through the umask). `base` itself is never made: it must exist as a
// directory (a missing one is no_such_file_or_directory, a file there not_a_directory). Levels that
// exist are left as they are; an existing non-directory is a failure.
std::error_code ensureDirectory(const std::filesystem::path& base, const std::filesystem::path& directory,
                                mode_t levelMode) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    }
    if (errno != ENOENT) {
        return lastError();
    }
    if (::stat(base.c_str(), &status) != 0) {
        return lastError();
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    std::filesystem::path level = base;
    const std::filesystem::path below = directory.lexically_relative(base);
    for (auto component = below.begin(); component != below.end(); ++component) {
        level /= *component;
        const bool last = std::next(component) == below.end();
        if (::mkdir(level.c_str(), last ? 0700 : levelMode) != 0) {
            if (errno != EEXIST) {
                return lastError();
            }
            // Another writer (a second instance) may have made it in the meantime.
            if (::stat(level.c_str(), &status) != 0) {
                return lastError();
            }
            if (!S_ISDIR(status.st_mode)) {
                return std::make_error_code(std::errc::not_a_directory);
            }
            continue;
        }
        // mkdir's mode passes through the umask; the directory is ours, so say exactly what it is.
        if (last && ::chmod(level.c_str(), 0700) != 0) {
            return lastError();
        }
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
// with a dot and is removed on every failure path. Missing levels of `directory` below `base` are made
// with `levelMode`.
std::error_code replaceFile(const std::filesystem::path& base, const std::filesystem::path& directory,
                            std::string_view name, std::string_view content, Durability durability,
                            mode_t levelMode = 0777) {
    if (std::error_code error = ensureDirectory(base, directory, levelMode)) {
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
    : RuntimeWriter(platform::FileManager::homeDirectoryForCurrentUser(),
                    std::filesystem::path(contract::runtimeDirectoryRelativePath)) {}

namespace {

// The directory that holds `directory`: "." for a bare name.
std::filesystem::path parentOf(const std::filesystem::path& directory) {
    const std::filesystem::path named = directory.has_filename() ? directory : directory.parent_path();
    const std::filesystem::path parent = named.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

RuntimeWriter::RuntimeWriter(std::filesystem::path directory)
    : base_(parentOf(directory)), directory_(std::move(directory)) {}

RuntimeWriter::RuntimeWriter(std::filesystem::path home, const std::filesystem::path& relativePath)
    : base_(std::move(home)), directory_(base_ / relativePath) {}

std::error_code RuntimeWriter::enableSupervision() const {
    return replaceFile(base_, directory_, contract::recoveryFlagFileName, contract::recoveryFlagOn,
                       Durability::synced);
}

std::error_code RuntimeWriter::disableSupervision() const {
    return removeFile(directory_, contract::recoveryFlagFileName, Durability::synced);
}

std::error_code RuntimeWriter::writeHeartbeat(const Heartbeat& heartbeat) const {
    return replaceFile(base_, directory_, contract::heartbeatFileName, heartbeatText(heartbeat),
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
    // $XDG_CONFIG_HOME may be missing too: the XDG rules make it, so every missing level is made.
    return replaceFile(directory.root_path(), directory, guardianAutostartEntryName, *entry,
                       Durability::synced, 0700);
}

std::error_code unregisterGuardianAtLogin() {
    return unregisterGuardianAtLogin(autostartDirectory());
}

std::error_code unregisterGuardianAtLogin(const std::filesystem::path& directory) {
    return removeFile(directory, guardianAutostartEntryName, Durability::synced);
}

} // namespace kiv::runtime
