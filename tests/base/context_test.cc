#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/task_group.h"
#include "tests/testutil/testutil.h"

namespace dovevav::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(child2.Err(), kCanceled));
  // A child made from an already-cancelled parent starts cancelled.
  auto [late, cancel3] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineFiresCallbacksAndErr) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> fired{false};
  Registration reg = ctx.OnDone([&] { fired = true; });
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  reg.Reset();
  EXPECT_TRUE(fired.load());
  // A child of a context with a deadline inherits it.
  auto [p, c] = WithTimeout(Context::Background(), 1h);
  auto [ch, cc] = WithTimeout(p, 2h);
  EXPECT_EQ(ch.Deadline(), p.Deadline());
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), "k", std::any(5)));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*detached.Value("k")), 5);
  EXPECT_EQ(detached.Value("missing"), nullptr);
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Is(SleepFor(ctx, 30s), kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_OK(SleepFor(Context::Background(), 1ms));
}

// A delay of "for ever" (a peer's huge Retry-After saturates to Duration::max()) waits until
// cancelled; computing its deadline must not wrap into the past and return at once.
TEST(ContextTest, HugeSleepsSaturateInsteadOfOverflowing) {
  EXPECT_EQ(AddSaturating(std::chrono::steady_clock::now(), Duration::max()), SteadyTime::max());
  EXPECT_EQ(AddSaturating(SteadyTime::min() + 1s, Duration::min()), SteadyTime::min());
  EXPECT_EQ(AddSaturating(SteadyTime(5s), 2s), SteadyTime(7s));
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread t([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    EXPECT_TRUE(Is(SleepFor(ctx, Duration::max()), kCanceled));
  }
  {
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread t([&clock, cancel = cancel] {
      clock.WaitForSleepers(1);
      cancel();
    });
    EXPECT_TRUE(Is(clock.Sleep(ctx, Duration::max()), kCanceled));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    Registration reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(FakeClockTest, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woke{0};
  TaskGroup g;
  g.Go([&, ctx = ctx] {
    EXPECT_OK(clock.Sleep(ctx, 10s));
    woke++;
  });
  clock.WaitForSleepers(1);
  clock.Advance(5s);
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(5s);
  g.Wait();
  EXPECT_EQ(woke.load(), 1);
  g.Go([&, ctx = ctx] { EXPECT_TRUE(Is(clock.Sleep(ctx, 10s), kCanceled)); });
  clock.WaitForSleepers(1);
  cancel();
  g.Wait();
}

// A test that advances the clock and then waits for a sleeper to be back must not be let
// through by the sleeper it has just woken: that one still has to read the time again.
TEST(FakeClockTest, ASleeperAlreadyDueIsNotCountedAsWaiting) {
  FakeClock clock;
  TaskGroup g;
  g.Go([&] { EXPECT_OK(clock.Sleep(Context::Background(), 10s)); });
  g.Go([&] { EXPECT_OK(clock.Sleep(Context::Background(), 20s)); });
  clock.WaitForSleepers(2);
  clock.Advance(10s);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(10s);
  EXPECT_EQ(clock.Sleepers(), 0);
  g.Wait();
}

TEST(FakeClockTest, SleepUntilHoldsAnAbsoluteDeadline) {
  FakeClock clock;
  const SteadyTime until = clock.SteadyNow() + 10s;
  EXPECT_OK(clock.SleepUntil(Context::Background(), clock.SteadyNow()));  // already there
  // The clock moves between the caller's reading and the sleep: the deadline stays put.
  clock.Advance(6s);
  std::atomic<bool> woke{false};
  TaskGroup g;
  g.Go([&] {
    EXPECT_OK(clock.SleepUntil(Context::Background(), until));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(3s);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  g.Wait();
  EXPECT_TRUE(woke.load());
}

TEST(TaskGroupTest, WaitsForEveryTask) {
  std::atomic<int> n{0};
  TaskGroup g;
  for (int i = 0; i < 8; ++i)
    g.Go([&] {
      std::this_thread::sleep_for(1ms);
      n++;
    });
  g.Wait();
  EXPECT_EQ(n.load(), 8);
  EXPECT_EQ(g.Active(), 0);
}

}  // namespace
}  // namespace dovevav::base
