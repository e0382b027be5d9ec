// A Kiv for the guardian's fault tests: the sample's contract on the runtime writer library (one
// instance per bundle and user, a heartbeat about every second) with one way of running that the
// sample does not have, named by the environment variable KIV_FAULT_KIV (which the guardian's launches
// inherit from the guardian):
//
//   daemonize     forks first thing; the parent exits 0 and the child runs on, without an exec
//   non-dumpable  makes itself non-dumpable: no ordinary user reads its /proc/<pid>/exe, not even its own
//   (else)        runs as it is
//
// While the file named by KIV_FAULT_KIV_EXIT exists, a start with arguments (the guardian's launch,
// with --background) exits 3 at once instead: a crash loop beside which a start without arguments still
// runs. A second instance exits 0 at once. SIGTERM and SIGKILL end it; it ignores what the arguments say.

#include "runtime/OwnGuardian.hpp"
#include "runtime/RuntimeWriter.hpp"

#include <cstdlib>
#include <ctime>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char**) {
    const char* exitWhile = std::getenv("KIV_FAULT_KIV_EXIT");
    if (argc > 1 && exitWhile != nullptr && ::access(exitWhile, F_OK) == 0) {
        return 3;
    }
    const char* fault = std::getenv("KIV_FAULT_KIV");
    const std::string_view mode = fault != nullptr ? fault : "";
    if (mode == "daemonize") {
        const pid_t child = ::fork();
        if (child < 0) {
            return 1;
        }
        if (child > 0) {
            return 0;
        }
    } else if (mode == "non-dumpable" && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return 1;
    }
    const std::optional<std::filesystem::path> bundle = kiv::runtime::ownBundle();
    if (!bundle || kiv::runtime::claimSoleInstance(*bundle) == kiv::runtime::InstanceClaim::anotherRuns) {
        return 0;
    }
    const kiv::runtime::RuntimeWriter writer;
    while (kiv::runtime::soleInstanceStillClaimed()) {
        (void)writer.writeHeartbeat();
        timespec second{1, 0};
        while (::nanosleep(&second, &second) != 0) {
        }
    }
    return 0;
}
