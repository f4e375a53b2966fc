// The application's environment for the new colour: the payload's entries in order, plain
// values as they are and sealed ones opened with the agent's key. Opened values are never
// logged here; the environment store teaches them to the redactor when it writes them.
//
// Thread-safe: a pure function over the thread-safe identity.
#pragma once

#include <variant>
#include <vector>

#include "internal/appenv/appenv.h"
#include "internal/deploy/start.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::identity {
class Identity;
}

namespace dovevav::deploy {

// The variables, or the failure that ends the step: "invalid_payload" with the entry's error
// (malformed sealed value, plain value that is not a string); "secret_decrypt_failed" with
// "no agent encryption key is configured" (a secret and no identity) or "environment
// variable <KEY> did not open with this agent's key". None is retryable.
std::variant<std::vector<appenv::Var>, StepFailure> ResolveEnvironment(
    const protocol::DeployPayload& p, const identity::Identity* identity);

}  // namespace dovevav::deploy
