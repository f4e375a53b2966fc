// The process-level fixture: a development control plane on loopback that signs with the key
// the test build of the agent trusts and serves a certificate from the CA it trusts, config
// files for agents in a temporary directory, and readers of what an agent logged and stored.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/state.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/ids.h"
#include "tests/integration/process.h"
#include "tests/testutil/testutil.h"
#include "tools/devplane/keys.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace dovevav::integration {

using namespace std::chrono_literals;
using testutil::Process;

using namespace std::chrono_literals;
using testutil::Process;

// Tests the condition before it looks at the clock, so even a zero timeout gives one try, and a
// condition that turns true during the last 20 ms sleep still counts. The deadline is checked
// between calls and does not interrupt a slow condition.
inline bool Eventually(const std::function<bool()>& cond, base::Duration timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Captures its own copies of the key and value, so the predicate can outlive the arguments. The
// contains() check must come first: the record is const, and indexing a const Json with an absent
// key is undefined.
inline std::function<bool(const base::Json&)> With(std::string key, base::Json value) {
  return [key, value](const base::Json& j) { return j.contains(key) && j[key] == value; };
}

inline devplane::CommandOrder Order(std::string type) {
  devplane::CommandOrder s;
  s.type = std::move(type);
  s.timeout_seconds = 60;
  return s;
}

// Sleep(60000) yields the payload {"ms":60000}.
inline devplane::CommandOrder Sleep(int64_t ms) {
  devplane::CommandOrder s = Order("test.sleep");
  s.payload = "{\"ms\":" + std::to_string(ms) + "}";
  s.resource_key = "test";
  return s;
}

// Each test gets a fresh directory and control plane. Processes held as locals in a test body are
// gone before these members are destroyed.
class RunTest : public ::testing::Test {
 protected:
  // The order matters: the directory exists before the CA pair is copied in, and the pair and the
  // signing seed are in place before InitDir, whose enrollment token the agents' token files need.
  void SetUp() override {
    // The control plane signs with the key the test build trusts and serves a certificate
    // from the CA it trusts.
    const std::string plane = tmp_.Join("plane");
    ASSERT_OK(fsutil::Real().EnsureDir(plane, 0700));
    for (const auto& [from, to] : {std::pair{"test-ca.pem", "ca.pem"}, {"test-ca.key", "ca.key"}}) {
      testutil::WriteFile(plane + "/" + to, testutil::ReadFileOrEmpty(testutil::TestData(from)),
                          0600);
    }
    auto key = base::ParseJson(
        testutil::ReadFileOrEmpty(testutil::TestData("control-plane-test-key.json")));
    // Checked before the document is dereferenced for its seed here and its public key further
    // down.
    ASSERT_TRUE(key.ok());
    devplane::InitOptions init_opts;
    init_opts.signing_seed = *base::DecodeBase64((*key)["seed"].get<std::string>());
    auto init = devplane::InitDir(plane, init_opts);
    ASSERT_TRUE(init.ok()) << init.error().Message();
    token_ = init->enrollment_token;
    server_opts_.dir = plane;
    server_opts_.outgoing_poll = base::Duration(0);
    server_opts_.long_poll_wait = 300ms;
    // Frequent pings keep a stream with a short idle timeout alive.
    server_opts_.ping_interval = 250ms;
    StartServer();
    // Compares the running server's key with the public half stored beside the seed. If they
    // differed, the test build would refuse the commands and the tests would fail far from the
    // cause.
    ASSERT_EQ(server_->TrustedKey(), (*key)["public"].get<std::string>());
  }

  // Also called in the middle of a test to bring the control plane back; the caller resets server_
  // first so that the port is free.
  void StartServer() {
    auto s = devplane::Server::Start(server_opts_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    server_opts_.listen = "127.0.0.1:" + std::to_string(server_->port());
  }

  // Writes config.json (and the token file) for an agent in `name`.
  std::string WriteConfig(const std::string& name,
                          const std::function<void(config::Config&)>& configure = {}) {
    config::Config c = config::Default();
    // Needs a running server, because the URL contains its port. The paths below sit under the
    // agent's name, so two agents in one test share no files.
    c.ControlPlaneURL = server_->URL();
    c.StateDir = tmp_.Join(name + "/state");
    c.RuntimeDir = tmp_.Join(name + "/run");
    c.DataDir = tmp_.Join(name + "/data");
    c.SigningKeyPath = tmp_.Join(name + "/keys/agent.key");
    c.EncryptionKeyPath = tmp_.Join(name + "/keys/agent.enc.key");
    c.LogLevel = "debug";
    // Base and maximum are both one second, so the delay cannot grow and several retries fit into
    // the 30 s waits of the tests.
    c.Backoff.BaseSeconds = 1;
    c.Backoff.MaxSeconds = 1;
    // Runs after the defaults are set and before Save, so a test can override what was assigned
    // above.
    if (configure) configure(c);
    EXPECT_OK(fsutil::Real().EnsureDir(tmp_.Join(name), 0750));
    c.SetPath(tmp_.Join(name + "/config.json"));
    EXPECT_OK(c.Save());
    // The spaces and the newline around the token are deliberate: enrollment succeeds only if the
    // agent trims them.
    testutil::WriteFile(TokenPath(name), "  " + token_ + "\n", 0600);
    return c.Path();
  }
  // Pushes a signed command and waits for its result.
  base::Result<protocol::ResultPayload> Answer(const devplane::CommandOrder& order) {
    // A failed push is returned at once instead of waiting 30 s for a result that cannot come.
    auto cmd = server_->PushCommand(order);
    if (!cmd.ok()) return cmd.error();
    return server_->WaitResult(cmd->CommandID, 30s);
  }
  std::string TokenPath(const std::string& name) { return tmp_.Join(name + "/enrollment.token"); }
  // Process opens this file for appending, so a second Start with the same name adds to the first
  // run's output.
  std::string Out(const std::string& name) { return tmp_.Join(name + "/stdout"); }
  std::string Err(const std::string& name) { return tmp_.Join(name + "/stderr"); }

  // Call WriteConfig(name) first: it creates the directory that the output files are opened in.
  // The caller owns the process, and dropping the pointer kills a child that has not been waited
  // for.
  std::unique_ptr<Process> Start(const std::string& name,
                                 const std::vector<std::string>& extra_env = {}) {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{DOVEVAV_TESTKEYS_BINARY, "run", "--config",
                                 tmp_.Join(name + "/config.json"), "--enrollment-token",
                                 TokenPath(name)},
        Out(name), Err(name), extra_env);
    EXPECT_TRUE(p->started());
    return p;
  }

  // The agent's log records with message `msg` (and matching `pred`).
  std::vector<base::Json> Logs(const std::string& name, std::string_view msg,
                               const std::function<bool(const base::Json&)>& pred = {}) {
    // Rereads the whole file on each call. A line that does not parse, such as a record still
    // being written, is skipped and picked up by a later call.
    std::vector<base::Json> out;
    for (const auto& line : base::Split(testutil::ReadFileOrEmpty(Out(name)), "\n")) {
      auto j = base::ParseJson(line);
      if (!j.ok() || !j->is_object() || (*j)["msg"] != msg) continue;
      if (pred && !pred(*j)) continue;
      out.push_back(*j);
    }
    return out;
  }
  // `n` counts matches since the file was created, not since this call, so an old record can
  // satisfy the wait at once.
  bool WaitLog(const std::string& name, std::string_view msg,
               const std::function<bool(const base::Json&)>& pred = {}, size_t n = 1) {
    return Eventually([&] { return Logs(name, msg, pred).size() >= n; });
  }

  // Stops the agent with SIGTERM; its exit status.
  int Terminate(Process& p) {
    // -1 means still running after 30 s. It cannot clash with a real status: exits give 0 to 255,
    // and death by an unhandled SIGTERM gives 128 + 15 = 143.
    p.Signal(SIGTERM);
    auto st = p.Wait(30s);
    return st.value_or(-1);
  }

  // The first "state" is StateDir, the second a directory the agent keeps inside it. The file is
  // read anew on each call.
  std::string AgentID(const std::string& name) {
    return config::LoadState(tmp_.Join(name + "/state/state/agent.json")).state.AgentID;
  }
  std::string BearerToken(const std::string& name) {
    return config::LoadState(tmp_.Join(name + "/state/state/agent.json")).state.AgentToken;
  }
  // Gives null when the file is absent or does not parse. Indexing that null gives null again, so
  // a poll on ["state"] is simply false until the entry appears.
  base::Json JournalEntry(const std::string& name, const std::string& id) {
    return base::ParseJson(
               testutil::ReadFileOrEmpty(tmp_.Join(name + "/state/commands/" + id + ".json")))
        .value_or(base::Json());
  }
  // `index` counts the hellos this server instance has received, from 0, so after one agent
  // restart the new process's hello is number 1. Returns null on failure, which a caller can
  // assert on.
  base::Json HelloPayload(size_t index) {
    auto hello = server_->WaitMessage("agent.hello", index, 30s);
    EXPECT_TRUE(hello.ok());
    if (!hello.ok()) return base::Json();
    return base::ParseJson(hello->envelope.Payload).value_or(base::Json());
  }
  // Call it after the agent has ended, so that its last output is covered too. The bearer token
  // must not be empty, because searching for an empty string succeeds at position 0 and would look
  // like a leak.
  void ExpectNoTokensLogged(const std::string& name) {
    const std::string out =
        testutil::ReadFileOrEmpty(Out(name)) + testutil::ReadFileOrEmpty(Err(name));
    EXPECT_EQ(out.find(token_), std::string::npos);
    const std::string bearer = BearerToken(name);
    ASSERT_FALSE(bearer.empty());
    EXPECT_EQ(out.find(bearer), std::string::npos);
  }

  // Declared first and so destroyed last: the server is torn down while its directory still
  // exists.
  testutil::TempDir tmp_;
  devplane::ServerOptions server_opts_;
  std::unique_ptr<devplane::Server> server_;
  std::string token_;
};

}  // namespace dovevav::integration
