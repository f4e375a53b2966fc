// The subcommands of do-vevav. Each takes the arguments after its name and returns nil on
// success or the error that main prints as "do-vevav: <error>" (exit status 1). Flag
// parsing ends a subcommand early with base::kErrHelp (exit 0, after the flag list) or a
// flag error (exit 2, after the message and the flag list); main maps both.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace dovevav::cli {

using Args = std::vector<std::string>;

// The long-lived agent, started by the service manager.
base::Error Run(const Args& args);
// Rolls back a self-update that did not confirm itself in time; runs as root.
base::Error Watchdog(const Args& args);
// Loads the configuration and creates the state directory tree.
base::Error Selftest(const Args& args);

}  // namespace dovevav::cli
