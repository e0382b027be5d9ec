// libplist through dlopen(): see PlistLibrary.hpp for why.

#include "platform/linux/PlistLibrary.hpp"

#include <cstdint>

#include <dlfcn.h>

namespace platform::linux_detail {

namespace {

// The dependency, where packaging tools look for what a program loads with dlopen: an ELF note in
// ".note.dlopen" of owner "FDO" and type 0x407c0c0a, whose descriptor is a JSON array of
// {feature, description, priority, soname}. "required": no Info.plist, so no bundle, can be read
// without it.
#define KIV_PLIST_DLOPEN_JSON                                                                                \
    "[{\"feature\":\"plist\",\"description\":\"Info.plist parsing (XML and binary property lists)\","        \
    "\"priority\":\"required\",\"soname\":[\"" KIV_PLIST_SONAME "\"]}]"
struct DlopenNote {
    std::uint32_t nameSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[4];
    alignas(4) char description[sizeof(KIV_PLIST_DLOPEN_JSON)];
};
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote dlopenNote = {
    4, sizeof(KIV_PLIST_DLOPEN_JSON), 0x407c0c0a, "FDO", KIV_PLIST_DLOPEN_JSON};

template <typename Function> bool find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

} // namespace

PlistLibrary::PlistLibrary() {
    // KIV_PLIST_SONAME: the soname of the libplist found at configure time (CMakeLists.txt).
    // RTLD_LOCAL: nothing else in the process resolves against it; RTLD_NOW: every function is bound
    // here, not in the middle of a parse.
    void* handle = ::dlopen(KIV_PLIST_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return;
    }
    if (!find(handle, "plist_from_bin", fromBinary) || !find(handle, "plist_from_xml", fromXml) ||
        !find(handle, "plist_free", free) || !find(handle, "plist_get_node_type", nodeType) ||
        !find(handle, "plist_dict_get_item", dictionaryItem) ||
        !find(handle, "plist_get_string_ptr", stringPointer)) {
        (void)::dlclose(handle);
        return;
    }
    handle_ = handle;
}

PlistLibrary::~PlistLibrary() {
    if (handle_ != nullptr) {
        (void)::dlclose(handle_); // a failure leaves the library mapped, which is harmless
    }
}

} // namespace platform::linux_detail
