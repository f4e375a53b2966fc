// The two commands that reach back into the agent runtime through the Deps callbacks instead
// of touching the host: "telemetry.request" (collect and send a snapshot now, on the control
// lane) and "config.update" (apply and persist a new configuration revision). Neither has a
// recovery factory: after a restart they simply run again.
#pragma once

#include "internal/command/registry.h"

namespace dovevav::dispatch {

// Registers both factories. Called once at start-up (and by tests on their own registry).
void RegisterRuntimeCommands(command::Registry& registry);

}  // namespace dovevav::dispatch
