#pragma once
// Pieces of the binary property-list form, for the tests, benchmarks and fuzz seeds that write such
// lists byte by byte (lists that libplist itself would never write, or writes too slowly).
//
// Header-only; include it as "tests/support/BinaryPropertyListBytes.hpp".

#include <cstdint>
#include <string>

namespace testsupport {

// `value` as `size` bytes, most significant first.
inline std::string bigEndian(std::uint64_t value, unsigned size) {
    std::string bytes(size, '\0');
    for (unsigned at = size; at-- > 0; value >>= 8) {
        bytes[at] = static_cast<char>(value & 0xFF);
    }
    return bytes;
}

// A marker with its count in the low nibble, or 0xF there and the count as an 8-byte integer object.
inline std::string counted(unsigned marker, std::uint64_t count) {
    if (count < 15) {
        return std::string(1, static_cast<char>(marker | count));
    }
    return std::string(1, static_cast<char>(marker | 0x0F)) + '\x13' + bigEndian(count, 8);
}

} // namespace testsupport
