// What the Info.plist cache costs a tick when many bundles are in sight:
//
//   kiv_info_plist_ticks BUNDLES TICKS
//
// Lays out BUNDLES scratch bundles, each with a small XML Info.plist, reads each bundle's list once
// (the cold look, in one burst as a listing makes it), then runs TICKS rounds that each look every bundle up
// once, the way a listing confirms one known process per bundle at every tick, and prints the parses per
// round and the microseconds per round. Run it under `strace -f -c` for the system calls of those rounds
// (subtract a run with TICKS 0 for the set-up). Linked the way the guardian is.
//
// Exit status 0 when every look-up gave its identifier, 1 otherwise, 2 on a usage error.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/InfoPlistForTesting.hpp"

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace platform::linux_detail;

std::string infoPlist(const std::string& identifier) {
    std::string types;
    for (int type = 0; type < 8; ++type) {
        types += "\t\t<dict><key>CFBundleTypeName</key><string>Kiv Document " + std::to_string(type) +
                 "</string><key>CFBundleTypeRole</key><string>Editor</string></dict>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string>\n\t<key>CFBundleExecutable</key><string>Kiv</string>\n"
           "\t<key>CFBundleDocumentTypes</key>\n\t<array>\n" +
           types + "\t</array>\n</dict>\n</plist>\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kiv_info_plist_ticks BUNDLES TICKS\n", stderr);
        return 2;
    }
    const long bundleCount = std::strtol(argv[1], nullptr, 10);
    const long ticks = std::strtol(argv[2], nullptr, 10);
    if (bundleCount <= 0 || ticks < 0) {
        std::fputs("usage: kiv_info_plist_ticks BUNDLES TICKS\n", stderr);
        return 2;
    }
    testsupport::ScratchDirectory scratch("kiv-info-plist-ticks");
    std::vector<std::filesystem::path> bundles;
    for (long bundle = 0; bundle < bundleCount; ++bundle) {
        const std::filesystem::path location = scratch.path() / ("Kiv " + std::to_string(bundle) + ".app");
        std::filesystem::create_directories(location / "Contents");
        testsupport::writeWhole(location / "Contents" / "Info.plist", infoPlist("io.kiv.mac"));
        bundles.push_back(location);
    }
    bool allRead = true;
    const auto lookEverywhere = [&] {
        for (const std::filesystem::path& bundle : bundles) {
            const InfoPlistReading reading = bundleInfoReading(bundle);
            allRead = allRead && reading.info && reading.info->identifier == "io.kiv.mac";
        }
    };
    const InfoPlistStatistics cold = infoPlistStatisticsForTesting();
    {
        const InfoPlistBurst burst; // as a listing's walk holds one
        lookEverywhere();           // the cold look
    }
    const InfoPlistStatistics before = infoPlistStatisticsForTesting();
    std::printf("%ld bundles, cold look: %zu parses, %zu loads of libplist\n", bundleCount,
                before.parses - cold.parses, before.libraryLoads - cold.libraryLoads);
    const auto start = std::chrono::steady_clock::now();
    for (long tick = 0; tick < ticks; ++tick) {
        lookEverywhere();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const InfoPlistStatistics after = infoPlistStatisticsForTesting();
    if (ticks > 0) {
        const double rounds = static_cast<double>(ticks);
        std::printf("%ld bundles: %.1f parses and %.1f loads of libplist per tick, %.0f us per tick\n",
                    bundleCount, static_cast<double>(after.parses - before.parses) / rounds,
                    static_cast<double>(after.libraryLoads - before.libraryLoads) / rounds,
                    std::chrono::duration<double, std::micro>(elapsed).count() / rounds);
    }
    return allRead ? 0 : 1;
}
