#pragma once
// Timers on the main run loop.
//
// Thread: main thread only. The run loop owns every scheduled timer; the caller may drop the handle.

#include <functional>
#include <memory>

namespace platform {

class Timer {
  public:
    using Block = std::function<void(Timer&)>;

    // Schedules `block` on the main run loop, first due `interval` seconds from now, measured on a
    // clock that setting the wall clock does not move. A repeating timer's next firing is its previous
    // due time plus the interval; firings missed during a stall or a suspend collapse into one. The
    // returned handle does not keep the timer alive.
    static std::weak_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block);

    // Stops further firings; the run loop then releases the timer.
    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }
    double timeInterval() const { return interval_; }
    bool repeats() const { return repeats_; }

    Timer(double interval, bool repeats, Block block)
        : interval_(interval), repeats_(repeats), block_(std::move(block)) {}

  private:
    friend struct TimerAccess; // lets the run loop that scheduled the timer fire it

    // Runs the block once, unless invalidated; a non-repeating timer is invalid afterwards.
    void fire() {
        if (valid_) {
            block_(*this);
        }
        if (!repeats_) {
            valid_ = false;
        }
    }

    double interval_;
    bool repeats_;
    bool valid_ = true;
    Block block_;
};

} // namespace platform
