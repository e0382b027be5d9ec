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

    // Linux: a GTK 3 message dialog with one OK button, kept above other windows, when a display can be
    // opened; otherwise both texts on standard error, one line each. Returns when dismissed.
    void runModal();
};

} // namespace platform
