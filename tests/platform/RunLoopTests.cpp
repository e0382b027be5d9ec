// The main run loop: Application::run/terminate, Timer::scheduledTimer and MainQueue::async on the
// real clock and the real eventfd. Every test runs the loop on the test's main thread and ends it with
// terminate(); a 30-second guard timer ends a test that would otherwise hang, and records that it had
// to.

#include "platform/Application.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Timer.hpp"
#include "platform/linux/RunLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Application;
using platform::MainQueue;
using platform::Timer;
using platform::linux_detail::dueTime;
using platform::linux_detail::monotonicNanoseconds;

class CallbackDelegate : public platform::ApplicationDelegate {
  public:
    explicit CallbackDelegate(std::function<void()> onLaunch) : onLaunch_(std::move(onLaunch)) {}
    void applicationDidFinishLaunching() override {
        ++launches;
        onLaunch_();
    }
    int launches = 0;

  private:
    std::function<void()> onLaunch_;
};

class RunLoopTest : public ::testing::Test {
  protected:
    // Runs the loop with `onLaunch` as the launch callback, under the guard timer.
    void runLoop(std::function<void()> onLaunch) {
        CallbackDelegate delegate([this, onLaunch] {
            guard_ = Timer::scheduledTimer(30.0, false, [this](Timer&) {
                guardFired_ = true;
                Application::shared().terminate();
            });
            onLaunch();
        });
        Application::shared().setDelegate(&delegate);
        Application::shared().run();
        Application::shared().setDelegate(nullptr);
        EXPECT_EQ(delegate.launches, 1);
        if (auto guard = guard_.lock()) {
            guard->invalidate();
        }
        EXPECT_FALSE(guardFired_) << "the loop was still waiting after 30 s";
    }

    void TearDown() override {
        // Nothing a test scheduled may fire in the next one.
        for (const std::weak_ptr<Timer>& timer : timers) {
            if (auto alive = timer.lock()) {
                alive->invalidate();
            }
        }
    }

    std::vector<std::weak_ptr<Timer>> timers;

  private:
    std::weak_ptr<Timer> guard_;
    bool guardFired_ = false;
};

TEST_F(RunLoopTest, TheLaunchCallbackComesFirstAndTerminateEndsRunAfterTheCallback) {
    std::vector<std::string> events;
    MainQueue::async([&] { events.push_back("queued before run"); });
    runLoop([&] {
        events.push_back("launch");
        MainQueue::async([&] {
            events.push_back("queued in launch");
            Application::shared().terminate();
            events.push_back("after terminate, same callback");
        });
    });
    EXPECT_EQ(events, (std::vector<std::string>{"launch", "queued before run", "queued in launch",
                                                "after terminate, same callback"}));
}

TEST_F(RunLoopTest, TerminateInTheLaunchCallbackFiresNothingAndLeavesTheQueueForTheNextRun) {
    bool fired = false;
    bool ranBlock = false;
    runLoop([&] {
        timers.push_back(Timer::scheduledTimer(0.0, false, [&](Timer&) { fired = true; }));
        MainQueue::async([&] { ranBlock = true; });
        Application::shared().terminate();
    });
    EXPECT_FALSE(fired);
    EXPECT_FALSE(ranBlock);

    // run() starts again after a terminate and delivers what was left behind. The timer left behind
    // is due before the one that ends this run, so it has fired by then.
    std::vector<std::string> events;
    runLoop([&] {
        events.push_back("launch");
        timers.push_back(Timer::scheduledTimer(0.001, false, [&](Timer&) {
            events.push_back("end");
            Application::shared().terminate();
        }));
    });
    EXPECT_TRUE(ranBlock);
    EXPECT_TRUE(fired);
    EXPECT_EQ(events, (std::vector<std::string>{"launch", "end"}));
}

TEST_F(RunLoopTest, TimersFireInDueOrderAndTheRunLoopReleasesThemAfterwards) {
    std::vector<int> order;
    std::weak_ptr<Timer> first;
    runLoop([&] {
        // Scheduled out of order; due order is 10, 20, 30 ms whatever the machine's load.
        timers.push_back(Timer::scheduledTimer(0.030, false, [&](Timer&) {
            order.push_back(30);
            Application::shared().terminate();
        }));
        timers.push_back(Timer::scheduledTimer(0.010, false, [&](Timer&) { order.push_back(10); }));
        timers.push_back(Timer::scheduledTimer(0.020, false, [&](Timer& timer) {
            order.push_back(20);
            EXPECT_TRUE(timer.isValid());
        }));
        first = timers[1];
    });
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
    // The caller's handles never kept them alive; the loop let go of each after its one firing.
    for (const std::weak_ptr<Timer>& timer : timers) {
        EXPECT_TRUE(timer.expired());
    }
}

TEST_F(RunLoopTest, ARepeatingTimerFiresOnItsGridUntilInvalidated) {
    constexpr std::int64_t interval = 5'000'000; // 5 ms
    std::vector<std::int64_t> dues;
    std::weak_ptr<Timer> repeating;
    bool releasedAfterInvalidate = false;
    runLoop([&] {
        repeating = Timer::scheduledTimer(0.005, true, [&](Timer& timer) {
            dues.push_back(*dueTime(timer));
            if (dues.size() == 5) {
                timer.invalidate();
                timers.push_back(Timer::scheduledTimer(0.02, false, [&](Timer&) {
                    releasedAfterInvalidate = repeating.expired();
                    Application::shared().terminate();
                }));
            }
        });
        timers.push_back(repeating);
    });
    ASSERT_EQ(dues.size(), 5u);
    EXPECT_TRUE(releasedAfterInvalidate);
    for (std::size_t i = 1; i < dues.size(); ++i) {
        EXPECT_GT(dues[i], dues[i - 1]);
        EXPECT_EQ((dues[i] - dues[0]) % interval, 0) << "firing " << i << " left the grid";
    }
}

TEST_F(RunLoopTest, FiringsMissedDuringAStallCollapseIntoOne) {
    constexpr std::int64_t interval = 20'000'000; // 20 ms
    std::int64_t firstDue = 0;
    std::int64_t stallEnd = 0;
    std::int64_t secondDue = 0;
    std::int64_t secondStart = 0;
    int firings = 0;
    runLoop([&] {
        timers.push_back(Timer::scheduledTimer(0.020, true, [&](Timer& timer) {
            ++firings;
            if (firings == 1) {
                firstDue = *dueTime(timer);
                // The loop stalls for ten intervals inside this callback.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stallEnd = monotonicNanoseconds();
            } else {
                secondStart = monotonicNanoseconds();
                secondDue = *dueTime(timer);
                timer.invalidate();
                Application::shared().terminate();
            }
        }));
    });
    ASSERT_EQ(firings, 2);
    // The ten firings that fell into the stall are not delivered one after another; the next firing is
    // the first point of the timer's grid after the stall (at or before the moment it was delivered).
    EXPECT_GT(secondDue, stallEnd);
    EXPECT_LE(secondDue - interval, secondStart);
    EXPECT_EQ((secondDue - firstDue) % interval, 0);
    EXPECT_GE(secondDue - firstDue, 10 * interval);
}

TEST_F(RunLoopTest, BlocksFromAnotherThreadWakeTheLoopAndRunInOrderOnTheMainThread) {
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnMainThread = true;
    std::thread poster;
    runLoop([&] {
        // No timer is due before the 30-second guard: only the eventfd can wake the loop in time.
        poster = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the loop go to sleep
            for (int i = 0; i < 100; ++i) {
                MainQueue::async([&, i] {
                    order.push_back(i);
                    allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
                    if (i == 99) {
                        Application::shared().terminate();
                    }
                });
            }
        });
    });
    poster.join();
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(allOnMainThread);
}

TEST_F(RunLoopTest, TerminateFromAnotherThreadStopsTheWaitingLoop) {
    std::thread stopper;
    runLoop([&] {
        stopper = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Application::shared().terminate();
        });
    });
    stopper.join();
}

} // namespace
