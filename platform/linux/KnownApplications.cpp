// The bundles and processes the Linux layer remembers: two process-wide tables, each behind its own
// mutex, and the question a launch asks of them before it starts a bundle.

#include "platform/linux/KnownApplications.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/ExecWatch.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/ProcessHandle.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

struct RankedProcess {
    std::uint64_t rank = 0; // when it became known: the order across locations
    std::shared_ptr<const KnownProcess> process;
};

// The known processes of one identifier, by standardized bundle location.
using ProcessesByLocation = std::map<std::string, std::vector<RankedProcess>, std::less<>>;

struct KnownProcessTable {
    std::mutex mutex;
    std::unordered_map<std::string, ProcessesByLocation, StringHash, std::equal_to<>> byIdentifier;
    std::uint64_t nextRank = 0;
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
    process.bundle = standardizedFileURL(process.bundle);
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    ProcessesByLocation& locations = table.byIdentifier[bundleIdentifier];
    for (const auto& [location, processes] : locations) {
        for (const RankedProcess& known : processes) {
            if (known.process->processIdentifier == process.processIdentifier) {
                return;
            }
        }
    }
    std::vector<RankedProcess>& processes = locations[process.bundle.native()];
    processes.push_back({table.nextRank++, std::make_shared<const KnownProcess>(std::move(process))});
}

std::vector<std::shared_ptr<const KnownProcess>> knownProcesses(std::string_view bundleIdentifier) {
    std::vector<RankedProcess> ranked;
    {
        KnownProcessTable& table = knownProcessTable();
        std::lock_guard lock(table.mutex);
        auto found = table.byIdentifier.find(bundleIdentifier);
        if (found == table.byIdentifier.end()) {
            return {};
        }
        for (const auto& [location, processes] : found->second) {
            ranked.insert(ranked.end(), processes.begin(), processes.end());
        }
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const RankedProcess& left, const RankedProcess& right) { return left.rank < right.rank; });
    std::vector<std::shared_ptr<const KnownProcess>> processes;
    processes.reserve(ranked.size());
    for (RankedProcess& entry : ranked) {
        processes.push_back(std::move(entry.process));
    }
    return processes;
}

std::vector<std::shared_ptr<const KnownProcess>> knownProcesses(std::string_view bundleIdentifier,
                                                                const std::filesystem::path& bundle) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return {};
    }
    auto atLocation = found->second.find(bundle.native());
    if (atLocation == found->second.end()) {
        return {};
    }
    std::vector<std::shared_ptr<const KnownProcess>> processes;
    processes.reserve(atLocation->second.size());
    for (const RankedProcess& entry : atLocation->second) {
        processes.push_back(entry.process);
    }
    return processes;
}

void forgetProcess(std::string_view bundleIdentifier, const std::shared_ptr<const KnownProcess>& process) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return;
    }
    auto atLocation = found->second.find(process->bundle.native());
    if (atLocation == found->second.end()) {
        return;
    }
    std::erase_if(atLocation->second, [&](const RankedProcess& entry) { return entry.process == process; });
    if (atLocation->second.empty()) {
        found->second.erase(atLocation);
    }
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
    for (const auto& [identifier, locations] : table.byIdentifier) {
        auto atLocation = locations.find(bundle.native());
        if (atLocation == locations.end()) {
            continue;
        }
        for (const RankedProcess& entry : atLocation->second) {
            found.emplace_back(identifier, entry.process);
        }
    }
    return found;
}

} // namespace

void forgetEverything() {
    {
        KnownProcessTable& table = knownProcessTable();
        std::lock_guard lock(table.mutex);
        table.byIdentifier.clear();
    }
    KnownBundles& bundles = knownBundles();
    std::lock_guard lock(bundles.mutex);
    bundles.byExecutable.clear();
    bundles.empty.store(true, std::memory_order_relaxed);
}

std::optional<KnownProcess> runningProcessFromBundle(const std::filesystem::path& bundle) {
    for (const auto& [identifier, process] : knownProcessesFromBundle(bundle)) {
        if (stillRuns(*process)) {
            return *process;
        }
        forgetProcess(identifier, process);
    }
    const ExecWatchLook look = lookForExecs(bundle);
    if (!look.scanNeeded) {
        return std::nullopt;
    }
    uid_t user = ::getuid();
    bool foundAny = false;
    for (pid_t pid : processIdentifiers()) {
        std::optional<KnownProcess> found = examine(pid, user, [&](const std::filesystem::path& candidate) {
            const bool fromBundle = standardizedFileURL(candidate) == bundle;
            foundAny = foundAny || fromBundle;
            return fromBundle;
        });
        if (found) {
            scanEnded(look, true);
            return found;
        }
    }
    scanEnded(look, foundAny);
    return std::nullopt;
}

} // namespace platform::linux_detail
