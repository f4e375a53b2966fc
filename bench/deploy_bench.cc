// "application.deploy" through the executor, as the agent runs it, against the fake engine
// model (tests/testutil/fake_containers.h: builds and containers in memory, each container
// serving its image's index.html on a loopback port) and a real private Caddy (the benchmark
// is skipped where Caddy is absent); the source tarball comes from a loopback HTTPS server.
// Each iteration is one blue/green switch (v1 live, v2 deployed, then back to v1, ...), with
// drainSeconds 0 and an HTTP check that passes at its first probe, so no step waits on a timer.
//
//   BM_BlueGreenDeploy/tmpfs:0 the agent's directories under $TMPDIR (or /tmp): every journal,
//                              state and secret write is fsynced to that disk
//   BM_BlueGreenDeploy/tmpfs:1 the same under /dev/shm: fsync costs nothing there, so this is
//                              the agent's processing without the durability waits
//
// Counters, per deploy (means over the iterations):
//   wall_ms              the command's wall time, through the executor
//   <step>_ms            each step's duration as the command's result reports it (ms grain);
//                        promoting_ms includes Caddy loading its new configuration
//   engine_ms            time the engine spent answering the agent's requests (the fake
//                        engine's handler time, the model's build included)
//   agent_ms             wall_ms - engine_ms: the agent's own time per deploy, its file
//                        writes and Caddy's reload included (goal: < 100 ms)
//   fsyncs               flushes (file and directory fsyncs) through the file layer of the
//                        journal, the application state, secret and environment stores and
//                        routes.json; the work tree's directory flushes in the source unpack
//                        use the real file system directly and are not counted (strace sees
//                        them)
//
//   BM_DrainFiveSeconds/in_flight:0 a switch with drainSeconds 5 from an idle old colour, the
//                                   drain waiting its whole time (what it does where Caddy
//                                   cannot count the old colour's requests in flight)
//   BM_DrainFiveSeconds/in_flight:1 the same, the drain ending once Caddy shows the old colour
//                                   idle for two polls in a row
//   Counters: wall_ms (the whole deploy), drain_ms (the drain wait the result reports).
//
//   build/bench/deploy_bench --benchmark_min_time=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/counting_fs.h"
#include "tests/deploy/deploy_rig.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/fake_engine.h"

namespace {

using namespace dovevav;
using Clock = std::chrono::steady_clock;

// The fake engine and the file layer first: they outlive the rig, whose executor and stores
// use them.
struct World {
  testutil::FakeEngine engine;
  testutil::FakeContainers containers{engine};
  bench::CountingFs fs;
  deploy_test::DeployRig rig;
  std::string why_not;
  int next = 0;
  std::string sources[2];

  int64_t drain_seconds = 0;

  explicit World(bool count_in_flight = true) {
    rig.fs = &fs;
    why_not = rig.Start(engine.socket());
    if (!why_not.empty()) return;
    if (!count_in_flight) {
      proxy::RouterOptions ro;
      ro.admin_url = rig.caddy->AdminURL();
      ro.listen.listen = {"127.0.0.1:" + std::to_string(rig.caddy->http_port())};
      ro.listen.http_port = rig.caddy->http_port();
      ro.hold_replaced_upstreams = false;
      ro.fs = &fs;
      rig.router = proxy::Router::New(rig.dir.Join("data/caddy"), ro);
      why_not = rig.Reopen();
      if (!why_not.empty()) return;
    }
    for (int v = 0; v < 2; ++v) {
      sources[v] =
          rig.Source("v" + std::to_string(v + 1),
                     {{"index.html", "version " + std::to_string(v + 1)}, {"package.json", "{}"}});
    }
  }

  // IDs with a 4-digit counter in the last places.
  static std::string Id(const char* prefix, int n) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%04d", n % 10000);
    return std::string(prefix) + "01HZX3K7Q8M9N0P1R2S3T4" + tail;
  }

  base::Json Payload(int n) const {
    base::Json j = rig.PayloadJson(Id("dep_", n), sources[n % 2]);
    j["strategy"]["drainSeconds"] = drain_seconds;
    j["healthCheck"] = base::Json::parse(R"({"type": "http", "path": "/",
        "intervalSeconds": 1, "timeoutSeconds": 1, "retries": 1, "gracePeriodSeconds": 10})");
    return j;
  }

  // One deploy; its result, or nullopt with the reason in *why.
  std::optional<protocol::ResultPayload> Deploy(std::string* why) {
    const int n = next++;
    auto r = rig.Deploy(Id("cmd_", n), Payload(n));
    if (!r.ok()) {
      *why = r.error().Message();
      return std::nullopt;
    }
    if (r->Status != "succeeded") {
      *why = protocol::ToJson(*r).dump();
      return std::nullopt;
    }
    return *r;
  }
};

// Made at the first use; destroyed at exit, which stops its Caddy.
// A World whose directories (the rig's and Caddy's) are made under `base`.
std::unique_ptr<World> WorldUnder(const std::string& base) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  if (!base.empty()) ::setenv("TMPDIR", base.c_str(), 1);
  auto w = std::make_unique<World>();
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  return w;
}

// The two worlds, made at their first use and destroyed at exit (which stops their Caddy).
struct Worlds {
  std::unique_ptr<World> disk, tmpfs;
  std::string shm;
  ~Worlds() {
    disk.reset();
    tmpfs.reset();
    std::error_code ec;
    if (!shm.empty()) std::filesystem::remove_all(shm, ec);
  }
};
Worlds& TheWorlds() {
  static Worlds w;
  return w;
}

World* WorldFor(bool tmpfs, std::string* why_not) {
  Worlds& ws = TheWorlds();
  if (!tmpfs) {
    if (!ws.disk) ws.disk = WorldUnder("");
    return ws.disk.get();
  }
  if (!ws.tmpfs) {
    std::string tmpl = "/dev/shm/deploy-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      *why_not = "no /dev/shm here";
      return nullptr;
    }
    ws.shm = tmpl;
    ws.tmpfs = WorldUnder(ws.shm);
  }
  return ws.tmpfs.get();
}

// Whether the switches can run: `w` came up and has version 1 live; otherwise `state` is
// skipped with the reason.
bool Ready(benchmark::State& state, World& w) {
  std::string why;
  if (!w.why_not.empty()) {
    state.SkipWithError(w.why_not.c_str());
    return false;
  }
  if (w.next == 0 && !w.Deploy(&why)) {
    state.SkipWithError(("first deploy: " + why).c_str());
    return false;
  }
  return true;
}

// One switch: its result, its wall time added to `wall_ms`; nullopt once `state` is skipped
// for a failed deploy.
std::optional<protocol::ResultPayload> TimedSwitch(benchmark::State& state, World& w,
                                                   double& wall_ms) {
  std::string why;
  const auto t0 = Clock::now();
  auto r = w.Deploy(&why);
  const auto t1 = Clock::now();
  if (!r) {
    state.SkipWithError(why.c_str());
    return std::nullopt;
  }
  wall_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
  return r;
}

void BM_BlueGreenDeploy(benchmark::State& state) {
  std::string why;
  World* wp = WorldFor(state.range(0) == 1, &why);
  if (wp == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  World& w = *wp;
  if (!Ready(state, w)) return;
  double wall = 0, engine = 0;
  std::map<std::string, double> steps;
  int64_t n = 0;
  const int64_t syncs_before = w.fs.syncs();
  for (auto _ : state) {
    const auto engine_before = w.engine.AnswerTime();
    auto r = TimedSwitch(state, w, wall);
    if (!r) return;
    engine +=
        std::chrono::duration<double, std::milli>(w.engine.AnswerTime() - engine_before).count();
    for (const auto& s : r->Steps) steps[s.Step] += static_cast<double>(s.DurationMs);
    ++n;
  }
  if (n == 0) return;
  const double per = 1.0 / static_cast<double>(n);
  for (const auto& [name, ms] : steps) state.counters[name + "_ms"] = ms * per;
  state.counters["wall_ms"] = wall * per;
  state.counters["engine_ms"] = engine * per;
  state.counters["agent_ms"] = (wall - engine) * per;
  state.counters["fsyncs"] = static_cast<double>(w.fs.syncs() - syncs_before) * per;
}
BENCHMARK(BM_BlueGreenDeploy)->ArgName("tmpfs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

void BM_DrainFiveSeconds(benchmark::State& state) {
  static std::unique_ptr<World> worlds[2];
  const bool in_flight = state.range(0) == 1;
  std::unique_ptr<World>& wp = worlds[in_flight ? 1 : 0];
  if (!wp) {
    wp = std::make_unique<World>(in_flight);
    wp->drain_seconds = 5;
  }
  World& w = *wp;
  if (!Ready(state, w)) return;
  double wall = 0, drain = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto r = TimedSwitch(state, w, wall);
    if (!r) return;
    drain += r->Result.value("drainMilliseconds", 0.0);
    ++n;
  }
  if (n == 0) return;
  state.counters["wall_ms"] = wall / static_cast<double>(n);
  state.counters["drain_ms"] = drain / static_cast<double>(n);
}
BENCHMARK(BM_DrainFiveSeconds)
    ->ArgName("in_flight")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
