/*
 * Runs the watchdog in-process against real files in a temporary directory. Run reads the update
 * record and, if it is pending and its deadline has passed, checks the saved executable, installs
 * it over the current one, rewrites the record as rolled back and restarts the service, in that
 * order; a failure stops the steps after it. The fixture supplies a fake clock, a log kept in
 * memory and a restart that counts its calls, so a test sets up the record, calls Run and compares
 * files, messages and the count. The last tests call installBinary and RestartWith directly.
 */
#include "internal/watchdog/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "internal/base/strings.h"
#include "internal/protocol/timestamp.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::watchdog {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Exists;
using testutil::FileMode;
using testutil::ReadFileOrEmpty;

const std::string kNew = "#!new agent binary\n";
// The explicit length keeps the zero byte in the middle: built from the bare literal, the string
// would stop after 18 characters. The 22 bytes include the literal's own closing zero. Comparing
// with this value shows that the copy is binary and not text.
const std::string kOld = std::string("#!old agent binary\0\x01\xff", 22);

// 2026-01-01T00:00:00.000Z
const base::SystemTime kNow = base::SystemTime(std::chrono::seconds(1767225600));

// Doubled braces are fmt's escape for one brace. The path goes in without JSON escaping, so it
// must hold no quotes or backslashes. futureField stands for a field the parser does not know: the
// record must still parse, and the rewritten record no longer has it.
std::string Record(std::string_view state, std::string_view deadline, std::string_view rollback) {
  return fmt::format(
      R"({{"state":"{}","commandId":"cmd_01","fromVersion":"1.0.0","toVersion":"2.0.0",)"
      R"("rollbackBinary":"{}","startedAt":"2025-12-31T23:50:00.000Z",)"
      R"("confirmDeadline":"{}","attempt":2,"futureField":true}})",
      state, rollback, deadline);
}

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : clock_(kNow) {
    testutil::WriteFile(binary_, kNew, 0755);
    testutil::WriteFile(rollback_, kOld, 0755);
    opts_.state_path = state_;
    opts_.binary_path = binary_;
    opts_.clock = &clock_;
    opts_.logger =
        logging::New("debug", "json", log_, std::make_shared<redact::Redactor>(), &clock_);
    // Replaces the real service restart. It reads restart_err_ through `this` at call time, so a
    // test may set the error after the fixture is built; the default value counts as success.
    opts_.restart = [this] {
      ++restarts_;
      return restart_err_;
    };
  }

  void WriteRecord(std::string_view state, std::string_view deadline) {
    testutil::WriteFile(state_, Record(state, deadline, rollback_), 0600);
  }
  // The messages logged, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      // EXPECT, not ASSERT: ASSERT returns without a value and does not compile in a function that
      // returns one. Hence the second ok() check before the result is used.
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok())
        out.push_back((*j)["level"].get<std::string>() + " " + (*j)["msg"].get<std::string>());
    }
    return out;
  }
  // For runs that must not have changed anything. Pass the record text as it was before Run, or ""
  // when there was no file; the restart count covers the whole test, so this does not fit after a
  // successful rollback.
  void ExpectUntouched(const std::string& record) {
    EXPECT_EQ(ReadFileOrEmpty(binary_), kNew);
    EXPECT_EQ(ReadFileOrEmpty(state_), record);
    EXPECT_FALSE(Exists(binary_ + ".tmp"));
    EXPECT_EQ(restarts_, 0);
  }

  testutil::TempDir dir_;
  const std::string state_ = dir_.Join("update.json");
  const std::string binary_ = dir_.Join("do-vevav");
  const std::string rollback_ = dir_.Join("do-vevav.previous");
  base::FakeClock clock_;
  std::ostringstream log_;
  Options opts_;
  int restarts_ = 0;
  base::Error restart_err_;
};

TEST_F(WatchdogTest, NothingToDo) {
  struct Case {
    const char* name;
    std::string record;  // empty: no record file
    const char* message;
  };
  // A deadline equal to the clock is not yet past. The offset case, 01:00:00.5+01:00, is
  // 00:00:00.5 UTC, half a second ahead of the clock.
  const std::string now = protocol::FormatTime(kNow);
  const Case cases[] = {
      {"no record", "", "DEBUG no update in progress"},
      {"rolled back", Record("rolled_back", "2020-01-01T00:00:00.000Z", "/x"),
       "DEBUG no pending update"},
      {"other state", Record("confirmed", "2020-01-01T00:00:00.000Z", "/x"),
       "DEBUG no pending update"},
      {"null record", "null", "DEBUG no pending update"},
      {"deadline is now", Record("pending", now, "/x"),
       "DEBUG update still inside its confirmation window"},
      {"deadline ahead (RFC 3339 offset)", Record("pending", "2026-01-01T01:00:00.5+01:00", "/x"),
       "DEBUG update still inside its confirmation window"},
  };
  for (const Case& c : cases) {
    ::unlink(state_.c_str());
    log_.str("");
    if (!c.record.empty()) testutil::WriteFile(state_, c.record, 0600);
    EXPECT_OK(watchdog::Run(opts_)) << c.name;
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message}) << c.name;
    ExpectUntouched(c.record);
  }
}

// The deadlines of 23:59:59.999 lie 1 ms before the fixture's clock, so those cases get as far as
// the saved executable. It is checked before the first write, which is why the files stay as they
// were.
TEST_F(WatchdogTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::string record;
    std::string want;  // error text, or its beginning when it ends in "*"
  };
  const std::string missing = dir_.Join("gone");
  const Case cases[] = {
      {"not json", "{", "parse " + state_ + ": *"},
      {"wrong type", R"({"state":"pending","attempt":"two"})", "parse " + state_ + ": *"},
      {"bad deadline", Record("pending", "31/12/2025", rollback_),
       "parse confirmDeadline in " + state_ + ": parse timestamp \"31/12/2025\": *"},
      {"no rollback binary", Record("pending", "2025-12-31T23:59:59.999Z", ""),
       "update 2.0.0 is past its deadline but records no rollback binary"},
      {"missing rollback binary", Record("pending", "2025-12-31T23:59:59.999Z", missing),
       "rollback binary " + missing + " is unusable: stat " + missing +
           ": no such file or directory"},
      {"rollback binary is a directory", Record("pending", "2025-12-31T23:59:59.999Z", dir_.path()),
       "rollback binary " + dir_.path() + " is unusable: not a regular file"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(state_, c.record, 0600);
    const base::Error err = watchdog::Run(opts_);
    // A closing "*" marks texts whose tail comes from a parser, so just the beginning is compared;
    // back() needs a non-empty want.
    if (c.want.back() == '*') {
      EXPECT_THAT(err.Message(), StartsWith(c.want.substr(0, c.want.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
    ExpectUntouched(c.record);
  }
}

// The record and the saved executable choose what root installs as the agent: files that
// someone else could have written are refused.
TEST_F(WatchdogTest, UntrustedFilesAreRefused) {
  // The deadline is long past, so a rollback would follow if the files were accepted. The wrong
  // mode is put back before the next file is tried, so that one file at a time is at fault.
  WriteRecord("pending", "2025-12-31T00:00:00.000Z");
  const std::string record = ReadFileOrEmpty(state_);

  ::chmod(state_.c_str(), 0666);
  EXPECT_EQ(watchdog::Run(opts_).Message(),
            "update record " + state_ + " is not trusted: writable by group or others (mode 0666)");
  ::chmod(state_.c_str(), 0600);

  ::chmod(rollback_.c_str(), 0775);
  EXPECT_EQ(
      watchdog::Run(opts_).Message(),
      "rollback binary " + rollback_ + " is unusable: writable by group or others (mode 0775)");
  ::chmod(rollback_.c_str(), 0755);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(rollback_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(watchdog::Run(opts_).Message(),
              "rollback binary " + rollback_ + " is unusable: owned by uid 65534");
    // The saved executable still has the wrong owner here, yet the error names the record: the
    // record is checked first.
    ASSERT_EQ(::chown(state_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(watchdog::Run(opts_).Message(),
              "update record " + state_ + " is not trusted: owned by uid 65534");
  }
  ExpectUntouched(record);
}

// Root follows no link the agent's side could plant: not at the temporary names, not as the
// record, not as the saved executable; and files in a directory someone else owns are
// refused. The link targets stay untouched.
TEST_F(WatchdogTest, PlantedSymlinksAreNeitherFollowedNorTrusted) {
  const std::string victim = dir_.Join("shadow");
  testutil::WriteFile(victim, "root:x:0:0", 0640);
  WriteRecord("pending", "2025-12-31T23:59:59.999Z");

  // At both temporary names: the rollback happens, through fresh files.
  ASSERT_EQ(::symlink(victim.c_str(), (state_ + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (binary_ + ".tmp").c_str()), 0);
  ASSERT_OK(watchdog::Run(opts_));
  EXPECT_EQ(ReadFileOrEmpty(victim), "root:x:0:0");
  EXPECT_EQ(FileMode(victim), 0640);
  EXPECT_EQ(ReadFileOrEmpty(binary_), kOld);
  EXPECT_EQ(ParseUpdateState(ReadFileOrEmpty(state_))->state, "rolled_back");
  EXPECT_EQ(restarts_, 1);

  // The saved executable is a link: refused, nothing installed.
  testutil::WriteFile(binary_, kNew, 0755);
  const std::string link = dir_.Join("do-vevav.link");
  ASSERT_EQ(::symlink(rollback_.c_str(), link.c_str()), 0);
  testutil::WriteFile(state_, Record("pending", "2025-12-31T23:59:59.999Z", link), 0600);
  EXPECT_EQ(watchdog::Run(opts_).Message(),
            "rollback binary " + link + " is unusable: a symbolic link");
  EXPECT_EQ(ReadFileOrEmpty(binary_), kNew);
  // Called directly, installBinary refuses the link by itself, with its own message, so it does
  // not depend on the check Run makes earlier.
  EXPECT_EQ(installBinary(link, binary_).Message(),
            "open rollback binary " + link + ": a symbolic link");
  EXPECT_EQ(ReadFileOrEmpty(binary_), kNew);

  // The record is a link: refused.
  testutil::WriteFile(victim, Record("pending", "2025-12-31T23:59:59.999Z", rollback_), 0600);
  // symlink fails if the name exists, so the record goes first. The link's target is a valid
  // pending record, which leaves the link as the reason for refusal.
  ASSERT_EQ(::unlink(state_.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), state_.c_str()), 0);
  EXPECT_EQ(watchdog::Run(opts_).Message(),
            "update record " + state_ + " is not trusted: a symbolic link");
  EXPECT_EQ(ReadFileOrEmpty(binary_), kNew);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(WatchdogTest, FilesInADirectoryOwnedBySomeoneElseAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  WriteRecord("pending", "2025-12-31T23:59:59.999Z");
  const std::string record = ReadFileOrEmpty(state_);
  const std::string other = dir_.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);

  const std::string saved = other + "/do-vevav.previous";
  // The file is written by the running user with mode 0755; what gets it refused is its directory,
  // whose owner could rename or replace entries in it at will.
  testutil::WriteFile(saved, kOld, 0755);
  testutil::WriteFile(state_, Record("pending", "2025-12-31T23:59:59.999Z", saved), 0600);
  EXPECT_EQ(
      watchdog::Run(opts_).Message(),
      "rollback binary " + saved + " is unusable: directory " + other + " owned by uid 65534");

  // This record names the good saved executable from the fixture, so the record's own directory is
  // what is wrong.
  WatchdogTest::opts_.state_path = other + "/update.json";
  testutil::WriteFile(opts_.state_path, record, 0600);
  EXPECT_EQ(watchdog::Run(opts_).Message(), "update record " + opts_.state_path +
                                                " is not trusted: directory " + other +
                                                " owned by uid 65534");
  EXPECT_EQ(ReadFileOrEmpty(binary_), kNew);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(WatchdogTest, DryRunTouchesNothing) {
  WriteRecord("pending", "2025-12-31T23:59:59.999Z");
  const std::string record = ReadFileOrEmpty(state_);
  opts_.dry_run = true;
  EXPECT_OK(watchdog::Run(opts_));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"WARN update did not confirm in time; rolling back",
                                      "INFO dry run: no changes made"}));
  // Messages() keeps just the level and the text, so the path is looked for in the raw log.
  EXPECT_THAT(log_.str(), HasSubstr(R"("rollbackBinary":")" + rollback_ + "\""));
  ExpectUntouched(record);
}

TEST_F(WatchdogTest, RollsBackPastTheDeadline) {
  WriteRecord("pending", "2025-12-31T23:59:59.999Z");
  // A temporary file left by an earlier run must not block this one, and its mode 0600 must not
  // reach the installed file.
  testutil::WriteFile(binary_ + ".tmp", "leftover from a crash", 0600);
  clock_.Advance(std::chrono::milliseconds(1234));
  ASSERT_OK(watchdog::Run(opts_));

  EXPECT_EQ(ReadFileOrEmpty(binary_), kOld);
  EXPECT_EQ(FileMode(binary_), 0755);
  EXPECT_FALSE(Exists(binary_ + ".tmp"));
  EXPECT_EQ(ReadFileOrEmpty(rollback_), kOld);  // copied, not moved
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(FileMode(state_), 0600);
  // The whole text is compared: field order, two-space indent and final line feed. reason and
  // rolledBackAt are new, and the latter is the clock after its 1234 ms step. futureField is gone.
  EXPECT_EQ(ReadFileOrEmpty(state_),
            "{\n"
            "  \"state\": \"rolled_back\",\n"
            "  \"commandId\": \"cmd_01\",\n"
            "  \"fromVersion\": \"1.0.0\",\n"
            "  \"toVersion\": \"2.0.0\",\n"
            "  \"rollbackBinary\": \"" +
                rollback_ +
                "\",\n"
                "  \"startedAt\": \"2025-12-31T23:50:00.000Z\",\n"
                "  \"confirmDeadline\": \"2025-12-31T23:59:59.999Z\",\n"
                "  \"attempt\": 2,\n"
                "  \"reason\": \"confirm_deadline_exceeded\",\n"
                "  \"rolledBackAt\": \"2026-01-01T00:00:01.234Z\"\n"
                "}\n");
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"WARN update did not confirm in time; rolling back",
                                      "WARN rolled back and restarted"}));
  EXPECT_THAT(log_.str(), HasSubstr(R"("runningVersion":"1.0.0")"));

  // A second run finds nothing to do.
  log_.str("");
  ASSERT_OK(watchdog::Run(opts_));
  EXPECT_EQ(Messages(), std::vector<std::string>{"DEBUG no pending update"});
  EXPECT_EQ(restarts_, 1);
}

// Both writes of a rollback go through the file system given. Every way the installation can
// fail part way leaves the executable and the record as they were; every way the record's
// write can fail leaves it "pending" (the next run repeats the whole rollback), and neither
// failure restarts the service.
TEST_F(WatchdogTest, FailedWritesLeaveThePreviousFiles) {
  const std::string record = Record("pending", "2025-12-31T23:59:59.999Z", rollback_);
  for (const bool at_record : {false, true}) {
    for (const testutil::ReplaceFault& f : testutil::ReplaceFaults()) {
      SCOPED_TRACE(std::string(at_record ? "record: " : "executable: ") + f.name);
      // Both files are reset in each round, because a failed record write leaves the old
      // executable installed.
      testutil::WriteFile(binary_, kNew, 0755);
      testutil::WriteFile(state_, record, 0600);
      auto fs = testutil::FaultFs::OverReal(dir_.path());
      testutil::FailOnce(*fs, f, at_record ? state_ : binary_);
      opts_.fs = fs.get();
      const base::Error err = watchdog::Run(opts_);
      EXPECT_TRUE(base::IsErrno(err, ENOSPC)) << err.Message();
      if (at_record) {
        EXPECT_EQ(err.Message().rfind("record rollback in " + state_ + ": ", 0), 0u)
            << err.Message();
        // The executable is installed before the record is written, so at this point the old one
        // is in place although the record still says pending.
        EXPECT_EQ(ReadFileOrEmpty(binary_), kOld);
        EXPECT_EQ(ReadFileOrEmpty(state_), record);
        EXPECT_FALSE(Exists(state_ + ".tmp"));
        EXPECT_EQ(restarts_, 0);
      } else {
        ExpectUntouched(record);
      }
    }
  }
}

TEST_F(WatchdogTest, RestartFailureAfterTheRollbackIsRecorded) {
  WriteRecord("pending", "2025-12-31T23:59:59.999Z");
  restart_err_ = base::Errorf("systemctl restart do-vevav: exit status 1: unit not found\n");
  const base::Error err = watchdog::Run(opts_);
  EXPECT_EQ(err.Message(),
            "restart do-vevav after rollback: systemctl restart do-vevav: exit status 1: unit "
            "not found\n");
  EXPECT_TRUE(base::Is(err, restart_err_));
  EXPECT_EQ(restarts_, 1);
  // The record is written before the restart, so a failed restart leaves the rollback recorded:
  // the error reaches the caller, and a later run would find no pending update.
  EXPECT_EQ(ReadFileOrEmpty(binary_), kOld);
  auto rec = ParseUpdateState(ReadFileOrEmpty(state_));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->state, "rolled_back");
  EXPECT_EQ(rec->reason, "confirm_deadline_exceeded");
  EXPECT_EQ(rec->rolled_back_at, "2026-01-01T00:00:00.000Z");
}

TEST_F(WatchdogTest, FailedInstallLeavesTheRecordPending) {
  WriteRecord("pending", "2025-12-31T23:59:59.999Z");
  const std::string record = ReadFileOrEmpty(state_);
  opts_.binary_path = dir_.Join("no-such-dir/do-vevav");
  const base::Error err = watchdog::Run(opts_);
  // The error names the temporary file: the copy is made beside the target, so a missing directory
  // shows before the target or the record is touched.
  EXPECT_EQ(err.Message(), "create " + opts_.binary_path + ".tmp: no such file or directory");
  EXPECT_EQ(ReadFileOrEmpty(state_), record);
  EXPECT_EQ(restarts_, 0);
}

TEST(InstallBinaryTest, Failures) {
  testutil::TempDir dir;
  const std::string src = dir.Join("src");
  testutil::WriteFile(src, "binary", 0700);

  // Renaming over a non-empty directory fails after the copy: the temporary file goes.
  const std::string blocked = dir.Join("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  testutil::WriteFile(blocked + "/x", "", 0600);
  EXPECT_THAT(installBinary(src, blocked).Message(),
              StartsWith("rename " + blocked + ".tmp -> " + blocked + ": "));
  EXPECT_FALSE(Exists(blocked + ".tmp"));

  EXPECT_EQ(installBinary(dir.Join("none"), dir.Join("t")).Message(),
            "open rollback binary " + dir.Join("none") + ": no such file or directory");

  // Only regular files are installed.
  EXPECT_THAT(installBinary(dir.path(), dir.Join("t")).Message(),
              StartsWith("open rollback binary " + dir.path() + ": not a regular file"));
  EXPECT_FALSE(Exists(dir.Join("t")));

  // Success gives 0755 whatever the umask and the source's mode.
  const mode_t old = ::umask(077);
  // Under umask 077 a file created with 0755 would get 0700, and the source has 0700 too, so
  // finding 0755 shows that the mode is set explicitly.
  EXPECT_OK(installBinary(src, dir.Join("t")));
  ::umask(old);
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("t")), "binary");
  EXPECT_EQ(FileMode(dir.Join("t")), 0755);
  EXPECT_FALSE(Exists(dir.Join("t.tmp")));
}

TEST(SystemctlTest, RunsRestartAndReportsFailures) {
  testutil::TempDir dir;
  const std::string calls = dir.Join("calls");
  const std::string ok = dir.Join("ok");
  // A script stands in for systemctl and appends its arguments to a file; a second call would add
  // a second line and fail the comparison.
  testutil::WriteFile(ok, "#!/bin/sh\necho \"$@\" >> " + calls + "\n", 0755);
  EXPECT_OK(RestartWith(ok));
  EXPECT_EQ(ReadFileOrEmpty(calls), "restart do-vevav\n");

  const std::string bad = dir.Join("bad");
  testutil::WriteFile(bad, "#!/bin/sh\necho out\necho err >&2\nexit 3\n", 0755);
  EXPECT_EQ(RestartWith(bad).Message(), "systemctl restart do-vevav: exit status 3: out\nerr\n");

  const std::string killed = dir.Join("killed");
  // The script kills its own shell, so there is no exit status and the message gives the signal,
  // followed by empty output.
  testutil::WriteFile(killed, "#!/bin/sh\nkill -9 $$\n", 0755);
  EXPECT_EQ(RestartWith(killed).Message(), "systemctl restart do-vevav: signal: killed: ");

  EXPECT_EQ(RestartWith(dir.Join("none")).Message(), "systemctl restart do-vevav: fork/exec " +
                                                         dir.Join("none") +
                                                         ": no such file or directory: ");
}

}  // namespace
}  // namespace dovevav::watchdog
