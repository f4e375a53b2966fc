/*
 * Checks that a crash point named in DOVEVAV_CRASH_AT kills the process at the chosen hit, that
 * unknown names are refused, and that nothing happens when the variable is unset. The environment
 * is changed inside the death-test statement, so it touches only the child process.
 */
#include "internal/base/crash_point.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

namespace dovevav::base {
namespace {

// Each case runs in a fresh process, since the setting is read once.
class CrashPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CrashPointsBuiltIn()) {
      GTEST_SKIP() << "this build has no crash points (DOVEVAV_CRASH_POINTS=OFF)";
    }
    // The threadsafe style re-executes the test binary for each statement instead of only forking,
    // so no child inherits a setting that was already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// "@2" selects the second pass: the first deploy.cleanup returns and the message is printed, the
// second raises SIGKILL before exit(0).
TEST_F(CrashPointTest, KillsAtTheNamedHitOfTheArmedPointOnly) {
  EXPECT_EXIT(
      {
        setenv("DOVEVAV_CRASH_AT", "deploy.cleanup@2", 1);
        CrashPoint("deploy.routed");
        CrashPoint("deploy.cleanup");
        CrashPoint("deploy.routed");
        fprintf(stderr, "survived the first hit\n");
        CrashPoint("deploy.cleanup");
        exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "survived the first hit\ncrash point: deploy.cleanup");
}

TEST_F(CrashPointTest, RefusesAPointOutsideTheTable) {
  EXPECT_DEATH(
      {
        setenv("DOVEVAV_CRASH_AT", "deploy.no_such_point", 1);
        CrashPoint("deploy.routed");
      },
      "crash point: unknown deploy.no_such_point");
  EXPECT_DEATH(
      {
        setenv("DOVEVAV_CRASH_AT", "deploy.routed", 1);
        CrashPoint("deploy.unlisted_call_site");
      },
      "crash point: unlisted deploy.unlisted_call_site");
}

TEST_F(CrashPointTest, InertWhenNothingIsArmed) {
  EXPECT_EXIT(
      {
        unsetenv("DOVEVAV_CRASH_AT");
        for (std::string_view p : kCrashPoints) CrashPoint(p);
        exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace dovevav::base
