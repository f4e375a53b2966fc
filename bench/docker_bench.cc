// The engine client's own cost per request: an inspection (request, JSON answer, decoding)
// and a ping through the client against the in-process fake engine, beside the same
// exchange written by hand on one kept-alive unix socket (the floor any client pays: the
// fake engine's parsing and the socket round trip). The difference is the client's
// overhead per call: libcurl's request building and parsing, the pool, the JSON decoding.
//
// BM_SnapshotOf200Containers: the container half of one snapshot over 200 managed
// containers (16 in a short run) whose stats answers each take 1 s (as a real engine's
// two-reading sample does). Its counters give the number of containers, the seconds taken,
// the seconds a one-after-another pass would take and the speed-up against it; the telemetry
// budget is 30 s.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench/bench_env.h"
#include "internal/docker/client.h"
#include "internal/telemetry/engine_containers.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/fake_engine.h"

namespace dovevav::docker {
namespace {

const char* kInspect =
    R"({"Id":"0123456789abcdef","Name":"/app-x-a-1","RestartCount":0,)"
    R"("State":{"Status":"running","Running":true,"ExitCode":0,)"
    R"("StartedAt":"2024-01-01T00:00:00.000000000Z","FinishedAt":"0001-01-01T00:00:00Z"},)"
    R"("Config":{"Image":"hx-app:1","Labels":{"hx.managed":"true","hx.applicationId":"app_1"}},)"
    R"("HostConfig":{"Memory":268435456,"NanoCpus":1000000000},)"
    R"("NetworkSettings":{"Ports":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]}}})";

// One engine for the whole run, stopped (and its directory removed) at exit.
testutil::FakeEngine& Engine() {
  static testutil::FakeEngine engine;
  static const bool routed = [] {
    engine.Reply("GET", "/containers/.*/json", 200, kInspect);
    return true;
  }();
  (void)routed;
  return engine;
}

// Sends one request on a kept-alive connection and reads its whole answer.
bool RawExchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    return false;
  }
  buf.clear();
  size_t need = std::string::npos;
  char tmp[16384];
  while (need == std::string::npos || buf.size() < need) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    if (need == std::string::npos) {
      const size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t cl = buf.find("Content-Length: ");
      need = end + 4 + (cl < end ? std::stoul(buf.substr(cl + 16)) : 0);
    }
  }
  return true;
}

void RawRoundTrip(benchmark::State& state, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Engine().socket().c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!RawExchange(fd, request, buf)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  ::close(fd);
}

void BM_RawSocketPing(benchmark::State& state) {
  RawRoundTrip(state, "GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n");
}
BENCHMARK(BM_RawSocketPing);

void BM_RawSocketInspect(benchmark::State& state) {
  RawRoundTrip(state, "GET /v1.43/containers/app-x-a-1/json HTTP/1.1\r\nHost: docker\r\n\r\n");
}
BENCHMARK(BM_RawSocketInspect);

std::unique_ptr<Client> NewClient() {
  ClientOptions o;
  o.socket = Engine().socket();
  return std::move(*Client::New(o));
}

void BM_ClientPing(benchmark::State& state) {
  auto client = NewClient();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (!client->Ping(ctx).ok()) {
      state.SkipWithError("ping failed");
      break;
    }
  }
}
BENCHMARK(BM_ClientPing);

void BM_ClientInspect(benchmark::State& state) {
  auto client = NewClient();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = client->Inspect(ctx, "app-x-a-1");
    if (!r.ok()) {
      state.SkipWithError("inspect failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientInspect);

// Eight callers at once share the pool.
void BM_ClientInspectConcurrent(benchmark::State& state) {
  static std::unique_ptr<Client> client = NewClient();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = client->Inspect(ctx, "app-x-a-1");
    if (!r.ok()) {
      state.SkipWithError("inspect failed");
      break;
    }
  }
}
BENCHMARK(BM_ClientInspectConcurrent)->Threads(8)->UseRealTime();

void BM_SnapshotOf200Containers(benchmark::State& state) {
  const int kContainers = bench::Sized(200, 16);
  constexpr auto kStatsDelay = std::chrono::seconds(1);
  testutil::FakeEngine engine;
  testutil::FakeContainers model(engine);
  for (int i = 0; i < kContainers; ++i) {
    testutil::FakeContainer c;
    const std::string n = std::to_string(i);
    c.name = "app-app_01J" + std::string(23 - n.size(), '0') + n + "-a-1";
    model.Add(std::move(c));
  }
  model.set_stats_delay(kStatsDelay);
  ClientOptions o;
  o.socket = engine.socket();
  auto client = std::move(*Client::New(o));
  telemetry::EngineContainers source(client.get());
  const auto ctx = base::Context::Background();
  double seconds = 0;
  for (auto _ : state) {
    std::vector<protocol::ContainerTelemetry> out;
    protocol::ProxyTelemetry proxy;
    const auto t0 = std::chrono::steady_clock::now();
    base::Error err = source.CollectContainers(ctx, &out, &proxy);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err || out.size() != static_cast<size_t>(kContainers) || !out.back().CPUPercent) {
      state.SkipWithError("snapshot incomplete");
      break;
    }
  }
  const double sequential = kContainers * std::chrono::duration<double>(kStatsDelay).count();
  state.counters["containers"] = kContainers;
  state.counters["seconds"] = seconds;
  state.counters["sequential_seconds"] = sequential;
  state.counters["speedup_vs_sequential"] = seconds > 0 ? sequential / seconds : 0;
  state.counters["budget_seconds"] = 30;
}
BENCHMARK(BM_SnapshotOf200Containers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovevav::docker
