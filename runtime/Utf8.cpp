/*
 * Decodes UTF-8 one sequence at a time; the whole-text check just repeats that decoding until the
 * index reaches the end.
 */
#include "runtime/Utf8.hpp"

namespace kiv::runtime {

std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& index) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the ASCII test below
    // without this cast.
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
    // Subtracting can't wrap, because the caller keeps index below the size.
    if (text.size() - index < length) {
        return std::nullopt;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        const unsigned char continuation = byte(index + offset);
        if ((continuation & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // C3 BC: 0x03 shifted by six, with 0x3C, gives 0xFC.
        scalar = (scalar << 6) | (continuation & 0x3F);
    }
    // The lead byte alone can't exclude these: E0 9F BF gives 0x7FF, below 0x800; F4 90 80 80
    // gives 0x110000.
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return std::nullopt;
    }
    index += length;
    return scalar;
}

bool isUtf8(std::string_view text) {
    std::size_t index = 0;
    // Empty text passes; each success advances index, so the loop ends.
    while (index < text.size()) {
        if (!decodeUtf8(text, index)) {
            return false;
        }
    }
    return true;
}

} // namespace kiv::runtime
