// Reading an Info.plist: the checks of the list's shape (InfoPlistShape.hpp), then the parse with
// libplist. The cache of readings and how long libplist stays loaded: InfoPlistCache.cpp.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_detail {

namespace {

std::string stringValue(const PlistLibrary& plist, plist_t dictionary, const char* key) {
    plist_t node = plist.dictionaryItem(dictionary, key);
    if (node == nullptr || plist.nodeType(node) != PLIST_STRING) {
        return {};
    }
    // Not plist_get_string_val: it asserts that the string holds no NUL, and both forms can carry one
    // (a NUL byte or "&#0;" in XML, a zero byte or unit in a binary string), which would abort the
    // process. No identifier and no file name can hold a NUL, so such a value reads as empty.
    std::uint64_t length = 0;
    const char* value = plist.stringPointer(node, &length);
    const std::string_view text = value ? std::string_view(value, static_cast<std::size_t>(length)) : "";
    return text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
}

} // namespace

std::optional<InfoPlistProblem> refusalBeforeParsing(std::string_view bytes) {
    if (bytes.size() > infoPlistLimit) {
        return InfoPlistProblem::tooLarge;
    }
    return propertyListRefusal(bytes); // malformed when empty
}

InfoPlistReading readCheckedInfoPlist(const PlistLibrary& plist, std::string_view bytes) {
    if (!plist) {
        return {std::nullopt, InfoPlistProblem::parserUnavailable};
    }
    // Each form goes to its own reader, so that no other text form a later libplist may guess from the
    // first bytes ever reaches a parser unchecked.
    plist_t root = nullptr;
    if (isBinaryPropertyList(bytes)) {
        plist.fromBinary(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    } else {
        plist.fromXml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    }
    if (root == nullptr) {
        return {std::nullopt, InfoPlistProblem::malformed};
    }
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist.free); // freed before plist unloads
    if (plist.nodeType(root) != PLIST_DICT) {
        return {std::nullopt, InfoPlistProblem::notDictionary};
    }
    return {BundleInfo{stringValue(plist, root, "CFBundleIdentifier"),
                       stringValue(plist, root, "CFBundleExecutable"),
                       stringValue(plist, root, "CFBundleDisplayName"),
                       stringValue(plist, root, "CFBundleName")},
            std::nullopt};
}

InfoPlistReading readInfoPlist(std::string_view bytes) {
    if (std::optional<InfoPlistProblem> problem = refusalBeforeParsing(bytes)) {
        return {std::nullopt, problem};
    }
    return readCheckedInfoPlist(PlistLibrary(), bytes);
}

} // namespace platform::linux_detail
