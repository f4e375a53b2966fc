// Paths into a customer's source tree, opened beneath the tree's directory descriptor. The
// tree is the customer's: any name in it may be a symbolic link, so no path into it is ever
// joined as text and opened. openat2 (RESOLVE_BENEATH) does the confinement in the kernel;
// where the kernel lacks it, the same rules are walked one component at a time.
//
// Thread-safety: reentrant.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/base/fd.h"
#include "internal/base/result.h"

namespace dovevav::source {

using base::Fd;

// Opens `rel` ("/"-separated; "" or "." is `dir_fd` itself) beneath the directory `dir_fd`
// with open(2) `flags`, through no symbolic link (its last component included) and never
// above `dir_fd`. The error carries the errno: ELOOP for a link on the way, EXDEV for a path
// that leaves `dir_fd`, ENOENT and ENOTDIR as usual.
base::Result<Fd> OpenBeneath(int dir_fd, std::string_view rel, int flags);

// False when `rel`, resolved beneath `dir_fd` following symbolic links as the kernel does,
// leaves `dir_fd` or cannot be resolved for too many links. A path that ends at a missing
// name resolves nowhere and counts as staying beneath.
bool StaysBeneath(int dir_fd, std::string_view rel);

namespace internal {
// Tests: true makes both functions above walk component by component, as on a kernel
// without openat2.
void ForceComponentWalk(bool on);
}  // namespace internal

}  // namespace dovevav::source
