// The logger commands and the executor write to: the agent's structured logger from Deps,
// or, where Deps has none, the process's default logger (text lines on standard error,
// redacted, until SetDefaultLogger replaces it).
//
// Thread-safe.
#pragma once

#include "internal/logging/logger.h"

namespace dovevav::command {

using Logger = logging::Logger;

// True when the logger writes somewhere (a default-constructed one discards everything and
// counts as "no logger").
inline bool HasLogger(const Logger& l) { return l.handler() != nullptr; }

Logger DefaultLogger();
void SetDefaultLogger(Logger l);

}  // namespace dovevav::command
