// The processes the Linux layer remembers: one process-wide table behind its own mutex.

#include "platform/linux/KnownApplications.hpp"
#include "platform/Bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace platform::linux_detail {

namespace {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct RankedProcess {
    std::uint64_t rank = 0; // when it became known: the order across locations
    RunningApplication application;
};

// The location an application is filed under (standardized when it was stored).
const std::string& locationOf(const RunningApplication& application) {
    return application.bundleURL()->native();
}

// The known processes of one identifier, by standardized bundle location.
using ProcessesByLocation = std::map<std::string, std::vector<RankedProcess>, std::less<>>;

struct KnownProcessTable {
    std::mutex mutex;
    std::unordered_map<std::string, ProcessesByLocation, StringHash, std::equal_to<>> byIdentifier;
    std::uint64_t nextRank = 0;
};

KnownProcessTable& knownProcessTable() {
    // Never destroyed: used until the last thread ends.
    static KnownProcessTable* table = new KnownProcessTable;
    return *table;
}

} // namespace

void rememberProcess(const std::string& bundleIdentifier, RunningApplication application) {
    if (!application.bundleURL() || !application.handle()) {
        return; // nothing to file it under, or nothing to confirm it with later
    }
    RunningApplication stored(application.processIdentifier(), standardizedFileURL(*application.bundleURL()),
                              application.handle());
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    ProcessesByLocation& locations = table.byIdentifier[bundleIdentifier];
    for (const auto& [location, processes] : locations) {
        for (const RankedProcess& known : processes) {
            if (known.application.processIdentifier() == stored.processIdentifier()) {
                return;
            }
        }
    }
    std::vector<RankedProcess>& processes = locations[locationOf(stored)];
    processes.push_back({table.nextRank++, std::move(stored)});
}

std::vector<RunningApplication> knownProcesses(std::string_view bundleIdentifier) {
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
    std::vector<RunningApplication> processes;
    processes.reserve(ranked.size());
    for (RankedProcess& entry : ranked) {
        processes.push_back(std::move(entry.application));
    }
    return processes;
}

std::vector<RunningApplication> knownProcesses(std::string_view bundleIdentifier, std::string_view bundle) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return {};
    }
    auto atLocation = found->second.find(bundle);
    if (atLocation == found->second.end()) {
        return {};
    }
    std::vector<RunningApplication> processes;
    processes.reserve(atLocation->second.size());
    for (const RankedProcess& entry : atLocation->second) {
        processes.push_back(entry.application);
    }
    return processes;
}

void forgetProcess(std::string_view bundleIdentifier, const RunningApplication& application) {
    if (!application.bundleURL()) {
        return;
    }
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return;
    }
    auto atLocation = found->second.find(locationOf(application));
    if (atLocation == found->second.end()) {
        return;
    }
    // The handle is what ties a copy to the entry it was made from.
    std::erase_if(atLocation->second, [&](const RankedProcess& entry) {
        return entry.application.handle() == application.handle();
    });
    if (atLocation->second.empty()) {
        found->second.erase(atLocation);
    }
    if (found->second.empty()) {
        table.byIdentifier.erase(found);
    }
}

std::vector<std::pair<std::string, RunningApplication>> knownProcessesFromBundle(std::string_view bundle) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    std::vector<std::pair<std::string, RunningApplication>> found;
    for (const auto& [identifier, locations] : table.byIdentifier) {
        auto atLocation = locations.find(bundle);
        if (atLocation == locations.end()) {
            continue;
        }
        for (const RankedProcess& entry : atLocation->second) {
            found.emplace_back(identifier, entry.application);
        }
    }
    return found;
}

} // namespace platform::linux_detail
