#pragma once
// A modal alert with one acknowledging button.
//
// Thread: main thread. runModal() blocks until the user dismisses the alert.

#include <string>

namespace platform {

class Alert {
  public:
    std::string messageText;
    std::string informativeText;

    // Shows a warning with one OK button, above other windows, titled with the main bundle's display
    // name, when it can be put on screen within a few seconds; otherwise writes both texts on standard
    // error, one line each. A display server that stalls cannot hang the caller. An activated
    // application's alert comes to the front with the keyboard focus; an accessory application's stays
    // out of the taskbar. Returns when dismissed, without a time-out once the alert is shown. May start
    // a process to show it: call it while no other thread runs.
    void runModal();
};

} // namespace platform
