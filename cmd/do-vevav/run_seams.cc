#include "cmd/do-vevav/run_seams.h"

namespace dovevav::cli {

// The shipped agent trusts the system's roots and runs the built-in commands only.
void ApplyRunSeams(agentd::Overrides&) {}

}  // namespace dovevav::cli
