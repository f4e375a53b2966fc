// Runs the built do-vevav executable and checks what a user sees: output streams and exit
// statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/build_info.h"
#include "tests/testutil/testutil.h"

namespace dovevav {
namespace {

using testutil::FileMode;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFile;

// Compared byte for byte, so the column spacing counts. The escapes are the UTF-8 bytes of an em
// dash.
const std::string kUsage =
    "do-vevav \xE2\x80\x94 Harbrix agent\n"
    "\n"
    "Usage:\n"
    "  do-vevav run       --config PATH   Run the agent (the systemd unit's ExecStart)\n"
    "  do-vevav watchdog  --state PATH    Roll back a failed agent update; runs as root\n"
    "  do-vevav selftest  --config PATH   Verify a freshly installed binary can start\n"
    "  do-vevav version                   Print the agent version\n";

// The environment variable wins at run time; when it is unset or empty, the macro of the same
// name, fixed at build time, supplies the directory.
std::string Binary() {
  const char* dir = std::getenv("DOVEVAV_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : DOVEVAV_BINARY_DIR) + "/do-vevav";
}

// A status of -1 means there was no normal exit: the fork failed, or a signal ended the child.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable with `args` under `umask`, capturing both streams through files.
Outcome Exec(const std::vector<std::string>& args, mode_t mask = 022) {
  TempDir io;
  const std::string out_path = io.Join("out"), err_path = io.Join("err");
  const std::string bin = Binary();
  // The array is built before the fork, so the child need not allocate. Its pointers borrow from
  // bin and args, which outlive the call, and execv needs the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(mask);
    // The umask is already in force here, but 0600 has only owner bits, which neither 022 nor 077
    // removes, so the parent can read the files. Using files rather than pipes lets the parent
    // wait first and read afterwards without the child blocking on a full pipe.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed redirection and 127 a failed exec. _exit skips the exit handlers and
    // stdio buffers copied from the test process.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome o;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    o.status = WEXITSTATUS(wstatus);
  }
  o.out = ReadFileOrEmpty(out_path);
  o.err = ReadFileOrEmpty(err_path);
  return o;
}

// A configuration whose state tree lives under `dir`.
std::string WriteConfig(const TempDir& dir, const std::string& url) {
  // The values are pasted in without JSON escaping, so the URL and the directory must not contain
  // quotes or backslashes. The state directory is only named, not created.
  const std::string path = dir.Join("config.json");
  WriteFile(path, "{\n  \"controlPlaneUrl\": \"" + url + "\",\n  \"stateDir\": \"" +
                      dir.Join("state") + "\"\n}\n");
  return path;
}

TEST(Cli, NoArgumentsPrintsUsageAndExits2) {
  Outcome o = Exec({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, kUsage);
  EXPECT_EQ(o.out, "");
}

// Requested help goes to standard error too; only the exit status sets it apart from the run
// without arguments.
TEST(Cli, HelpPrintsUsageAndExits0) {
  for (const char* arg : {"help", "-h", "--help"}) {
    Outcome o = Exec({arg});
    EXPECT_EQ(o.status, 0) << arg;
    EXPECT_EQ(o.err, kUsage) << arg;
    EXPECT_EQ(o.out, "") << arg;
  }
}

TEST(Cli, VersionAndAliases) {
  for (const char* arg : {"version", "-v", "--version"}) {
    Outcome o = Exec({arg});
    EXPECT_EQ(o.status, 0) << arg;
    EXPECT_EQ(o.out, std::string(base::kAgentVersion) + "\n") << arg;
    EXPECT_EQ(o.err, "") << arg;
  }
}

// The argument is shown escaped, so a tab appears as a backslash and a t. "--selftest=x" is
// unknown because the alias has to match the whole argument.
TEST(Cli, UnknownSubcommandIsQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"deploy", "\"deploy\""},
      {"a\"b\tc", "\"a\\\"b\\tc\""},
      {"--selftest=x", "\"--selftest=x\""},
  };
  for (const auto& [arg, quoted] : cases) {
    Outcome o = Exec({arg});
    EXPECT_EQ(o.status, 2) << arg;
    EXPECT_EQ(o.err, "do-vevav: unknown subcommand " + quoted + "\n\n" + kUsage);
    EXPECT_EQ(o.out, "");
  }
}

// The parameter is the umask the executable runs under.
class SelftestUmask : public ::testing::TestWithParam<mode_t> {};

// Directory modes must not depend on the umask: under 077 a plain mkdir with 0750 would leave
// 0700, and the 0750 rows would fail.
TEST_P(SelftestUmask, CreatesTheStateTreeAndReports) {
  TempDir dir;
  const std::string cfg = WriteConfig(dir, "https://cp.example.test");
  Outcome o = Exec({"selftest", "--config", cfg}, GetParam());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "do-vevav " + std::string(base::kAgentVersion) +
                       " selftest ok (protocol 1.0, state " + dir.Join("state") + ")\n");
  EXPECT_EQ(o.err, "");
  // Paths are relative to the configured state directory. The empty one is that directory itself,
  // and "/state" is a subdirectory of the same name inside it.
  const std::pair<const char*, int> want[] = {
      {"", 0750},
      {"/state", 0750},
      {"/state/apps", 0750},
      {"/commands", 0750},
      {"/outbox", 0750},
      {"/spool/telemetry", 0750},
      {"/spool/logs", 0750},
      {"/deadletter", 0750},
      {"/secrets", 0700},
      {"/work", 0700},
      {"/updates", 0750},
      {"/rollback", 0750},
  };
  for (const auto& [sub, mode] : want) {
    EXPECT_EQ(FileMode(dir.Join("state") + sub), mode) << sub;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SelftestUmask, ::testing::Values(077, 022));

TEST(Cli, DashDashSelftestIsSelftest) {
  TempDir dir;
  const std::string cfg = WriteConfig(dir, "https://cp.example.test");
  const std::vector<std::vector<std::string>> flag_forms = {
      {"--config", cfg}, {"-config", cfg}, {"-config=" + cfg}, {"--config=" + cfg}};
  // This run creates the state tree. The eight that follow use the same directory, so they also
  // show that selftest succeeds and prints the same on an existing tree.
  const Outcome want = Exec({"selftest", "--config", cfg});
  ASSERT_EQ(want.status, 0);
  for (const auto& flags : flag_forms) {
    for (const char* cmd : {"selftest", "--selftest"}) {
      std::vector<std::string> args = {cmd};
      args.insert(args.end(), flags.begin(), flags.end());
      Outcome o = Exec(args);
      EXPECT_EQ(o.status, want.status) << cmd << " " << flags[0];
      EXPECT_EQ(o.out, want.out) << cmd << " " << flags[0];
      EXPECT_EQ(o.err, want.err) << cmd << " " << flags[0];
    }
  }
}

// Each failure comes from a different stage: validating the configuration, reading it, and
// creating the state directory. These exit with 1 and without the usage text, unlike command-line
// mistakes, which exit with 2.
TEST(Cli, SelftestFailuresAreOneLineAndExit1) {
  TempDir dir;
  const std::string http = WriteConfig(dir, "http://cp.example.test");
  for (const char* cmd : {"selftest", "--selftest"}) {
    Outcome o = Exec({cmd, "--config", http});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "do-vevav: selftest: validate config " + http +
                         ": controlPlaneUrl \"http://cp.example.test\": scheme must be https, "
                         "got \"http\"\n");
    EXPECT_EQ(o.out, "");
  }
  // The URL is refused before any directory is made.
  EXPECT_FALSE(testutil::Exists(dir.Join("state")));

  const std::string missing = dir.Join("missing.json");
  Outcome o = Exec({"selftest", "-config", missing});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "do-vevav: selftest: read config " + missing + ": open " + missing +
                       ": no such file or directory\n");

  // The state directory cannot be created inside a regular file.
  WriteFile(dir.Join("blocker"), "x");
  const std::string blocked = dir.Join("blocked.json");
  // This configuration is otherwise valid, so the run gets past validation and fails only when it
  // creates the directory.
  WriteFile(blocked, "{\"controlPlaneUrl\": \"https://cp.example.test\", \"stateDir\": \"" +
                         dir.Join("blocker/state") + "\"}");
  o = Exec({"selftest", "-config", blocked});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "do-vevav: selftest: create directory " + dir.Join("blocker/state") +
                       ": not a directory\n");
}

// A flag mistake prints its message and then the subcommand's own flag list, not the program
// usage. Help prints the list alone, and both go to standard error.
TEST(Cli, SubcommandFlagErrorsExit2AndHelpExits0) {
  const std::string selftest_list =
      "Usage of selftest:\n"
      "  -config string\n"
      "    \tpath to config.json (default \"/etc/do-vevav/config.json\")\n";
  Outcome o = Exec({"selftest", "-x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "flag provided but not defined: -x\n" + selftest_list);
  EXPECT_EQ(o.out, "");

  for (const char* help : {"-h", "-help", "--help"}) {
    o = Exec({"selftest", help});
    EXPECT_EQ(o.status, 0) << help;
    EXPECT_EQ(o.err, selftest_list) << help;
  }

  o = Exec({"run", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "Usage of run:\n"
            "  -config string\n"
            "    \tpath to config.json (default \"/etc/do-vevav/config.json\")\n"
            "  -enrollment-token string\n"
            "    \tpath to the one-time enrollment token (default "
            "\"/etc/do-vevav/enrollment.token\")\n"
            "  -log-format string\n"
            "    \tlog format: json or text (default \"json\")\n");

  o = Exec({"watchdog", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "Usage of watchdog:\n"
            "  -binary string\n"
            "    \tpath to the installed agent binary (the Debian package installs "
            "/usr/bin/do-vevav and its watchdog unit passes that path) (default "
            "\"/usr/local/bin/do-vevav\")\n"
            "  -dry-run\n"
            "    \treport what would happen without changing anything\n"
            "  -state string\n"
            "    \tpath to update.json (default \"/var/lib/do-vevav/state/update.json\")\n");

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"run", "--config"}, "flag needs an argument: -config\nUsage of run:\n"},
      {{"run", "-verbose"}, "flag provided but not defined: -verbose\nUsage of run:\n"},
      {{"watchdog", "-dry-run=maybe"},
       "invalid boolean value \"maybe\" for -dry-run: parse error\nUsage of watchdog:\n"},
  };
  // Only the start of the output is compared, as the full lists are checked above. The offending
  // flag is args[1], so each case needs at least two arguments.
  for (const auto& [args, prefix] : bad) {
    o = Exec(args);
    EXPECT_EQ(o.status, 2) << args[1];
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
  }
}

// The flags themselves are valid, so the status is 1 and not 2. Unlike the selftest messages,
// these do not name the subcommand.
TEST(Cli, RunWithoutAReadableConfigFails) {
  // A missing configuration ends run at once with the path in the message, never a silent start.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"run", "--config", "/nonexistent/config.json"},
       "do-vevav: read config /nonexistent/config.json: open /nonexistent/config.json: no such "
       "file or directory\n"},
      {{"run", "-config=/nonexistent", "--log-format=text"},
       "do-vevav: read config /nonexistent: open /nonexistent: no such file or directory\n"},
  };
  for (const auto& [args, want] : cases) {
    Outcome o = Exec(args);
    EXPECT_EQ(o.status, 1) << args[1];
    EXPECT_EQ(o.err, want);
  }
}

}  // namespace
}  // namespace dovevav
