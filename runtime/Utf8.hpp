#pragma once
// UTF-8 as this tree checks it: one decoder for the login entry's path rule, the selection policy's
// trimming and kiv-doctor's escaping, so that all three agree on what is well-formed.
//
// Pure: any thread; never allocates.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::runtime {

// Decodes the scalar that starts at `text[index]` (`index` < `text.size()`) and advances `index` past
// it. Nothing, with `index` unchanged, for a sequence that is not well-formed UTF-8: a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate, a value above U+10FFFF.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& index);

// Whether the whole of `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

} // namespace kiv::runtime
