#pragma once
// One environment variable set or unset for the life of an object, and put back as it was after.
//
// Header-only; include it as "tests/support/EnvironmentVariable.hpp". Thread: the test's, while no other
// thread reads or changes the environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

// Sets or unsets an environment variable for one test and puts back what was there.
class EnvironmentVariable {
  public:
    EnvironmentVariable(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* previous = std::getenv(name_.c_str())) {
            previous_ = previous;
        }
        if (value != nullptr) {
            EXPECT_EQ(::setenv(name_.c_str(), value, 1), 0);
        } else {
            EXPECT_EQ(::unsetenv(name_.c_str()), 0);
        }
    }
    ~EnvironmentVariable() {
        if (previous_) {
            (void)::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            (void)::unsetenv(name_.c_str());
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace testsupport
