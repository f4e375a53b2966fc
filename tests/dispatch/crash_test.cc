// Crash consistency and exactly-once execution through the executor, for real: a driver
// process runs commands through the executor (receive, running, two steps, result,
// acknowledgement) and is killed with SIGKILL at random moments. After each kill every entry
// must parse and be in a state the life cycle allows; across all kills no command may have
// executed twice; and the next run must settle what the kill interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "tests/journal/crash_check.h"
#include "tests/testutil/testutil.h"

namespace dovevav::dispatch {
namespace {

using journal::fixtures::CheckDir;
using journal::fixtures::DirStats;
using journal::fixtures::Kills;
using journal::fixtures::RunAndKill;

std::map<std::string, int> Executions(const std::string& log) {
  std::map<std::string, int> n;
  std::istringstream in(testutil::ReadFileOrEmpty(log));
  for (std::string line; std::getline(in, line);) ++n[line];
  return n;
}

TEST(ExecutorCrashTest, KilledAtRandomMomentsRunsEachCommandAtMostOnce) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("commands");
  const std::string log = tmp.Join("executions.log");
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  DirStats stats;
  journal::fixtures::KillAim aim;
  int current = 0;
  const int kills = Kills();
  for (int i = 0; i < kills; ++i) {
    const int last =
        RunAndKill({DISPATCH_CRASH_DRIVER, dir, log, std::to_string(current)}, current, rng, aim);
    ASSERT_GE(last, current) << "the driver failed on its own after kill " << i;
    current = last;
    ASSERT_EQ(CheckDir(dir, current, &stats), "") << "after kill " << i;
    for (const auto& [id, n] : Executions(log)) ASSERT_EQ(n, 1) << id << " ran twice";
  }
  journal::fixtures::DriverProcess p(
      {DISPATCH_CRASH_DRIVER, dir, log, std::to_string(current), "once"});
  while (p.ReadLine()) {
  }
  const int status = p.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DirStats final_stats;
  ASSERT_EQ(CheckDir(dir, current + 1, &final_stats), "");
  EXPECT_EQ(final_stats.stale_new + final_stats.running + final_stats.received, 0);

  // Every command that reports success ran exactly once.
  const auto runs = Executions(log);
  auto listing = fsutil::Real().ListDir(dir);
  ASSERT_TRUE(listing.ok());
  int succeeded = 0, interrupted = 0;
  for (const auto& d : *listing) {
    auto text = fsutil::Real().ReadFile(dir + "/" + d.name);
    ASSERT_TRUE(text.ok());
    journal::Entry e;
    ASSERT_OK(journal::FromJson(base::ParseJson(*text).value(), e));
    auto it = runs.find(e.CommandID);
    const int n = it == runs.end() ? 0 : it->second;
    if (e.Result->Status == "succeeded") {
      ++succeeded;
      EXPECT_EQ(n, 1) << e.CommandID;
    } else {
      ++interrupted;
      EXPECT_EQ(e.Result->Error->Code, "agent_restarted") << e.CommandID;
      EXPECT_LE(n, 1) << e.CommandID;
    }
  }
  std::printf(
      "[ crash ] %d kills over %d commands; left behind: %d stale creation files, "
      "%d received, %d running (aimed within %lld ms); %d succeeded and %d interrupted entries "
      "kept\n",
      kills, current, stats.stale_new, stats.received, stats.running,
      static_cast<long long>(aim.MaxDelay().count() / 1000), succeeded, interrupted);
  EXPECT_GT(stats.received + stats.running, 0);
}

}  // namespace
}  // namespace dovevav::dispatch
