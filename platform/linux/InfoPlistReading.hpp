#pragma once
// What the three parts of the Info.plist reading hand each other (private to platform/linux):
// InfoPlist.cpp parses, InfoPlistCache.cpp keeps the readings per bundle, InfoPlistBurst.cpp decides
// how long libplist stays loaded and gives the parses' heap back.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_detail {

// The checks that need no library: a problem, or nothing when the bytes may go to libplist
// (InfoPlist.cpp).
std::optional<InfoPlistProblem> refusalBeforeParsing(std::string_view bytes);

// The keys of bytes that passed refusalBeforeParsing, parsed with `plist` (InfoPlist.cpp).
InfoPlistReading readCheckedInfoPlist(const PlistLibrary& plist, std::string_view bytes);

// Reads `bytes` with the library of the burst under way, or one loaded for this reading alone, and
// frees them before that library goes and the heap is trimmed (InfoPlistBurst.cpp). The cache calls it
// with its own lock held; it takes the library's lock inside.
InfoPlistReading readReleasingBytes(std::string& bytes);

} // namespace platform::linux_detail
