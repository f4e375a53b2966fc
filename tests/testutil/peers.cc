/*
 * Tells whether missing peers must fail the run; matches are exact, so CI=1 alone does not count.
 */
#include "tests/testutil/peers.h"

#include <cstdlib>
#include <string_view>

namespace dovevav::testutil {

bool PeersRequired() {
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("DOVEVAV_REQUIRE_PEERS");
  return (ci != nullptr && std::string_view(ci) == "true") ||
         (required != nullptr && std::string_view(required) == "1");
}

}  // namespace dovevav::testutil
