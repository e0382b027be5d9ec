#include "selection/KivSelectionDecision.hpp"

#include "runtime/Utf8.hpp"

#include <cstddef>

namespace {

// The whitespace-and-line-break set: the space separators (general category Zs), the line and
// paragraph separators, and the C0 controls TAB to CR together with NEL.
constexpr bool isWhitespaceOrLineBreak(char32_t scalar) {
    switch (scalar) {
    case 0x0009: // CHARACTER TABULATION, LINE FEED, LINE TABULATION, FORM FEED, CARRIAGE RETURN
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020: // SPACE
    case 0x0085: // NEXT LINE
    case 0x00A0: // NO-BREAK SPACE
    case 0x1680: // OGHAM SPACE MARK
    case 0x2028: // LINE SEPARATOR
    case 0x2029: // PARAGRAPH SEPARATOR
    case 0x202F: // NARROW NO-BREAK SPACE
    case 0x205F: // MEDIUM MATHEMATICAL SPACE
    case 0x3000: // IDEOGRAPHIC SPACE
        return true;
    default:
        return scalar >= 0x2000 && scalar <= 0x200A; // EN QUAD to HAIR SPACE
    }
}

// Whether trimming the set's characters from both ends of `text` leaves anything: the same as
// whether any character of `text` lies outside the set.
bool holdsCharacterOutsideSet(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        // A sequence that is not well-formed UTF-8 counts as a character outside the set.
        const std::optional<char32_t> scalar = kiv::runtime::decodeUtf8(text, index);
        if (!scalar || !isWhitespaceOrLineBreak(*scalar)) {
            return true;
        }
    }
    return false;
}

} // namespace

KivSelectionDecision kivSelectionDecision(bool editable, std::optional<std::string_view> selected,
                                          std::optional<std::int64_t> rangeLength, bool sameTarget,
                                          double age) {
    // Ordered comparisons throughout: a NaN age fails both bounds and leaves the text unchanged.
    if (!sameTarget) {
        return KivSelectionDecision::leaveUnchanged;
    }
    if (!(age >= 0.0)) {
        return KivSelectionDecision::leaveUnchanged;
    }
    if (!(age < 0.75)) {
        return KivSelectionDecision::leaveUnchanged;
    }
    if (!selected) {
        return KivSelectionDecision::leaveUnchanged;
    }
    // The text is scanned only here, after the cheap tests, and only for a target that can be edited.
    if (editable && holdsCharacterOutsideSet(*selected)) {
        return KivSelectionDecision::rewrite;
    }
    if (selected->empty() && rangeLength == std::int64_t{0}) {
        return KivSelectionDecision::literal;
    }
    return KivSelectionDecision::leaveUnchanged;
}
