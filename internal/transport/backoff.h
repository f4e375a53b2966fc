// Reconnect delays for the control session: capped exponential backoff with full jitter, a
// reset of the exponent once a connection has stayed up long enough, a forced fixed delay
// (quarantine after the control plane revoked the agent), and a separately jittered delay
// for a close the control plane announced.
//
// Thread-safe: every operation holds one mutex for its whole duration, so the main loop, the
// session and the background loop may share one Backoff.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace dovevav::transport {

using base::Duration;

class Backoff {
 public:
  // Returns 64 uniformly distributed random bits. Called only under the Backoff's mutex.
  using RandomSource = std::function<uint64_t()>;

  // `clock` measures how long a connection has lasted; `random` draws the jitter. Without a
  // random source a pseudo-random generator seeded from the wall clock is used.
  Backoff(Duration base, Duration max, Duration reset_after, base::Clock& clock = base::RealClock(),
          RandomSource random = nullptr);
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // The next delay: the forced delay when one is set (the attempt count stays), otherwise a
  // uniform draw from [0, min(base * 2^attempt, max)] and the attempt count goes up by one.
  Duration Next();
  // Delays handed out since the last reset.
  int Attempt() const;
  // A connection came up: remembers when, and lifts any forced delay.
  void MarkConnected();
  void MarkDisconnected();
  // Resets the attempt count when the current connection has lasted reset_after; true when
  // it did.
  bool MaybeReset();
  // Something succeeded: the next delay is drawn from [0, base] again, however many came
  // before. The forced delay stays.
  void Restart();
  // Every later Next returns exactly `d` until MarkConnected or Clear.
  void Force(Duration d);
  void Clear();
  // A uniform draw from [0, announced_seconds] (or [0, 5 s] when fewer than 1 second was
  // announced). Touches neither the attempt count nor the forced delay.
  Duration GracefulCloseDelay(int64_t announced_seconds);

 private:
  Duration Ceiling() const REQUIRES(mu_);
  Duration Uniform(Duration ceiling) REQUIRES(mu_);  // [0, ceiling], both ends included

  mutable base::Mutex mu_;
  const Duration base_;
  const Duration max_;
  const Duration reset_after_;
  base::Clock& clock_;
  RandomSource random_ GUARDED_BY(mu_);
  int attempt_ GUARDED_BY(mu_) = 0;
  Duration forced_ GUARDED_BY(mu_){0};
  std::optional<base::SteadyTime> connected_since_ GUARDED_BY(mu_);
};

}  // namespace dovevav::transport
