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
#include "internal/protocol/timestamp.h"
#include "internal/transport/stream.h"
#include "tests/devplane/fixture.h"
#include "tools/devplane/agents.h"

namespace dovevav::devplane {
namespace {

using testutil::ReadFileOrEmpty;
using testutil::TempDir;

std::string Binary() {
  const char* dir = std::getenv("DOVEVAV_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : DOVEVAV_BINARY_DIR) +
         "/do-vevav-devplane";
}

// A child process running the executable, its output streams in files.
class Child {
 public:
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
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  int Wait() {
    int st = 0;
    if (status_ < 0 && ::waitpid(pid_, &st, 0) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadFileOrEmpty(out_); }
  std::string Err() const { return ReadFileOrEmpty(err_); }

 private:
  TempDir io_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Outcome {
  int status;
  std::string out, err;
};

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
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "no agent has enrolled yet (0 enrolled)\n");

  Outcome send = RunCLI({"send", dir, "telemetry.request"});
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.err, "do-vevav-devplane: no agent has enrolled with " + dir + " yet\n");

  const Outcome usage_cases[] = {RunCLI({}), RunCLI({"bogus"}), RunCLI({"send", dir})};
  for (const auto& o : usage_cases) {
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("Usage:\n  do-vevav-devplane init   DIR"), std::string::npos) << o.err;
  }
  EXPECT_EQ(RunCLI({"serve", dir, "--listen", "nowhere"}).err,
            "do-vevav-devplane: serve: listen address \"nowhere\": expected host:port\n");
}

// The whole loop by hand: serve, enrol an agent, send a command with --wait, answer it.
TEST(DevplaneCLI, ServeSendAndWaitEndToEnd) {
  TempDir tmp;
  const std::string dir = tmp.Join("cp");
  auto report = InitDir(dir);
  ASSERT_TRUE(report.ok());

  Child serve({"serve", dir, "--listen", "127.0.0.1:0"});
  // The first log line names the address.
  std::string url;
  for (int i = 0; i < 1000 && url.empty(); ++i) {
    const std::string out = serve.Out();
    if (auto at = out.find("\"url\":\"https://127.0.0.1:"); at != std::string::npos) {
      url = out.substr(at + 7, out.find('"', at + 7) - (at + 7));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_FALSE(url.empty()) << serve.Out() << serve.Err();

  Tokens tokens;
  const identity::Identity id = MustIdentity(0x51);
  auto client = transport::NewClient(url, "", "9.9.9-test", id, tokens, 5s,
                                     ReadFileOrEmpty(PathIn(dir, kCACertFile)));
  ASSERT_TRUE(client.ok());
  protocol::EnrollPayload p;
  p.SigningPublicKey = *id.SigningPublicKeyBase64();
  p.EncryptionPublicKey = id.EncryptionPublicKeyBase64();
  p.Host.Hostname = "cli-host";
  const base::Context ctx = base::Context::Background();
  auto enrolled = (*client)->Enroll(ctx, report->enrollment_token, p);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().Message();
  tokens.Set(enrolled->AgentToken.Reveal());
  (*client)->SetAgentID(enrolled->AgentID);
  auto resp = (*client)->OpenStream(ctx, false);
  ASSERT_TRUE(resp.ok());
  transport::StreamReader reader(ctx, *resp, 30s);
  ASSERT_EQ(transport::DecodeControl(reader.Next()->Data).value_or(""), "hello.ack");

  testutil::WriteFile(tmp.Join("payload.json"), R"({"reason":"cli"})");
  Child send({"send", dir, "telemetry.request", tmp.Join("payload.json"), "--wait",
              "--wait-timeout", "30"});
  auto frame = reader.Next();
  ASSERT_TRUE(frame.ok()) << frame.error().Message() << send.Err();
  auto trusted = identity::Verifier::FromKeyList(report->trusted_key);
  auto cmd = trusted->OpenCommandFrame(frame->Data);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->Payload, R"({"reason":"cli"})");

  protocol::ResultPayload r;
  r.CommandID = cmd->CommandID;
  r.Status = "succeeded";
  r.StartedAt = r.FinishedAt = protocol::FormatTime(std::chrono::system_clock::now());
  r.Attempt = 1;
  auto sent = (*client)->SendMessages(
      ctx, {*protocol::NewEnvelope(protocol::kMsgCommandResult, enrolled->AgentID, "", r)});
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  ASSERT_EQ(send.Wait(), 0) << send.Err();
  EXPECT_EQ(send.Out().rfind(cmd->CommandID + " telemetry.request for " + enrolled->AgentID + "\n",
                             0),
            0u)
      << send.Out();
  EXPECT_NE(send.Out().find("\"status\": \"succeeded\""), std::string::npos) << send.Out();

  Outcome status = RunCLI({"status", dir});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("agent " + enrolled->AgentID), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(cmd->CommandID + " succeeded"), std::string::npos) << status.out;

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << serve.Err();
  // The log is JSON lines and never carries a token.
  const std::string log = serve.Out();
  EXPECT_EQ(log.find(enrolled->AgentToken.Reveal()), std::string::npos);
  EXPECT_EQ(log.find(report->enrollment_token), std::string::npos);
  for (const auto& line : base::Split(base::TrimSpace(log), "\n")) {
    EXPECT_TRUE(base::ParseJson(line).ok()) << line;
  }
}

}  // namespace
}  // namespace dovevav::devplane
