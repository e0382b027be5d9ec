// The Info.plist cache on bundles laid out here: what it keeps across rounds of look-ups as a listing
// makes them, what it lets go past its capacity, when it reads a list again, and how often it loads
// libplist. The cache's clock is moved on through its seam, so that a minute passes at once.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/InfoPlistForTesting.hpp"
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::InfoPlistProblem;
using platform::linux_detail::advanceInfoPlistClockForTesting;
using platform::linux_detail::BundleInfo;
using platform::linux_detail::bundleInfo;
using platform::linux_detail::bundleInfoReading;
using platform::linux_detail::InfoPlistBurst;
using platform::linux_detail::InfoPlistReading;
using platform::linux_detail::infoPlistStatisticsForTesting;
using platform::linux_detail::refusePlistLibraryForTesting;
using namespace platformtest;

constexpr std::int64_t millisecond = 1'000'000; // nanoseconds, as the cache's clock counts
constexpr std::int64_t tick = 3'000 * millisecond;
constexpr std::int64_t minute = 60'000 * millisecond;
constexpr std::size_t capacity = 256; // the entries the cache holds before it evicts any

std::string identifierOfIndex(std::size_t index) {
    return "io.kiv.cached." + std::to_string(index);
}

// Bundles `first` to `first + count - 1` under `directory`, each named after its index, each with an
// Info.plist of its own identifier.
std::vector<std::filesystem::path> bundlesWithInfoPlists(const std::filesystem::path& directory,
                                                         std::size_t count, std::size_t first = 0) {
    std::vector<std::filesystem::path> bundles;
    for (std::size_t index = first; index < first + count; ++index) {
        bundles.push_back(directory / ("Kiv " + std::to_string(index) + ".app"));
        writeInfoPlist(bundles.back(), identifierOfIndex(index), "Kiv", PlistFormat::xml);
    }
    return bundles;
}

std::size_t parses() {
    return infoPlistStatisticsForTesting().parses;
}

std::string identifierOf(const std::filesystem::path& bundle) {
    const std::optional<BundleInfo> info = bundleInfo(bundle);
    return info ? info->identifier : "(none)";
}

// Rounds of look-ups over more bundles than the cache's first capacity (256), in the same order at
// every round, as a listing confirms its known processes: after the first round nothing is parsed
// again, and every look-up still gives its bundle's keys.
TEST(InfoPlistCacheRoundTest, AsManyBundlesAsAreInUseStayCachedRoundAfterRound) {
    TemporaryDirectory directory;
    const std::vector<std::filesystem::path> bundles = bundlesWithInfoPlists(directory.path(), 300);
    for (int round = 0; round < 3; ++round) {
        const std::size_t parsesBefore = infoPlistStatisticsForTesting().parses;
        for (std::size_t index = 0; index < bundles.size(); ++index) {
            const std::optional<BundleInfo> info = bundleInfo(bundles[index]);
            ASSERT_TRUE(info.has_value()) << bundles[index];
            EXPECT_EQ(info->identifier, "io.kiv.cached." + std::to_string(index));
        }
        EXPECT_EQ(infoPlistStatisticsForTesting().parses - parsesBefore, round == 0 ? bundles.size() : 0u)
            << "round " << round;
    }
}

// Inside a burst, new lists are parsed with one load of libplist; outside, each parse loads it.
TEST(InfoPlistCacheRoundTest, ABurstLoadsLibplistOnceForAllItsParses) {
    TemporaryDirectory directory;
    const std::vector<std::filesystem::path> inBurst = bundlesWithInfoPlists(directory.path() / "a", 5);
    const std::vector<std::filesystem::path> alone = bundlesWithInfoPlists(directory.path() / "b", 5);

    const auto before = infoPlistStatisticsForTesting();
    {
        InfoPlistBurst burst;
        for (const std::filesystem::path& bundle : inBurst) {
            EXPECT_TRUE(bundleInfo(bundle).has_value());
        }
    }
    const auto afterBurst = infoPlistStatisticsForTesting();
    EXPECT_EQ(afterBurst.parses - before.parses, 5u);
    EXPECT_EQ(afterBurst.libraryLoads - before.libraryLoads, 1u);

    for (const std::filesystem::path& bundle : alone) {
        EXPECT_TRUE(bundleInfo(bundle).has_value());
    }
    const auto afterAlone = infoPlistStatisticsForTesting();
    EXPECT_EQ(afterAlone.parses - afterBurst.parses, 5u);
    EXPECT_EQ(afterAlone.libraryLoads - afterBurst.libraryLoads, 5u);
}

// Rounds a tick apart over more bundles than the capacity, each round's look-ups spread over its tick:
// every bundle was wanted well within the last minute, so none is evicted, and after the first round
// nothing is parsed again.
TEST(InfoPlistCacheRoundTest, BundlesWantedWithinTheMinuteAreNeverEvicted) {
    TemporaryDirectory directory;
    const std::vector<std::filesystem::path> bundles = bundlesWithInfoPlists(directory.path(), capacity + 44);
    const std::int64_t step = tick / static_cast<std::int64_t>(bundles.size());
    for (int round = 0; round < 3; ++round) {
        const std::size_t parsesBefore = parses();
        for (std::size_t index = 0; index < bundles.size(); ++index) {
            ASSERT_EQ(identifierOf(bundles[index]), identifierOfIndex(index)) << "round " << round;
            advanceInfoPlistClockForTesting(step);
        }
        EXPECT_EQ(parses() - parsesBefore, round == 0 ? bundles.size() : 0u) << "round " << round;
    }
}

// Past the capacity, with every entry idle for over a minute, each new bundle takes the place of the
// least recently used one. An evicted bundle is then read afresh with its own keys, and the bundles
// that took the places keep theirs, cached. (In the index, an evicted entry would be a dangling one.)
TEST(InfoPlistCacheEvictionTest, AnEvictedBundleIsReadAfreshAndTheNewOnesKeepTheirPlaces) {
    TemporaryDirectory directory;
    const std::vector<std::filesystem::path> idle = bundlesWithInfoPlists(directory.path() / "a", capacity);
    for (std::size_t index = 0; index < idle.size(); ++index) {
        ASSERT_EQ(identifierOf(idle[index]), identifierOfIndex(index));
    }
    advanceInfoPlistClockForTesting(minute + tick);
    const std::vector<std::filesystem::path> fresh =
        bundlesWithInfoPlists(directory.path() / "b", 16, capacity);
    for (std::size_t index = 0; index < fresh.size(); ++index) {
        ASSERT_EQ(identifierOf(fresh[index]), identifierOfIndex(capacity + index));
    }

    for (std::size_t index = 0; index < fresh.size(); ++index) {
        EXPECT_EQ(identifierOf(idle[index]), identifierOfIndex(index));
    }
    const std::size_t parsesBefore = parses();
    for (std::size_t index = 0; index < fresh.size(); ++index) {
        EXPECT_EQ(identifierOf(fresh[index]), identifierOfIndex(capacity + index));
    }
    EXPECT_EQ(parses() - parsesBefore, 0u) << "bundles wanted within the minute were evicted or read again";
}

// A look-up after something changed reads the list once more, and the look-ups after it find the
// reading cached again: a rewritten list (the new keys replace the old), and libplist back after it
// could not be loaded (the unchanged list was never read, so nothing about it was kept).
struct ChangeCase {
    const char* name;
    std::function<void(const std::filesystem::path& bundle)> before;
    std::function<void(const std::filesystem::path& bundle)> change;
    InfoPlistReading firstReading;
    std::string identifierAfter;
};
void PrintTo(const ChangeCase& change, std::ostream* out) {
    *out << change.name;
}

class InfoPlistCacheChangeTest : public ::testing::TestWithParam<ChangeCase> {
  protected:
    void TearDown() override { refusePlistLibraryForTesting(false); }
};

TEST_P(InfoPlistCacheChangeTest, ReadsOnceMoreThenCachesAgain) {
    TemporaryDirectory directory;
    const std::filesystem::path bundle = directory.path() / "Changing.app";
    writeInfoPlist(bundle, "io.kiv.first", "Kiv", PlistFormat::xml);
    GetParam().before(bundle);
    EXPECT_EQ(bundleInfoReading(bundle), GetParam().firstReading);

    GetParam().change(bundle);
    const std::size_t parsesBefore = parses();
    for (int lookUp = 0; lookUp < 3; ++lookUp) {
        EXPECT_EQ(identifierOf(bundle), GetParam().identifierAfter) << "look-up " << lookUp;
    }
    EXPECT_EQ(parses() - parsesBefore, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InfoPlistCacheChangeTest,
    ::testing::Values(
        ChangeCase{"rewritten", [](const std::filesystem::path&) {},
                   [](const std::filesystem::path& bundle) {
                       writeInfoPlist(bundle, "io.kiv.second.list", "Kiv", PlistFormat::binary);
                   },
                   InfoPlistReading{BundleInfo{"io.kiv.first", "Kiv", "", "Scratch"}, std::nullopt},
                   "io.kiv.second.list"},
        ChangeCase{"libplistBack", [](const std::filesystem::path&) { refusePlistLibraryForTesting(true); },
                   [](const std::filesystem::path&) { refusePlistLibraryForTesting(false); },
                   InfoPlistReading{std::nullopt, InfoPlistProblem::parserUnavailable}, "io.kiv.first"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
