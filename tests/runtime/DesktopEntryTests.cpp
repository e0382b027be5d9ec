// The login entry's parsing: which line is Exec, and how its value becomes arguments.

#include "runtime/LoginEntry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Arguments = std::optional<std::vector<std::string>>;
using kiv::runtime::DesktopEntry;
using kiv::runtime::execArguments;
using kiv::runtime::parseDesktopEntry;

struct ExecRow {
    // Ends up in the test's own name through the generator at the end of the suite, so GoogleTest
    // needs it unique and made of ASCII letters, digits and underscores only.
    std::string name;
    std::string value; // as written in the file, after "Exec="
    // nullopt means the value can't be read as a command line at all; an empty list means it was
    // read and holds no argument.
    Arguments expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ExecRow.
void PrintTo(const ExecRow& row, std::ostream* out) {
    *out << row.name;
}

class ExecArgumentsTest : public ::testing::TestWithParam<ExecRow> {};

TEST_P(ExecArgumentsTest, UnescapesThenUnquotes) {
    EXPECT_EQ(execArguments(GetParam().value), GetParam().expected);
}

// Holds two spaces, so without the quotes its row adds it would split into three arguments.
const std::string guardian =
    "/opt/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian";

// The value is decoded in two passes. In the last row the string escapes turn "a\\qb" into "a\qb";
// inside quotes a backslash may not precede q, so the whole value is rejected. A quoted part joins
// the text it touches, and "" still counts as an argument.
INSTANTIATE_TEST_SUITE_P(
    Value, ExecArgumentsTest,
    ::testing::Values(
        ExecRow{"Plain", "/usr/bin/kiv --background", Arguments{{"/usr/bin/kiv", "--background"}}},
        ExecRow{"RunsOfSpacesAndTabs", "  a \t  b  ", Arguments{{"a", "b"}}},
        ExecRow{"QuotedPathWithSpaces", "\"" + guardian + "\"", Arguments{{guardian}}},
        ExecRow{"QuoteInsideAnArgument", "pre\"fix with\"post x", Arguments{{"prefix withpost", "x"}}},
        // In the file a literal backslash inside quotes takes four: the string escape halves them first.
        ExecRow{"EscapesInsideQuotes", R"("a\\\\b \\"c\\" \\$d \\`e")", Arguments{{R"(a\b "c" $d `e)"}}},
        ExecRow{"EscapedQuoteNeedsOnlyOneBackslash", R"("say \"hi\"")", Arguments{{R"(say "hi")"}}},
        // \s is undone before the split, so the space it gives separates unless quoted.
        ExecRow{"StringEscapedSpaceStillSeparates", R"(/opt/My\sApps/kiv)",
                Arguments{{"/opt/My", "Apps/kiv"}}},
        ExecRow{"StringEscapedSpaceInsideQuotes", R"("/opt/My\sApps/kiv")", Arguments{{"/opt/My Apps/kiv"}}},
        ExecRow{"PercentPercentIsPercent", "kiv 100%% %U", Arguments{{"kiv", "100%", "%U"}}},
        ExecRow{"EmptyQuotedArgument", R"(kiv "")", Arguments{{"kiv", ""}}},
        ExecRow{"Empty", "", Arguments{std::vector<std::string>{}}},
        ExecRow{"UnterminatedQuote", R"("/opt/Kiv Guardian)", std::nullopt},
        ExecRow{"BackslashEscapingNothingItMayInsideQuotes", R"("a\\qb")", std::nullopt}),
    [](const ::testing::TestParamInfo<ExecRow>& info) { return info.param.name; });

TEST(DesktopEntryTest, ReadsExecAndHiddenOfTheMainGroupOnly) {
    // Each foreign line is a trap: an Exec before and after the main group, a localised key within
    // it, and a later Hidden=false that would undo the true one if groups were ignored. Line ends
    // are mixed on purpose.
    const DesktopEntry entry = parseDesktopEntry("# written by Kiv\n"
                                                 "[Desktop Action Other]\n"
                                                 "Exec=/bin/other\n"
                                                 "[Desktop Entry]\r\n"
                                                 "Type=Application\r\n"
                                                 "Exec[de]=/bin/localised\n"
                                                 "  Exec = \"/opt/Kiv Guardian\"  \r\n"
                                                 "Hidden=true\n"
                                                 "[Another Group]\n"
                                                 "Exec=/bin/later\n"
                                                 "Hidden=false\n");
    // The spaces around the key and the value and the carriage return are gone, but the quotes
    // stay: this is the value before unquoting.
    EXPECT_EQ(entry.execValue, "\"/opt/Kiv Guardian\"");
    EXPECT_EQ(entry.exec, Arguments{{"/opt/Kiv Guardian"}});
    EXPECT_TRUE(entry.hidden);
}

TEST(DesktopEntryTest, NoExecOutsideTheMainGroup) {
    // The last line has no line feed, so the input also ends in the middle of a line.
    const DesktopEntry entry = parseDesktopEntry("Exec=/bin/before-any-group\n[Other]\nExec=/bin/other");
    EXPECT_FALSE(entry.execValue.has_value());
    // No list at all, unlike the empty list that execArguments gives for an empty value.
    EXPECT_FALSE(entry.exec.has_value());
    EXPECT_FALSE(entry.hidden);
}

} // namespace
