#pragma once
// The selection policy: whether a selected text is rewritten, taken literally or left unchanged.
//
// Pure: reads no clock, file or state; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

enum class KivSelectionDecision { rewrite, literal, leaveUnchanged };

// The case's name as written here, as the tests print it.
constexpr std::string_view toString(KivSelectionDecision value) {
    switch (value) {
    case KivSelectionDecision::rewrite:
        return "rewrite";
    case KivSelectionDecision::literal:
        return "literal";
    case KivSelectionDecision::leaveUnchanged:
        return "leaveUnchanged";
    }
    return "unknown";
}

// `selected`: the selected text as UTF-8, absent when there is none. A byte sequence that is not valid
// UTF-8 counts as a character outside the whitespace-and-line-break set.
KivSelectionDecision kivSelectionDecision(bool editable, std::optional<std::string_view> selected,
                                          std::optional<std::int64_t> rangeLength, bool sameTarget,
                                          double age);
