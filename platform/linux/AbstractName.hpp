#pragma once
// Private to platform/linux: the one-instance claim's fallback name in the abstract socket namespace
// (SoleInstanceClaim.cpp), and the kernel's socket diagnostics that tell whose socket holds a name.
//
// Anyone can bind an abstract name, and each network namespace has its own, so the name is only the
// claim's fallback: a bound name refuses a claim only when one of the user's own sockets holds it.

#include "platform/Posix.hpp"

#include <optional>
#include <string>

#include <sys/types.h>

namespace platform::linux_detail {

// Binds `name` in the abstract namespace (a stream socket that never listens); `inUse` tells whether
// someone holds it already. An invalid descriptor when it is not bound.
posix::FileDescriptor bindAbstractName(const std::string& name, bool& inUse);

// Whether a socket of `user` has `name` bound in the abstract namespace of this network namespace, as
// the kernel's socket diagnostics tell (each socket's name and owner); nothing when they can't be
// asked. Bounded: the kernel answers a dump at once, and a receive timeout guards against one that
// doesn't.
std::optional<bool> abstractNameBoundBy(const std::string& name, uid_t user);

} // namespace platform::linux_detail
