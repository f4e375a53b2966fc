// The commands that act on managed containers through the engine client in Deps:
// "application.restart" (the containers of one application's live colour, and those of no
// colour, in engine list order; the other colour's are reported as "untouchedContainers"),
// "container.start", "container.stop" and "container.remove" (one named container; the
// anonymous volumes of database and storage containers are never removed with them).
//
// Expected failures are results: no engine configured, or the engine unreachable, is
// "failed"/"docker_unavailable" ("no docker client is configured", not retryable; "docker
// daemon did not respond", retryable); an unknown container is "container not found: <name>";
// a restart that fails part-way is "partial". Only an unexpected list error and the end of
// the command's context are returned as errors (classified by the executor). No engine call
// is retried. None of these types has a recovery factory: an interrupted one is closed as
// "agent_restarted"; Recover runs Execute again.
//
// Thread-safe: each command runs on its own task and keeps no shared state.
#pragma once

#include "internal/command/registry.h"

namespace dovevav::dispatch {

// Registers the four factories. Called once at start-up (and by tests on their own
// registry).
void RegisterContainerCommands(command::Registry& registry);

}  // namespace dovevav::dispatch
