// An injectable clock. Production code takes a Clock& (RealClock() by default); tests pass
// a FakeClock and move time by hand, so nothing timing-sensitive needs real waiting.
//
// Thread-safe.
#pragma once

#include <set>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace dovevav::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for timestamps).
  virtual SystemTime Now() const = 0;
  // Monotonic time (for intervals and deadlines).
  virtual SteadyTime SteadyNow() const = 0;
  // Sleeps `d` of this clock's time, or until ctx ends; returns ctx.Err() in that case.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  // Sleeps until this clock's monotonic time reaches `until` (at once when it already has),
  // or until ctx ends.
  virtual Error SleepUntil(const Context& ctx, SteadyTime until) {
    return Sleep(ctx, until - SteadyNow());
  }
};

// The process's real clock.
Clock& RealClock();

// A clock that only moves when told to. Sleepers wake when Advance() carries the time past
// their wake-up point or their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1767225600)));
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  Error Sleep(const Context& ctx, Duration d) override;
  // The deadline is read against the clock under its lock, so an Advance between the
  // caller's reading and the sleep cannot push the wake-up further out.
  Error SleepUntil(const Context& ctx, SteadyTime until) override;

  void Advance(Duration d);
  void Set(SystemTime t);  // moves the wall clock only (the monotonic clock never goes back)
  // Blocks until at least `n` sleepers wait for a time still ahead (test synchronisation).
  // A sleeper whose wake-up point an Advance has already passed is on its way out and does
  // not count: otherwise a test that advances and then waits for the sleeper to be back could
  // move the time on again before the sleeper has read it.
  void WaitForSleepers(int n) const;
  int Sleepers() const;

 private:
  // Waits until `wake(steady_)` (computed under the lock) has passed or ctx ends.
  template <typename WakeFn>
  Error WaitFor(const Context& ctx, WakeFn wake) EXCLUDES(mu_);
  int PendingLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  mutable CondVar cv_;
  SystemTime wall_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_);
  std::multiset<SteadyTime> wakes_ GUARDED_BY(mu_);  // of every sleeper, due or not
};

}  // namespace dovevav::base
