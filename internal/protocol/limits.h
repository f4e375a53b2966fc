// Bounds on durations the control plane (or any HTTP peer) supplies. A value from outside
// never reaches clock arithmetic unbounded: a hostile or broken peer can slow the agent
// down, not park it for ever or wrap a deadline into the past.
//
// Thread-safe: constants.
#pragma once

#include <algorithm>
#include <cstdint>

namespace dovevav::protocol {

// The longest delay a peer can ask for: Retry-After on any request (stream, messages, logs,
// token refresh), a 429 on the session or the flusher, and "stream.close"
// reconnectAfterSeconds.
inline constexpr int64_t kMaxPeerDelaySeconds = 300;

// The longest interval a peer can negotiate ("hello.ack" config, enrolment config,
// "config.update"): heartbeat, telemetry and log flush intervals. One day.
inline constexpr int64_t kMaxPeerIntervalSeconds = 86400;

// A peer-supplied interval in seconds, capped; 0 and negatives stay as they are (they mean
// "keep the current value" to the callers).
inline int64_t CapPeerInterval(int64_t seconds) {
  return std::min(seconds, kMaxPeerIntervalSeconds);
}

}  // namespace dovevav::protocol
