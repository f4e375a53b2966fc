// The configuration file's decoding without the file: what Load does once it holds the
// bytes. Exposed for the fuzz target and the package's tests; the agent calls Load.
//
// Thread-safe (pure function).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace dovevav::config::internal {

// Decodes `data` over the defaults, re-defaults empty texts and non-positive values and
// validates; the result's Path() is `path`. Errors: "parse config <path>: ...",
// "validate config <path>: ...".
base::Result<Config> LoadBytes(std::string_view data, const std::string& path);

}  // namespace dovevav::config::internal
