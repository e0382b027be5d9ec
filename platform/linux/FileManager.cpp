// The current user's home directory on Linux.

#include "platform/FileManager.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {

// The home directory of the user's password-database entry, or "/" without one.
std::filesystem::path passwordDatabaseHome() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    // The buffer holds the entry's strings; ERANGE asks for a larger one (bounded, a directory
    // service answering ERANGE forever must not exhaust memory).
    while (buffer.size() <= (1u << 20)) {
        passwd entry{};
        passwd* result = nullptr;
        int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
        } else if (error != EINTR) {
            const bool found =
                error == 0 && result != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] == '/';
            return found ? entry.pw_dir : "/";
        }
    }
    return "/";
}

} // namespace

std::filesystem::path FileManager::homeDirectoryForCurrentUser() {
    // $HOME first, as every Linux program does; it is also what lets tests give the programs a home of
    // their own. A relative or empty value is no location and falls through to the database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    return passwordDatabaseHome();
}

} // namespace platform
