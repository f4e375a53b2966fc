// Crash consistency of the journal's create and update paths, for real: a driver process
// runs command after command through the journal and is killed with SIGKILL at random
// moments; after each kill the directory must hold only entries that parse and that the life
// cycle allows, and the next run must take the interrupted command up again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "tests/journal/crash_check.h"
#include "tests/testutil/testutil.h"

namespace dovevav::journal {
namespace {

using fixtures::CheckDir;
using fixtures::DirStats;
using fixtures::Kills;
using fixtures::RunAndKill;

TEST(JournalCrashTest, KilledAtRandomMomentsLeavesConsistentEntries) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("commands");
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  DirStats stats;
  fixtures::KillAim aim;
  int current = 0;
  const int kills = Kills();
  for (int i = 0; i < kills; ++i) {
    const int last =
        RunAndKill({JOURNAL_CRASH_DRIVER, dir, std::to_string(current)}, current, rng, aim);
    ASSERT_GE(last, current) << "the driver failed on its own after kill " << i;
    current = last;
    const std::string problem = CheckDir(dir, current, &stats);
    ASSERT_EQ(problem, "") << "after kill " << i;
  }
  // A run that is not killed settles the interrupted command and leaves nothing behind.
  fixtures::DriverProcess p({JOURNAL_CRASH_DRIVER, dir, std::to_string(current), "once"});
  while (p.ReadLine()) {
  }
  const int status = p.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DirStats final_stats;
  ASSERT_EQ(CheckDir(dir, current + 1, &final_stats), "");
  EXPECT_EQ(final_stats.stale_new + final_stats.running + final_stats.received, 0);

  std::printf(
      "[ crash ] %d kills over %d commands; left behind: %d stale creation files, "
      "%d received, %d running (aimed within %lld ms)\n",
      kills, current, stats.stale_new, stats.received, stats.running,
      static_cast<long long>(aim.MaxDelay().count() / 1000));
  // The kills must have landed inside the life cycle, not only between commands.
  EXPECT_GT(stats.received + stats.running, 0);
}

}  // namespace
}  // namespace dovevav::journal
