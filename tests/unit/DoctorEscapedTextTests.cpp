// The text report's escaping of locations and command lines: what stays as it is, and what is
// escaped so that no name can break a line or reach the terminal as a control.

#include "tools/EscapedText.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace std::string_literals;

struct EscapeRow {
    const char* name;
    std::string text;
    std::string expected;
};
void PrintTo(const EscapeRow& row, std::ostream* out) {
    *out << row.name;
}

class EscapedTextTest : public ::testing::TestWithParam<EscapeRow> {};

TEST_P(EscapedTextTest, KeepsLettersAndEscapesControlsAndMalformedBytes) {
    EXPECT_EQ(doctor::escapedText(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, EscapedTextTest,
    ::testing::Values(
        EscapeRow{"PlainPathWithSpacesAndQuotes", "/Users/a b/\"Kiv\".app", "/Users/a b/\"Kiv\".app"},
        EscapeRow{"NamedControls", "a\nb\rc\td"s + '\0' + "e", R"(a\nb\rc\td\0e)"},
        EscapeRow{"OtherC0ControlsAndDelete", "\x01\x1B[31m\x1F\x7F", R"(\x01\x1B[31m\x1F\x7F)"},
        // A backslash is escaped too, so that "\n" in a name reads apart from a line end.
        EscapeRow{"Backslash", R"(a\nb\\)", R"(a\\nb\\\\)"},
        EscapeRow{"WellFormedUtf8OfEveryLength", "F\xC3\xBCr \xE2\x80\x94 \xE2\x98\x83 \xF0\x9F\x90\x88",
                  "F\xC3\xBCr \xE2\x80\x94 \xE2\x98\x83 \xF0\x9F\x90\x88"},
        // U+0085 (next line) and U+009B (control sequence introducer): C1 controls a terminal acts on.
        EscapeRow{"C1Controls",
                  "a\xC2\x85"
                  "b\xC2\x9B"
                  "c\xC2\xA0",
                  R"(a\xC2\x85b\xC2\x9Bc)"
                  "\xC2\xA0"},
        EscapeRow{"LoneContinuationAndInvalidLeads", "\x80 \xBF \xC0\xAF \xF5\x80\x80\x80 \xFF",
                  R"(\x80 \xBF \xC0\xAF \xF5\x80\x80\x80 \xFF)"},
        // An overlong form, a surrogate and a code point past U+10FFFF are not characters.
        EscapeRow{"OverlongSurrogateAndTooLarge", "\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80",
                  R"(\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80)"},
        // A character cut short: its bytes are escaped one by one, and what follows starts afresh.
        EscapeRow{"TruncatedSequence",
                  "\xE2\x98"
                  "A\xF0\x9F\x90",
                  R"(\xE2\x98A\xF0\x9F\x90)"},
        EscapeRow{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<EscapeRow>& row) { return std::string(row.param.name); });

TEST(DoctorTextTest, EscapesEverythingButPrintableASCII) {
    EXPECT_EQ(doctor::escapedBytes("yes"), "yes");
    EXPECT_EQ(doctor::escapedBytes("yes\n"), R"(yes\n)");
    EXPECT_EQ(doctor::escapedBytes("\r\t\"\\"s + '\0'), R"(\r\t\"\\\0)");
    EXPECT_EQ(doctor::escapedBytes("\xEF\xBB\xBFy\x7F"), R"(\xEF\xBB\xBFy\x7F)");
}

} // namespace
