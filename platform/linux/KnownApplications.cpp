// The bundles and processes the Linux layer remembers: two process-wide tables, each behind its own
// mutex, and the question a launch asks of them before it starts a bundle.

#include "platform/linux/KnownApplications.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/ProcessHandle.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <unistd.h>

namespace platform::linux_detail {

namespace {

struct KnownBundles {
    std::mutex mutex;
    // Resolved executable location -> bundle; std::less<> finds a string_view without a copy.
    std::map<std::string, std::filesystem::path, std::less<>> byExecutable;
    std::atomic<bool> empty{true};
};

KnownBundles& knownBundles() {
    static KnownBundles* bundles = new KnownBundles; // never destroyed: used until the last thread ends
    return *bundles;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct KnownProcessTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::shared_ptr<const KnownProcess>>, StringHash,
                       std::equal_to<>>
        byIdentifier;
};

KnownProcessTable& knownProcessTable() {
    static KnownProcessTable* table = new KnownProcessTable; // never destroyed, as above
    return *table;
}

} // namespace

void rememberBundle(const std::filesystem::path& bundle, const std::string& executableName) {
    std::error_code error;
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(bundle / "Contents" / "MacOS" / executableName, error);
    if (error || !resolved.is_absolute()) {
        return;
    }
    std::optional<std::filesystem::path> lexical = bundleOfExecutable(resolved);
    if (lexical && *lexical == bundle) {
        return; // the executable lies inside the bundle: a scan finds it there
    }
    KnownBundles& bundles = knownBundles();
    std::lock_guard lock(bundles.mutex);
    bundles.byExecutable.insert_or_assign(resolved.native(), bundle);
    bundles.empty.store(false, std::memory_order_relaxed);
}

std::optional<std::filesystem::path> knownBundleOfExecutable(std::string_view executable) {
    KnownBundles& bundles = knownBundles();
    if (bundles.empty.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard lock(bundles.mutex);
    auto found = bundles.byExecutable.find(executable);
    if (found == bundles.byExecutable.end()) {
        return std::nullopt;
    }
    return found->second;
}

void rememberProcess(const std::string& bundleIdentifier, KnownProcess process) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto& processes = table.byIdentifier[bundleIdentifier];
    for (const auto& known : processes) {
        if (known->processIdentifier == process.processIdentifier) {
            return;
        }
    }
    processes.push_back(std::make_shared<const KnownProcess>(std::move(process)));
}

std::vector<std::shared_ptr<const KnownProcess>> knownProcesses(std::string_view bundleIdentifier) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return {};
    }
    return found->second;
}

void forgetProcess(std::string_view bundleIdentifier, const std::shared_ptr<const KnownProcess>& process) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return;
    }
    std::erase(found->second, process);
    if (found->second.empty()) {
        table.byIdentifier.erase(found);
    }
}

namespace {

std::vector<std::pair<std::string, std::shared_ptr<const KnownProcess>>>
knownProcessesFromBundle(const std::filesystem::path& bundle) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    std::vector<std::pair<std::string, std::shared_ptr<const KnownProcess>>> found;
    for (const auto& [identifier, processes] : table.byIdentifier) {
        for (const auto& process : processes) {
            if (standardizedFileURL(process->bundle) == bundle) {
                found.emplace_back(identifier, process);
            }
        }
    }
    return found;
}

} // namespace

std::optional<KnownProcess> runningProcessFromBundle(const std::filesystem::path& bundle) {
    for (const auto& [identifier, process] : knownProcessesFromBundle(bundle)) {
        if (stillRuns(*process)) {
            return *process;
        }
        forgetProcess(identifier, process);
    }
    uid_t user = ::getuid();
    for (pid_t pid : processIdentifiers()) {
        std::optional<KnownProcess> found = examine(pid, user, [&](const std::filesystem::path& candidate) {
            return standardizedFileURL(candidate) == bundle;
        });
        if (found) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace platform::linux_detail
