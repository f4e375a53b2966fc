/*
 * Checks the delays Backoff hands out and when its attempt count moves, without sleeping. Time
 * comes from a FakeClock that the tests advance by hand, and most exact checks replace the random
 * source with fixed bits so that a draw lands on a known value. Tests that keep the default source
 * check ranges or counts instead.
 */
#include "internal/transport/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;

// A random source that always returns the same bits, so draws land on known values.
Backoff::RandomSource Fixed(uint64_t bits) {
  return [bits] { return bits; };
}

// Bits equal to the ceiling's nanoseconds fall on the top of [0, ceiling]: the draw is the
// ceiling itself.
Backoff::RandomSource Top(Duration ceiling) {
  return Fixed(static_cast<uint64_t>(ceiling.count()));
}

TEST(BackoffTest, CeilingsDoubleUpToMaxAndDrawsStayBelowThem) {
  base::FakeClock clock;
  Backoff b(1s, 60s, 60s, clock);
  // Doubling from 1 s gives 32 s at the sixth draw; the seventh would be 64 s and is held at the
  // 60 s maximum.
  const Duration ceilings[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (Duration c : ceilings) {
    const Duration d = b.Next();
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, c);
  }
  EXPECT_EQ(b.Attempt(), 9);
}

TEST(BackoffTest, DrawIncludesBothEnds) {
  base::FakeClock clock;
  uint64_t bits = 0;
  // The source reads bits by reference, so the test picks each draw just before calling Next().
  // The zero draw uses up the 1 s ceiling, which is why the loop starts at 2 s.
  Backoff b(1s, 60s, 60s, clock, [&] { return bits; });
  EXPECT_EQ(b.Next(), 0ns);
  for (Duration c : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    bits = static_cast<uint64_t>(c.count());
    EXPECT_EQ(b.Next(), c);
  }
  EXPECT_EQ(b.Attempt(), 8);
}

TEST(BackoffTest, ZeroBaseUsesMaxAndHugeAttemptsDoNotOverflow) {
  base::FakeClock clock;
  Backoff zero(0s, 60s, 60s, clock, Top(60s));
  EXPECT_EQ(zero.Next(), 60s);
  EXPECT_EQ(zero.Next(), 60s);

  // With a base of a third of the int64 range, the second doubling would already overflow. An
  // overflow would show up as a negative delay.
  Backoff big(Duration(std::numeric_limits<int64_t>::max() / 3), Duration::max(), 60s, clock);
  for (int i = 0; i < 200; ++i) EXPECT_GE(big.Next(), 0ns);
  EXPECT_EQ(big.Attempt(), 200);

  Backoff nothing(1s, 0s, 60s, clock);
  EXPECT_EQ(nothing.Next(), 0ns);
}

TEST(BackoffTest, ForcedDelayHoldsUntilConnectedAndKeepsAttempt) {
  base::FakeClock clock;
  // The bits match only the third ceiling, so the first two draws are made just to advance the
  // attempt count and their values are ignored.
  Backoff b(1s, 60s, 60s, clock, Top(4s));
  (void)b.Next();
  (void)b.Next();
  ASSERT_EQ(b.Attempt(), 2);
  b.Force(900s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Next(), 900s);
  EXPECT_EQ(b.Attempt(), 2);
  b.MarkConnected();
  b.MarkDisconnected();
  // The sequence resumes at the third ceiling (4 s).
  EXPECT_EQ(b.Next(), 4s);
  EXPECT_EQ(b.Attempt(), 3);

  b.Force(10s);
  b.Clear();
  // This is the fourth ceiling, 8 s, so a draw of 10 s could only be the forced delay still in
  // force.
  EXPECT_NE(b.Next(), 10s);
}

TEST(BackoffTest, MaybeResetAfterStableConnection) {
  base::FakeClock clock;
  Backoff b(1s, 60s, 60s, clock);
  for (int i = 0; i < 3; ++i) (void)b.Next();

  clock.Advance(120s);
  EXPECT_FALSE(b.MaybeReset()) << "never reset while disconnected";

  b.MarkConnected();
  EXPECT_FALSE(b.MaybeReset());
  // 59 s is one second short of the 60 s stable period; the next advance reaches it exactly, which
  // is enough for the reset.
  clock.Advance(59s);
  EXPECT_FALSE(b.MaybeReset());
  EXPECT_EQ(b.Attempt(), 3);
  clock.Advance(1s);
  EXPECT_TRUE(b.MaybeReset());
  EXPECT_EQ(b.Attempt(), 0);
  EXPECT_FALSE(b.MaybeReset()) << "attempt is already 0";

  (void)b.Next();
  b.MarkDisconnected();
  clock.Advance(120s);
  EXPECT_FALSE(b.MaybeReset());
  EXPECT_EQ(b.Attempt(), 1);
}

TEST(BackoffTest, GracefulCloseDelay) {
  base::FakeClock clock;
  struct Case {
    int64_t announced;
    Duration ceiling;
  } cases[] = {{0, 5s},
               {-3, 5s},
               {1, 1s},
               {30, 30s},
               // reconnectAfterSeconds comes from the peer: capped at 300 s.
               {301, 300s},
               {std::numeric_limits<int64_t>::max(), 300s}};
  for (const auto& c : cases) {
    Backoff top(1s, 60s, 60s, clock, Top(c.ceiling));
    EXPECT_EQ(top.GracefulCloseDelay(c.announced), c.ceiling) << c.announced;
    // The graceful delay is not a step of the sequence, so it leaves the attempt count alone.
    EXPECT_EQ(top.Attempt(), 0);
    Backoff any(1s, 60s, 60s, clock);
    const Duration d = any.GracefulCloseDelay(c.announced);
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, c.ceiling);
  }
  Backoff forced(1s, 60s, 60s, clock, Fixed(0));
  forced.Force(900s);
  // A zero draw tells the two paths apart: the graceful delay ignores the forced 900 s, and the
  // following Next() still returns it.
  EXPECT_EQ(forced.GracefulCloseDelay(30), 0ns);
  EXPECT_EQ(forced.Next(), 900s);
}

}  // namespace
}  // namespace dovevav::transport
