#pragma once
// libplist, loaded for as long as property lists are being parsed (private to platform/linux).
//
// The guardian runs all day but parses an Info.plist only when one it has not seen, or one that has
// changed, turns up; between those moments libplist and the libm it pulls in would only add their
// pages to the guardian's resident set. So the programs do not link libplist: a PlistLibrary maps it
// with dlopen(), by the soname that the build found, and unmaps it with the last owner (in a process
// that links libplist itself, such as a test, dlopen() only counts one more reference to the copy
// already loaded). Since no DT_NEEDED entry names it, every program that links this file carries an
// ELF note that does (PlistLibrary.cpp).
//
// Thread: any; one PlistLibrary per thread at a time (the Info.plist cache parses under its mutex).
// Never blocks beyond the loader's own work. Failure: when the library or one of its functions can't
// be found, the object is false and nothing is parsed.

#include <plist/plist.h>

namespace platform::linux_detail {

class PlistLibrary {
  public:
    PlistLibrary();
    ~PlistLibrary();
    PlistLibrary(const PlistLibrary&) = delete;
    PlistLibrary& operator=(const PlistLibrary&) = delete;

    // Every function below was found.
    explicit operator bool() const { return handle_ != nullptr; }

    decltype(&::plist_from_bin) fromBinary = nullptr;
    decltype(&::plist_from_xml) fromXml = nullptr;
    decltype(&::plist_free) free = nullptr;
    decltype(&::plist_get_node_type) nodeType = nullptr;
    decltype(&::plist_dict_get_item) dictionaryItem = nullptr;
    decltype(&::plist_get_string_ptr) stringPointer = nullptr;

  private:
    void* handle_ = nullptr;
};

} // namespace platform::linux_detail
