// `do-vevav watchdog` as a process: flags, exit statuses, the JSON lines on standard output
// and the error line on standard error. Restarts are covered by the library tests with a
// fake restart; here only runs that never reach the service manager are made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "internal/base/json.h"
#include "tests/testutil/testutil.h"

namespace dovevav::watchdog {
namespace {

using testutil::ReadFileOrEmpty;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome RunAgent(const testutil::TempDir& dir, const std::string& args) {
  // The environment variable wins over the directory compiled in under the same name.
  const char* bin_dir = std::getenv("DOVEVAV_BINARY_DIR");
  const std::string bin =
      std::string(bin_dir != nullptr ? bin_dir : DOVEVAV_BINARY_DIR) + "/do-vevav";
  EXPECT_TRUE(testutil::Exists(bin)) << bin;
  // The arguments go to the shell unquoted so that one string can carry several flags; the paths
  // put in them must therefore hold no spaces or shell characters.
  const std::string cmd = "'" + bin + "' watchdog " + args + " >'" + dir.Join("stdout") + "' 2>'" +
                          dir.Join("stderr") + "'";
  const int rc = std::system(cmd.c_str());
  Outcome o;
  // std::system returns a wait status, not the exit code: an exit with 2 is decoded to 2 here, and
  // anything but a normal exit becomes -1.
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = ReadFileOrEmpty(dir.Join("stdout"));
  o.err = ReadFileOrEmpty(dir.Join("stderr"));
  return o;
}

std::string Record(const std::string& deadline, const std::string& rollback) {
  return R"({"state":"pending","fromVersion":"1.0.0","toVersion":"2.0.0","rollbackBinary":")" +
         rollback + R"(","confirmDeadline":")" + deadline + R"(","attempt":1})";
}

TEST(WatchdogCommandTest, DryRunPastTheDeadlineTouchesNothing) {
  testutil::TempDir dir;
  const std::string state = dir.Join("update.json");
  const std::string binary = dir.Join("do-vevav");
  const std::string rollback = dir.Join("do-vevav.prev");
  testutil::WriteFile(binary, "new", 0755);
  testutil::WriteFile(rollback, "old", 0755);
  // The process runs on the real clock, so the deadline is a date long past; with it the rollback
  // would go ahead if --dry-run were not given.
  const std::string record = Record("2020-01-01T00:00:00.000Z", rollback);
  testutil::WriteFile(state, record, 0600);

  // Uses both flag spellings, two dashes with a separate value and one dash with an equals sign,
  // so that both stay accepted.
  const Outcome o = RunAgent(dir, "--state " + state + " -binary=" + binary + " --dry-run");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::vector<std::string> msgs;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    msgs.push_back((*j)["level"].get<std::string>() + " " + (*j)["msg"].get<std::string>());
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"WARN update did not confirm in time; rolling back",
                                            "INFO dry run: no changes made"}));
  EXPECT_EQ(ReadFileOrEmpty(binary), "new");
  // Byte for byte the same record: a real rollback would have rewritten it as rolled back.
  EXPECT_EQ(ReadFileOrEmpty(state), record);
  EXPECT_FALSE(testutil::Exists(binary + ".tmp"));
}

TEST(WatchdogCommandTest, ExitStatuses) {
  testutil::TempDir dir;
  const std::string state = dir.Join("update.json");

  // No record: nothing to do, and nothing printed at the info level.
  Outcome o = RunAgent(dir, "--state " + state);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");

  // The record is valid JSON, so the failure comes from the deadline text; a failed run exits with
  // 1, while the unknown flag below exits with 2.
  testutil::WriteFile(state, Record("yesterday", "/nonexistent"), 0600);
  o = RunAgent(dir, "--state " + state);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ::testing::StartsWith("do-vevav: parse confirmDeadline in " + state +
                                           ": parse timestamp \"yesterday\": "));

  o = RunAgent(dir, "--no-such-flag");
  EXPECT_EQ(o.status, 2);
}

}  // namespace
}  // namespace dovevav::watchdog
