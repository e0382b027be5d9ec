// A tiny program for the platform tests: copied into scratch bundles, where it is listed, launched,
// killed and asked for its own bundle.
//
//   PlatformTestHelper [anything...]   waits until killed (any arguments are accepted and ignored)
//   PlatformTestHelper --print-bundle  reads standard input to its end, then prints Bundle::main()'s
//                                      location and exits (the reading lets a test change the
//                                      executable on disk before the bundle is resolved)

#include "platform/Bundle.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-bundle") == 0) {
        char buffer[64];
        ssize_t count = 0;
        do {
            count = read(STDIN_FILENO, buffer, sizeof buffer);
        } while (count > 0 || (count < 0 && errno == EINTR));
        std::printf("%s", platform::Bundle::main().bundleURL().c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    while (true) {
        pause();
    }
}
