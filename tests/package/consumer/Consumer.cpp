// A main application's use of the installed runtime writer library, from outside the Kiv tree.
//
//   consumer on GUARDIAN   switches supervision on, writes a heartbeat and registers GUARDIAN to start at
//                          login; prints its process identifier (the heartbeat's "pid")
//   consumer off           switches supervision off, removes the heartbeat and the login entry
//
// Exit status 0 when every call succeeded, 1 (with the failed call on standard error) otherwise, 64 for
// any other command line.

#include <kiv/RuntimeWriter.hpp>

#include <iostream>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

bool succeeded(const char* call, std::error_code error) {
    if (error) {
        std::cerr << "consumer: " << call << ": " << error.message() << '\n';
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const kiv::runtime::RuntimeWriter writer;
    if (argc == 3 && std::string_view(argv[1]) == "on") {
        const bool done =
            succeeded("enableSupervision", writer.enableSupervision()) &&
            succeeded("writeHeartbeat", writer.writeHeartbeat()) &&
            succeeded("registerGuardianAtLogin", kiv::runtime::registerGuardianAtLogin(argv[2]));
        std::cout << ::getpid() << '\n';
        return done ? 0 : 1;
    }
    if (argc == 2 && std::string_view(argv[1]) == "off") {
        const bool done = succeeded("disableSupervision", writer.disableSupervision()) &&
                          succeeded("removeHeartbeat", writer.removeHeartbeat()) &&
                          succeeded("unregisterGuardianAtLogin", kiv::runtime::unregisterGuardianAtLogin());
        return done ? 0 : 1;
    }
    std::cerr << "usage: consumer on GUARDIAN | consumer off\n";
    return 64;
}
