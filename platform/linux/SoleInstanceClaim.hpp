#pragma once
// A process's claim to be the one instance of a bundle for its user. The guardian takes it through
// platform/SingleInstance.hpp, the main application through the runtime writer library: the same code,
// compiled into both, under a different name prefix, so that the two claims of one bundle never meet.
//
// The claim is named after the bundle's standardized location, which is what the instance rule
// compares: a bundle replaced in place by an update, or bind-mounted there, is the same bundle; a copy
// elsewhere is another. Why and where it is held: SoleInstanceClaim.cpp.
//
// Thread: one claim is used from one thread at a time. Blocking: a few local file-system calls per
// call, none of which waits for another process. Failure: a claim that can't be taken for a reason of
// its own (no usable directory, no descriptor) is given all the same, so that a program is never kept
// from running by a failure to check, and is looked for again at each check.

#include "platform/linux/ClaimDirectories.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::linux_detail {

class SoleInstanceClaim {
  public:
    // Takes the claim `prefix` for the bundle at `bundleLocation` for the calling user. Nothing when
    // another process of the user holds it.
    static std::unique_ptr<SoleInstanceClaim> take(std::string_view prefix,
                                                   const std::filesystem::path& bundleLocation);

    // Looks again: takes the claim where it is missing (a directory that became usable, a lock file
    // that was removed, a runtime directory that was replaced). False once another process has been
    // found holding it at two checks in a row (one could be a claimant that is just being refused):
    // this process is then the second and should end.
    bool check();

    // Removes the lock files that still lead to this claim's locks, the activation socket and the
    // directories the claim made when they are left empty, and unbinds the abstract name, so that a normal
    // exit leaves nothing behind. The locks stay held until the process ends.
    void removeFiles();

    // The holder's side of activation: binds a datagram socket beside the first lock, in a directory
    // only the user can enter, and keeps it bound from then on: each check binds it again where its
    // name or its directory went, on the same descriptor number. Its descriptor (non-blocking,
    // close-on-exec), or -1 while there is none (no lock is held; a later check may bind it).
    int listenForActivation();
    // Reads the pending requests and returns how many came from the calling user (others are dropped).
    int takeActivationRequests();
    // Another start's side: one datagram to the holder of the claim `prefix` of `bundleLocation`. False
    // when no holder could be reached.
    static bool requestActivation(std::string_view prefix, const std::filesystem::path& bundleLocation);

    // "<prefix>-<16 hex digits>": the lock file's name for `bundleLocation`.
    static std::string lockName(std::string_view prefix, const std::filesystem::path& bundleLocation);

  private:
    struct HeldLock : ClaimDirectory { // `path` is the candidate it was taken through
        posix::FileDescriptor lock;
        FileId file;
    };

    SoleInstanceClaim() = default;
    // Whether every candidate directory is as it was at the last look: nothing to take or to check.
    bool unchanged() const;
    // Takes the lock in each usable directory where the name no longer leads to the lock held there,
    // and clears each directory it takes one in of names no live process holds. False when another
    // process was found holding one; at once, taking no more, when `stopWhenRefused`.
    bool takeLocks(bool stopWhenRefused);
    // Whether the activation socket is bound, in a directory whose lock is held, under its name there.
    bool activationInPlace() const;
    // Binds the activation socket beside the first lock held that allows it.
    void bindActivation();

    std::string name_;
    std::string abstractName_;
    std::vector<std::string> candidates_; // the directories it may lie in (SoleInstanceClaim.cpp)
    uid_t user_ = 0;
    std::vector<HeldLock> locks_;
    posix::FileDescriptor abstract_;
    bool listening_ = false; // listenForActivation() was called: the socket is kept from then on
    posix::FileDescriptor activation_;
    posix::FileDescriptor activationDirectory_; // where the socket lies
    FileId activationDirectoryId_;
    FileId activationId_; // the socket's name there
    int refusals_ = 0;    // checks in a row that found another holder
};

} // namespace platform::linux_detail
