// FileManager::homeDirectoryForCurrentUser() under each kind of $HOME.

#include "platform/FileManager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace {

struct HomeCase {
    const char* name;
    std::optional<std::string> home; // nothing: $HOME unset
    bool expectHome;                 // true: $HOME itself; false: the password database's entry
};
void PrintTo(const HomeCase& homeCase, std::ostream* out) {
    *out << homeCase.name;
}

// The database's answer, through the plain getpwuid (the implementation uses getpwuid_r), or "/" when
// this user has no usable entry (containers often run a uid without one).
std::filesystem::path databaseHome() {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
        return "/";
    }
    return entry->pw_dir;
}

class HomeDirectoryTest : public ::testing::TestWithParam<HomeCase> {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) {
            saved_ = home;
        }
    }
    void TearDown() override {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

  private:
    std::optional<std::string> saved_;
};

TEST_P(HomeDirectoryTest, HomeWhenAbsoluteOtherwiseThePasswordDatabase) {
    const HomeCase& homeCase = GetParam();
    if (homeCase.home) {
        ASSERT_EQ(setenv("HOME", homeCase.home->c_str(), 1), 0);
    } else {
        ASSERT_EQ(unsetenv("HOME"), 0);
    }

    std::filesystem::path expected =
        homeCase.expectHome ? std::filesystem::path(*homeCase.home) : databaseHome();
    EXPECT_EQ(platform::FileManager::homeDirectoryForCurrentUser(), expected);
}

INSTANTIATE_TEST_SUITE_P(Homes, HomeDirectoryTest,
                         ::testing::Values(HomeCase{"absolute", "/tmp/kiv home/u", true},
                                           HomeCase{"root", "/", true},
                                           HomeCase{"relative", "relative/home", false},
                                           HomeCase{"tilde", "~/home", false}, HomeCase{"empty", "", false},
                                           HomeCase{"unset", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
