// Runs the built do-vevav-devplane executable: init, status and send as a user types them,
// and serve end to end with the agent's client on the other side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/identity/verifier.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/snapshot.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/stream.h"
#include "tests/devplane/fixture.h"
#include "tests/testutil/testutil.h"
#include "tools/devplane/agents.h"

namespace dovevav::devplane {
namespace {

using testutil::ReadFileOrEmpty;
using testutil::TempDir;

// The environment variable wins over the directory compiled in under the same name, and an empty
// variable counts as unset.
std::string Binary() {
  const char* dir = std::getenv("DOVEVAV_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : DOVEVAV_BINARY_DIR) +
         "/do-vevav-devplane";
}

// A child process running the executable, its output streams in files.
class Child {
 public:
  // The argument array is built before the fork, so the child makes nothing but system calls until
  // exec. Its pointers refer to `bin` and `args`, which live until then. Output goes to files
  // rather than pipes, so the child cannot block on a full pipe and Out() can be read while it
  // runs.
  explicit Child(const std::vector<std::string>& args) {
    const std::string bin = Binary();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    out_ = io_.Join("out");
    err_ = io_.Join("err");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Status 126 means the redirection failed and 127 that the executable could not be started.
      // _exit keeps the forked copy from running the test process's exit handlers or flushing its
      // buffers.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A status below 0 means the child has not been reaped. Killing and reaping it here keeps a
    // server from outliving a test that an assertion ended early, and a pid already reaped is not
    // signalled.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Reaps the child once and remembers the status, so later calls return the same value without
  // waiting. Death by a signal is reported the way a shell does it: SIGKILL, 9, becomes 137.
  int Wait() {
    int st = 0;
    if (status_ < 0 && ::waitpid(pid_, &st, 0) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }
  // Call this before Wait, since a reaped pid may already belong to another process.
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadFileOrEmpty(out_); }
  std::string Err() const { return ReadFileOrEmpty(err_); }

 private:
  // Each child has its own directory, so the output of two children running together stays apart.
  TempDir io_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Blocks until the executable ends, so it suits commands that finish without help. One that needs
// the test to act meanwhile has to be a Child.
Outcome RunCLI(const std::vector<std::string>& args) {
  Child c(args);
  const int status = c.Wait();
  return {status, c.Out(), c.Err()};
}

TEST(DevplaneCLI, InitStatusAndUsage) {
  TempDir tmp;
  const std::string dir = tmp.Join("cp");
  Outcome init = RunCLI({"init", dir});
  ASSERT_EQ(init.status, 0) << init.err;
  auto report = InitDir(dir);  // already initialised: reports without changing anything
  ASSERT_TRUE(report.ok());
  // The newlines on both sides require the setting to stand on a line of its own.
  EXPECT_NE(init.out.find("\nDOVEVAV_TRUSTED_KEYS=" + report->trusted_key + "\n"),
            std::string::npos)
      << init.out;
  EXPECT_NE(init.out.find("created ca.pem, ca.key, server.pem, server.key, signing.key, "
                          "enrollment.token\n"),
            std::string::npos);
  // The token is a secret: it stays in its file and is not printed.
  EXPECT_EQ(init.out.find(report->enrollment_token), std::string::npos);

  Outcome again = RunCLI({"init", dir});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("already initialised; nothing was replaced"), std::string::npos);

  Outcome status = RunCLI({"status", dir});
  // Having no agent is a normal answer for status, but the send below needs a receiver and fails
  // with 1.
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "no agent has enrolled yet (0 enrolled)\n");

  Outcome send = RunCLI({"send", dir, "telemetry.request"});
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.err, "do-vevav-devplane: no agent has enrolled with " + dir + " yet\n");

  // No command, an unknown command, and send without a message type.
  const Outcome usage_cases[] = {RunCLI({}), RunCLI({"bogus"}), RunCLI({"send", dir})};
  for (const auto& o : usage_cases) {
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("Usage:\n  do-vevav-devplane init   DIR"), std::string::npos) << o.err;
  }
  // The bad address is refused before serving begins, which is why this call returns at all.
  EXPECT_EQ(RunCLI({"serve", dir, "--listen", "nowhere"}).err,
            "do-vevav-devplane: serve: listen address \"nowhere\": expected host:port\n");
}

// `serve` as a child process, and an agent's client enrolled with it and holding a stream.
class ServedAgent {
 public:
  // Brings everything up in the order it depends on: directory, server, enrolment, then the
  // stream. A failed ASSERT leaves only this method, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with null pointers.
  void Start() {
    dir = tmp.Join("cp");
    auto r = InitDir(dir);
    ASSERT_TRUE(r.ok());
    report = *r;
    // Port 0 lets the system pick a free port, so the real one has to be read back from the log.
    serve =
        std::make_unique<Child>(std::vector<std::string>{"serve", dir, "--listen", "127.0.0.1:0"});
    // The first log line names the address.
    for (int i = 0; i < 1000 && url.empty(); ++i) {
      const std::string out = serve->Out();
      if (auto at = out.find("\"url\":\"https://127.0.0.1:"); at != std::string::npos) {
        // The text "url":" is 7 characters long, so at + 7 is where https begins, and the URL runs
        // to the next quote.
        url = out.substr(at + 7, out.find('"', at + 7) - (at + 7));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_FALSE(url.empty()) << serve->Out() << serve->Err();
    auto c = transport::NewClient(url, "", "9.9.9-test", id, tokens, 5s,
                                  ReadFileOrEmpty(PathIn(dir, kCACertFile)));
    ASSERT_TRUE(c.ok());
    client = std::move(*c);
    protocol::EnrollPayload p;
    p.SigningPublicKey = *id.SigningPublicKeyBase64();
    p.EncryptionPublicKey = id.EncryptionPublicKeyBase64();
    p.Host.Hostname = "cli-host";
    auto e = client->Enroll(ctx, report.enrollment_token, p);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    enrolled = *e;
    // Enrolment yields both the token and the agent id, and both must be set on the client's side
    // before the stream is opened.
    tokens.Set(enrolled.AgentToken.Reveal());
    client->SetAgentID(enrolled.AgentID);
    auto resp = client->OpenStream(ctx, false);
    ASSERT_TRUE(resp.ok());
    reader = std::make_unique<transport::StreamReader>(ctx, *resp, 30s);
    // The first frame is the server's greeting. Reading it here shows the stream is live before a
    // test sends its first command.
    ASSERT_EQ(transport::DecodeControl(reader->Next()->Data).value_or(""), "hello.ack");
    // The verifier is built from the same key that init prints as DOVEVAV_TRUSTED_KEYS, so what a
    // user would copy is what checks the commands.
    auto t = identity::Verifier::FromKeyList(report.trusted_key);
    ASSERT_TRUE(t.ok());
    trusted = std::make_unique<identity::Verifier>(std::move(*t));
  }

  // The next command the agent receives (control frames such as result acks are skipped).
  base::Result<protocol::CommandEnvelope> NextCommand(const Child& sender) {
    for (;;) {
      auto frame = reader->Next();
      // A read error ends the loop, and the sender's error output is added because it may explain
      // why no command came.
      if (!frame.ok()) return base::Wrap(frame.error(), "{}", sender.Err());
      if (frame->Event == "command") return trusted->OpenCommandFrame(frame->Data);
    }
  }

  // Returns a default Error on success, which is what ASSERT_OK expects of its callers.
  base::Error Send(std::string_view type, const auto& payload) {
    auto env = protocol::NewEnvelope(type, enrolled.AgentID, "", payload);
    if (!env.ok()) return env.error();
    auto sent = client->SendMessages(ctx, {*env});
    return sent.ok() ? base::Error() : sent.error();
  }

  // Members are destroyed from the bottom up, so the order matters: the reader goes before the
  // client, the client before the tokens and identity it was built with, and the server process
  // before the directory it works in.
  TempDir tmp;
  std::string dir, url;
  InitReport report;
  std::unique_ptr<Child> serve;
  Tokens tokens;
  const identity::Identity id = MustIdentity(0x51);
  std::unique_ptr<transport::Client> client;
  protocol::EnrollResponse enrolled;
  std::unique_ptr<transport::StreamReader> reader;
  std::unique_ptr<identity::Verifier> trusted;
  const base::Context ctx = base::Context::Background();
};

// The whole loop by hand: serve, enrol an agent, send a command with --wait, answer it.
TEST(DevplaneCLI, ServeSendAndWaitEndToEnd) {
  ServedAgent a;
  ASSERT_NO_FATAL_FAILURE(a.Start());
  TempDir& tmp = a.tmp;
  const std::string& dir = a.dir;
  auto* report = &a.report;
  auto* enrolled = &a.enrolled;
  Child& serve = *a.serve;

  testutil::WriteFile(tmp.Join("payload.json"), R"({"reason":"cli"})");
  // send runs beside the test because --wait holds it until a result arrives, and the test itself
  // plays the agent that gives one.
  Child send({"send", dir, "telemetry.request", tmp.Join("payload.json"), "--wait",
              "--wait-timeout", "30"});
  auto cmd = a.NextCommand(send);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  // The payload must arrive byte for byte as it stands in the file.
  EXPECT_EQ(cmd->Payload, R"({"reason":"cli"})");

  protocol::ResultPayload r;
  // The command id ties the result to the waiting send. The result has to go out before
  // send.Wait(), or the test would sit until the timeout.
  r.CommandID = cmd->CommandID;
  r.Status = "succeeded";
  r.StartedAt = r.FinishedAt = protocol::FormatTime(std::chrono::system_clock::now());
  r.Attempt = 1;
  ASSERT_OK(a.Send(protocol::kMsgCommandResult, r));
  ASSERT_EQ(send.Wait(), 0) << send.Err();
  EXPECT_EQ(
      send.Out().rfind(cmd->CommandID + " telemetry.request for " + enrolled->AgentID + "\n", 0),
      0u)
      << send.Out();
  EXPECT_NE(send.Out().find("\"status\": \"succeeded\""), std::string::npos) << send.Out();

  // status is a separate process reading the same directory while the server still runs, so the
  // result must already be recorded there.
  Outcome status = RunCLI({"status", dir});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("agent " + enrolled->AgentID), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(cmd->CommandID + " succeeded"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("last telemetry: none\n"), std::string::npos) << status.out;

  // The latest snapshot's host figures and containers; a container the engine gave no
  // figures for shows "-".
  protocol::SnapshotPayload snap;
  snap.CollectedAt = protocol::FormatTime(std::chrono::system_clock::now());
  snap.IntervalSeconds = 60;
  snap.System.CPU = {12.5, 2};
  // Shifting by 20 turns MiB into bytes, so the report shows 2048.0 and 512.0 MiB.
  snap.System.Memory.TotalBytes = 2048LL << 20;
  snap.System.Memory.UsedBytes = 512LL << 20;
  protocol::ContainerTelemetry web;
  web.Name = "app-web-b-1";
  web.Role = "app";
  web.State = "running";
  web.Health = "healthy";
  // Printed with one decimal, 3.26 becomes 3.3.
  web.CPUPercent = 3.26;
  // 3 << 19 is 1572864 bytes, or 1.5 MiB, which checks a fraction in the output.
  web.MemoryUsedBytes = 3LL << 19;
  web.MemoryLimitBytes = 64LL << 20;
  protocol::ContainerTelemetry idle = web;
  idle.Name = "app-web-a-1";
  idle.State = "exited";
  // An empty health is left out of the line altogether, giving "exited, role app" with no gap
  // between.
  idle.Health = "";
  // An unset figure differs from zero: it prints as "-", where 0 would claim a measurement.
  idle.CPUPercent.reset();
  idle.MemoryUsedBytes.reset();
  idle.MemoryLimitBytes.reset();
  snap.Containers = {web, idle};
  ASSERT_OK(a.Send(protocol::kMsgTelemetrySnapshot, snap));
  // status runs as soon as Send returns, without polling, so this relies on the server having
  // stored the snapshot before it answers.
  status = RunCLI({"status", dir});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("last telemetry: " + snap.CollectedAt +
                            "  host cpu 12.5% of 2 cores, memory 512.0 MiB of 2048.0 MiB used\n"
                            "containers:\n"
                            "  app-web-b-1  running, healthy, role app  cpu 3.3%  memory 1.5 MiB"
                            " of 64.0 MiB\n"
                            "  app-web-a-1  exited, role app  cpu -  memory -\n"),
            std::string::npos)
      << status.out;

  serve.Signal(SIGTERM);
  // Exit status 0 shows that the server handles SIGTERM and shuts down in order. Dying of the
  // signal would give 143, 128 + 15.
  EXPECT_EQ(serve.Wait(), 0) << serve.Err();
  // The log is JSON lines and never carries a token.
  const std::string log = serve.Out();
  EXPECT_EQ(log.find(enrolled->AgentToken.Reveal()), std::string::npos);
  EXPECT_EQ(log.find(report->enrollment_token), std::string::npos);
  // Trimming removes the final newline, which would otherwise yield an empty last line that is not
  // JSON.
  for (const auto& line : base::Split(base::TrimSpace(log), "\n")) {
    EXPECT_TRUE(base::ParseJson(line).ok()) << line;
  }
}

// deploy --follow and send --follow: progress lines as the agent reports them, then the
// result; the exit status says whether the command succeeded.
TEST(DevplaneCLI, FollowPrintsProgressAndResult) {
  ServedAgent a;
  ASSERT_NO_FATAL_FAILURE(a.Start());
  // The description names its source as "site", a relative path that is found beside app.json and
  // not in the test's working directory.
  ASSERT_EQ(::mkdir(a.tmp.Join("site").c_str(), 0755), 0);
  testutil::WriteFile(a.tmp.Join("site/index.html"), "hi\n");
  const std::string secret = "cli-secret-never-printed";
  testutil::WriteFile(a.tmp.Join("app.json"),
                      R"({"applicationId":"app_01HZY6Q4N7V1JQ4XQ5ZP4M0F6K","source":"site",)"
                      R"("hostnames":["hello.example.test"],"port":8080,"secrets":{"TOKEN":")" +
                          secret + R"("}})");
  // The executable's own allow-list is the configured one.
  Child deploy({"deploy", a.dir, a.tmp.Join("app.json"), "--follow", "--timeout", "30", "--url",
                std::string("https://") + DOVEVAV_CONFIGURED_FETCH_HOST + ":8443"});
  auto cmd = a.NextCommand(deploy);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->Type, "application.deploy");

  // One step has no message and one has, to show that the colon appears only when text follows it.
  const char* steps[][2] = {{"preflight", ""}, {"fetch_source", "downloading"}};
  for (int i = 0; i < 2; ++i) {
    protocol::ProgressPayload p;
    p.CommandID = cmd->CommandID;
    p.Sequence = i + 1;
    p.Step = steps[i][0];
    p.StepIndex = i + 1;
    p.StepCount = 8;
    // One of 8 steps is 12.5 percent and is shown as 12; two of 8 are 25.
    p.Percent = protocol::ProgressPercent(i + 1, 8);
    p.Message = steps[i][1];
    p.StartedAt = protocol::FormatTime(std::chrono::system_clock::now());
    ASSERT_OK(a.Send(protocol::kMsgCommandProgress, p));
    // Printed as it arrives, before the command has a result.
    bool shown = false;
    // The output file is polled while deploy still runs, for at least 10 seconds per step.
    // Matching "] " before the name ties the hit to a progress line.
    for (int k = 0; k < 1000 && !shown; ++k) {
      shown = deploy.Out().find(std::string("] ") + steps[i][0]) != std::string::npos;
      if (!shown) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(shown) << deploy.Out();
  }
  protocol::ResultPayload r;
  r.CommandID = cmd->CommandID;
  r.Status = "failed";
  r.StartedAt = r.FinishedAt = protocol::FormatTime(std::chrono::system_clock::now());
  r.Attempt = 1;
  r.Error = protocol::CommandError{"source_fetch_failed", "tarball request returned HTTP 401", true,
                                   base::Json()};
  // A failed command may still carry a result object, and both the error and the object are
  // printed.
  r.Result = base::Json{{"deploymentId", "dep_x"}};
  ASSERT_OK(a.Send(protocol::kMsgCommandResult, r));
  EXPECT_EQ(deploy.Wait(), 1) << deploy.Err();
  const std::string out = deploy.Out();
  EXPECT_EQ(out.rfind(cmd->CommandID + " application.deploy for " + a.enrolled.AgentID + "\n", 0),
            0u)
      << out;
  // Only the end of the output is compared, so other lines may stand between the first line and
  // the progress.
  const std::string tail =
      "[ 12%] preflight (1/8)\n"
      "[ 25%] fetch_source (2/8): downloading\n"
      "result failed: source_fetch_failed: tarball request returned HTTP 401\n"
      "{\n  \"deploymentId\": \"dep_x\"\n}\n";
  EXPECT_TRUE(base::HasSuffix(out, tail)) << out;
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(deploy.Err().find(secret), std::string::npos);

  Child send({"send", a.dir, "telemetry.request", "--follow", "--wait-timeout", "30"});
  cmd = a.NextCommand(send);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  // The earlier result is used again for the new command. Its error must be reset, or a succeeded
  // result would still carry the failure.
  r.CommandID = cmd->CommandID;
  r.Status = "succeeded";
  r.Error.reset();
  r.Result = base::Json::object();
  ASSERT_OK(a.Send(protocol::kMsgCommandResult, r));
  EXPECT_EQ(send.Wait(), 0) << send.Err();
  // An empty result object prints nothing after the status line.
  EXPECT_TRUE(base::HasSuffix(send.Out(), "\nresult succeeded\n")) << send.Out();
}

}  // namespace
}  // namespace dovevav::devplane
