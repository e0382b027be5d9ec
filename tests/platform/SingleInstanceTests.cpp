// One instance per bundle and user, with real processes: copies of the helper program in scratch
// bundles claim their bundle and say whether they got it.

#include "tests/platform/PlatformTestSupport.hpp"
#include "tests/support/FileContents.hpp"

#include <gtest/gtest.h>

#include <memory>


#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace platformtest;

// A helper started with --claim (through `prefix`, e.g. setpriv, when given), its answer in a file.
class Claimant {
  public:
    Claimant(const std::filesystem::path& executable, const std::filesystem::path& answer,
             std::vector<std::string> prefix = {})
        : answer_(answer), process_(start(executable, answer, std::move(prefix))) {}

    // "claimed" or "refused"; empty when no answer came within the wait.
    std::string answer() const {
        std::string text;
        waitUntil([&] {
            text = testsupport::readWhole(answer_);
            return text.find('\n') != std::string::npos;
        });
        return text.substr(0, text.find('\n'));
    }

  private:
    static std::unique_ptr<ChildProcess> start(const std::filesystem::path& executable,
                                               const std::filesystem::path& answer,
                                               std::vector<std::string> prefix) {
        if (prefix.empty()) {
            return std::make_unique<ChildProcess>(executable, std::vector<std::string>{"--claim"}, answer);
        }
        std::filesystem::path program = prefix.front();
        std::vector<std::string> arguments(prefix.begin() + 1, prefix.end());
        arguments.push_back(executable.string());
        arguments.push_back("--claim");
        return std::make_unique<ChildProcess>(program, arguments, answer);
    }

    std::filesystem::path answer_;
    std::unique_ptr<ChildProcess> process_;
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(directory.path().c_str(), 0777), 0); // `nobody` writes its answer here too
        bundle = makeBundle(directory.path(), "Claimed", uniqueIdentifier("claimed"));
    }
    std::filesystem::path answerFile() { return directory.path() / ("answer-" + std::to_string(++answers)); }

    TemporaryDirectory directory;
    ScratchBundle bundle;
    int answers = 0;
};

TEST_F(SingleInstanceTest, ASecondInstanceOfTheSameBundleIsRefusedUntilTheFirstEnds) {
    auto first = std::make_unique<Claimant>(bundle.executable, answerFile());
    ASSERT_EQ(first->answer(), "claimed");
    {
        Claimant second(bundle.executable, answerFile());
        EXPECT_EQ(second.answer(), "refused");
    }
    // A renamed bundle is the same bundle.
    std::filesystem::path renamed = directory.path() / "Renamed.app";
    std::filesystem::rename(bundle.location, renamed);
    {
        Claimant third(renamed / "Contents" / "MacOS" / "helper", answerFile());
        EXPECT_EQ(third.answer(), "refused");
    }
    first.reset(); // the claim ends with its process, however it ends (SIGKILL here)
    Claimant after(renamed / "Contents" / "MacOS" / "helper", answerFile());
    EXPECT_EQ(after.answer(), "claimed");
}

TEST_F(SingleInstanceTest, ACopyOfTheBundleIsIndependent) {
    std::filesystem::create_directory(directory.path() / "copy");
    ScratchBundle copy = makeBundle(directory.path() / "copy", "Claimed", bundle.identifier);
    Claimant original(bundle.executable, answerFile());
    ASSERT_EQ(original.answer(), "claimed");
    Claimant copied(copy.executable, answerFile());
    EXPECT_EQ(copied.answer(), "claimed");
}

TEST_F(SingleInstanceTest, AnotherUserOfTheSameBundleIsIndependent) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    Claimant own(bundle.executable, answerFile());
    ASSERT_EQ(own.answer(), "claimed");
    Claimant other(bundle.executable, answerFile(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(other.answer(), "claimed");
}

} // namespace
