// Info.plist reading over libplist (mapped only while it parses: PlistLibrary.hpp), after the check of
// the list's shape (InfoPlistShape.cpp), and the per-bundle cache that keeps process-table scans cheap.

#include "platform/linux/InfoPlist.hpp"
#include "platform/Posix.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::linux_detail {

namespace {

using posix::FileDescriptor;

// Entries for bundles that were seen once are kept; past this many the cache starts afresh, so a
// machine that runs many short-lived bundles cannot swell the process.
constexpr std::size_t cacheCapacity = 256;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    // A rewrite in place that keeps the size and sets the old modification time back (an editor, a
    // copy that preserves times, a clock with a coarse step) still moves the change time.
    std::int64_t changedNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct CacheEntry {
    FileIdentity identity;
    InfoPlistReading reading; // a refused file is remembered as such too, with its reason
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries; // by bundle location, guarded by mutex
    InfoPlistStatistics statistics;                      // guarded by mutex
};

// Never destroyed: the workspace's worker thread, joined by a static destructor at exit, may still
// look a bundle up while other statics are being torn down.
Cache& cache() {
    static Cache* const instance = new Cache();
    return *instance;
}

std::string stringValue(const PlistLibrary& plist, plist_t dictionary, const char* key) {
    plist_t node = plist.dictionaryItem(dictionary, key);
    if (node == nullptr || plist.nodeType(node) != PLIST_STRING) {
        return {};
    }
    // Not plist_get_string_val: it asserts that the string holds no NUL, and both forms can carry one
    // (a NUL byte or "&#0;" in XML, a zero byte or unit in a binary string), which would abort the
    // process. No identifier and no file name can hold a NUL, so such a value reads as empty.
    std::uint64_t length = 0;
    const char* value = plist.stringPointer(node, &length);
    if (value == nullptr) {
        return {};
    }
    std::string result(value, static_cast<std::size_t>(length));
    if (result.find('\0') != std::string::npos) {
        return {};
    }
    return result;
}

// Reads the open regular file of `size` bytes whole. One byte more is asked for: a file that is
// shorter or longer than fstat said is being rewritten, and is left for the next look-up. EINTR is
// retried; EAGAIN cannot happen for a regular file.
std::optional<std::string> readWhole(int fd, off_t size) {
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    const posix::Transfer read = posix::readAll(fd, bytes.data(), bytes.size());
    if (read.error != 0 || read.count != static_cast<std::size_t>(size)) {
        return std::nullopt;
    }
    bytes.resize(read.count);
    return bytes;
}

} // namespace

InfoPlistReading readInfoPlist(std::string_view bytes) {
    if (bytes.size() > infoPlistLimit) {
        return {std::nullopt, InfoPlistProblem::tooLarge};
    }
    if (bytes.empty()) {
        return {std::nullopt, InfoPlistProblem::malformed};
    }
    if (std::optional<InfoPlistProblem> problem = propertyListRefusal(bytes)) {
        return {std::nullopt, problem};
    }
    // Each form goes to its own reader, so that no other text form a later libplist may guess from the
    // first bytes ever reaches a parser unchecked.
    const PlistLibrary plist;
    if (!plist) {
        return {std::nullopt, InfoPlistProblem::unreadable}; // no reader, so far as this process goes
    }
    plist_t root = nullptr;
    if (isBinaryPropertyList(bytes)) {
        plist.fromBinary(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    } else {
        plist.fromXml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    }
    if (root == nullptr) {
        return {std::nullopt, InfoPlistProblem::malformed};
    }
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist.free); // freed before plist unloads
    if (plist.nodeType(root) != PLIST_DICT) {
        return {std::nullopt, InfoPlistProblem::notDictionary};
    }
    return {BundleInfo{stringValue(plist, root, "CFBundleIdentifier"),
                       stringValue(plist, root, "CFBundleExecutable"),
                       stringValue(plist, root, "CFBundleDisplayName"),
                       stringValue(plist, root, "CFBundleName")},
            std::nullopt};
}

namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identityOf(const struct stat& status) {
    return FileIdentity{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim)};
}

} // namespace

InfoPlistReading bundleInfoReading(const std::filesystem::path& bundle) {
    // The file's location on the stack while it fits: a listing confirms a known process at every
    // call, and this is its one file name.
    constexpr std::string_view infoPlist = "/Contents/Info.plist";
    char location[PATH_MAX];
    std::filesystem::path spelled;
    const char* file = location;
    if (bundle.native().size() + infoPlist.size() < sizeof location) {
        std::memcpy(location, bundle.native().data(), bundle.native().size());
        std::memcpy(location + bundle.native().size(), infoPlist.data(), infoPlist.size());
        location[bundle.native().size() + infoPlist.size()] = '\0';
    } else {
        spelled = bundle / "Contents" / "Info.plist";
        file = spelled.c_str();
    }
    Cache& shared = cache();
    // The common case, a file unchanged since it was parsed, costs one stat and opens nothing.
    struct stat current {};
    if (::stat(file, &current) == 0 && S_ISREG(current.st_mode)) {
        std::lock_guard lock(shared.mutex);
        auto found = shared.entries.find(bundle.native());
        if (found != shared.entries.end() && found->second.identity == identityOf(current)) {
            return found->second.reading;
        }
    }
    // Non-blocking: a FIFO put in its place must not stall a scan (it is refused below anyway).
    FileDescriptor fd(::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        return {std::nullopt, missing ? InfoPlistProblem::missing : InfoPlistProblem::unreadable};
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return {std::nullopt, InfoPlistProblem::unreadable};
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0) {
        return {std::nullopt, InfoPlistProblem::notRegularFile};
    }
    if (static_cast<std::size_t>(status.st_size) > infoPlistLimit) {
        return {std::nullopt, InfoPlistProblem::tooLarge}; // refused unread
    }
    // The identity is taken from the descriptor that is then read, so the contents cached under it
    // are the contents of that very file, even if it is replaced meanwhile.
    const FileIdentity identity = identityOf(status);

    std::lock_guard lock(shared.mutex);
    auto found = shared.entries.find(bundle.native());
    if (found != shared.entries.end() && found->second.identity == identity) {
        return found->second.reading;
    }
    std::optional<std::string> bytes = readWhole(fd.get(), status.st_size);
    if (!bytes) {
        // A read error, or a file being rewritten: not remembered, the next look-up tries again.
        return {std::nullopt, InfoPlistProblem::unreadable};
    }
    ++shared.statistics.parses;
    ++shared.statistics.libraryLoads;
    InfoPlistReading reading = readInfoPlist(*bytes);
    bytes.reset(); // only the keys are kept
    if (reading.problem == InfoPlistProblem::unreadable) {
        return reading; // libplist could not be loaded this time: nothing is known about the file
    }
    if (found != shared.entries.end()) {
        found->second = CacheEntry{identity, reading};
    } else {
        if (shared.entries.size() >= cacheCapacity) {
            shared.entries.clear();
        }
        shared.entries.emplace(bundle.native(), CacheEntry{identity, reading});
    }
    return reading;
}

InfoPlistStatistics infoPlistStatistics() {
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    return shared.statistics;
}

} // namespace platform::linux_detail
