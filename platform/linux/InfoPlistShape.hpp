#pragma once
// The shape of a property list that libplist may be handed (private to platform/linux). Pure: no
// file, no library, no state.
//
// Thread: any.

#include "platform/Bundle.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::linux_detail {

using platform::InfoPlistProblem;

inline constexpr std::string_view binaryPropertyListMagic = "bplist00";

// Whether `bytes` claim the binary form (they start with "bplist00"); the XML form otherwise.
inline bool isBinaryPropertyList(std::string_view bytes) {
    return bytes.substr(0, binaryPropertyListMagic.size()) == binaryPropertyListMagic;
}

// The shape of a property list that is handed to libplist, whose parsers recurse once per level and
// build one node per element (XML) or per reference walked (binary, where a shared string is copied
// once per reference to it). Real Info.plists are a few levels deep and hold some thousands of
// objects; the limits leave a wide margin while keeping a parse's stack, nodes and copying bounded.
inline constexpr std::size_t propertyListDepthLimit = 64;             // objects on the path from the root
inline constexpr std::size_t propertyListObjectLimit = 256 * 1024;    // binary objects, or XML elements
inline constexpr std::size_t propertyListReferenceLimit = 512 * 1024; // binary references walked
// Bytes of binary objects that a parse decodes, counting a shared string or number once per reference
// to it.
inline constexpr std::size_t propertyListWorkLimit = 16 * 1024 * 1024;

// Whether the checks below accept `bytes`; otherwise why not (a value of InfoPlistProblem): tooLarge,
// tooDeep, tooManyObjects, tooMuchWork or malformed.
//
// Accepted: a binary list ("bplist00") whose trailer, offset table and object table are consistent,
// with at most propertyListObjectLimit objects, at most propertyListDepthLimit deep, no array or
// dictionary reached twice (neither a cycle nor a shared container, which the parser would copy once
// per path to it), at most propertyListReferenceLimit references walked and at most
// propertyListWorkLimit bytes of objects decoded; or an XML list of at most propertyListObjectLimit
// elements nested at most propertyListDepthLimit deep inside its <plist> element, whose document type
// declaration has no internal subset beyond an empty one, and with no markup inside processing
// instructions, CDATA sections or attribute values. Anything else (other text forms included) is
// malformed. Reads the bytes once, with no recursion; the binary walk allocates one bit per object.
// propertyListRefusal chooses between the two forms' checks by the first bytes.
std::optional<InfoPlistProblem> binaryPropertyListRefusal(std::string_view bytes);
std::optional<InfoPlistProblem> xmlPropertyListRefusal(std::string_view bytes);

inline std::optional<InfoPlistProblem> propertyListRefusal(std::string_view bytes) {
    return isBinaryPropertyList(bytes) ? binaryPropertyListRefusal(bytes) : xmlPropertyListRefusal(bytes);
}
inline bool propertyListWithinLimits(std::string_view bytes) {
    return !propertyListRefusal(bytes);
}

} // namespace platform::linux_detail
