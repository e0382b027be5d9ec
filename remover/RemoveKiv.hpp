#pragma once
// Remove Kiv's whole run: start the embedded Kiv with "--uninstall" and wait for it; when it cannot be
// started, show the one alert. Returns the exit status, which is always 0.
//
// Thread: the main thread, once per process. Blocks until the child has ended, or until the alert
// has been dismissed. Reads no arguments, environment or settings.

int removeKivMain();
