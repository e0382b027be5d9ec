// Info.plist reading over libplist (mapped only while it parses: PlistLibrary.hpp), and the per-bundle
// cache that keeps process-table scans cheap.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/FileDescriptor.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::linux_detail {

namespace {

// Entries for bundles that were seen once are kept; past this many the cache starts afresh, so a
// machine that runs many short-lived bundles cannot swell the process.
constexpr std::size_t cacheCapacity = 256;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct CacheEntry {
    FileIdentity identity;
    std::optional<BundleInfo> info; // a file that is no property list is remembered as such too
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries; // by bundle location, guarded by mutex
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
    char* value = nullptr;
    plist.stringValue(node, &value);
    if (value == nullptr) {
        return {};
    }
    std::string result(value);
    std::free(value); // allocated by libplist with malloc
    return result;
}

// Reads the open regular file of `size` bytes whole. One byte more is asked for: a file that is
// shorter or longer than fstat said is being rewritten, and is left for the next look-up. EINTR is
// retried; EAGAIN cannot happen for a regular file.
std::optional<std::string> readWhole(int fd, off_t size) {
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    if (filled != static_cast<std::size_t>(size)) {
        return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::optional<BundleInfo> parseInfoPlist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > infoPlistLimit) {
        return std::nullopt;
    }
    const PlistLibrary plist;
    if (!plist) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist.fromMemory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist.free); // freed before plist unloads
    if (plist.nodeType(root) != PLIST_DICT) {
        return std::nullopt;
    }
    return BundleInfo{stringValue(plist, root, "CFBundleIdentifier"),
                      stringValue(plist, root, "CFBundleExecutable")};
}

std::optional<BundleInfo> bundleInfo(const std::filesystem::path& bundle) {
    std::filesystem::path file = bundle / "Contents" / "Info.plist";
    // Non-blocking: a FIFO put in its place must not stall a scan (it is refused below anyway).
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::size_t>(status.st_size) > infoPlistLimit) {
        return std::nullopt;
    }
    // The identity is taken from the descriptor that is then read, so the contents cached under it
    // are the contents of that very file, even if it is replaced meanwhile.
    FileIdentity identity{status.st_dev, status.st_ino, status.st_size,
                          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                              status.st_mtim.tv_nsec};

    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    auto found = shared.entries.find(bundle.native());
    if (found != shared.entries.end() && found->second.identity == identity) {
        return found->second.info;
    }
    std::optional<std::string> bytes = readWhole(fd.get(), status.st_size);
    if (!bytes) {
        return std::nullopt; // a read error is not remembered: the next scan tries again
    }
    std::optional<BundleInfo> info = parseInfoPlist(*bytes);
    if (found != shared.entries.end()) {
        found->second = CacheEntry{identity, info};
    } else {
        if (shared.entries.size() >= cacheCapacity) {
            shared.entries.clear();
        }
        shared.entries.emplace(bundle.native(), CacheEntry{identity, info});
    }
    return info;
}

} // namespace platform::linux_detail
