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
    // bundle's display name, shown by a child process when it is on screen within a few seconds;
    // otherwise both texts on standard error, one line each. The caller's process never opens the
    // display, so a display server that stalls cannot hang it. An activated application's dialog comes
    // to the front with the keyboard focus; an accessory application's stays out of the taskbar.
    // Returns when dismissed, without a time-out once the dialog is shown. Forks: call it while no
    // other thread runs.
    void runModal();
};

} // namespace platform
