// "health.check": an immediate health verdict on a list of targets (the agent itself,
// applications, databases, the object storage, the reverse proxy), probed one after another
// in payload order, each within its own deadline (timeoutSecondsPerTarget, 15 s when 0).
// The command always succeeds: each target gets "healthy", "unhealthy", "starting" or
// "unknown" with its latency, and the result an overall "healthy", "degraded" or
// "unhealthy". Only the end of the command's context interrupts it.
//
// Probes: "system" is healthy without an engine call. The container kinds ping the engine
// and then inspect the target's container ("caddy", "minio", "postgres-<databaseId>",
// "app-<applicationId>-<colour>-1"): its engine health check when it has one, else whether it
// runs. An application is probed on its live colour (Deps.LiveApplicationFn; colour "a"
// when no state is known). An application target with a path whose container publishes the
// application's port on 127.0.0.1 gets an HTTP probe instead: GET
// http://127.0.0.1:<host port><path>, 10 s, no redirect followed (the deploy's probe),
// healthy when the status is expected (200 when the target lists none); the status is
// reported as "statusCode".
//
// Thread-safe: each command runs on its own task and keeps no shared state.
#pragma once

#include "internal/command/registry.h"

namespace dovevav::dispatch {

// Registers the factory. Called once at start-up (and by tests on their own registry).
void RegisterHealthCheck(command::Registry& registry);

}  // namespace dovevav::dispatch
