// Taking containers away: the new colour on rollback or clean-up (forced removal), and the
// old colour after a drain (stop, then removal only when it is not to be retained). Every
// container is tried even when an earlier one fails; the failures come back for the caller
// to log. Volumes are always kept.
//
// Thread-safe: no state besides the thread-safe docker::Client.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/docker/client.h"

namespace dovevav::deploy {

// The grace a drained container gets to stop, in seconds.
inline constexpr int kDrainStopGraceSeconds = 10;

struct ContainerFailure {
  std::string Container;
  base::Error Error;
};

// Force-removes each container (one already gone counts as removed).
std::vector<ContainerFailure> RemoveContainers(const base::Context& ctx, docker::Client& engine,
                                               const std::vector<std::string>& names);

struct DrainFailures {
  std::vector<ContainerFailure> Stop;
  std::vector<ContainerFailure> Remove;
};
// Sets each container's restart policy to "no", so that no engine restart revives it, and
// stops it with kDrainStopGraceSeconds; with `remove`, removes (not forced) each one that
// stopped. A kept container whose policy could not be changed is reported among the stop
// failures ("stopped, but an engine restart may start it again: <cause>").
DrainFailures StopDrained(const base::Context& ctx, docker::Client& engine,
                          const std::vector<std::string>& names, bool remove);

}  // namespace dovevav::deploy
