#pragma once
// The guardian process's entry: application object, the owning Guardian, delegate, accessory policy,
// run loop. Returns the exit status, 0, once the run loop has stopped.
//
// Thread: the main thread, once per process.

int guardianMain();
