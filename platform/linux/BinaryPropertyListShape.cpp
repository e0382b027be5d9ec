// The check of a binary property list's shape that comes before libplist parses it (InfoPlistShape.hpp),
// fuzzed by tests/fuzz/InfoPlistFuzzer.cpp.
//
// Any process whose executable lies in some bundle has that bundle's Info.plist read during a scan, so
// the bytes come from whoever can write a file anywhere on the machine. libplist's binary reader
// recurses once per level and copies an object once per reference to it: a list of nested one-element
// arrays overflows the stack, and a few dozen arrays that each hold the next one twice unfold into
// billions of copies. The checks below read the bytes first, without recursion, and hand libplist only
// lists whose parse is bounded in stack, nodes and work. The bounds are on what a parse does (levels,
// nodes built, bytes decoded), not on how a writer laid the list out: a binary writer stores each
// repeated key once and refers to it from every dictionary, which costs the parser one small copy per
// reference and is counted as such, so a check costs time linear in the file's size.

#include "platform/linux/InfoPlistShape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::linux_detail {

namespace {

// "bplist00", the objects, an offset table with one big-endian offset per object, and a 32-byte
// trailer: 6 unused bytes, the size of an offset, the size of an object reference, then three 64-bit
// big-endian numbers: the number of objects, the top object and the offset of the offset table. Each
// object starts with a marker byte: the type in the high nibble, a count (or 0xF, and the count as the
// integer object that follows) in the low one. An array holds `count` references, a dictionary
// `count` key references followed by `count` value references.

constexpr std::size_t trailerSize = 32;

// The `size`-byte big-endian number at `at`; the caller has checked that the bytes are there.
std::uint64_t bigEndian(std::string_view bytes, std::uint64_t at, unsigned size) {
    std::uint64_t value = 0;
    for (unsigned byte = 0; byte < size; ++byte) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + byte]);
    }
    return value;
}

// Offsets and references take 1 to 8 bytes: libplist's writer uses 3 for offsets past 64 KiB.
bool isSizeOfANumber(unsigned size) {
    return size >= 1 && size <= 8;
}

struct BinaryObject {
    enum class Kind { scalar, string, array, dictionary } kind;
    std::uint64_t references; // position of the first reference (containers only)
    std::uint64_t count;      // items of an array, entries of a dictionary
    std::uint64_t extent;     // bytes from the marker to the end of the object
};

struct BinaryTable {
    std::string_view bytes;
    unsigned offsetSize = 0;
    unsigned referenceSize = 0;
    std::uint64_t count = 0;
    std::uint64_t top = 0;
    std::uint64_t tableOffset = 0;

    // Object `index`, when it is in the table, its marker is one that Info.plists use and the whole
    // object lies between the header and the offset table.
    std::optional<BinaryObject> object(std::uint64_t index) const {
        if (index >= count) {
            return std::nullopt;
        }
        const std::uint64_t offset = bigEndian(bytes, tableOffset + index * offsetSize, offsetSize);
        if (offset < binaryPropertyListMagic.size() || offset >= tableOffset) {
            return std::nullopt;
        }
        const std::uint64_t available = tableOffset - offset;
        const auto marker = static_cast<unsigned char>(bytes[offset]);
        const unsigned type = marker >> 4;
        const unsigned low = marker & 0x0F;
        std::uint64_t scalarExtent = 0; // marker and value of a scalar; 0 for a marker that is refused
        switch (type) {
        case 0x0: // null, false, true, fill
            scalarExtent = low == 0x0 || low == 0x8 || low == 0x9 || low == 0xF ? 1 : 0;
            break;
        case 0x1: // integer of 2^low bytes
            scalarExtent = low <= 4 ? 1 + (std::uint64_t{1} << low) : 0;
            break;
        case 0x2: // real of 4 or 8 bytes
            scalarExtent = low == 2 || low == 3 ? 1 + (std::uint64_t{1} << low) : 0;
            break;
        case 0x3: // date
            scalarExtent = low == 3 ? 9 : 0;
            break;
        case 0x4: // data
        case 0x5: // ASCII string
        case 0x6: // UTF-16 string, two bytes a unit
        case 0xA: // array
        case 0xD: // dictionary
            break;
        default: // UIDs, sets and unused markers: never in an Info.plist
            return std::nullopt;
        }
        if (type <= 0x3) {
            if (scalarExtent == 0 || scalarExtent > available) {
                return std::nullopt;
            }
            return BinaryObject{BinaryObject::Kind::scalar, 0, 0, scalarExtent};
        }

        // The count, and where the object's body starts.
        std::uint64_t items = low;
        std::uint64_t header = 1;
        if (low == 0xF) {
            if (available < 2) {
                return std::nullopt;
            }
            const auto countMarker = static_cast<unsigned char>(bytes[offset + 1]);
            const unsigned countSize = 1u << (countMarker & 0x0F);
            if ((countMarker >> 4) != 0x1 || (countMarker & 0x0F) > 3 || available < 2 + countSize) {
                return std::nullopt;
            }
            items = bigEndian(bytes, offset + 2, countSize);
            header = 2 + countSize;
        }
        // No body is longer than its count times 2 * 8 bytes, and none can be longer than the bytes
        // that are there: bounding the count first keeps the product small.
        if (items > available) {
            return std::nullopt;
        }
        std::uint64_t body = items;
        BinaryObject::Kind kind = BinaryObject::Kind::scalar;
        if (type == 0x5 || type == 0x6) {
            kind = BinaryObject::Kind::string;
            body = type == 0x6 ? 2 * items : items;
        } else if (type == 0xA) {
            kind = BinaryObject::Kind::array;
            body = items * referenceSize;
        } else if (type == 0xD) {
            kind = BinaryObject::Kind::dictionary;
            body = 2 * items * referenceSize;
        }
        if (header + body > available) {
            return std::nullopt;
        }
        return BinaryObject{kind, offset + header, items, header + body};
    }
};

// The table, when the trailer is consistent with the bytes around it.
std::optional<BinaryTable> readTable(std::string_view bytes) {
    if (!isBinaryPropertyList(bytes) || bytes.size() < binaryPropertyListMagic.size() + trailerSize) {
        return std::nullopt;
    }
    // The count is bounded by the bytes (each object has at least one byte of offset) before it is
    // multiplied, so no product below can overflow.
    const std::uint64_t trailer = bytes.size() - trailerSize;
    const BinaryTable table{bytes,
                            static_cast<unsigned char>(bytes[trailer + 6]),
                            static_cast<unsigned char>(bytes[trailer + 7]),
                            bigEndian(bytes, trailer + 8, 8),
                            bigEndian(bytes, trailer + 16, 8),
                            bigEndian(bytes, trailer + 24, 8)};
    if (!isSizeOfANumber(table.offsetSize) || !isSizeOfANumber(table.referenceSize) || table.count == 0 ||
        table.count > trailer || table.top >= table.count ||
        table.tableOffset < binaryPropertyListMagic.size() || table.tableOffset > trailer ||
        trailer - table.tableOffset < table.count * table.offsetSize) {
        return std::nullopt;
    }
    return table;
}

} // namespace

// Walks the object graph from the top object the way the parser will, depth first with an explicit
// stack. A shared scalar or string (a writer that uniques its strings refers to each repeated key from
// every dictionary) counts once per reference to it, as the parser copies it; since no container is
// opened twice, the references walked are at most those the file holds.
std::optional<InfoPlistProblem> binaryPropertyListRefusal(std::string_view bytes) {
    const std::optional<BinaryTable> table = readTable(bytes);
    if (!table) {
        return InfoPlistProblem::malformed;
    }
    if (table->count > propertyListObjectLimit) {
        return InfoPlistProblem::tooManyObjects;
    }
    struct Frame {
        std::uint64_t index;   // the container's object
        std::uint64_t next;    // position of the next reference
        std::uint64_t keysEnd; // references before this one name dictionary keys
        std::uint64_t end;
    };
    std::array<Frame, propertyListDepthLimit> path{};
    std::size_t depth = 0; // frames on `path`
    std::vector<bool> containersReached(static_cast<std::size_t>(table->count));
    std::size_t references = 0;
    std::uint64_t work = 0;

    // Counts object `index`, reached at `depth` + 1, and opens it when it is a container.
    const auto reach = [&](std::uint64_t index, bool isKey) -> std::optional<InfoPlistProblem> {
        const std::optional<BinaryObject> object = table->object(index);
        if (!object) {
            return InfoPlistProblem::malformed;
        }
        if (depth >= propertyListDepthLimit) {
            return InfoPlistProblem::tooDeep;
        }
        work += object->extent;
        if (++references > propertyListReferenceLimit || work > propertyListWorkLimit) {
            return InfoPlistProblem::tooMuchWork;
        }
        if (isKey) {
            return object->kind == BinaryObject::Kind::string ? std::nullopt
                                                              : std::optional(InfoPlistProblem::malformed);
        }
        if (object->kind == BinaryObject::Kind::array || object->kind == BinaryObject::Kind::dictionary) {
            if (containersReached[static_cast<std::size_t>(index)]) {
                // A container that holds itself is no property list; one reached again by another
                // path would be copied once per path.
                const bool cycle =
                    std::any_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth),
                                [index](const Frame& frame) { return frame.index == index; });
                return cycle ? InfoPlistProblem::malformed : InfoPlistProblem::tooMuchWork;
            }
            containersReached[static_cast<std::size_t>(index)] = true;
            const std::uint64_t referenceBytes = object->count * table->referenceSize;
            const bool isDictionary = object->kind == BinaryObject::Kind::dictionary;
            path[depth++] =
                Frame{index, object->references, object->references + (isDictionary ? referenceBytes : 0),
                      object->references + (isDictionary ? 2 : 1) * referenceBytes};
        }
        return std::nullopt;
    };

    if (std::optional<InfoPlistProblem> problem = reach(table->top, false)) {
        return problem;
    }
    while (depth > 0) {
        Frame& frame = path[depth - 1];
        if (frame.next == frame.end) {
            --depth;
            continue;
        }
        const bool isKey = frame.next < frame.keysEnd;
        const std::uint64_t index = bigEndian(bytes, frame.next, table->referenceSize);
        frame.next += table->referenceSize;
        if (std::optional<InfoPlistProblem> problem = reach(index, isKey)) {
            return problem;
        }
    }
    return std::nullopt;
}

} // namespace platform::linux_detail
