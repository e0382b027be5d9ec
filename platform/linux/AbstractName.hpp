#pragma once
// Private to platform/linux: the one-instance claim's fallback name in the abstract socket namespace
// (why only a fallback: SoleInstanceClaim.cpp), and the kernel's socket diagnostics that tell whose
// socket holds a name.

#include "platform/Posix.hpp"

#include <string>

#include <sys/types.h>

namespace platform::linux_detail {

// Binds `name` in the abstract namespace (a stream socket that never listens) into `socket`, which is
// left as it was when the name is not bound. True when a socket of `user` holds the name already, as
// the kernel's socket diagnostics of this network namespace tell (each socket's name and owner); false
// when it is bound, free, held by another user, or the diagnostics can't be asked. Bounded: the kernel
// answers a dump at once, and a receive timeout guards against one that doesn't.
bool bindAbstractName(const std::string& name, uid_t user, posix::FileDescriptor& socket);

} // namespace platform::linux_detail
