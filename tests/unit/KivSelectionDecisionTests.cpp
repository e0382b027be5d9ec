// The selection policy over its whole table: the age window's bounds, absent and empty texts, the
// range length, and the whitespace-and-line-break set in its single- and multi-byte members, beside
// characters just outside it and byte sequences that are not UTF-8.

#include "selection/KivSelectionDecision.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using Decision = KivSelectionDecision;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::optional<std::int64_t> noLength = std::nullopt;
constexpr std::optional<std::string_view> noText = std::nullopt;

struct Row {
    std::string name;
    bool editable;
    std::optional<std::string_view> selected;
    std::optional<std::int64_t> rangeLength;
    bool sameTarget;
    double age;
    Decision expected;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class KivSelectionDecisionTest : public ::testing::TestWithParam<Row> {};

TEST_P(KivSelectionDecisionTest, FollowsTheTable) {
    const Row& row = GetParam();
    EXPECT_EQ(
        toString(kivSelectionDecision(row.editable, row.selected, row.rangeLength, row.sameTarget, row.age)),
        toString(row.expected));
}

using namespace std::string_view_literals;

// Columns: editable, selected, rangeLength, sameTarget, age, expected.
const Row rows[] = {
    // Another target: leave unchanged, even for the clearest rewrite or literal.
    {"OtherTargetLetter", true, "a"sv, 1, false, 0.1, Decision::leaveUnchanged},
    {"OtherTargetEmptyZeroLength", true, ""sv, 0, false, 0.1, Decision::leaveUnchanged},

    // The age window 0.0 <= age < 0.75, tested with a text that would be rewritten.
    {"AgeZero", true, "a"sv, 1, true, 0.0, Decision::rewrite},
    {"AgeNegativeZero", true, "a"sv, 1, true, -0.0, Decision::rewrite},
    {"AgeJustBelowUpperBound", true, "a"sv, 1, true, 0.7499, Decision::rewrite},
    {"AgeAtUpperBound", true, "a"sv, 1, true, 0.75, Decision::leaveUnchanged},
    {"AgeNegative", true, "a"sv, 1, true, -0.001, Decision::leaveUnchanged},
    {"AgeNegativeInfinity", true, "a"sv, 1, true, -inf, Decision::leaveUnchanged},
    {"AgeInfinity", true, "a"sv, 1, true, inf, Decision::leaveUnchanged},
    {"AgeNaN", true, "a"sv, 1, true, nan, Decision::leaveUnchanged},
    // ...and with one that would be literal.
    {"LiteralAgeZero", false, ""sv, 0, true, 0.0, Decision::literal},
    {"LiteralAgeAtUpperBound", false, ""sv, 0, true, 0.75, Decision::leaveUnchanged},
    {"LiteralAgeNegative", false, ""sv, 0, true, -1.0, Decision::leaveUnchanged},
    {"LiteralAgeNaN", false, ""sv, 0, true, nan, Decision::leaveUnchanged},

    // No selected text: leave unchanged, whatever else holds.
    {"AbsentEditableZeroLength", true, noText, 0, true, 0.1, Decision::leaveUnchanged},
    {"AbsentNotEditableZeroLength", false, noText, 0, true, 0.1, Decision::leaveUnchanged},
    {"AbsentNoLength", true, noText, noLength, true, 0.1, Decision::leaveUnchanged},

    // Non-blank text: rewrite for an editable target whatever the range length, never otherwise.
    {"LetterEditable", true, "a"sv, 1, true, 0.1, Decision::rewrite},
    {"LetterBetweenSpacesNoLength", true, " a "sv, noLength, true, 0.1, Decision::rewrite},
    {"LetterEditableZeroLength", true, "a"sv, 0, true, 0.1, Decision::rewrite},
    {"LetterEditableNegativeLength", true, "a"sv, -1, true, 0.1, Decision::rewrite},
    {"LetterNotEditable", false, "a"sv, 1, true, 0.1, Decision::leaveUnchanged},
    {"LetterNotEditableZeroLength", false, "a"sv, 0, true, 0.1, Decision::leaveUnchanged},
    {"LetterInsideMultiByteSpaces", true, "\u3000\u2028x\u00A0\u2029"sv, noLength, true, 0.1,
     Decision::rewrite},
    {"NonLatinLetterEditable", true, "\u00E9"sv, 1, true, 0.1, Decision::rewrite},
    {"SupplementaryCharacterEditable", true, "\U0001F600"sv, 2, true, 0.1, Decision::rewrite},
    {"NulCharacterEditable", true, "\0"sv, 1, true, 0.1, Decision::rewrite},

    // Only whitespace and line breaks: too blank to rewrite, not empty enough to be literal.
    {"SpaceTabNewlineNoLength", true, " \t\n"sv, noLength, true, 0.1, Decision::leaveUnchanged},
    {"SpaceTabNewlineZeroLength", true, " \t\n"sv, 0, true, 0.1, Decision::leaveUnchanged},
    {"SpaceTabNewlineLengthThree", true, " \t\n"sv, 3, true, 0.1, Decision::leaveUnchanged},
    {"SpaceTabNewlineNegativeLength", true, " \t\n"sv, -1, true, 0.1, Decision::leaveUnchanged},
    {"SpaceNotEditableZeroLength", false, " "sv, 0, true, 0.1, Decision::leaveUnchanged},
    {"NoBreakSpaces", true, "\u00A0\u00A0"sv, 2, true, 0.1, Decision::leaveUnchanged},
    {"ControlsTabToCarriageReturnAndNextLine", true, "\t\n\v\f\r\u0085"sv, 0, true, 0.1,
     Decision::leaveUnchanged},
    {"OghamSpaceMark", true, "\u1680"sv, 1, true, 0.1, Decision::leaveUnchanged},
    {"EnQuadToHairSpace", true, "\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"sv, 11,
     true, 0.1, Decision::leaveUnchanged},
    {"NarrowNoBreakAndMediumMathematicalSpace", true, "\u202F\u205F"sv, 2, true, 0.1,
     Decision::leaveUnchanged},
    {"IdeographicSpace", true, "\u3000"sv, 1, true, 0.1, Decision::leaveUnchanged},
    {"LineAndParagraphSeparators", true, "\u2028\u2029"sv, 2, true, 0.1, Decision::leaveUnchanged},

    // Characters next to the set that are not in it.
    {"ZeroWidthSpaceIsNotInTheSet", true, "\u200B"sv, 1, true, 0.1, Decision::rewrite},
    {"WordJoinerIsNotInTheSet", true, "\u2060"sv, 1, true, 0.1, Decision::rewrite},
    {"InformationSeparatorIsNotInTheSet", true, "\x1F"sv, 1, true, 0.1, Decision::rewrite},
    {"ByteOrderMarkIsNotInTheSet", true, "\uFEFF"sv, 1, true, 0.1, Decision::rewrite},
    {"NextToNoBreakSpaceIsNotInTheSet", true, "\u00A1"sv, 1, true, 0.1, Decision::rewrite},
    {"CombiningMarkAfterSpace", true, " \u0301"sv, 2, true, 0.1, Decision::rewrite},

    // Byte sequences that are not UTF-8 count as characters outside the set.
    {"InvalidByteEditable", true, "\xFF"sv, 1, true, 0.1, Decision::rewrite},
    {"StrayContinuationByte", true, " \x80 "sv, 3, true, 0.1, Decision::rewrite},
    {"TruncatedIdeographicSpace", true, " \xE3\x80"sv, 2, true, 0.1, Decision::rewrite},
    {"OverlongSpace", true, "\xC0\xA0"sv, 1, true, 0.1, Decision::rewrite},
    {"OverlongNoBreakSpace", true, "\xE0\x82\xA0"sv, 1, true, 0.1, Decision::rewrite},
    {"EncodedSurrogate", true, "\xED\xA0\x80"sv, 1, true, 0.1, Decision::rewrite},
    {"AboveLastScalar", true, "\xF4\x90\x80\x80"sv, 1, true, 0.1, Decision::rewrite},
    {"InvalidByteNotEditable", false, "\xFF"sv, 0, true, 0.1, Decision::leaveUnchanged},

    // Empty text: literal with a range length of exactly 0, editable or not; nothing otherwise.
    {"EmptyEditableZeroLength", true, ""sv, 0, true, 0.1, Decision::literal},
    {"EmptyNotEditableZeroLength", false, ""sv, 0, true, 0.1, Decision::literal},
    {"EmptyNoLength", true, ""sv, noLength, true, 0.1, Decision::leaveUnchanged},
    {"EmptyLengthOne", true, ""sv, 1, true, 0.1, Decision::leaveUnchanged},
    {"EmptyLengthMinusOne", false, ""sv, -1, true, 0.1, Decision::leaveUnchanged},
    {"EmptyLengthMinimum", true, ""sv, std::numeric_limits<std::int64_t>::min(), true, 0.1,
     Decision::leaveUnchanged},
};

INSTANTIATE_TEST_SUITE_P(Table, KivSelectionDecisionTest, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

} // namespace
