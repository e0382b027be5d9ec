#include "guardian/KivSelectionDecision.hpp"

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

// Decodes the scalar at `text[index]` and advances `index` past it. Returns nothing for a sequence
// that is not well-formed UTF-8 (a stray continuation byte, a truncated sequence, an overlong form, a
// surrogate, a value above U+10FFFF); the caller treats it as a character outside the set.
std::optional<char32_t> decodeScalar(std::string_view text, std::size_t& index) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80) {
        ++index;
        return lead;
    }
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt; // 0x80-0xC1 (continuation or overlong lead) and 0xF5-0xFF
    }
    if (text.size() - index < length) {
        return std::nullopt;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        const unsigned char continuation = byte(index + offset);
        if ((continuation & 0xC0) != 0x80) {
            return std::nullopt;
        }
        scalar = (scalar << 6) | (continuation & 0x3F);
    }
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return std::nullopt;
    }
    index += length;
    return scalar;
}

// Whether trimming the set's characters from both ends of `text` leaves anything: the same as
// whether any character of `text` lies outside the set.
bool holdsCharacterOutsideSet(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const std::optional<char32_t> scalar = decodeScalar(text, index);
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
