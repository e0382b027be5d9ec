// What reading one large Info.plist leaves in a process's resident set:
//
//   kiv_parse_memory BUNDLE...
//
// Reads each bundle's Contents/Info.plist through the platform's reader, the way the guardian's
// listing does, and prints the resident set before (quiet), at its highest while parsing (VmHWM,
// reset before each read where the kernel allows it) and after, in kB. Linked the way the guardian is,
// so that both map the same little. scripts/measure.sh runs it on 4 MiB lists in both forms.
//
// Exit status 0 when every bundle gave its identifier, 1 otherwise, 2 on a usage error.

#include "platform/linux/InfoPlist.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The value of `field` ("VmRSS:", "VmHWM:") in /proc/self/status, in kB; -1 when it can't be read.
long statusField(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) {
            value = std::strtol(line + std::strlen(field), nullptr, 10);
            break;
        }
    }
    (void)std::fclose(status);
    return value;
}

// Writing "5" to clear_refs resets VmHWM to the current RSS (Linux 4.0 and later).
void resetPeak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        (void)::close(fd);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kiv_parse_memory BUNDLE...\n", stderr);
        return 2;
    }
    int status = 0;
    for (int at = 1; at < argc; ++at) {
        resetPeak();
        const long quiet = statusField("VmRSS:");
        const platform::linux_detail::InfoPlistReading reading =
            platform::linux_detail::bundleInfoReading(argv[at]);
        const long peak = statusField("VmHWM:");
        const long after = statusField("VmRSS:");
        const bool read = reading.info && !reading.info->identifier.empty();
        std::printf("%s: quiet %ld kB, peak %ld kB, after %ld kB, %s\n", argv[at], quiet, peak, after,
                    read ? reading.info->identifier.c_str()
                         : std::string(platform::toString(*reading.problem)).c_str());
        if (!read) {
            status = 1;
        }
    }
    return status;
}
