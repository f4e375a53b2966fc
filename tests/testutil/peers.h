// Tests backed by a real peer (Caddy, podman, dockerd) end through PEER_UNAVAILABLE when the
// peer is missing or does not start. Outside CI that skips with the reason; under CI (CI=true,
// or DOVEVAV_REQUIRE_PEERS=1 as .ci/run exports) it fails the test, so a broken rig cannot
// turn a suite green.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace dovevav::testutil {

// Whether this run must have its real peers (read from the environment on every call).
bool PeersRequired();

}  // namespace dovevav::testutil

// Ends the test (or its SetUp) that cannot reach its peer: a failure where peers are required,
// a skip otherwise. `reason` says which peer and why.
#define PEER_UNAVAILABLE(reason)                                                    \
  do {                                                                              \
    const std::string peer_unavailable_reason_ = (reason);                          \
    if (::dovevav::testutil::PeersRequired()) {                                     \
      GTEST_FAIL() << "real peer required here (CI): " << peer_unavailable_reason_; \
    }                                                                               \
    GTEST_SKIP() << peer_unavailable_reason_;                                       \
  } while (false)
