#pragma once
// The main queue: blocks run in order on the main thread, between other run-loop callbacks.
//
// Thread: async() may be called from any thread; it never blocks beyond a short lock and wakes the
// main loop. Blocks run on the main thread.

#include <functional>

namespace platform {

class MainQueue {
  public:
    static void async(std::function<void()> block);
};

} // namespace platform
