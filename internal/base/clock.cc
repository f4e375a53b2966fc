/*
 * Supplies the process's real clock and one that is moved by hand. The fake clock guards its two
 * times and the wake-up points of its sleepers with one mutex: a sleeper records its point and
 * waits on the condition variable, and Advance moves the time and wakes the sleepers to check it
 * again.
 */
#include "internal/base/clock.h"

namespace dovevav::base {

namespace {
class Real final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override { return SleepFor(ctx, d); }
};
}  // namespace

Clock& RealClock() {
  static Real clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : wall_(start), steady_(std::chrono::hours(1)) {}

SystemTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  MutexLock lock(mu_);
  return steady_;
}

template <typename WakeFn>
Error FakeClock::WaitFor(const Context& ctx, WakeFn wake_fn) {
  // Wakes this sleeper when ctx ends, without holding our lock inside the callback's caller.
  Registration reg = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  {
    MutexLock lock(mu_);
    const SteadyTime wake = wake_fn(steady_);
    const auto mine = wakes_.insert(wake);
    cv_.NotifyAll();
    while (steady_ < wake && !ctx.Done()) cv_.Wait(mu_);
    // Erases by iterator, since sleepers may share a wake-up point and erasing by value would
    // remove them all.
    wakes_.erase(mine);
  }
  // Runs with mu_ released: the reset may wait for a running callback, and that callback needs
  // mu_.
  reg.Reset();
  return ctx.Err();
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  return WaitFor(ctx, [d](SteadyTime now) { return AddSaturating(now, d); });
}

Error FakeClock::SleepUntil(const Context& ctx, SteadyTime until) {
  return WaitFor(ctx, [until](SteadyTime) { return until; });
}

void FakeClock::Advance(Duration d) {
  {
    MutexLock lock(mu_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += d;
  }
  cv_.NotifyAll();
}

void FakeClock::Set(SystemTime t) {
  MutexLock lock(mu_);
  wall_ = t;
}

int FakeClock::PendingLocked() const {
  // Points equal to steady_ are already due: at 10, with points 10, 10 and 15, the count is 1.
  return static_cast<int>(std::distance(wakes_.upper_bound(steady_), wakes_.end()));
}

void FakeClock::WaitForSleepers(int n) const {
  MutexLock lock(mu_);
  while (PendingLocked() < n) cv_.Wait(mu_);
}

int FakeClock::Sleepers() const {
  MutexLock lock(mu_);
  return PendingLocked();
}

}  // namespace dovevav::base
