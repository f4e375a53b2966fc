// Build-time seams of `do-vevav run`: what a test build of the executable may set and the
// shipped executable cannot. The shipped build links run_seams.cc, which sets nothing, so no
// input at run time (configuration, files, environment) can reach these settings; a test
// build links its own definition instead (tests/integration).
#pragma once

#include "internal/agentd/agent.h"

namespace dovevav::cli {

// Adjusts the agent's optional parts before the agent is assembled.
void ApplyRunSeams(agentd::Overrides& overrides);

}  // namespace dovevav::cli
