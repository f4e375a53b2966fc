/*
 * Works out how long to wait before reconnecting. Next draws a random delay under a ceiling that
 * doubles per attempt up to a cap, unless Force has pinned a fixed one. MarkConnected only notes
 * the time, so the attempt count stands until MaybeReset finds the connection old enough or
 * Restart clears it. MaybeReset must therefore run before MarkDisconnected, which forgets that
 * time.
 */
#include "internal/transport/backoff.h"

#include <limits>
#include <random>

#include "internal/protocol/limits.h"

namespace dovevav::transport {

using namespace std::chrono_literals;

Backoff::Backoff(Duration base, Duration max, Duration reset_after, base::Clock& clock,
                 RandomSource random)
    : base_(base), max_(max), reset_after_(reset_after), clock_(clock), random_(std::move(random)) {
  if (!random_) {
    const auto seed = static_cast<uint64_t>(clock_.Now().time_since_epoch().count());
    random_ = [engine = std::mt19937_64(seed)]() mutable { return engine(); };
  }
}

Duration Backoff::Ceiling() const {
  // base * 2^attempt, falling back to max when it exceeds max or cannot be represented.
  // A non-positive base never grows, so it counts as unrepresentable too.
  const int64_t base = base_.count();
  if (base <= 0 || attempt_ >= 63) return max_;
  // Shifting the limit down instead of base up detects an overflow before it can happen. With base
  // 1 s and max 60 s, attempt 5 gives 32 s and attempt 6 gives 60 s, not 64.
  if (base > (std::numeric_limits<int64_t>::max() >> attempt_)) return max_;
  const Duration ceiling(base << attempt_);
  return ceiling > max_ ? max_ : ceiling;
}

Duration Backoff::Uniform(Duration ceiling) {
  if (ceiling < 1ns) return 0ns;
  // Rejection sampling keeps the draw exactly uniform over ceiling + 1 values.
  const uint64_t span = static_cast<uint64_t>(ceiling.count()) + 1;
  // limit is a multiple of span, so every remainder is equally likely. For a span of 10, the top
  // six 64-bit values are drawn again.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % span;
  uint64_t r;
  do {
    r = random_();
  } while (r >= limit);
  return Duration(static_cast<int64_t>(r % span));
}

Duration Backoff::Next() {
  base::MutexLock lock(mu_);
  if (forced_ > 0ns) return forced_;
  const Duration ceiling = Ceiling();
  // Counted after the ceiling is taken, so the first delay is drawn up to base itself.
  ++attempt_;
  return Uniform(ceiling);
}

int Backoff::Attempt() const {
  base::MutexLock lock(mu_);
  return attempt_;
}

void Backoff::MarkConnected() {
  base::MutexLock lock(mu_);
  connected_since_ = clock_.SteadyNow();
  forced_ = 0ns;
}

void Backoff::MarkDisconnected() {
  base::MutexLock lock(mu_);
  connected_since_.reset();
}

bool Backoff::MaybeReset() {
  base::MutexLock lock(mu_);
  if (!connected_since_ || attempt_ == 0) return false;
  if (clock_.SteadyNow() - *connected_since_ < reset_after_) return false;
  attempt_ = 0;
  return true;
}

void Backoff::Restart() {
  base::MutexLock lock(mu_);
  attempt_ = 0;
}

// Zero or a negative d acts like Clear, because Next honours only a positive value.
void Backoff::Force(Duration d) {
  base::MutexLock lock(mu_);
  forced_ = d;
}

void Backoff::Clear() {
  base::MutexLock lock(mu_);
  forced_ = 0ns;
}

Duration Backoff::GracefulCloseDelay(int64_t announced_seconds) {
  base::MutexLock lock(mu_);
  if (announced_seconds < 1) return Uniform(5s);
  // The peer's number is capped like every delay it supplies.
  if (announced_seconds > protocol::kMaxPeerDelaySeconds) {
    announced_seconds = protocol::kMaxPeerDelaySeconds;
  }
  return Uniform(std::chrono::seconds(announced_seconds));
}

}  // namespace dovevav::transport
