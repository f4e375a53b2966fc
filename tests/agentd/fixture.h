// An in-process agent against the development control plane on loopback: a temporary
// directory tree, a configuration pointing at the control plane, captured log records, and
// Run on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentd/agent.h"
#include "internal/base/json.h"
#include "internal/logging/format.h"
#include "internal/logging/logger.h"
#include "tests/testutil/testutil.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace dovevav::agentd::fixtures {

using namespace std::chrono_literals;

// Collects JSON log lines and lets tests wait for a record.
class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<logging::Sink>([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
          return base::Error();
        })) {}

  const std::shared_ptr<logging::Sink>& sink() const { return sink_; }

  // Records whose "msg" is `msg` (and that satisfy `pred`, when given).
  std::vector<base::Json> Find(std::string_view msg,
                               const std::function<bool(const base::Json&)>& pred = {}) const {
    std::lock_guard lock(mu_);
    return FindLocked(msg, pred);
  }
  size_t Count(std::string_view msg) const { return Find(msg).size(); }

  // Waits until at least `n` such records exist; the n-th one.
  std::optional<base::Json> Wait(std::string_view msg, base::Duration timeout = 30s,
                                 const std::function<bool(const base::Json&)>& pred = {},
                                 size_t n = 1) const {
    std::unique_lock lock(mu_);
    std::vector<base::Json> found;
    cv_.wait_for(lock, timeout, [&] {
      found = FindLocked(msg, pred);
      return found.size() >= n;
    });
    if (found.size() < n) return std::nullopt;
    return found[n - 1];
  }

  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::vector<base::Json> FindLocked(std::string_view msg,
                                     const std::function<bool(const base::Json&)>& pred) const {
    std::vector<base::Json> out;
    for (const auto& line : lines_) {
      auto j = base::ParseJson(line);
      if (!j.ok() || !j->is_object()) continue;
      auto it = j->find("msg");
      if (it == j->end() || *it != msg) continue;
      if (pred && !pred(*j)) continue;
      out.push_back(std::move(*j));
    }
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::shared_ptr<logging::Sink> sink_;
};

// Polls `cond` until it holds or `timeout` passed.
inline bool Eventually(const std::function<bool()>& cond, base::Duration timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "test.sleep": sleeps {"ms": N} milliseconds or until its context ends.
class SleepCommand : public command::Command {
 public:
  explicit SleepCommand(base::Duration d) : d_(d) {}
  base::Result<command::Outcome> Execute(const base::Context& ctx, command::Handle&) override {
    if (base::Error err = base::SleepFor(ctx, d_)) return err;
    return command::Succeeded();
  }
  base::Error Cleanup(const base::Context&, command::Handle&) override { return base::Error(); }
  base::Result<command::Outcome> Recover(const base::Context&, command::Handle&) override {
    return command::Failed("agent_restarted", "interrupted", true);
  }

 private:
  base::Duration d_;
};

inline void RegisterSleep(command::Registry& r) {
  r.Register("test.sleep",
             [](std::string_view payload,
                const command::Deps&) -> base::Result<std::unique_ptr<command::Command>> {
               auto j = base::ParseJson(payload);
               if (!j.ok()) return j.error();
               if (!j->is_object() || !(*j)["ms"].is_number_integer())
                 return base::Errorf("bad payload");
               const int64_t ms = (*j)["ms"].get<int64_t>();
               return std::unique_ptr<command::Command>(
                   std::make_unique<SleepCommand>(std::chrono::milliseconds(ms)));
             });
}

// A command of type "test.sleep" (outside the catalogue, so it needs its own timeout).
inline devplane::CommandOrder SleepOrder(int64_t ms) {
  devplane::CommandOrder s;
  s.type = "test.sleep";
  s.payload = "{\"ms\":" + std::to_string(ms) + "}";
  s.timeout_seconds = 60;
  s.resource_key = "test";
  return s;
}

inline devplane::CommandOrder Order(std::string type) {
  devplane::CommandOrder s;
  s.type = std::move(type);
  s.timeout_seconds = 60;
  return s;
}

// A host collector with figures the test sets.
class FakeHost : public telemetry::SystemCollector {
 public:
  FakeHost() {
    sys.UptimeSeconds = 4242;
    sys.CPU.Cores = 2;
    sys.Memory.TotalBytes = 1 << 30;
    sys.Memory.AvailableBytes = 1 << 29;
    sys.Memory.UsedBytes = 1 << 29;
    sys.OS.Name = "Debian";
    host.Hostname = "test-host";
    host.OS = "Debian";
    host.Arch = "amd64";
    host.CPUCores = 2;
  }
  base::Result<std::string> BootID() override { return std::string("boot-of-the-test-host"); }
  base::Error Collect(const base::Context&, protocol::SystemTelemetry* out) override {
    std::lock_guard lock(mu);
    *out = sys;
    return base::Error();
  }
  base::Error Host(const base::Context&, protocol::HostFact* out) override {
    *out = host;
    return base::Error();
  }
  base::Result<std::string> MachineID() override { return std::string("machine-of-the-test"); }
  base::Error Updates(const base::Context&, protocol::UpdatesTelemetry* out) override {
    std::lock_guard lock(mu);
    *out = updates;
    return base::Error();
  }

  std::mutex mu;
  protocol::SystemTelemetry sys;
  protocol::UpdatesTelemetry updates;
  protocol::HostFact host;
};

// The rounds of the background loop on a fake clock: a test moves the clock and waits until
// the loop has acted on the new reading.
class Rounds {
 public:
  std::function<void(base::SteadyTime)> Hook() {
    return [this](base::SteadyTime t) {
      std::lock_guard lock(mu_);
      if (t > last_) last_ = t;
      cv_.notify_all();
    };
  }
  // Moves the clock to `target` (at least half a second ahead, so that the loop wakes) and
  // waits for the round at that reading.
  bool AdvanceTo(base::FakeClock& clock, base::SteadyTime target) {
    clock.Advance(target - clock.SteadyNow());
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return last_ >= target; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::SteadyTime last_{};
};

struct EnvOptions {
  devplane::ServerOptions server;  // dir is filled in
  bool start_server = true;
  std::function<void(config::Config&)> configure;
};

class AgentEnv {
 public:
  explicit AgentEnv(EnvOptions opts = {}) {
    plane_dir_ = tmp_.Join("plane");
    if (opts.start_server) {
      auto init = devplane::InitDir(plane_dir_);
      EXPECT_TRUE(init.ok()) << init.error().Message();
      if (init.ok()) enrollment_token = init->enrollment_token;
      opts.server.dir = plane_dir_;
      if (opts.server.outgoing_poll == 100ms) opts.server.outgoing_poll = base::Duration(0);
      server_opts_ = opts.server;
      StartServer();
    }

    cfg = std::make_shared<config::Config>(config::Default());
    cfg->ControlPlaneURL = server ? server->URL() : "https://127.0.0.1:1";
    cfg->StateDir = tmp_.Join("state");
    cfg->RuntimeDir = tmp_.Join("run");
    cfg->DataDir = tmp_.Join("data");
    cfg->SigningKeyPath = tmp_.Join("keys/agent.key");
    cfg->EncryptionKeyPath = tmp_.Join("keys/agent.enc.key");
    cfg->LogLevel = "debug";
    cfg->Backoff.BaseSeconds = 1;
    cfg->Backoff.MaxSeconds = 1;
    cfg->SetPath(tmp_.Join("config.json"));
    if (opts.configure) opts.configure(*cfg);
    EXPECT_TRUE(cfg->Save().ok());

    state = std::make_shared<config::State>();
    state->SetPath(cfg->AgentStatePath());
    auto generated = identity::Identity::Generate();
    EXPECT_TRUE(generated.ok());
    id = std::make_shared<const identity::Identity>(std::move(*generated));
    token_path = tmp_.Join("enrollment.token");
    testutil::WriteFile(token_path, enrollment_token + "\n", 0600);
  }

  ~AgentEnv() {
    Stop();
    if (agent) (void)agent->Close();
    agent.reset();
    server.reset();
  }

  void StartServer() {
    auto s = devplane::Server::Start(server_opts_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  // Assembles the agent; `trusted` false builds it without a verifier.
  void Build(bool trusted = true, TestSeams seams = {}) {
    std::optional<identity::Verifier> verifier;
    if (trusted && server) {
      auto v = identity::Verifier::FromKeyList(server->TrustedKey());
      ASSERT_TRUE(v.ok());
      verifier = std::move(*v);
    }
    Overrides o;
    if (server) o.control_plane_roots_pem = server->ca_pem();
    o.caddy_admin_url = caddy_admin_url;
    o.docker_socket = docker_socket;
    auto a = Agent::New(cfg, state, id, std::move(verifier),
                        logging::New("debug", "json", logs.sink(), redactor), redactor, o,
                        std::move(seams));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    agent = std::move(*a);
  }

  void Enroll() {
    auto err = agent->EnrollIfNeeded(base::Context::Background(), token_path);
    ASSERT_FALSE(err) << err.Message();
  }

  // Build, enrol, run, and wait for the first hello.
  void StartConnected(bool trusted = true, TestSeams seams = {}) {
    Build(trusted, std::move(seams));
    Enroll();
    Start();
    ASSERT_TRUE(server->WaitMessage("agent.hello", 0, 30s).ok()) << logs.All();
    ASSERT_TRUE(Eventually([&] { return agent->Connected(); }));
  }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { agent->Run(ctx); });
  }

  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }

  std::string AgentID() const { return state->Fields().AgentID; }
  std::string Join(const std::string& name) const { return tmp_.Join(name); }

  testutil::TempDir tmp_;
  std::string plane_dir_;
  devplane::ServerOptions server_opts_;
  std::string enrollment_token;
  std::string token_path;
  // Nothing listens there unless a test serves it: never the host's Caddy.
  std::string caddy_admin_url = "http://127.0.0.1:1";
  // No engine unless a test gives one: the host's own engine is never touched.
  std::string docker_socket = std::string(kNoDockerSocket);
  std::unique_ptr<devplane::Server> server;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<config::State> state;
  std::shared_ptr<const identity::Identity> id;
  std::shared_ptr<redact::Redactor> redactor = std::make_shared<redact::Redactor>();
  LogCapture logs;
  std::unique_ptr<Agent> agent;

 private:
  base::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace dovevav::agentd::fixtures
