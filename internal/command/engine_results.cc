/*
 * Builds the shared outcomes for a missing or silent container engine and sorts engine errors into
 * them.
 */
#include "internal/command/engine_results.h"

#include "internal/docker/client.h"
#include "internal/protocol/catalog.h"

namespace dovevav::command {

Outcome NoDockerClient() {
  return Failed(protocol::kCodeDockerUnavailable, "no docker client is configured", false);
}

Outcome DockerDown() {
  return Failed(protocol::kCodeDockerUnavailable, "docker daemon did not respond", true);
}

base::Result<Outcome> EngineFailure(const base::Context& ctx, const base::Error& err,
                                    Outcome otherwise) {
  // This return carries an error, while the two below carry an Outcome that the command reports as
  // its result.
  if (ctx.Done()) return ctx.Err();
  if (base::Is(err, docker::kErrUnavailable)) return DockerDown();
  return otherwise;
}

}  // namespace dovevav::command
