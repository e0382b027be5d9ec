/*
 * Finds, starts, awaits and kills the real processes of the end-to-end tests, and gives each test
 * a scratch HOME with its own copy of Kiv.app. Processes are recognised through /proc by the path
 * of their executable, so every lookup goes through allProcesses, executableOf and isLive. SetUp
 * fills the shared paths that the start and await helpers use, and TearDown first inspects what
 * was printed and written, then kills, then deletes. Since this process becomes a child subreaper,
 * awaitExit can also collect orphaned Kivs that it did not start itself.
 */
#include "tests/e2e/GuardianE2eSupport.hpp"

#include "platform/linux/SoleInstanceClaim.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

namespace {

// Rejects names such as "self" or "1a". The empty name needs its own test, because all_of holds
// for an empty range and stol would then throw.
std::optional<pid_t> pidFromName(const std::string& name) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(name));
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and parentheses.
std::vector<std::string> statFields(pid_t pid) {
    const std::optional<std::string> stat = readText("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    if (!stat) {
        return fields;
    }
    // The last parenthesis ends the command name, whatever the name holds: "42 (a) b) S 1 42 40"
    // gives S, 1, 42, 40, with the state at index 0. Splitting at the first one would shift every
    // index.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(stat->substr(close + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// A snapshot in ascending order of pid. A listed process may end before the caller looks at it, so
// the helpers that read its /proc entry treat a failed read as no match. The error_code forms end
// the walk instead of throwing.
std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        if (const auto pid = pidFromName(entry->path().filename().string())) {
            pids.push_back(*pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The added slash keeps siblings out: "/tmp/ab/x" is not below "/tmp/a". The directory itself
// doesn't count as below itself either.
bool isBelow(const fs::path& path, const fs::path& directory) {
    const std::string prefix = directory.string() + "/";
    return path.string().compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Empty when the link can't be read: the process has gone, is a zombie, or may not be inspected by
// this user.
std::optional<fs::path> executableOf(pid_t pid) {
    std::error_code error;
    std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error) {
        return std::nullopt;
    }
    // Linux appends this to the link once the running file has been unlinked. Cutting it off lets
    // a process of a removed or replaced bundle still match its old path: "/s/Kiv (deleted)" has
    // 16 characters, loses 10 and becomes "/s/Kiv".
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    return fs::path(target);
}

// A killed process keeps its /proc entry as a zombie until its parent reaps it, so the entry alone
// doesn't prove life. No fields at all means that the process has gone.
bool isLive(pid_t pid) {
    const std::vector<std::string> fields = statFields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// The session is the fourth field after the name: "S 1 42 40" gives 40. With fewer than four
// fields, as for a process that has ended, there is no answer.
std::optional<pid_t> sessionOf(pid_t pid) {
    const std::vector<std::string> fields = statFields(pid); // state ppid pgrp session ...
    if (fields.size() < 4) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(fields[3]));
}

namespace {
// Counts the pidfds or all the other descriptors of a process, as `pidfds` says. The result is -1
// when the directory can't be opened, so that a vanished process isn't mistaken for one with no
// such descriptors.
int descriptorsWhere(pid_t pid, bool pidfds) {
    std::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) {
        return -1;
    }
    int count = 0;
    for (const fs::directory_entry& entry : entries) {
        std::error_code ignored;
        // A descriptor closed since the listing yields an empty link target and so counts among
        // the others, not among the pidfds.
        bool isPidfd = fs::read_symlink(entry.path(), ignored).native() == "anon_inode:[pidfd]";
        count += isPidfd == pidfds ? 1 : 0;
    }
    return count;
}
} // namespace

int pidfdCount(pid_t pid) {
    return descriptorsWhere(pid, true);
}

int otherDescriptorCount(pid_t pid) {
    return descriptorsWhere(pid, false);
}

// Matches on the end of the path, MacOS/Kiv, so it counts Kivs from any bundle on the machine,
// where kivInstances sees only those of the test's main copy.
int liveKivProcessCount() {
    int count = 0;
    for (pid_t pid : allProcesses()) {
        std::optional<fs::path> executable = executableOf(pid);
        if (executable && executable->filename() == "Kiv" &&
            executable->parent_path().filename() == "MacOS" && isLive(pid)) {
            ++count;
        }
    }
    return count;
}

std::vector<pid_t> processesRunning(const fs::path& executable) {
    std::vector<pid_t> found;
    for (pid_t pid : allProcesses()) {
        // An empty optional never equals a path, so processes whose executable can't be read drop
        // out here. The pids stay ascending, as allProcesses gave them.
        if (executableOf(pid) == executable && isLive(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

// Gives 0 if the deadline passes while none or several run.
pid_t awaitTheOnlyProcessRunning(const fs::path& executable, std::chrono::milliseconds deadline) {
    pid_t only = 0;
    (void)eventually(
        [&] {
            const std::vector<pid_t> running = processesRunning(executable);
            // Set anew at each poll, so a pid seen earlier can't be returned once a second process
            // has joined it.
            only = running.size() == 1 ? running.front() : 0;
            return only != 0;
        },
        deadline);
    return only;
}

std::vector<pid_t> processesBelow(const fs::path& directory) {
    std::vector<pid_t> found;
    for (pid_t pid : allProcesses()) {
        if (const auto executable = executableOf(pid);
            executable && isBelow(*executable, directory) && isLive(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

// Yields the raw wait status, to be taken apart with WIFEXITED and its kin: an exit with 3 arrives
// as 768. A success also reaps the process, so a second call for the same pid has no result. An
// empty result means either that the deadline passed or that the pid is no child to wait for.
std::optional<int> awaitExit(pid_t pid, std::chrono::milliseconds deadline) {
    std::optional<int> result;
    eventually(
        [&] {
            int status = 0;
            // WNOHANG makes this return 0 while the child still runs, which keeps the polling
            // going until the deadline.
            const pid_t waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == pid) {
                result = status;
                return true;
            }
            // Not ours to wait for (or already reaped): nothing more to learn.
            return waited < 0 && errno != EINTR;
        },
        deadline);
    return result;
}

// An existing but empty file gives "", not an empty optional; expectGuardianQuiet depends on the
// difference. Reading to the end of the stream also suits /proc files, whose reported size is 0.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
    // The flush brings write errors to light before the check. A failed ASSERT leaves only this
    // function, so a caller that must stop has to ask HasFatalFailure.
    ASSERT_TRUE(stream.flush()) << path;
}

std::optional<long long> heartbeatPid(const fs::path& runtimeDirectory) {
    const std::optional<std::string> text = readText(runtimeDirectory / "heartbeat.json");
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which is no object, and so ends
    // as "no pid". The checks below run in this order because reading a missing key of a const
    // object is undefined.
    const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer()) {
        return std::nullopt;
    }
    return record["pid"].get<long long>();
}

// Starts a program with its own HOME and output files and returns its pid, or 0 after recording a
// non-fatal failure, so callers must test for 0. The pid outlives further execs: when
// GuardianClaimE2e goes through nsenter and env, the pid returned here becomes the guardian's.
pid_t spawn(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& home,
            const fs::path& standardOutput, const fs::path& standardError) {
    std::vector<std::string> environment;
    // The compared lengths include the equals sign, so HOME=/root is dropped while HOME_DIR=/x is
    // kept.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // XDG_CONFIG_HOME would lead a plain Kiv's login entry out of the scratch HOME.
        if (std::strncmp(*variable, "HOME=", 5) != 0 &&
            std::strncmp(*variable, "XDG_CONFIG_HOME=", 16) != 0) {
            environment.emplace_back(*variable);
        }
    }
    // The inherited HOME was filtered out above, so the child sees just this one.
    environment.push_back("HOME=" + home.string());

    std::vector<std::string> argumentStrings{executable.string()};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    // The result points into the given strings and ends with the null that exec expects. Both
    // string vectors must therefore be complete before this is called and stay unchanged until
    // posix_spawn returns.
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (auto& string : strings) {
            result.push_back(string.data());
        }
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(argumentStrings);
    std::vector<char*> envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ADD_FAILURE() << "posix_spawn_file_actions_init";
        return 0;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        (void)posix_spawn_file_actions_destroy(&actions);
        ADD_FAILURE() << "posix_spawnattr_init";
        return 0;
    }
    sigset_t none;
    sigset_t defaults;
    // Ignored and blocked signals survive exec, so the child gets an empty mask and default
    // actions for these three, whatever the test runner had set. Without the two flags at the end
    // the mask and the defaults would have no effect. A failure anywhere in the chain becomes
    // EINVAL below.
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 2, standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600) == 0 &&
        sigemptyset(&none) == 0 && sigemptyset(&defaults) == 0 && sigaddset(&defaults, SIGUSR1) == 0 &&
        sigaddset(&defaults, SIGTERM) == 0 && sigaddset(&defaults, SIGINT) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = 0;
    // posix_spawn returns its error number rather than setting errno, hence strerror(error) in the
    // message.
    const int error =
        prepared ? posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data())
                 : EINVAL;
    (void)posix_spawnattr_destroy(&attributes);
    (void)posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "can't start " << executable << ": " << std::strerror(error);
        return 0;
    }
    return pid;
}

// --- GuardianE2e ------------------------------------------------------------------------------------------

void GuardianE2e::SetUp() {
    const char* prefix = std::getenv("KIV_TEST_PREFIX");
    ASSERT_NE(prefix, nullptr) << "KIV_TEST_PREFIX must name the prefix that `cmake --install` filled";
    installedKiv_ = fs::path(prefix) / "Kiv.app";
    ASSERT_TRUE(fs::is_regular_file(installedKiv_ / "Contents/MacOS/Kiv")) << installedKiv_;

    // Orphaned descendants now pass to this process instead of init, which is what lets
    // killEverythingBelowScratch reap Kivs that a guardian launched and left behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << std::strerror(errno);

    std::string pattern = (fs::temp_directory_path() / "kiv-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    // /proc shows resolved paths, so a temporary directory reached through a symlink would match
    // no process without canonical. A scratch that is set also tells TearDown that there is
    // something to clear up.
    scratch = fs::canonical(pattern);
    home = scratch / "home";
    fs::create_directories(home);
    fs::create_directories(scratch / "output");
    runtimeDirectory = home / "Library/Application Support/Kiv/Runtime";
    loginEntry = home / ".config/autostart/kiv-guardian.desktop";
    guardianOutput = scratch / "output/guardian.stdout";
    guardianErrors = scratch / "output/guardian.stderr";

    kivBundle = copyKiv("Applications");
    kivExecutable = kivBundle / "Contents/MacOS/Kiv";
    guardianExecutable =
        kivBundle / "Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian";
    ASSERT_TRUE(fs::is_regular_file(guardianExecutable)) << guardianExecutable;
}

// The order matters: the look at the files comes while the processes still run and hold their
// claims, and the deletions come after the kill, so that no live process can write the files
// again.
void GuardianE2e::TearDown() {
    if (!scratch.empty()) {
        expectGuardianQuiet();
        killEverythingBelowScratch();
        removeClaimFiles();
        std::error_code error;
        fs::remove_all(scratch, error);
        EXPECT_FALSE(error) << "can't remove " << scratch << ": " << error.message();
    }
    // Other tests in this program may rely on orphans going to init, as usual.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0), 0) << std::strerror(errno);
}

// The claims of the killed Kivs and guardians of this test's copies stay, as after any kill, in the
// machine's directories: they go here, so that test runs do not pile them up.
void GuardianE2e::removeClaimFiles() {
    using platform::linux_detail::SoleInstanceClaim;
    // XDG_RUNTIME_DIR often names /run/user/<uid> too. The repeat does no harm, since removing a
    // file that isn't there is no error.
    std::vector<fs::path> directories{"/dev/shm/io.kiv-" + std::to_string(::getuid()),
                                      "/run/user/" + std::to_string(::getuid())};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        directories.emplace_back(runtime);
    }
    for (const fs::path& bundle : copies_) {
        for (const std::string& name :
             {SoleInstanceClaim::lockName("io.kiv.application", bundle),
              SoleInstanceClaim::lockName("io.kiv.instance",
                                          bundle / "Contents/Library/LoginItems/Kiv Guardian.app")}) {
            for (const fs::path& directory : directories) {
                std::error_code ignored;
                fs::remove(directory / name, ignored);
                fs::remove(directory / (name + ".activation"), ignored);
            }
        }
    }
}

fs::path GuardianE2e::copyKiv(const std::string& folder) {
    const fs::path bundle = scratch / folder / "Kiv.app";
    // Noted before the copying starts, so that removeClaimFiles knows the path even if the copy
    // throws. A path stays listed after the bundle is moved, as replaceBundle does with "update".
    copies_.push_back(bundle);
    fs::create_directories(bundle.parent_path());
    fs::copy(installedKiv_, bundle, fs::copy_options::recursive);
    return bundle;
}

void GuardianE2e::switchSupervisionOn() {
    fs::create_directories(runtimeDirectory);
    fs::permissions(runtimeDirectory, fs::perms(0700));
    writeText(runtimeDirectory / "recovery-enabled", "yes");
}

// Each call replaces `guardian` and truncates the same two output files, so tests with several
// guardians use their own names and pids, as startGuardianIn does.
void GuardianE2e::startGuardian() {
    guardian = spawn(guardianExecutable, {}, home, guardianOutput, guardianErrors);
}

pid_t GuardianE2e::startKiv(const std::vector<std::string>& arguments, const fs::path& bundle) {
    // Numbered across all tests of the program, so no two Kivs share an output file and
    // expectGuardianQuiet can check each one's output.
    static int started = 0;
    const std::string name = "kiv-" + std::to_string(++started);
    return spawn((bundle.empty() ? kivBundle : bundle) / "Contents/MacOS/Kiv", arguments, home,
                 scratch / "output" / (name + ".stdout"), scratch / "output" / (name + ".stderr"));
}

std::vector<pid_t> GuardianE2e::kivInstances() const {
    return processesRunning(kivExecutable);
}

// Returns the lowest pid that is not in `known`, or 0 at the deadline. With {100} known and 100
// and 120 running, it gives 120.
pid_t GuardianE2e::awaitNewKiv(const std::set<pid_t>& known, std::chrono::milliseconds deadline) const {
    pid_t found = 0;
    eventually(
        [&] {
            for (pid_t pid : kivInstances()) {
                if (known.count(pid) == 0) {
                    found = pid;
                    return true;
                }
            }
            return false;
        },
        deadline);
    return found;
}

// Each of the two waits has its own deadline. Both failures are non-fatal and return 0, so the
// caller has to check the result before using it as a pid.
pid_t GuardianE2e::awaitHealthyKiv(const std::set<pid_t>& known) {
    const pid_t kiv = awaitNewKiv(known);
    if (kiv == 0) {
        ADD_FAILURE() << "no new Kiv from " << kivBundle << " came up";
        return 0;
    }
    if (!awaitHeartbeatFrom(kiv)) {
        ADD_FAILURE() << "Kiv " << kiv << " never wrote a heartbeat";
        return 0;
    }
    return kiv;
}

bool GuardianE2e::awaitHeartbeatFrom(pid_t pid, std::chrono::milliseconds deadline) const {
    // A missing or unreadable heartbeat, or one left by an earlier Kiv with another pid, counts as
    // "not yet".
    return eventually([&] { return heartbeatPid(runtimeDirectory) == pid; }, deadline);
}

void GuardianE2e::expectGuardianQuiet() {
    // Nothing the test started printed anything: the guardian, and the Kivs the test started itself.
    std::error_code error;
    for (fs::directory_iterator entry(scratch / "output", error), end; !error && entry != end;
         entry.increment(error)) {
        // Only a readable, empty file passes; the placeholder makes an unreadable one fail rather
        // than look silent.
        EXPECT_EQ(readText(entry->path()).value_or("<unreadable>"), "") << entry->path().filename();
    }
    // Below HOME: the runtime directory's levels, and in it only what Kiv writes (its two files and
    // the dot-prefixed temporary names it renames them from); the guardian's login entry, which a
    // plain Kiv writes; and the claims' own directory beside the runtime directory, with nothing but
    // the claims' names in it (they are still held: the processes are ended after this look).
    const std::set<fs::path> levels{"Library",
                                    "Library/Application Support",
                                    "Library/Application Support/Kiv",
                                    "Library/Application Support/Kiv/Runtime",
                                    "Library/Application Support/Kiv/Claims",
                                    ".config",
                                    ".config/autostart"};
    for (fs::recursive_directory_iterator entry(home, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path relative = entry->path().lexically_relative(home);
        // A level passes only as a directory. A plain file with such a name goes on to the checks
        // below and is reported.
        if (levels.count(relative) != 0 && entry->is_directory()) {
            continue;
        }
        const std::string name = relative.filename().string();
        // rfind with position 0 is a prefix test: ".heartbeat.json.x1" passes,
        // "old.heartbeat.json.x1" doesn't.
        const bool kivFile =
            relative.parent_path() == "Library/Application Support/Kiv/Runtime" && entry->is_regular_file() &&
            (name == "recovery-enabled" || name == "heartbeat.json" ||
             name.rfind(".heartbeat.json.", 0) == 0 || name.rfind(".recovery-enabled.", 0) == 0);
        const bool loginFile =
            relative.parent_path() == ".config/autostart" && entry->is_regular_file() &&
            (name == "kiv-guardian.desktop" || name.rfind(".kiv-guardian.desktop.", 0) == 0);
        const bool claimName = relative.parent_path() == "Library/Application Support/Kiv/Claims" &&
                               name.rfind("io.kiv.", 0) == 0;
        EXPECT_TRUE(kivFile || loginFile || claimName) << "unexpected file below HOME: " << relative;
    }
}

void GuardianE2e::killEverythingBelowScratch() {
    // The guardian may launch a new Kiv between two sweeps, so sweep until a sweep finds nothing.
    std::set<pid_t> killed;
    const bool cleared = eventually(
        [&] {
            const std::vector<pid_t> running = processesBelow(scratch);
            for (pid_t pid : running) {
                // A process that ended since the sweep began makes kill fail and isn't recorded.
                // One that is still dying may be hit again in the next sweep, which the set
                // absorbs.
                if (::kill(pid, SIGKILL) == 0) {
                    killed.insert(pid);
                }
            }
            return running.empty();
        },
        30s);
    EXPECT_TRUE(cleared) << "processes below " << scratch << " survived SIGKILL";
    // Reap what is ours: the guardian, the Kivs the test started and, as subreaper, the detached ones.
    for (pid_t pid : killed) {
        (void)awaitExit(pid, 10s);
    }
    // Collects further children that have already ended, such as orphans handed over late. It
    // stops without blocking when none is left or the rest still run, like the namespace host of
    // GuardianClaimE2e, which lies outside scratch and is ended by that class afterwards.
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

} // namespace e2e
