#pragma once
// One running instance of a bundle per user, as the desktop platform's launch services keep one
// instance of an application bundle.
//
// Thread: the main thread. Does not wait for another process; each call makes a few local file-system
// calls.

namespace platform {

// Claims, for the rest of this process's life, the one instance of the main bundle (Bundle::main(), by
// its location: a bundle replaced in place is the same bundle, a copy elsewhere is another) for the
// calling user. False when another process of the same user already holds the claim for the same
// bundle; true otherwise, also when the claim can't be taken for another reason (so that a program is
// never kept from running by a failure to check). The files it may create (lock files, and the
// directories made for them) lie in the user's private directories, in the home only inside Kiv's
// existing "Library/Application Support/Kiv", and go when this process exits normally; nothing is
// inherited by the programs this process starts.
bool claimSoleInstanceOfMainBundle();

// Looks at the claim again, as the world may have changed under it (a lock file removed, the runtime
// directory replaced, a directory that was missing at the claim now there), and takes it again where
// it is missing. False when another process of the user has been found holding it: this process is
// then the second instance and should end. True before any claim was taken.
bool soleInstanceOfMainBundleStillClaimed();

} // namespace platform
