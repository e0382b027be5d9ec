#pragma once
// One running instance of a bundle per user, as the desktop platform's launch services keep one
// instance of an application bundle.
//
// Thread: the main thread, once, at the start of the program. Does not wait.

namespace platform {

// Claims, for the rest of this process's life, the one instance of the main bundle (Bundle::main())
// for the calling user. False when another process of the same user already holds the claim for the
// same bundle; true otherwise, also when the claim can't be taken for another reason (so that a
// program is never kept from running by a failure to check). Creates no file in the user's home: the
// one it may create lies in the user's private runtime directory and goes when this process exits
// normally; nothing is inherited by the programs this process starts.
bool claimSoleInstanceOfMainBundle();

} // namespace platform
