// libplist through dlopen(): see PlistLibrary.hpp for why.

#include "platform/linux/PlistLibrary.hpp"

#include <dlfcn.h>

namespace platform::linux_detail {

namespace {

// The ABI of the header compiled against (Debian 12's libplist 2.2).
constexpr const char* libraryName = "libplist-2.0.so.3";

template <typename Function> bool find(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

} // namespace

PlistLibrary::PlistLibrary() {
    // RTLD_LOCAL: nothing else in the process resolves against it; RTLD_NOW: every function is bound
    // here, not in the middle of a parse.
    void* handle = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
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
