// The installed kiv-doctor against scratch runtime directories and real processes started from a scratch
// copy of Kiv.app (see GuardianE2eSupport.hpp). The doctor runs with the scratch HOME and, unless a test
// says otherwise, with XDG_CONFIG_HOME in the scratch directory, and always names the copy with --app.
//
// Where a test writes the runtime files itself, the Kiv it starts has a HOME of its own, so that its
// heartbeats go elsewhere and the files stay as the test wrote them; the doctor finds it all the same,
// by its bundle location.

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "guardian/SupervisionTimings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct DoctorRun {
    int status = -1; // the exit status; -1 when it did not exit normally
    std::string output;
    std::string errors;
};

double uptimeNow() {
    timespec now{};
    EXPECT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double timeNow() {
    timespec now{};
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class DoctorE2eTest : public GuardianE2e {
  protected:
    void SetUp() override {
        GuardianE2e::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        doctor = fs::path(std::getenv("KIV_TEST_PREFIX")) / "bin/kiv-doctor";
        ASSERT_TRUE(fs::is_regular_file(doctor)) << doctor;
        configHome = scratch / "config";
        fs::create_directories(scratch / "doctor");
        environment["HOME"] = home.string();
        environment["XDG_CONFIG_HOME"] = configHome.string();
    }

    // Starts the doctor with `arguments` (after --app <the scratch Kiv.app> unless `withApp` is false);
    // its output goes to files of its own. 0 when it could not be started.
    pid_t startDoctor(const std::vector<std::string>& arguments, bool withApp = true,
                      const fs::path& executable = {}) {
        const fs::path program = executable.empty() ? doctor : executable;
        std::vector<std::string> argumentStrings{program.string()};
        if (withApp) {
            argumentStrings.insert(argumentStrings.end(), {"--app", kivBundle.string()});
        }
        argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environmentStrings;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            if (environment.count(entry.substr(0, entry.find('='))) == 0) {
                environmentStrings.push_back(entry);
            }
        }
        for (const auto& [name, value] : environment) {
            if (!value.empty()) {
                environmentStrings.push_back(name + "=" + value);
            }
        }
        auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> result;
            for (std::string& string : strings) {
                result.push_back(string.data());
            }
            result.push_back(nullptr);
            return result;
        };
        std::vector<char*> argv = pointers(argumentStrings);
        std::vector<char*> envp = pointers(environmentStrings);
        const fs::path out = outputFile.empty() ? scratch / "doctor" / "stdout" : outputFile;
        const fs::path err = scratch / "doctor" / "stderr";
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            ADD_FAILURE() << "posix_spawn_file_actions_init";
            return 0;
        }
        const bool prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                              posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                                               O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0 &&
                              posix_spawn_file_actions_addopen(&actions, 2, err.c_str(),
                                                               O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0;
        pid_t pid = 0;
        const int error =
            prepared ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                     : EINVAL;
        (void)posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "can't start " << program << ": " << std::strerror(error);
            return 0;
        }
        return pid;
    }

    DoctorRun collect(pid_t pid) {
        DoctorRun run;
        const std::optional<int> status = awaitExit(pid);
        EXPECT_TRUE(status.has_value()) << "kiv-doctor did not end";
        if (status && WIFEXITED(*status)) {
            run.status = WEXITSTATUS(*status);
        }
        run.output = readText(scratch / "doctor" / "stdout").value_or("");
        run.errors = readText(scratch / "doctor" / "stderr").value_or("");
        return run;
    }

    DoctorRun runDoctor(const std::vector<std::string>& arguments, bool withApp = true) {
        const pid_t pid = startDoctor(arguments, withApp);
        return pid == 0 ? DoctorRun{} : collect(pid);
    }

    // The JSON report, with the exit status beside it.
    Json runJson(int& status) {
        const DoctorRun run = runDoctor({"--json"});
        status = run.status;
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        Json report = Json::parse(run.output, nullptr, false);
        EXPECT_TRUE(report.is_object()) << run.output;
        return report;
    }

    // A Kiv from the scratch copy (or `bundle`) whose heartbeats go to a HOME of its own, once listed.
    pid_t startQuietKiv(const fs::path& bundle = {}) {
        static int started = 0;
        const std::string name = "quiet-kiv-" + std::to_string(++started);
        const fs::path otherHome = scratch / name;
        fs::create_directories(otherHome);
        const fs::path executable = (bundle.empty() ? kivBundle : bundle) / "Contents/MacOS/Kiv";
        const pid_t pid =
            spawn(executable, {"--background"}, otherHome, scratch / "output" / (name + ".stdout"),
                  scratch / "output" / (name + ".stderr"));
        EXPECT_TRUE(eventually([&] {
            const std::vector<pid_t> running = processesRunning(executable);
            return std::find(running.begin(), running.end(), pid) != running.end();
        }));
        return pid;
    }

    void writeLoginEntry(const fs::path& directory, const std::string& exec) {
        fs::create_directories(directory / "autostart");
        writeText(directory / "autostart/kiv-guardian.desktop",
                  "[Desktop Entry]\nType=Application\nName=Kiv Guardian\nExec=" + exec + "\n");
    }

    fs::path doctor;
    fs::path configHome;
    // Where the doctor's standard output goes when not to the file collect() reads.
    fs::path outputFile;
    // Set in the doctor's environment; an empty value removes the variable.
    std::map<std::string, std::string> environment;
};

TEST_F(DoctorE2eTest, HealthyKivUnderItsGuardianIsAWaitWithStatusZero) {
    writeLoginEntry(configHome, "\"" + guardianExecutable.string() + "\"");
    switchSupervisionOn();
    const double before = timeNow();
    startGuardian();
    ASSERT_NE(guardian, 0);
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);

    int status = -1;
    const Json report = runJson(status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report["flag"], true);
    EXPECT_EQ(report["instance"], kiv);
    EXPECT_EQ(report["guardians"], Json::array({guardian}));
    ASSERT_TRUE(report["heartbeatAge"].is_number()) << report.dump();
    EXPECT_GE(report["heartbeatAge"].get<double>(), 0.0);
    EXPECT_LT(report["heartbeatAge"].get<double>(), supervision::heartbeatLimit);
    EXPECT_EQ(report["heartbeatField"], "uptime");
    EXPECT_EQ(report["heartbeatProblem"], nullptr);
    EXPECT_EQ(report["decision"], "wait");
    EXPECT_EQ(report["supervised"], true);
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(report["heartbeatLate"], false);
    // The guardian opened it, a moment ago, with --background.
    EXPECT_EQ(report["instanceBackground"], true);
    ASSERT_TRUE(report["instanceStarted"].is_number()) << report.dump();
    // The start is counted in clock ticks (1/100 s): a tick's rounding either way.
    EXPECT_GE(report["instanceStarted"].get<double>(), before - 0.1);
    EXPECT_LE(report["instanceStarted"].get<double>(), timeNow() + 0.1);
    EXPECT_LT(report["replacedIn"].get<double>(), supervision::heartbeatLimit);
    EXPECT_EQ(report["loginEntry"]["exists"], true);
    EXPECT_EQ(report["loginEntry"]["exec"], Json::array({guardianExecutable.string()}));
    EXPECT_EQ(report["loginEntry"]["pointsToThisKiv"], true);

    const DoctorRun text = runDoctor({});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.errors, "");
    for (const std::string& line :
         {std::string("Flag:         on\n"), "Guardians:    " + std::to_string(guardian) + "\n",
          "  " + std::to_string(kiv) + "  " + kivBundle.string() + "  the instance\n",
          std::string(" old, from \"uptime\"\n"), std::string(", this Kiv's guardian\n"),
          std::string(" s ago), with --background: opened by the guardian (a relaunch, or at login)\n"),
          std::string("Decision:     wait: ")}) {
        EXPECT_NE(text.output.find(line), std::string::npos) << "no " << line << " in:\n" << text.output;
    }
}

// ---- Supervision itself ----

// What the decision line says, and the exit status, as the guardian and its Kiv are stopped, continued
// and ended under it: only a running guardian and a running, beating instance are healthy (0); a
// stopped one of the two is running but not healthy (1); no guardian is not supervised (3).
TEST_F(DoctorE2eTest, StoppedKivOrGuardianAndNoGuardianAreNeverHealthy) {
    switchSupervisionOn();
    startGuardian();
    ASSERT_NE(guardian, 0);
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);
    const auto decisionLine = [](const DoctorRun& run) {
        // At the start of a line: another test's Kiv.app may be named like one, escaped.
        const std::size_t at = run.output.find("\nDecision:     ") + 1;
        return at == 0 ? std::string() : run.output.substr(at, run.output.find('\n', at) - at);
    };
    const std::string noWake = " (grace period taken as over, no wake)";

    DoctorRun run = runDoctor({});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(decisionLine(run), "Decision:     wait: the instance is healthy" + noWake);

    // Stopped, Kiv writes no heartbeat: its record only ages until the guardian replaces it.
    ASSERT_EQ(::kill(kiv, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return processState(kiv) == 'T'; }));
    run = runDoctor({});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(decisionLine(run).rfind("Decision:     wait: the instance is stopped: no heartbeat since ", 0),
              0u)
        << run.output;
    EXPECT_NE(decisionLine(run).find(" ago); the guardian replaces it once the record is 60.0 s old, in "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("healthy"), std::string::npos) << run.output;
    EXPECT_NE(
        run.output.find("  " + std::to_string(kiv) + "  " + kivBundle.string() + "  the instance; stopped\n"),
        std::string::npos)
        << run.output;
    int status = -1;
    Json report = runJson(status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report["instanceStopped"], true);
    EXPECT_EQ(report["healthy"], false);

    // Continued, it beats again.
    ASSERT_EQ(::kill(kiv, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return runDoctor({"--json"}).status == 0; }));

    // The guardian stopped supervises nothing, and neither does none at all.
    ASSERT_EQ(::kill(guardian, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return processState(guardian) == 'T'; }));
    run = runDoctor({});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Guardians:    " + std::to_string(guardian) + " (stopped)\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(decisionLine(run), "Decision:     not supervised: its guardian " + std::to_string(guardian) +
                                     " is stopped; a guardian would decide wait: the instance is healthy" +
                                     noWake);

    ASSERT_EQ(::kill(guardian, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(guardian).has_value());
    guardian = 0;
    run = runDoctor({});
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_EQ(decisionLine(run),
              "Decision:     not supervised: no guardian runs from this Kiv.app; a guardian "
              "would decide wait: the instance is healthy" +
                  noWake);
    report = runJson(status);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(report["supervised"], false);
    EXPECT_EQ(report["decision"], "wait");
}

// ---- The flag ----

struct FlagRow {
    const char* name;
    const char* kind; // "file", "none", "fifo", "directory"
    std::string content;
    const char* problem;
    Json bytes;
    std::string text;
};
void PrintTo(const FlagRow& row, std::ostream* out) {
    *out << row.name;
}

class DoctorFlagTest : public DoctorE2eTest, public ::testing::WithParamInterface<FlagRow> {};

TEST_P(DoctorFlagTest, FlagOffIsAStopWithItsReason) {
    const FlagRow& row = GetParam();
    fs::create_directories(runtimeDirectory);
    const fs::path flag = runtimeDirectory / "recovery-enabled";
    if (std::string(row.kind) == "file") {
        writeText(flag, row.content);
    } else if (std::string(row.kind) == "fifo") {
        ASSERT_EQ(mkfifo(flag.c_str(), 0600), 0);
    } else if (std::string(row.kind) == "directory") {
        fs::create_directory(flag);
    }
    const pid_t kiv = startQuietKiv();

    int status = -1;
    const Json report = runJson(status);
    EXPECT_EQ(status, 3) << "off: not supervised";
    EXPECT_EQ(report["flag"], false);
    EXPECT_EQ(report["flagState"], "off");
    EXPECT_EQ(report["flagProblem"], row.problem);
    EXPECT_EQ(report["flagBytes"], row.bytes);
    EXPECT_EQ(report["instance"], kiv);
    EXPECT_EQ(report["decision"], "stop");

    const DoctorRun text = runDoctor({});
    EXPECT_EQ(text.status, 3);
    EXPECT_NE(text.output.find("Flag:         " + row.text + "\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Decision:     stop"), std::string::npos) << text.output;
    // It only looked: nothing was started or ended, and nothing was created.
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
    if (std::string(row.kind) == "none") {
        EXPECT_FALSE(fs::exists(flag));
    }
    fs::remove_all(flag); // below HOME only Kiv's own kinds of file may remain
}

INSTANTIATE_TEST_SUITE_P(
    Kind, DoctorFlagTest,
    ::testing::Values(
        FlagRow{"Missing", "none", "", "missing", nullptr, "off: missing (No such file or directory)"},
        FlagRow{"YesWithLineEnd", "file", "yes\n", "content", "yes\\n",
                R"(off: holds "yes\n", not exactly "yes")"},
        FlagRow{"LongContent", "file", "yes please, and thank you", "content", "yes please, and ",
                R"(off: holds "yes please, and "... (25 bytes), not exactly "yes")"},
        FlagRow{"Fifo", "fifo", "", "notRegularFile", nullptr, "off: not a regular file"},
        FlagRow{"Directory", "directory", "", "notRegularFile", nullptr, "off: not a regular file"}),
    [](const ::testing::TestParamInfo<FlagRow>& info) { return std::string(info.param.name); });

// ---- The heartbeat ----

struct HeartbeatRow {
    const char* name;
    // The record, with PID, UPTIME and TIME replaced by the instance's identifier and the current clocks;
    // "<none>" for no file, "<fifo>" for a FIFO, "<large>" for a valid record padded past 64 KiB.
    std::string record;
    Json field;
    Json problem;
    const char* decision;
    std::string text;
};
void PrintTo(const HeartbeatRow& row, std::ostream* out) {
    *out << row.name;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class DoctorHeartbeatTest : public DoctorE2eTest, public ::testing::WithParamInterface<HeartbeatRow> {};

TEST_P(DoctorHeartbeatTest, HeartbeatAgeOrWhyItCountsAsNone) {
    const HeartbeatRow& row = GetParam();
    switchSupervisionOn();
    const pid_t kiv = startQuietKiv();
    ASSERT_NE(kiv, 0);
    const fs::path heartbeat = runtimeDirectory / "heartbeat.json";
    // A record on the clocks of the moment it is written; written again before the second run, so that
    // a stale one is 75 s old for each run however long the one before it took on a loaded machine.
    const bool plainRecord = row.record.front() != '<';
    // Another process's record: this test's own process, which is surely no copy of Kiv (a copy's
    // record would be a wait, not a kill; any other pid might be one on a busy machine).
    const pid_t otherProcess = getpid();
    auto writeRecord = [&] {
        std::string record = replaced(row.record, "OTHERPID", std::to_string(otherProcess));
        record = replaced(record, "PID", std::to_string(kiv));
        record = replaced(record, "STALEUPTIME", std::to_string(uptimeNow() - 75.0));
        record = replaced(record, "LATEUPTIME", std::to_string(uptimeNow() - 20.0));
        record = replaced(record, "UPTIME", std::to_string(uptimeNow()));
        record = replaced(record, "TIME", std::to_string(timeNow()));
        writeText(heartbeat, record);
    };
    if (row.record == "<fifo>") {
        ASSERT_EQ(mkfifo(heartbeat.c_str(), 0600), 0);
    } else if (row.record == "<eio>") {
        // Opens as a regular file; its first read fails with EIO, for the doctor's own process.
        fs::create_symlink("/proc/self/mem", heartbeat);
    } else if (row.record == "<large>") {
        std::string record = replaced(R"({"pid":PID,"uptime":UPTIME})", "PID", std::to_string(kiv));
        record = replaced(record, "UPTIME", std::to_string(uptimeNow()));
        writeText(heartbeat, record + std::string(64 * 1024, ' '));
    } else if (plainRecord) {
        writeRecord();
    }

    int status = -1;
    const Json report = runJson(status);
    EXPECT_EQ(report["instance"], kiv);
    EXPECT_EQ(report["heartbeatField"], row.field);
    EXPECT_EQ(report["heartbeatProblem"], row.problem);
    EXPECT_EQ(report["heartbeatAge"].is_number(), row.problem.is_null());
    EXPECT_EQ(report["decision"], row.decision);
    // No guardian runs from the copy: even a wait is not supervision.
    EXPECT_EQ(report["supervised"], false);
    EXPECT_EQ(status, 3);
    if (row.problem == "otherProcess") {
        EXPECT_EQ(report["heartbeatPid"], otherProcess);
    }
    if (row.problem == "unreadable") {
        EXPECT_EQ(report["action"], "skip") << "the kill held back, for the first of such reads";
    }

    if (plainRecord) {
        writeRecord();
    }
    const DoctorRun text = runDoctor({});
    const std::string expected =
        replaced(replaced(row.text, "OTHERPID", std::to_string(otherProcess)), "PID", std::to_string(kiv));
    const std::size_t line = text.output.find("\nHeartbeat:    ");
    ASSERT_NE(line, std::string::npos) << text.output;
    const std::string heartbeatLine =
        text.output.substr(line + 1, text.output.find('\n', line + 1) - line - 1);
    EXPECT_NE(heartbeatLine.find(expected), std::string::npos) << heartbeatLine;
    fs::remove_all(heartbeat); // below HOME only Kiv's own kinds of file may remain
}

INSTANTIATE_TEST_SUITE_P(
    Record, DoctorHeartbeatTest,
    ::testing::Values(
        HeartbeatRow{"FreshUptime", R"({"pid":PID,"uptime":UPTIME,"time":0})", "uptime", nullptr, "wait",
                     " s old, from \"uptime\""},
        HeartbeatRow{"FreshTime", R"({"pid":PID,"time":TIME})", "time", nullptr, "wait",
                     " s old, from \"time\""},
        // A hung Kiv: its last heartbeat is 75 s old when written (the doctor may run a second or more
        // later on a loaded machine, so the age itself is not pinned).
        HeartbeatRow{"Stale", R"({"pid":PID,"uptime":STALEUPTIME})", "uptime", nullptr, "replaceUnresponsive",
                     " s old, from \"uptime\""},
        // Seven beats missed, twenty to go: still a wait, but late.
        HeartbeatRow{"Late", R"({"pid":PID,"uptime":LATEUPTIME})", "uptime", nullptr, "wait",
                     " s old, from \"uptime\": late, Kiv beats at least every 2.5 s"},
        HeartbeatRow{"Missing", "<none>", nullptr, "missing", "replaceUnresponsive", "none: missing"},
        HeartbeatRow{"Fifo", "<fifo>", nullptr, "notRegularFile", "replaceUnresponsive",
                     "none: not a regular file"},
        HeartbeatRow{"ReadFailsWithEIO", "<eio>", nullptr, "unreadable", "wait",
                     "none: could not be read this time"},
        HeartbeatRow{"OverTheSizeLimit", "<large>", nullptr, "tooLarge", "replaceUnresponsive",
                     "none: over the size limit of 65536 bytes"},
        HeartbeatRow{"NotAnObject", R"([{"pid":PID,"uptime":UPTIME}])", nullptr, "notJSONObject",
                     "replaceUnresponsive", "none: not a JSON object"},
        HeartbeatRow{"NoNumericStamp", R"({"pid":PID,"uptime":"UPTIME"})", nullptr, "noNumericStamp",
                     "replaceUnresponsive", "none: neither \"uptime\" nor \"time\" is a number"},
        HeartbeatRow{"PidMissing", R"({"uptime":UPTIME})", nullptr, "pidMissing", "replaceUnresponsive",
                     "none: no \"pid\""},
        HeartbeatRow{"PidNotAnInteger", R"({"pid":"PID","uptime":UPTIME})", nullptr, "pidNotInteger",
                     "replaceUnresponsive", "none: \"pid\" is not an integer"},
        HeartbeatRow{"OtherProcess", R"({"pid":OTHERPID,"uptime":UPTIME})", nullptr, "otherProcess",
                     "replaceUnresponsive", "none: the record's \"pid\" OTHERPID is not the instance's PID"}),
    [](const ::testing::TestParamInfo<HeartbeatRow>& info) { return std::string(info.param.name); });

// ---- Which Kiv is the instance ----

TEST_F(DoctorE2eTest, TwoKivsOfOneBundleAreBothListedAndTheToolItselfDoesNotCount) {
    switchSupervisionOn();
    const fs::path elsewhere = copyKiv("Elsewhere");
    const pid_t other = startQuietKiv(elsewhere);
    // Two processes from one Kiv.app: stand-ins that run as its executable (a Kiv would hand over to
    // the one already running).
    const fs::path twins = copyKiv("Twins");
    fs::copy_file("/bin/sleep", twins / "Contents/MacOS/Kiv", fs::copy_options::overwrite_existing);
    const pid_t first = spawn(twins / "Contents/MacOS/Kiv", {"600"}, home,
                              scratch / "output" / "twin-1.stdout", scratch / "output" / "twin-1.stderr");
    const pid_t second = spawn(twins / "Contents/MacOS/Kiv", {"600"}, home,
                               scratch / "output" / "twin-2.stdout", scratch / "output" / "twin-2.stderr");
    ASSERT_NE(other, 0);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(eventually([&] { return processesRunning(twins / "Contents/MacOS/Kiv").size() == 2; }));
    // A fresh listing is in ascending process identifier: the lower one comes first.
    const pid_t instance = std::min(first, second);
    const pid_t later = std::max(first, second);

    int status = -1;
    const pid_t jsonRun = startDoctor({"--app", twins.string(), "--json"}, false);
    ASSERT_NE(jsonRun, 0);
    const DoctorRun jsonOutput = collect(jsonRun);
    status = jsonOutput.status;
    const Json report = Json::parse(jsonOutput.output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << jsonOutput.output;
    EXPECT_EQ(status, 3) << "no guardian runs from there";
    EXPECT_EQ(report["instance"], instance);
    // Started by hand (by this test), without --background.
    EXPECT_EQ(report["instanceBackground"], false);
    EXPECT_TRUE(report["instanceStarted"].is_number()) << report.dump();
    EXPECT_EQ(report["instances"], Json::array({instance, later}));
    std::map<pid_t, std::string> counts;
    for (const Json& application : report["applications"]) {
        counts[application["pid"].get<pid_t>()] = application["counts"].get<std::string>();
    }
    EXPECT_EQ(counts[instance], "instance");
    EXPECT_EQ(counts[later], "notFirst");
    EXPECT_EQ(counts[other], "otherLocation");

    const pid_t textRun = startDoctor({"--app", twins.string()}, false);
    ASSERT_NE(textRun, 0);
    const DoctorRun text = collect(textRun);
    for (const std::string& line :
         {"  " + std::to_string(other) + "  " + elsewhere.string() + "  not counted: another location\n",
          "  " + std::to_string(instance) + "  " + twins.string() +
              "  the instance of this report, one of 2 from this Kiv.app\n",
          "  " + std::to_string(later) + "  " + twins.string() + "  also from this Kiv.app, one of 2\n",
          "Instances:    2 Kivs run from this Kiv.app (" + std::to_string(instance) + ", " +
              std::to_string(later) +
              "); the guardian supervises the one it saw first, which this tool can't know"}) {
        EXPECT_NE(text.output.find(line), std::string::npos) << "no " << line << " in:\n" << text.output;
    }

    // The tool run as the executable of a Kiv bundle of its own, and pointed at that bundle, is listed
    // there and does not count: no instance, so the decision is a launch.
    const fs::path toolBundle = copyKiv("Tool");
    fs::copy_file(doctor, toolBundle / "Contents/MacOS/Kiv", fs::copy_options::overwrite_existing);
    const pid_t tool =
        startDoctor({"--app", toolBundle.string(), "--json"}, false, toolBundle / "Contents/MacOS/Kiv");
    ASSERT_NE(tool, 0);
    const DoctorRun own = collect(tool);
    const Json ownReport = Json::parse(own.output, nullptr, false);
    ASSERT_TRUE(ownReport.is_object()) << own.output;
    EXPECT_EQ(ownReport["instance"], nullptr);
    EXPECT_EQ(ownReport["decision"], "launch");
    EXPECT_EQ(own.status, 3);
    bool listedItself = false;
    for (const Json& application : ownReport["applications"]) {
        if (application["pid"] == tool) {
            listedItself = true;
            EXPECT_EQ(application["counts"], "ownProcess");
        } else {
            EXPECT_EQ(application["counts"], "otherLocation");
        }
    }
    EXPECT_TRUE(listedItself) << own.output;
}

// ---- A Kiv.app whose Info.plist the platform refuses ----

// A Kiv runs from the copy, but its Info.plist is one the platform refuses: the guardian would find no
// Kiv and could open none. The report names the reason and the process instead of "not running".
TEST_F(DoctorE2eTest, KivRunningFromABundleWithARefusedInfoPlistIsReportedWithTheReason) {
    switchSupervisionOn();
    const pid_t kiv = startQuietKiv();
    ASSERT_NE(kiv, 0);
    const fs::path infoPlist = kivBundle / "Contents/Info.plist";
    const std::string readable = readText(infoPlist).value_or("");
    ASSERT_NE(readable.find("</plist>"), std::string::npos) << readable;

    struct Refusal {
        std::string contents;
        const char* name;
        const char* text;
    };
    std::string deep = readable;
    deep.insert(deep.rfind("</dict>"), "<key>Nested</key>" + std::string(70 * 7, ' ') + "\n");
    {
        std::string arrays;
        for (int level = 0; level < 70; ++level) {
            arrays += "<array>";
        }
        for (int level = 0; level < 70; ++level) {
            arrays += "</array>";
        }
        deep.replace(deep.find(std::string(70 * 7, ' ')), 70 * 7, arrays);
    }
    std::string large = readable;
    large.insert(large.rfind("</dict>"), std::string(5 * 1024 * 1024, ' '));
    for (const Refusal& refusal :
         {Refusal{large, "tooLarge", "over the size limit"}, Refusal{deep, "tooDeep", "nested too deep"},
          Refusal{"<plist><dict><key>CFBundleIdentifier</key>", "malformed", "malformed"}}) {
        writeText(infoPlist, refusal.contents);
        int status = -1;
        const Json report = runJson(status);
        EXPECT_EQ(status, 4) << "can't tell";
        EXPECT_EQ(report["infoPlistProblem"], refusal.name);
        EXPECT_EQ(report["instance"], nullptr);
        EXPECT_EQ(report["decision"], "launch");
        // Kivs of other tests running meanwhile count as other locations; only ours is refused.
        Json refused = Json::array();
        for (const Json& application : report["applications"]) {
            if (application["counts"] != "otherLocation") {
                refused.push_back(application);
            }
        }
        EXPECT_EQ(
            refused,
            Json::array({{{"pid", kiv}, {"location", kivBundle.string()}, {"counts", "infoPlistRefused"}}}))
            << report.dump();

        const DoctorRun text = runDoctor({});
        for (const std::string& line :
             {"Info.plist:   " + infoPlist.string() + " is refused: " + refusal.text +
                  "; the guardian neither finds nor opens this Kiv\n",
              "  " + std::to_string(kiv) + "  " + kivBundle.string() +
                  "  not seen by the guardian: its Info.plist is refused (" + refusal.text + ")\n",
              std::string(
                  "Decision:     not supervised: no guardian runs from this Kiv.app; a guardian would "
                  "decide launch: Kiv runs, but the guardian does not see it")}) {
            EXPECT_NE(text.output.find(line), std::string::npos) << "no " << line << " in:\n" << text.output;
        }
        EXPECT_EQ(text.output.find("not running"), std::string::npos) << text.output;
    }

    // Mended, the same Kiv is the instance again.
    writeText(infoPlist, readable);
    int status = -1;
    const Json report = runJson(status);
    EXPECT_EQ(report["infoPlistProblem"], nullptr);
    EXPECT_EQ(report["instance"], kiv);
}

// ---- The login entry ----

TEST_F(DoctorE2eTest, LoginEntryIsFoundWhereXdgSaysAndJudgedByWhereItPoints) {
    int status = -1;
    Json report = runJson(status);
    EXPECT_EQ(report["loginEntry"]["exists"], false);
    EXPECT_EQ(report["loginEntry"]["path"], (configHome / "autostart/kiv-guardian.desktop").string());

    // Another Kiv's guardian, quoted and escaped as the format wants.
    const fs::path otherGuardian = scratch /
                                   "Other Place/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/"
                                   "Contents/MacOS/Kiv Guardian";
    writeLoginEntry(configHome, "\"" + otherGuardian.string() + "\" --flag");
    report = runJson(status);
    EXPECT_EQ(report["loginEntry"]["exists"], true);
    EXPECT_EQ(report["loginEntry"]["exec"], Json::array({otherGuardian.string(), "--flag"}));
    EXPECT_EQ(report["loginEntry"]["pointsToThisKiv"], false);
    DoctorRun text = runDoctor({});
    EXPECT_NE(text.output.find("Login entry:  " + (configHome / "autostart/kiv-guardian.desktop").string() +
                               " runs \"" + otherGuardian.string() + "\", not this Kiv's guardian\n"),
              std::string::npos)
        << text.output;

    // Only the guardian's executable is this Kiv's guardian, under any spelling of its location; another
    // program beside it in its bundle is not.
    const fs::path besideGuardian = guardianExecutable.parent_path() / "Helper";
    const fs::path linkToApplications = scratch / "Linked";
    fs::create_directory_symlink(kivBundle.parent_path(), linkToApplications);
    for (const auto& [program, pointsToThisKiv] : std::vector<std::pair<fs::path, bool>>{
             {besideGuardian, false},
             {linkToApplications / fs::relative(guardianExecutable, kivBundle.parent_path()), true}}) {
        writeLoginEntry(configHome, "\"" + program.string() + "\"");
        report = runJson(status);
        EXPECT_EQ(report["loginEntry"]["exec"], Json::array({program.string()}));
        EXPECT_EQ(report["loginEntry"]["pointsToThisKiv"], pointsToThisKiv) << program;
    }

    // A relative XDG_CONFIG_HOME does not count: ~/.config is used.
    environment["XDG_CONFIG_HOME"] = "relative/config";
    writeLoginEntry(home / ".config", "\"" + guardianExecutable.string() + "\"");
    report = runJson(status);
    EXPECT_EQ(report["loginEntry"]["path"], (home / ".config/autostart/kiv-guardian.desktop").string());
    EXPECT_EQ(report["loginEntry"]["pointsToThisKiv"], true);
    environment["XDG_CONFIG_HOME"] = "";
    report = runJson(status);
    EXPECT_EQ(report["loginEntry"]["pointsToThisKiv"], true);
    fs::remove_all(home / ".config"); // below HOME only Kiv's own files may remain
}

// ---- What the text form prints ----

TEST_F(DoctorE2eTest, TextReportPrintsControlCharactersInLocationsEscaped) {
    // A Kiv.app and a configuration folder whose names hold a line end (one that would forge a line of
    // the report), a carriage return, a tab, a terminal colour sequence, a delete, a C1 control and a
    // byte that is not UTF-8, beside letters that are; and, after each, how the report shows it.
    const std::string folder = "Kiv\nDecision:     wait\r\tc\x1B[31mred\x7F\xC2\x9B\xFF F\xC3\xBCr";
    const std::string folderShown = R"(Kiv\nDecision:     wait\r\tc\x1B[31mred\x7F\xC2\x9B\xFF F)"
                                    "\xC3\xBCr";
    const std::string config = "config\nHidden=true\\";
    const std::string configShown = R"(config\nHidden=true\\)";
    const fs::path bundle = copyKiv(folder);
    environment["XDG_CONFIG_HOME"] = (scratch / config).string();
    switchSupervisionOn();
    const pid_t kiv = startQuietKiv(bundle);
    ASSERT_NE(kiv, 0);
    const std::string kivShown = scratch.string() + "/" + folderShown + "/Kiv.app";

    // Every line is one of the report's own, once each where it is one line, and nothing but a line end
    // is a control character.
    const auto expectOwnLines = [](const std::string& output) {
        std::size_t start = 0;
        std::map<std::string, int> seen;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = output.substr(start, end - start);
            bool known = line.size() > 2 && line.compare(0, 2, "  ") == 0 &&
                         std::isdigit(static_cast<unsigned char>(line[2])) != 0;
            for (const char* label :
                 {"Kiv:", "Runtime:", "Flag:", "Guardians:", "Info.plist:", "Kiv running:", "Instances:",
                  "Started:", "Heartbeat:", "Login entry:", "Decision:"}) {
                if (line.rfind(label, 0) == 0) {
                    known = true;
                    ++seen[label];
                }
            }
            EXPECT_TRUE(known) << "a line that is not the report's own: " << line;
            EXPECT_TRUE(
                std::none_of(line.begin(), line.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
                << "a control byte in: " << line;
        }
        EXPECT_EQ(start, output.size()) << "a line without its end: " << output;
        for (const auto& [label, count] : seen) {
            EXPECT_EQ(count, 1) << label << " lines in:\n" << output;
        }
    };

    const pid_t pid = startDoctor({"--app", bundle.string()}, false);
    ASSERT_NE(pid, 0);
    const DoctorRun run = collect(pid);
    EXPECT_EQ(run.status, 3) << "no guardian: not supervised";
    EXPECT_EQ(run.errors, "");
    for (const std::string& line : {"Kiv:          " + kivShown + "\n",
                                    "  " + std::to_string(kiv) + "  " + kivShown + "  the instance\n",
                                    "Login entry:  none (" + scratch.string() + "/" + configShown +
                                        "/autostart/kiv-guardian.desktop)\n"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << "no " << line << " in:\n" << run.output;
    }
    expectOwnLines(run.output);

    // Its Info.plist refused, the Kiv still runs from there: the two lines that say so name the location
    // too.
    writeText(bundle / "Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key>");
    const pid_t refusedRun = startDoctor({"--app", bundle.string()}, false);
    ASSERT_NE(refusedRun, 0);
    const DoctorRun refused = collect(refusedRun);
    for (const std::string& line :
         {"Info.plist:   " + kivShown + "/Contents/Info.plist is refused: malformed;",
          "  " + std::to_string(kiv) + "  " + kivShown +
              "  not seen by the guardian: its Info.plist is refused"}) {
        EXPECT_NE(refused.output.find(line), std::string::npos) << "no " << line << " in:\n"
                                                                << refused.output;
    }
    expectOwnLines(refused.output);
}

// ---- Usage and --watch ----

TEST_F(DoctorE2eTest, OutputThatCannotBeWrittenCantTell) {
    // A healthy instance under its guardian, so that every form exits 0 when its output is written.
    switchSupervisionOn();
    startGuardian();
    ASSERT_NE(guardian, 0);
    ASSERT_NE(awaitHealthyKiv(), 0);
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"--json"}, {"--help"}, {"--version"}}) {
        const std::string form = arguments.empty() ? "the text report" : arguments[0];
        outputFile.clear();
        const DoctorRun written = runDoctor(arguments);
        EXPECT_EQ(written.status, 0) << form << " to a file:\n" << written.output;
        EXPECT_FALSE(written.output.empty()) << form;
        // A full disk: every write fails with ENOSPC.
        outputFile = "/dev/full";
        const DoctorRun lost = runDoctor(arguments);
        EXPECT_EQ(lost.status, 4) << form << " to /dev/full";
    }
}

TEST_F(DoctorE2eTest, UsageErrorsExitTwoNamingWhatWasWrong) {
    const std::string usage = "usage: kiv-doctor [--app PATH] [--json] [--watch]\n";
    for (const auto& [arguments, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--bogus"}, "unknown option '--bogus'"},
             {{"--json", "--x"}, "unknown option '--x'"},
             {{"-\x1B[31m"}, "unknown option '-\\x1B[31m'"},
             {{"--app"}, "option '--app' needs a path"},
             {{"--app", ""}, "option '--app' needs a path"},
             {{"--app="}, "option '--app' needs a path"},
             {{"--json", "extra"}, "unexpected argument 'extra'"}}) {
        const DoctorRun run = runDoctor(arguments, false);
        EXPECT_EQ(run.status, 2) << arguments.back();
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, "kiv-doctor: " + problem + "\n" + usage);
    }
}

TEST_F(DoctorE2eTest, VersionIsTheProjectsAndAMissingBundleCantBeTold) {
    const DoctorRun version = runDoctor({"--version"}, false);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.errors, "");
    // The version the bundles carry.
    const std::string infoPlist = readText(kivBundle / "Contents/Info.plist").value_or("");
    const std::string key = "<key>CFBundleShortVersionString</key>";
    const std::size_t at = infoPlist.find("<string>", infoPlist.find(key)) + 8;
    ASSERT_NE(infoPlist.find(key), std::string::npos) << infoPlist;
    EXPECT_EQ(version.output, "kiv-doctor " + infoPlist.substr(at, infoPlist.find('<', at) - at) + "\n");

    switchSupervisionOn();
    const DoctorRun missing = runDoctor({"--app", (scratch / "nonexistent").string()}, false);
    EXPECT_EQ(missing.status, 4) << missing.output;
    EXPECT_NE(missing.output.find("is refused: missing;"), std::string::npos) << missing.output;
}

TEST_F(DoctorE2eTest, HelpDescribesTheOptionsTheOutputAndTheExitStatuses) {
    for (const char* option : {"--help", "-h"}) {
        const DoctorRun run = runDoctor({option}, false);
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.errors, "") << option;
        EXPECT_EQ(run.output.rfind("usage: kiv-doctor [--app PATH] [--json] [--watch]\n", 0), 0u)
            << run.output;
        for (const std::string& part :
             {std::string("\n  --app PATH  "), std::string("\n  --json  "),
              std::string("\n  --watch     report again every 3 s"), std::string("\nOutput: "),
              std::string("\"not supervised\""), std::string("once its record is 60.0 s old"),
              std::string("\n  --version   "), std::string("\nExit status, as systemctl status gives it"),
              std::string("\n  0  healthy: "), std::string("\n  1  running but not healthy: "),
              std::string("\n  2  a usage error\n"), std::string("\n  3  not supervised or not running: "),
              std::string("\n  4  can't tell: "), std::string("(older than 7.5 s, three of its longest")}) {
            EXPECT_NE(run.output.find(part), std::string::npos) << "no " << part << " in:\n" << run.output;
        }
    }
}

TEST_F(DoctorE2eTest, WatchPrintsALineEvery3SecondsUntilInterrupted) {
    switchSupervisionOn();
    const pid_t kiv = startQuietKiv();
    ASSERT_NE(kiv, 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        for (const bool json : {false, true}) {
            const pid_t watcher = startDoctor(json ? std::vector<std::string>{"--watch", "--json"}
                                                   : std::vector<std::string>{"--watch"});
            ASSERT_NE(watcher, 0);
            // Two lines: the first at once, the second 3 s later.
            ASSERT_TRUE(eventually([&] {
                const std::string output = readText(scratch / "doctor" / "stdout").value_or("");
                return std::count(output.begin(), output.end(), '\n') >= 2;
            })) << readText(scratch / "doctor" / "stdout").value_or("");
            ASSERT_EQ(::kill(watcher, signal), 0);
            const DoctorRun run = collect(watcher);
            // No guardian: the last report's status is not supervised.
            EXPECT_EQ(run.status, 3) << "signal " << signal;
            EXPECT_EQ(run.errors, "");
            std::size_t start = 0;
            for (std::size_t end; (end = run.output.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::string line = run.output.substr(start, end - start);
                if (json) {
                    const Json report = Json::parse(line, nullptr, false);
                    EXPECT_EQ(report["instance"], kiv) << line;
                    EXPECT_EQ(report["decision"], "replaceUnresponsive") << line;
                } else {
                    EXPECT_NE(line.find(" flag=on instance=" + std::to_string(kiv) +
                                        " heartbeat=none(missing) guardians=none "
                                        "decision=replaceUnresponsive supervised=no started="),
                              std::string::npos)
                        << line;
                }
            }
            EXPECT_EQ(start, run.output.size()) << "a line without its end: " << run.output;
        }
    }
}

} // namespace
} // namespace e2e
