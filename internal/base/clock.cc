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
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

template <typename WakeFn>
Error FakeClock::WaitFor(const Context& ctx, WakeFn wake_fn) {
  // Wakes this sleeper when ctx ends, without holding our lock inside the callback's caller.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const SteadyTime wake = wake_fn(steady_);
  const auto mine = wakes_.insert(wake);
  cv_.notify_all();
  cv_.wait(lock, [&] { return steady_ >= wake || ctx.Done(); });
  wakes_.erase(mine);
  lock.unlock();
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
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(SystemTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int FakeClock::PendingLocked() const {
  return static_cast<int>(std::distance(wakes_.upper_bound(steady_), wakes_.end()));
}

void FakeClock::WaitForSleepers(int n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return PendingLocked() >= n; });
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return PendingLocked();
}

}  // namespace dovevav::base
