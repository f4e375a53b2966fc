// "application.deploy": one blue/green (or recreate) deployment of one application, from a
// source tarball to live traffic. The command runs six steps, each reported as progress and
// journalled: fetching_source, building, starting, health_checking, promoting and
// draining_old. The live colour keeps serving until the new one has passed its health check
// and Caddy routes to it; a failure before that point removes what this deploy created and
// leaves the route and the live colour as they were.
//
// Guarantees:
// - Before anything is touched, the application's state file records the deploy in flight
//   (its Pending record), and every step entered is written there too, so that a restart
//   can rebuild the command (the recovery factory) and finish or roll it back.
// - The old colour is stopped only after the drain time and, when Caddy's admin endpoint
//   answers, only once Caddy's running configuration no longer dials it.
// - Recovery removes only containers this deploy created (label hx.commandId of the command,
//   or hx.deploymentId of the pending deployment when that is not the live one), never a
//   retained or live colour of another deployment; its result lists what it removed.
// - The sealed tarball token and secret environment values are taught to the redactor before
//   use; engine, download and proxy error texts pass through it before they reach a result.
//
// Expected failures are results (codes "docker_unavailable", "source_fetch_failed",
// "image_build_failed", "health_check_failed", "proxy_reload_failed", "secret_decrypt_failed",
// "invalid_payload", "internal_error", "agent_restarted"); only a preflight error (the state
// store) is returned as an error for the executor to classify.
//
// Thread-safety: one command runs on one task; its fields are guarded by its own mutex because
// Cleanup and the result builder read them.
#pragma once

#include <string>

#include "internal/appstate/appstate.h"
#include "internal/base/error.h"
#include "internal/command/registry.h"

namespace dovevav::deploy {

// Registers the deploy's factory and its recovery factory. Called once at start-up (and by
// tests on their own registry).
void RegisterDeploy(command::Registry& registry);

// Clears application `application_id`'s Pending record when it is command `command_id`'s:
// the deploy has finished and its result is journalled. Another command's record stays, and
// a state without this one is not saved.
base::Error ClearOwnPending(appstate::Store& apps, const std::string& application_id,
                            const std::string& command_id);

}  // namespace dovevav::deploy
