// kiv-doctor's account of supervision itself: whether a guardian of this Kiv.app runs at all, whether
// the instance is stopped or its heartbeat late, and which Kiv the guardian supervises when two run
// from one Kiv.app. Each row is one situation on the fake platform (the runtime files are real files
// in a scratch HOME), and what the report, its JSON, its watch line and the exit status say of it:
// together the rows cover every exit status but the usage error's.

#include "contract/MainApplication.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/fake/FakePlatform.hpp"
#include "tests/support/ScratchDirectory.hpp"
#include "tools/Reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fake = platform::fake;
using Json = nlohmann::json;

// Builds small worlds on the fake platform and checks what the doctor makes of them. Each test
// resets the fake, points the home directory at a scratch folder, writes the flag and the
// heartbeat there, scripts the running processes and then calls doctor::examine on one bundle
// path. The findings from that call are turned into text, JSON, a watch line and an exit status,
// which are checked against the expected ones. A table drives the main test; two more cover a
// heartbeat that can't be read and a record naming another process. The fake's state is shared by
// all tests of the process, hence a reset at both ends.
const fs::path app = "/Applications/Kiv.app";
// Must stay below app, from which it is built: objects at namespace scope are initialised in the
// order of their definitions.
const fs::path guardianBundle = app / contract::guardianBundleRelativePath;
// Same identifier as the guardian above and a different location, so only a comparison of
// locations can tell the two apart.
const fs::path otherGuardianBundle = "/Elsewhere/Kiv.app" / fs::path(contract::guardianBundleRelativePath);
// The rows spell 900 out in their expected texts, so a change here has to be made there too. The
// other bundle's guardian gets the next number, 901.
constexpr std::int32_t guardianPID = 900;

// A stopped guardian is still a listed process: the report names its pid, yet the instance counts
// as unsupervised.
enum class GuardianRuns { no, yes, stopped };

// An aggregate, so {4300} in a row is a running process and {4300, true} a stopped one.
struct Kiv {
    std::int32_t pid;
    // Being stopped costs the instance its health at once, but not its life: with a record 30 s
    // old the rows expect wait, with one of 75 s, past the 60 s limit, replaceUnresponsive. The
    // exit status is 1 in both.
    bool stopped = false;
};

struct SupervisionRow {
    const char* name;
    // The flag's content; "<eio>" for a flag whose read fails with EIO.
    const char* flag;
    GuardianRuns guardian;
    std::vector<Kiv> kivs;
    // The heartbeat record's "pid" and age; no file when absent.
    std::optional<std::pair<std::int64_t, double>> heartbeat;
    int status;
    const char* decision;
    // The tick step's own action, beside the decision's name.
    const char* action;
    bool supervised;
    std::vector<std::string> textHas;
    std::vector<std::string> textLacks;
    std::string watchHas;
    bool late = false;
};
// GoogleTest finds this overload through the namespace of the row's type and prints the name;
// without it a failure would show the row as raw bytes.
void PrintTo(const SupervisionRow& row, std::ostream* out) {
    *out << row.name;
}

// GoogleTest makes a new object of this class for each row, so no row sees the files of another.
class DoctorSupervisionTest : public ::testing::TestWithParam<SupervisionRow> {
  protected:
    // The runtime directory has to be made here because an ofstream creates no missing parents:
    // the test's writes would fail without a word and the doctor would find neither flag nor
    // heartbeat.
    void SetUp() override {
        fake::reset();
        fake::setHomeDirectory(scratch.path());
        runtime = scratch.path() / contract::runtimeDirectoryRelativePath;
        fs::create_directories(runtime);
    }
    // The script of processes is not part of the fixture object and would otherwise outlive it
    // into the next test.
    void TearDown() override { fake::reset(); }

    testsupport::ScratchDirectory scratch{"kiv-doctor-supervision-test"};
    fs::path runtime;
};

TEST_P(DoctorSupervisionTest, ReportSaysWhetherAndWhatTheGuardianSupervises) {
    const SupervisionRow& row = GetParam();
    if (std::string(row.flag) == "<eio>") {
        // Opens as a regular file; its first read fails with EIO.
        fs::create_symlink("/proc/self/mem", runtime / "recovery-enabled");
    } else {
        std::ofstream(runtime / "recovery-enabled") << row.flag;
    }
    if (row.heartbeat) {
        const Json record = {{"pid", row.heartbeat->first},
                             {"uptime", platform::ProcessInfo::systemUptime() - row.heartbeat->second}};
        std::ofstream(runtime / "heartbeat.json") << record.dump();
    }
    // A guardian of another Kiv.app runs in every row: it supervises nothing of this one.
    std::vector<fake::ScriptedApplication> running{
        {std::string(contract::guardianBundleIdentifier), otherGuardianBundle, guardianPID + 1}};
    if (row.guardian != GuardianRuns::no) {
        running.push_back({std::string(contract::guardianBundleIdentifier), guardianBundle, guardianPID,
                           row.guardian == GuardianRuns::stopped});
    }
    for (const Kiv& kiv : row.kivs) {
        running.push_back({std::string(contract::bundleIdentifier), app, kiv.pid, kiv.stopped});
    }
    fake::setRunningApplications(running);

    const doctor::Findings findings = doctor::examine(app);
    EXPECT_EQ(doctor::exitStatus(findings), row.status);

    const std::string text = doctor::textReport(findings);
    for (const std::string& part : row.textHas) {
        EXPECT_NE(text.find(part), std::string::npos) << "no " << part << " in:\n" << text;
    }
    for (const std::string& part : row.textLacks) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << " in:\n" << text;
    }

    const Json report = Json::parse(doctor::jsonReport(findings));
    EXPECT_EQ(report["decision"], row.decision);
    EXPECT_EQ(report["action"], row.action);
    EXPECT_EQ(report["supervised"], row.supervised);
    EXPECT_EQ(report["healthy"], row.status == 0);
    EXPECT_EQ(report["status"], row.status);
    EXPECT_EQ(report["heartbeatLate"], row.late);
    if (row.late) {
        EXPECT_NEAR(report["replacedIn"].get<double>(), supervision::heartbeatLimit - row.heartbeat->second,
                    0.1);
    }
    std::vector<std::int32_t> instances;
    bool firstStopped = false;
    for (const Kiv& kiv : row.kivs) {
        firstStopped = instances.empty() ? kiv.stopped : firstStopped;
        instances.push_back(kiv.pid);
    }
    EXPECT_EQ(report["instances"], Json(instances));
    EXPECT_EQ(report["instanceStopped"], firstStopped);
    EXPECT_EQ(report["guardiansStopped"],
              row.guardian == GuardianRuns::stopped ? Json::array({guardianPID}) : Json::array());

    const std::string line = doctor::watchLine(findings);
    EXPECT_NE(line.find(row.watchHas), std::string::npos) << line;
}

// A std::string, since the rows join it to literals with + and two literals can't be added.
const std::string heartbeatLine = "Heartbeat:    ";
// Put before a text, the label ties it to the decision's own line rather than to the same words
// elsewhere in the report.
const std::string decisionLine = "Decision:     ";

INSTANTIATE_TEST_SUITE_P(
    Situation, DoctorSupervisionTest,
    ::testing::Values(
        SupervisionRow{
            "HealthyUnderItsGuardian",
            "yes",
            GuardianRuns::yes,
            {{4300}},
            {{4300, 2.0}},
            0,
            "wait",
            "wait",
            true,
            {"Guardians:    900\n", "  4300  /Applications/Kiv.app  the instance\n",
             decisionLine + "wait: the instance is healthy (grace period taken as over, no wake)\n"},
            {"not supervised", "Instances:", "late"},
            " guardians=900 decision=wait"},
        // Alive to the guardian, which waits, but seven beats missed: late, with when the guardian
        // replaces it. Still healthy to the guardian, so still 0.
        SupervisionRow{"HeartbeatLate",
                       "yes",
                       GuardianRuns::yes,
                       {{4300}},
                       {{4300, 20.0}},
                       0,
                       "wait",
                       "wait",
                       true,
                       {heartbeatLine + "20.0 s old, from \"uptime\": late, Kiv beats at least every 2.5 s\n",
                        decisionLine + "wait: the instance's heartbeat is late, 20.0 s old; the guardian "
                                       "replaces it once the record is 60.0 s old, in 40.0 s, at "},
                       {"is healthy"},
                       " heartbeat=20.0s(uptime,late) ",
                       true},
        // Three beats are not yet late.
        SupervisionRow{"HeartbeatJustNotLate",
                       "yes",
                       GuardianRuns::yes,
                       {{4300}},
                       {{4300, 7.0}},
                       0,
                       "wait",
                       "wait",
                       true,
                       {decisionLine + "wait: the instance is healthy"},
                       {"late"},
                       " heartbeat=7.0s(uptime) "},
        // The flag is on and Kiv beats, but nothing would act on a hang.
        SupervisionRow{"NoGuardianRunsFromThisKivApp",
                       "yes",
                       GuardianRuns::no,
                       {{4300}},
                       {{4300, 2.0}},
                       3,
                       "wait",
                       "wait",
                       false,
                       {"Guardians:    none\n",
                        decisionLine + "not supervised: no guardian runs from this Kiv.app; a guardian would "
                                       "decide wait: the instance is healthy (grace period taken as over, no "
                                       "wake)\n"},
                       {},
                       " guardians=none decision=wait supervised=no"},
        SupervisionRow{"ItsGuardianIsStopped",
                       "yes",
                       GuardianRuns::stopped,
                       {{4300}},
                       {{4300, 2.0}},
                       1,
                       "wait",
                       "wait",
                       false,
                       {"Guardians:    900 (stopped)\n",
                        decisionLine + "not supervised: its guardian 900 is stopped; a guardian would decide "
                                       "wait: the instance is healthy"},
                       {},
                       " guardians=900(stopped 900) decision=wait supervised=no"},
        // Stopped 30 s after its last beat: the record ages, and the guardian replaces it at 60 s.
        SupervisionRow{
            "InstanceStopped",
            "yes",
            GuardianRuns::yes,
            {{4300, true}},
            {{4300, 30.0}},
            1,
            "wait",
            "wait",
            true,
            {"  4300  /Applications/Kiv.app  the instance; stopped\n",
             decisionLine + "wait: the instance is stopped: no heartbeat since ",
             " (30.0 s ago); the guardian replaces it once the record is 60.0 s old, in 30.0 s, at "},
            {"healthy"},
            " instance=4300(stopped) ",
            true},
        SupervisionRow{"InstanceStoppedPastTheLimit",
                       "yes",
                       GuardianRuns::yes,
                       {{4300, true}},
                       {{4300, 75.0}},
                       1,
                       "replaceUnresponsive",
                       "kill",
                       true,
                       {decisionLine +
                        "replaceUnresponsive: the instance is stopped; the guardian kills it and "
                        "launches a new one"},
                       {"healthy"},
                       " decision=replaceUnresponsive"},
        SupervisionRow{"RecordWithoutAnInstance",
                       "yes",
                       GuardianRuns::yes,
                       {},
                       {{4300, 2.0}},
                       3,
                       "launch",
                       "launch",
                       true,
                       {"Kiv running:  none\n",
                        heartbeatLine +
                            "none: the record's \"pid\" is 4300, but the guardian finds no instance; "
                            "the record is 2.0 s old by \"uptime\"\n"},
                       {"(no instance)", " 0 "},
                       " instance=none heartbeat=none(otherProcess)"},
        // The guardian keeps the order in which it first saw the two; this look can't know it.
        SupervisionRow{
            "TwoKivsOfTheBundle",
            "yes",
            GuardianRuns::yes,
            {{4300}, {4301}},
            {{4301, 2.0}},
            1,
            "replaceUnresponsive",
            "kill",
            true,
            {"  4300  /Applications/Kiv.app  the instance of this report, one of 2 from this Kiv.app\n",
             "  4301  /Applications/Kiv.app  also from this Kiv.app, one of 2\n",
             "Instances:    2 Kivs run from this Kiv.app (4300, 4301); the guardian supervises the one "
             "it saw first, which this tool can't know; the heartbeat and the decision below are for "
             "4300, the first this tool sees\n",
             heartbeatLine + "none: the record's \"pid\" 4301 is not the instance's 4300 but the other "
                             "Kiv's from this Kiv.app;"},
            {"an earlier one is the instance"},
            " instance=4300(of 4300,4301) "},
        // The record is the first Kiv's and fresh, so the step waits: but the guardian may supervise
        // the second, which beats not at all. Not healthy.
        SupervisionRow{"TwoKivsAndAFreshRecordOfTheFirst",
                       "yes",
                       GuardianRuns::yes,
                       {{4300}, {4301}},
                       {{4300, 2.0}},
                       1,
                       "wait",
                       "wait",
                       true,
                       {"Instances:    2 Kivs run from this Kiv.app (4300, 4301)"},
                       {},
                       " instance=4300(of 4300,4301) heartbeat=2.0s(uptime) "},
        // Nothing runs, and nothing opens Kiv: not running, though the guardian would launch it.
        SupervisionRow{"NoKivAndNoGuardian",
                       "yes",
                       GuardianRuns::no,
                       {},
                       {},
                       3,
                       "launch",
                       "launch",
                       false,
                       {"Kiv running:  none\n", decisionLine + "not supervised: no guardian runs from this "
                                                               "Kiv.app; a guardian would decide launch"},
                       {"Started:"},
                       " instance=none heartbeat=none(missing) guardians=none decision=launch supervised=no"},
        // A guardian runs, but a flag that is off ends it at its next tick: not supervised.
        SupervisionRow{"FlagOffUnderARunningGuardian",
                       "",
                       GuardianRuns::yes,
                       {{4300}},
                       {{4300, 2.0}},
                       3,
                       "stop",
                       "stop",
                       false,
                       {"Flag:         off: holds \"\", not exactly \"yes\"\n",
                        decisionLine + "stop: the guardian quits"},
                       {"not supervised"},
                       " flag=off(content) "},
        // The guardian skips its tick, and so can this look: it can't tell.
        SupervisionRow{"FlagUnreadable",
                       "<eio>",
                       GuardianRuns::yes,
                       {{4300}},
                       {{4300, 2.0}},
                       4,
                       "wait",
                       "skip",
                       false,
                       {"Flag:         unreadable: could not be read this time (Input/output error)",
                        decisionLine + "wait: the tick ends at the flag"},
                       {"not supervised"},
                       " flag=unreadable(unreadable) "},
        // Off, the guardian quits: none is expected to run.
        SupervisionRow{"FlagOffAndNoGuardian",
                       "no",
                       GuardianRuns::no,
                       {{4300}},
                       {{4300, 2.0}},
                       3,
                       "stop",
                       "stop",
                       false,
                       {decisionLine + "stop: the guardian quits (grace period taken as over, no wake)\n"},
                       {"not supervised"},
                       " decision=stop"}),
    [](const ::testing::TestParamInfo<SupervisionRow>& row) { return std::string(row.param.name); });

} // namespace

namespace {

// A heartbeat that can't be read this time says nothing of the instance: the guardian holds its kill
// back, and the doctor can't call the instance healthy either.
TEST(DoctorUnreadableHeartbeatTest, IsAWaitButNotHealthy) {
    fake::reset();
    testsupport::ScratchDirectory scratch{"kiv-doctor-unreadable-test"};
    fake::setHomeDirectory(scratch.path());
    const fs::path runtime = scratch.path() / contract::runtimeDirectoryRelativePath;
    fs::create_directories(runtime);
    std::ofstream(runtime / "recovery-enabled") << "yes";
    // Opens as a regular file; its first read fails with EIO.
    fs::create_symlink("/proc/self/mem", runtime / "heartbeat.json");
    fake::setRunningApplications(
        {{std::string(contract::guardianBundleIdentifier), guardianBundle, guardianPID},
         {std::string(contract::bundleIdentifier), app, 4300}});

    const doctor::Findings findings = doctor::examine(app);
    const Json report = Json::parse(doctor::jsonReport(findings));
    EXPECT_EQ(report["heartbeatProblem"], "unreadable");
    EXPECT_EQ(report["decision"], "wait");
    EXPECT_EQ(report["action"], "skip");
    EXPECT_EQ(report["healthy"], false);
    EXPECT_EQ(doctor::exitStatus(findings), 4) << "can't tell";
    EXPECT_NE(
        doctor::textReport(findings).find("Decision:     wait: the heartbeat could not be read; the guardian "
                                          "kills only after 60 s of such reads"),
        std::string::npos)
        << doctor::textReport(findings);
    fake::reset();
}

// Two copies of Kiv write the user's one heartbeat file: a record of the other copy's is, for the
// doctor as for the guardian, a reading that says nothing about this instance, not a reason to kill it.
// A record of a process that is no copy of Kiv still is.
TEST(DoctorOtherCopyRecordTest, IsAWaitLikeTheGuardiansAndNamedAsTheCopysRecord) {
    struct Row {
        const char* name;
        std::int64_t recordPID;
        const char* action;
        bool recordOfOtherCopy;
        // A skip can't tell; a kill is a Kiv running but not healthy.
        int status;
    };
    const std::vector<Row> rows{{"another copy of Kiv", 4400, "skip", true, 4},
                                {"another application", 4500, "kill", false, 1},
                                {"no process at all", 4600, "kill", false, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        testsupport::ScratchDirectory scratch{"kiv-doctor-other-copy-test"};
        fake::setHomeDirectory(scratch.path());
        const fs::path runtime = scratch.path() / contract::runtimeDirectoryRelativePath;
        fs::create_directories(runtime);
        std::ofstream(runtime / "recovery-enabled") << "yes";
        std::ofstream(runtime / "heartbeat.json")
            << Json{{"pid", row.recordPID}, {"uptime", platform::ProcessInfo::systemUptime() - 2.0}}.dump();
        fake::setRunningApplications(
            {{std::string(contract::guardianBundleIdentifier), guardianBundle, guardianPID},
             {std::string(contract::bundleIdentifier), app, 4300},
             {std::string(contract::bundleIdentifier), "/Users/u/Downloads/Kiv.app", 4400},
             {"org.example.other", "/Applications/Other.app", 4500}});

        const doctor::Findings findings = doctor::examine(app);
        const Json report = Json::parse(doctor::jsonReport(findings));
        EXPECT_EQ(report["heartbeatProblem"], "otherProcess");
        EXPECT_EQ(report["action"], row.action);
        EXPECT_EQ(report["recordOfOtherCopy"], row.recordOfOtherCopy);
        EXPECT_EQ(doctor::exitStatus(findings), row.status);
        const bool named =
            doctor::textReport(findings).find("the record is another copy of Kiv's") != std::string::npos;
        EXPECT_EQ(named, row.recordOfOtherCopy) << doctor::textReport(findings);
    }
    fake::reset();
}

} // namespace
