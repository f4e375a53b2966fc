// How commands that drive the container engine report its absence or failure: one result
// for "no engine configured", one for "the engine did not answer", and the mapping of an
// engine call's error onto them.
//
// Thread-safe (pure functions).
#pragma once

#include "internal/base/context.h"
#include "internal/command/command.h"

namespace dovevav::command {

// "failed"/"docker_unavailable", "no docker client is configured", not retryable.
Outcome NoDockerClient();
// "failed"/"docker_unavailable", "docker daemon did not respond", retryable.
Outcome DockerDown();

// The outcome of a failed engine call: the context's own error when the command's context
// has ended (so the executor reports the timeout or the cancellation, not the engine), then
// DockerDown when the engine could not be reached, else `otherwise`.
base::Result<Outcome> EngineFailure(const base::Context& ctx, const base::Error& err,
                                    Outcome otherwise);

}  // namespace dovevav::command
