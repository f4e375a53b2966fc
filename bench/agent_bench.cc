// Command round trip through a real agent: the development control plane on loopback signs
// and pushes a command frame, the agent verifies it, journals it, runs it (an unsupported
// type, so the executor answers at once), journals the result, queues it on the control lane
// and flushes it; the time ends when the control plane has accepted the result. Reported:
// p50 and p99 over the iterations, and the fsyncs the agent made per command (counted by
// interposing fsync; only files under the agent's own directories count, the control plane's
// records do not). The count includes the journal write of the control plane's result
// acknowledgement, which the loop waits for outside the timed part.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_env.h"
#include "internal/agentd/agent.h"
#include "internal/fsutil/file_system.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace {

std::atomic<int64_t> g_agent_fsyncs{0};
std::string g_agent_root;  // set before any agent thread exists

bool UnderAgentRoot(int fd) {
  if (g_agent_root.empty()) return false;
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  return std::string_view(buf, static_cast<size_t>(n)).rfind(g_agent_root, 0) == 0;
}

}  // namespace

// Every fsync of this process goes through here.
extern "C" int fsync(int fd) {
  if (UnderAgentRoot(fd)) g_agent_fsyncs.fetch_add(1);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace dovevav {
namespace {

using namespace std::chrono_literals;

void BM_CommandRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/agent-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  g_agent_root = root + "/agent";

  auto init = devplane::InitDir(root + "/plane");
  if (!init.ok()) return state.SkipWithError(init.error().Message().c_str());
  devplane::ServerOptions sopts;
  sopts.dir = root + "/plane";
  sopts.outgoing_poll = base::Duration(0);
  auto server = devplane::Server::Start(sopts);
  if (!server.ok()) return state.SkipWithError(server.error().Message().c_str());

  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->ControlPlaneURL = (*server)->URL();
  cfg->StateDir = g_agent_root + "/state";
  cfg->RuntimeDir = g_agent_root + "/run";
  cfg->DataDir = g_agent_root + "/data";
  cfg->LogLevel = "error";
  cfg->SetPath(g_agent_root + "/config.json");
  (void)fsutil::Real().EnsureDir(g_agent_root, 0750);
  (void)cfg->Save();
  auto agent_state = std::make_shared<config::State>();
  agent_state->SetPath(cfg->AgentStatePath());
  auto id = identity::Identity::Generate();
  auto verifier = identity::Verifier::FromKeyList((*server)->TrustedKey());
  agentd::Overrides o;
  o.control_plane_roots_pem = (*server)->ca_pem();
  auto agent = agentd::Agent::New(cfg, agent_state, std::make_shared<const identity::Identity>(*id),
                                  *verifier, logging::Logger(), nullptr, o);
  if (!agent.ok()) return state.SkipWithError(agent.error().Message().c_str());
  (void)fsutil::Real().WriteAtomic(root + "/token", init->enrollment_token, 0600);
  if (auto err = (*agent)->EnrollIfNeeded(base::Context::Background(), root + "/token")) {
    return state.SkipWithError(err.Message().c_str());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { (*agent)->Run(ctx); });
  if (!(*server)->WaitMessage("agent.hello", 0, 30s).ok()) {
    cancel();
    runner.join();
    return state.SkipWithError("agent did not connect");
  }

  devplane::CommandOrder order;
  order.type = "logs.read";
  order.timeout_seconds = 60;
  std::vector<double> ms;
  int64_t fsyncs = 0;
  for (auto _ : state) {
    const int64_t f0 = g_agent_fsyncs.load();
    const auto t0 = std::chrono::steady_clock::now();
    auto cmd = (*server)->PushCommand(order);
    auto result = cmd.ok() ? (*server)->WaitResult(cmd->CommandID, 30s)
                           : base::Result<protocol::ResultPayload>(cmd.error());
    const auto t1 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      state.SkipWithError(result.error().Message().c_str());
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.PauseTiming();
    // The acknowledgement's journal write belongs to this command's cost.
    for (int i = 0; i < 3000; i++) {
      auto e = (*agent)->Journal().Get(cmd->CommandID);
      if (e.ok() && e->ResultAcknowledged) break;
      std::this_thread::sleep_for(1ms);
    }
    fsyncs += g_agent_fsyncs.load() - f0;
    state.ResumeTiming();
  }
  cancel();
  runner.join();
  (void)(*agent)->Close();
  agent->reset();
  server->reset();
  std::filesystem::remove_all(root);

  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["fsyncs_per_command"] = static_cast<double>(fsyncs) / ms.size();
}
BENCHMARK(BM_CommandRoundTrip)
    ->Iterations(bench::Sized(200, 20))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace dovevav
