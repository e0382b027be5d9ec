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

    // Linux: a GTK 3 message dialog with one OK button, kept above other windows, titled with the main
    // bundle's display name, when a display opens within a few seconds; otherwise both texts on
    // standard error, one line each. An activated application's dialog comes to the front with the
    // keyboard focus; an accessory application's stays out of the taskbar. Returns when dismissed.
    void runModal();
};

} // namespace platform
