// When the instance started and whether with --background: the /proc parsers, and what the reports
// say of a start, through a reader handed to the examination in place of /proc's.

#include "contract/MainApplication.hpp"
#include "platform/Date.hpp"
#include "platform/fake/FakePlatform.hpp"
#include "tools/ProcessStart.hpp"
#include "tools/Reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

// The parser counts fields from the last ") " of the line, since a name may itself hold one.
// Cutting the second row at its first ") " would take "b", "(c)" and ")" for fields 3 to 5, and
// the twentieth token from there would be 0 instead of 55.
TEST(DoctorProcessStartTest, StartTicksAreTheTwentySecondFieldAfterTheCommandName) {
    // Fields 3 to 21 after the name, then the start time, then the rest.
    const std::string fields3to21 = "S 1 4300 4300 0 -1 4194560 900 0 0 0 12 3 0 0 20 0 1 0";
    struct Row {
        std::string stat;
        // Absent when no start can be read: the line ends before field 22, the field is not wholly
        // digits ("12x" does not count as 12), or no parenthesised name is found.
        std::optional<std::uint64_t> ticks;
    };
    for (const Row& row :
         std::vector<Row>{{"4300 (Kiv) " + fields3to21 + " 987654 12345 300\n", 987654},
                          // A name that holds ") " and spaces, as any program may call itself.
                          {"4300 (a) b (c) ) " + fields3to21 + " 55 1 2", 55},
                          {"4300 (Kiv) " + fields3to21 + "\n", std::nullopt},
                          {"4300 (Kiv) " + fields3to21 + " 12x 1", std::nullopt},
                          {"4300 Kiv " + fields3to21 + " 55", std::nullopt},
                          {"", std::nullopt}}) {
        EXPECT_EQ(doctor::startTicksFromStat(row.stat), row.ticks) << row.stat;
    }
}

// Arguments are split at NULs, and an empty one keeps its place. The flag has to match a whole
// argument past the first, so "--background-not" doesn't count, nor does a program that is itself
// called "--background".
TEST(DoctorProcessStartTest, BackgroundIsAnArgumentAfterTheProgramsName) {
    struct Row {
        std::string commandLine;
        std::vector<std::string> arguments;
        bool background;
    };
    // The s suffix matters: built from a plain literal, the string would end at its first NUL and
    // hold the program's name alone.
    for (const Row& row :
         std::vector<Row>{{"/A/Kiv.app/Contents/MacOS/Kiv\0--background\0"s,
                           {"/A/Kiv.app/Contents/MacOS/Kiv", "--background"},
                           true},
                          {"Kiv\0"s, {"Kiv"}, false},
                          {"--background\0"s, {"--background"}, false},
                          {"Kiv\0\0--background-not\0"s, {"Kiv", "", "--background-not"}, false},
                          // A command line rewritten without its last NUL.
                          {"Kiv\0--background"s, {"Kiv", "--background"}, true}}) {
        const std::vector<std::string> arguments = doctor::argumentsFromCommandLine(row.commandLine);
        EXPECT_EQ(arguments, row.arguments);
        EXPECT_EQ(doctor::startedInBackground(arguments), row.background) << row.commandLine;
    }
}

TEST(DoctorProcessStartTest, ReportsSayWhenTheInstanceStartedAndHow) {
    // The first two texts begin at the age, leaving out what the line prints before it. The last
    // row's empty start must read as unknown, not as a start without --background.
    struct Row {
        doctor::ProcessStart start;
        std::string text;
        // Held as Json so that a row can expect null as well as a number.
        Json started;
        Json background;
        std::string watch;
    };
    platform::fake::reset();
    // The starts are counted back from this reading, so the examination has to see nearly the same
    // time: a clock 0.1 s further on would print 62.1 s for the first row.
    const double now = platform::Date::now().timeIntervalSince1970;
    for (const Row& row : std::vector<Row>{
             {{now - 62.0, true},
              " (62.0 s ago), with --background: opened by the guardian (a relaunch, or at login)\n",
              now - 62.0,
              true,
              "(background)"},
             {{now - 3600.0, false},
              " (3600.0 s ago), without --background: opened by hand\n",
              now - 3600.0,
              false,
              "(plain)"},
             {{}, "Started:      unknown\n", nullptr, nullptr, " started=unknown"}}) {
        platform::fake::setRunningApplications(
            {{std::string(contract::bundleIdentifier), "/A/Kiv.app", 4300}});
        // Declared inside the loop, so that each row counts its own calls; a second read or
        // another pid would make the list differ from {4300}.
        std::vector<std::int32_t> asked;
        const doctor::Findings findings = doctor::examine("/A/Kiv.app", [&](std::int32_t pid) {
            asked.push_back(pid);
            return row.start;
        });
        EXPECT_EQ(asked, std::vector<std::int32_t>{4300}) << "only the instance's start is read";
        const std::string text = doctor::textReport(findings);
        EXPECT_NE(text.find(row.text), std::string::npos) << text;
        const Json report = Json::parse(doctor::jsonReport(findings));
        // An exact comparison: the double has to come through printing and parsing unchanged.
        EXPECT_EQ(report["instanceStarted"], row.started);
        EXPECT_EQ(report["instanceBackground"], row.background);
        EXPECT_NE(doctor::watchLine(findings).find(row.watch), std::string::npos)
            << doctor::watchLine(findings);
    }
    // No instance: nothing to read, and no line.
    platform::fake::setRunningApplications({});
    // With an instance whose start is unknown the line says so; without an instance the reader
    // isn't called and the line is left out.
    bool asked = false;
    const doctor::Findings none = doctor::examine("/A/Kiv.app", [&](std::int32_t) {
        asked = true;
        return doctor::ProcessStart{};
    });
    EXPECT_FALSE(asked);
    EXPECT_EQ(doctor::textReport(none).find("Started:"), std::string::npos);
    // There is no fixture to clean up here. A failed EXPECT doesn't return, so the reset is still
    // reached.
    platform::fake::reset();
}

} // namespace
