// Arbitrary bytes as the selected text of kivSelectionDecision, the other four arguments drawn from
// the input. Beyond the sanitizers' findings (a read past the end of a truncated UTF-8 sequence among
// them: the text is handed over in a buffer of exactly its size), a crash is any result that the rules
// forbid whatever the text holds, or, for an ASCII text, any result but the one the rules give.

#include "selection/KivSelectionDecision.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// Ages at and around the window's bounds, and the values every ordered comparison fails, more often
// than arbitrary bit patterns would give them.
double drawAge(FuzzedDataProvider& input) {
    const double notable[] = {0.0,
                              -0.0,
                              0.7499,
                              0.75,
                              std::nextafter(0.75, 0.0),
                              -1e-300,
                              0.1,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    if (input.ConsumeBool()) {
        return input.PickValueInArray(notable);
    }
    return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool isAsciiSpaceOrLineBreak(unsigned char byte) {
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool editable = input.ConsumeBool();
    const bool sameTarget = input.ConsumeBool();
    const bool hasSelected = input.ConsumeBool();
    std::optional<std::int64_t> rangeLength;
    if (input.ConsumeBool()) {
        rangeLength = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(-1, 1)
                                          : input.ConsumeIntegral<std::int64_t>();
    }
    const double age = drawAge(input);
    const std::vector<unsigned char> text = input.ConsumeRemainingBytes<unsigned char>();
    const std::optional<std::string_view> selected =
        hasSelected ? std::optional<std::string_view>(
                          std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))
                    : std::nullopt;

    const KivSelectionDecision decision =
        kivSelectionDecision(editable, selected, rangeLength, sameTarget, age);

    const bool inWindow = sameTarget && age >= 0.0 && age < 0.75 && selected.has_value();
    switch (decision) {
    case KivSelectionDecision::rewrite:
        require(inWindow && editable && !text.empty());
        break;
    case KivSelectionDecision::literal:
        require(inWindow && text.empty() && rangeLength == std::int64_t{0});
        break;
    case KivSelectionDecision::leaveUnchanged:
        break;
    default:
        std::abort();
    }
    // An ASCII text decides without any question of decoding.
    if (inWindow && std::all_of(text.begin(), text.end(), [](unsigned char byte) { return byte < 0x80; })) {
        const bool blank = std::all_of(text.begin(), text.end(), isAsciiSpaceOrLineBreak);
        const KivSelectionDecision expected = editable && !blank ? KivSelectionDecision::rewrite
                                              : text.empty() && rangeLength == std::int64_t{0}
                                                  ? KivSelectionDecision::literal
                                                  : KivSelectionDecision::leaveUnchanged;
        require(decision == expected);
    }
    if (!inWindow) {
        require(decision == KivSelectionDecision::leaveUnchanged);
    }
    return 0;
}
