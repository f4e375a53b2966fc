// Giving a host's disk back: the images of an application's superseded deployments after a
// deploy succeeded, and the retained colour once its retention has run out. Engine refusals
// leave things as they are (an image a container still uses is never forced away); they are
// logged, and the next successful deploy or retention check tries again.
//
// Thread-safe: no state of its own. Callers hold the application's exclusion, so no deploy of
// the same application runs meanwhile.
#pragma once

#include <string>

#include "internal/appstate/appstate.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/command/log.h"
#include "internal/docker/client.h"

namespace dovevav::deploy {

// The budget of one clean-up, on a context of its own (a deploy whose own context has ended
// has still succeeded, and its clean-up must not be cut short by that).
inline constexpr auto kImageCleanupTimeout = std::chrono::seconds(60);

// Removes every image of the application (label hx.applicationId) tagged hx-local/<app>:<dep>
// for a deployment that is neither the live one nor the retained previous one, and its
// untagged leftovers; what the state does not name is not this deploy's to keep.
void RemoveSupersededImages(const base::Context& ctx, docker::Client& engine, appstate::Store& apps,
                            const std::string& application_id, const command::Logger& log);

// When the application's PreviousRetainedUntil has passed (and no deploy is pending): the
// retained colour's containers of the previous deployment are removed, then that
// deployment's image, and the state forgets the retention. False when there was nothing due.
bool ExpireRetained(const base::Context& ctx, docker::Client& engine, appstate::Store& apps,
                    const std::string& application_id, base::SystemTime now,
                    const command::Logger& log);

}  // namespace dovevav::deploy
