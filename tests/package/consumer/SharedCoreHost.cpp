// A program around the shared core (SharedCore.cpp), linked with that shared object alone:
//   core-host on | off   runs kivCoreSwitch; for "on", prints its process identifier (the heartbeat's)
// Exit status: kivCoreSwitch's, 64 for another command line.

#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" int kivCoreSwitch(const char* word);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: core-host on|off\n");
        return 64;
    }
    const int status = kivCoreSwitch(argv[1]);
    if (status == 0 && std::strcmp(argv[1], "on") == 0 &&
        std::printf("%d\n", static_cast<int>(::getpid())) < 0) {
        return 1;
    }
    return status;
}
