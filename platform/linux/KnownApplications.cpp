// The processes the Linux layer remembers: one process-wide list behind its own mutex. It holds the
// few processes of the bundles this process looks at, so a plain walk of it costs less than a look-up.

#include "platform/linux/KnownApplications.hpp"
#include "platform/Bundle.hpp"

#include <algorithm>
#include <mutex>

namespace platform::linux_detail {

namespace {

struct KnownProcessTable {
    std::mutex mutex;
    // In the order they became known, each with its identifier; locations standardized when stored.
    std::vector<KnownProcess> processes;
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
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    if (std::none_of(table.processes.begin(), table.processes.end(), [&](const KnownProcess& known) {
            return known.first == bundleIdentifier &&
                   known.second.processIdentifier() == application.processIdentifier();
        })) {
        table.processes.push_back(
            {bundleIdentifier,
             RunningApplication(application.processIdentifier(),
                                standardizedFileURL(*application.bundleURL()), application.handle())});
    }
}

std::vector<KnownProcess> knownProcesses(std::string_view bundleIdentifier,
                                         std::optional<std::string_view> bundle) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    std::vector<KnownProcess> found;
    for (const KnownProcess& known : table.processes) {
        if ((bundleIdentifier.empty() || known.first == bundleIdentifier) &&
            (!bundle || known.second.bundleURL()->native() == *bundle)) {
            found.push_back(known);
        }
    }
    return found;
}

void forgetProcess(std::string_view bundleIdentifier, const RunningApplication& application) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    // The handle is what ties a copy to the entry it was made from.
    std::erase_if(table.processes, [&](const KnownProcess& known) {
        return known.first == bundleIdentifier && known.second.handle() == application.handle();
    });
}

} // namespace platform::linux_detail
