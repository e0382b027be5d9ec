// kiv-doctor's report when the Kiv.app it examines has an Info.plist the platform refuses: the guardian
// then neither finds a Kiv running from there nor opens one, and the report says so, with the reader's
// reason, instead of "not running".

#include "platform/fake/FakePlatform.hpp"
#include "tools/Reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace {

using platform::InfoPlistProblem;
using Json = nlohmann::json;

// The expected lines and JSON below spell this path out, so a change here has to be made there
// too.
const std::filesystem::path app = "/Applications/Kiv.app";

// One refusal in its three forms: the value given to the fake platform and found again in the
// findings, the word for programs and the phrase for people.
struct RefusalRow {
    const char* name;
    InfoPlistProblem problem;
    // Expected both in the JSON report and in the watch line.
    const char* json;
    // Stands in the middle of two different report lines, before ";" in one and ")" in the other,
    // so it carries no end punctuation.
    const char* text;
};
// GoogleTest finds this by the row's namespace and prints the name instead of the row's raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.name;
}

// The fake platform's state outlives a test, so it is reset on both sides: a refusal left set for
// this path would change what a later test sees.
class DoctorInfoPlistTest : public ::testing::TestWithParam<RefusalRow> {
  protected:
    void SetUp() override { platform::fake::reset(); }
    void TearDown() override { platform::fake::reset(); }
};

// Process 4300 can be tied to the examined bundle by its location alone. Process 4301 has no
// identifier either but runs from elsewhere, so it must stay out of the findings.
TEST_P(DoctorInfoPlistTest, AKivRunningFromARefusedBundleIsReportedWithTheReason) {
    const RefusalRow& row = GetParam();
    platform::fake::setInfoPlistProblem(app, row.problem);
    // With its Info.plist refused, the process has no identifier: no listing by Kiv's finds it.
    platform::fake::setRunningApplications({{"", app, 4300}, {"", "/Elsewhere/Kiv.app", 4301}});

    const doctor::Findings findings = doctor::examine(app);
    EXPECT_EQ(findings.infoPlistProblem, row.problem);
    EXPECT_EQ(findings.unrecognised, std::vector<std::int32_t>{4300});
    EXPECT_FALSE(findings.instance.has_value());
    // Neither healthy nor "not running" would be true: a process does run from the bundle, but it
    // can't be recognised as the instance.
    EXPECT_EQ(doctor::exitStatus(findings), 4) << "can't tell";

    const std::string text = doctor::textReport(findings);
    // For TooDeep the first line reads "is refused: nested too deep; the guardian neither finds
    // nor opens this Kiv". The braced list deduces its type only because both elements are
    // std::string.
    for (const std::string& line :
         {"Info.plist:   /Applications/Kiv.app/Contents/Info.plist is refused: " + std::string(row.text) +
              "; the guardian neither finds nor opens this Kiv\n",
          "  4300  /Applications/Kiv.app  not seen by the guardian: its Info.plist is refused (" +
              std::string(row.text) + ")\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "no " << line << " in:\n" << text;
    }
    EXPECT_EQ(text.find("Kiv running:  none"), std::string::npos) << text;
    EXPECT_EQ(text.find("Kiv is not running"), std::string::npos) << text;

    const Json report = Json::parse(doctor::jsonReport(findings));
    EXPECT_EQ(report["infoPlistProblem"], row.json);
    // The whole array is compared, so an entry for 4301 would fail here; the order of keys within
    // an object doesn't matter.
    EXPECT_EQ(
        report["applications"],
        Json::parse(R"([{"pid":4300,"location":"/Applications/Kiv.app","counts":"infoPlistRefused"}])"));
    EXPECT_EQ(report["instance"], nullptr);
    // For TooDeep this is " infoPlist=tooDeep(4300 running)".
    EXPECT_NE(doctor::watchLine(findings).find(std::string(" infoPlist=") + row.json + "(4300 running)"),
              std::string::npos)
        << doctor::watchLine(findings);
}

// The rows are listed by hand, so a new reason is tested only once it has a row here. The row's
// name ends the test's name and has to be unique, made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Reason, DoctorInfoPlistTest,
    ::testing::Values(RefusalRow{"TooLarge", InfoPlistProblem::tooLarge, "tooLarge", "over the size limit"},
                      RefusalRow{"TooDeep", InfoPlistProblem::tooDeep, "tooDeep", "nested too deep"},
                      RefusalRow{"TooMuchWork", InfoPlistProblem::tooMuchWork, "tooMuchWork",
                                 "too much work to parse (objects shared too often)"},
                      RefusalRow{"Malformed", InfoPlistProblem::malformed, "malformed", "malformed"},
                      RefusalRow{"Unreadable", InfoPlistProblem::unreadable, "unreadable", "can't be read"},
                      RefusalRow{"ParserUnavailable", InfoPlistProblem::parserUnavailable,
                                 "parserUnavailable",
                                 "not parsed, since libplist (the property-list library) can't be loaded"}),
    [](const ::testing::TestParamInfo<RefusalRow>& row) { return std::string(row.param.name); });

// A readable Info.plist adds nothing to the report; a refused one with nothing running from it leaves
// "none" running.
TEST(DoctorInfoPlistReadableTest, NoLineAndNoUnrecognisedProcessWhenTheInfoPlistReads) {
    platform::fake::reset();
    // The same process without an identifier, but no refusal is set: location alone doesn't make
    // it unrecognised, and the report counts it as no Kiv at all.
    platform::fake::setRunningApplications({{"", app, 4300}});
    const doctor::Findings findings = doctor::examine(app);
    EXPECT_FALSE(findings.infoPlistProblem.has_value());
    EXPECT_TRUE(findings.unrecognised.empty());
    const std::string text = doctor::textReport(findings);
    EXPECT_EQ(text.find("Info.plist:"), std::string::npos) << text;
    EXPECT_NE(text.find("Kiv running:  none\n"), std::string::npos) << text;
    EXPECT_EQ(Json::parse(doctor::jsonReport(findings))["infoPlistProblem"], nullptr);

    // Now the reverse, on the same fake platform: the refusal is set and the process list is
    // emptied. Without a process from the bundle there is nothing unrecognised to hold back
    // "none".
    platform::fake::setInfoPlistProblem(app, InfoPlistProblem::tooLarge);
    platform::fake::setRunningApplications({});
    const std::string nothingRuns = doctor::textReport(doctor::examine(app));
    EXPECT_NE(nothingRuns.find("Kiv running:  none\n"), std::string::npos) << nothingRuns;
    platform::fake::reset();
}

} // namespace
