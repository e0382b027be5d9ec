// The core of a main application built as a shared object, as an application whose core or plugins
// live in one is: the installed archive is linked into it, and nothing of the package may lower the
// C++ standard it is compiled at (C++20 here; starts_with is C++20's).
//
//   kivCoreSwitch("on")    switches supervision on and writes a heartbeat
//   kivCoreSwitch("off")   switches supervision off and removes the heartbeat
// Returns 0 when every call succeeded, 1 when one failed, 64 for another word.

#include <kiv/RuntimeWriter.hpp>

#include <string_view>

static_assert(__cplusplus >= 202002L, "built at C++20: the package must not lower the standard");

extern "C" __attribute__((visibility("default"))) int kivCoreSwitch(const char* word) {
    const std::string_view command(word);
    const kiv::runtime::RuntimeWriter writer;
    if (command.starts_with("on") && command.size() == 2) {
        return writer.enableSupervision() || writer.writeHeartbeat() ? 1 : 0;
    }
    if (command.starts_with("off") && command.size() == 3) {
        return writer.disableSupervision() || writer.removeHeartbeat() ? 1 : 0;
    }
    return 64;
}
