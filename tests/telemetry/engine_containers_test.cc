// The container half of snapshots against the in-process engine: which containers are
// reported and with what, the cap, list order under parallel sampling, and failures.
#include "internal/telemetry/engine_containers.h"

#include <gtest/gtest.h>

#include "tests/testutil/fake_containers.h"

namespace dovevav::telemetry {
namespace {

using namespace std::chrono_literals;
using testutil::FakeContainer;

const base::Context kBg = base::Context::Background();

// A valid application id whose 26-character body ends in the number n.
std::string AppID(int n) {
  // "01J" and 23 more characters make up the 26. AppID(12) is app_01J, then 21 zeros, then 12; n
  // must not be negative.
  std::string body = std::to_string(n);
  return "app_01J" + std::string(23 - body.size(), '0') + body;
}

FakeContainer C(std::string name) {
  FakeContainer c;
  c.name = std::move(name);
  return c;
}

// Members are built in this order and destroyed in reverse: the model needs the engine, and the
// client, which connects to the engine's socket, goes away first.
struct Fixture {
  testutil::FakeEngine engine;
  testutil::FakeContainers model{engine};
  std::unique_ptr<docker::Client> client;
  Fixture() {
    docker::ClientOptions o;
    o.socket = engine.socket();
    client = std::move(*docker::Client::New(o));
  }
  // Runs one collection with a fresh EngineContainers and an empty output list. Callers that pass
  // no err judge by the returned list alone.
  std::vector<protocol::ContainerTelemetry> Collect(protocol::ProxyTelemetry* proxy,
                                                    base::Error* err = nullptr) {
    EngineContainers src(client.get());
    std::vector<protocol::ContainerTelemetry> out;
    base::Error e = src.CollectContainers(kBg, &out, proxy);
    if (err != nullptr) *err = e;
    return out;
  }
};

TEST(EngineContainers, ReportsManagedContainersWithTheirFigures) {
  Fixture f;
  const std::string app = "app-" + AppID(1) + "-a-1";
  f.model.Add(C(app));  // id from the name; default sample
  FakeContainer labelled = C("app-" + AppID(2) + "-b-1");
  // The name also carries an id, AppID(2), but the label takes precedence.
  labelled.labels = {{"hx.applicationId", "app_fromlabel"}, {"hx.deploymentId", "dep_1"}};
  labelled.health = "Healthy";
  labelled.memory_limit = 512 << 20;  // the inspection's limit wins over the sample's
  f.model.Add(labelled);
  f.model.Add(C("web-1"));  // no role, not managed: skipped
  FakeContainer managed = C("web-2");
  // The name gives no role, so the label alone gets this container listed, with role "unknown".
  managed.labels = {{"hx.managed", "true"}};
  managed.health = "degraded";
  f.model.Add(managed);
  FakeContainer not_quite = C("web-3");
  // The label value has to be exactly "true"; this one is left out.
  not_quite.labels = {{"hx.managed", "True"}};
  f.model.Add(not_quite);
  FakeContainer exited = C("postgres-db_01J00000000000000000000000");
  exited.state = "exited";
  exited.exit_code = 137;
  // The engine's zero time stands for "not set" and has to come out as no start time.
  exited.started_at = "0001-01-01T00:00:00Z";
  exited.restart_count = 3;
  // Zero system delta: no CPU figure can be computed.
  exited.stats = R"({"cpu_stats":{"cpu_usage":{"total_usage":5},"system_cpu_usage":7},)"
                 R"("precpu_stats":{"cpu_usage":{"total_usage":1},"system_cpu_usage":7},)"
                 R"("memory_stats":{"usage":100,"stats":{"cache":120}}})";
  f.model.Add(exited);
  FakeContainer caddy = C("caddy");
  caddy.state = "restarting";
  caddy.health = "starting";
  f.model.Add(caddy);

  protocol::ProxyTelemetry proxy;
  // Starting values as a caller would set them, so the later checks show that the caddy container
  // replaced both.
  proxy.State = proxy.Health = "unknown";
  base::Error err;
  auto got = f.Collect(&proxy, &err);
  ASSERT_FALSE(err) << err.Message();
  // Seven were added; web-1 and web-3 are left out, and the rest keep their list order.
  ASSERT_EQ(got.size(), 5u);

  EXPECT_EQ(got[0].Name, app);
  EXPECT_EQ(got[0].Role, "application");
  EXPECT_EQ(got[0].ApplicationID, AppID(1));
  EXPECT_EQ(got[0].DeploymentID, "");
  EXPECT_EQ(got[0].Image, "hx-local/app:1");
  EXPECT_EQ(got[0].State, "running");
  EXPECT_EQ(got[0].Health, "none");
  EXPECT_EQ(got[0].StartedAt, std::optional<std::string>("2026-01-02T03:04:05.678Z"));
  EXPECT_EQ(got[0].ExitCode, std::nullopt);
  EXPECT_EQ(got[0].CPUPercent, std::optional<double>(20.0));
  // 70 MiB in use under a limit of 1 GiB, both from the default sample.
  EXPECT_EQ(got[0].MemoryUsedBytes, std::optional<int64_t>(70 << 20));
  EXPECT_EQ(got[0].MemoryLimitBytes, std::optional<int64_t>(1 << 30));

  EXPECT_EQ(got[1].ApplicationID, "app_fromlabel");
  EXPECT_EQ(got[1].DeploymentID, "dep_1");
  EXPECT_EQ(got[1].Health, "healthy");
  EXPECT_EQ(got[1].MemoryLimitBytes, std::optional<int64_t>(512 << 20));

  EXPECT_EQ(got[2].Name, "web-2");
  EXPECT_EQ(got[2].Role, "unknown");
  EXPECT_EQ(got[2].Health, "unknown");

  EXPECT_EQ(got[3].Role, "postgres");
  EXPECT_EQ(got[3].State, "exited");
  EXPECT_EQ(got[3].ExitCode, std::optional<int64_t>(137));
  EXPECT_EQ(got[3].StartedAt, std::nullopt);
  EXPECT_EQ(got[3].RestartCount, 3);
  // The sample was read, so the figure is present as 0: the CPU delta is 5 - 1 = 4, but the system
  // delta is 7 - 7 = 0.
  EXPECT_EQ(got[3].CPUPercent, std::optional<double>(0.0));
  // Cache is taken off usage, and 100 - 120 is held at 0 instead of going negative. Neither the
  // sample nor the inspection names a limit, so none is reported.
  EXPECT_EQ(got[3].MemoryUsedBytes, std::optional<int64_t>(0));
  EXPECT_EQ(got[3].MemoryLimitBytes, std::nullopt);

  EXPECT_EQ(got[4].Role, "proxy");
  EXPECT_EQ(proxy.State, "creating");
  EXPECT_EQ(proxy.Health, "starting");
}

TEST(EngineContainers, FailedDetailsLeaveDefaultsAndAFailedListIsAnError) {
  Fixture f;
  f.model.Add(C("minio"));
  // Both calls for this container fail while the list still works. The container must stay in the
  // snapshot with what the list alone tells.
  f.model.Fail("inspect", "minio", 500, "boom");
  f.model.Fail("stats", "minio", 500, "boom");
  protocol::ProxyTelemetry proxy;
  auto got = f.Collect(&proxy);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Role, "storage");
  EXPECT_EQ(got[0].State, "running");  // as listed
  // "unknown" and not "none": without an inspection it is not known whether a health check exists.
  EXPECT_EQ(got[0].Health, "unknown");
  EXPECT_EQ(got[0].StartedAt, std::nullopt);
  EXPECT_EQ(got[0].CPUPercent, std::nullopt);
  EXPECT_EQ(got[0].MemoryUsedBytes, std::nullopt);
  EXPECT_EQ(got[0].MemoryLimitBytes, std::nullopt);

  f.engine.Reply("GET", "/containers/json", 500, R"({"message":"engine broke"})");
  // Two blank records and the "sentinel" state mark the outputs, so any write before the error is
  // returned would show. A failed list must leave both as they were.
  std::vector<protocol::ContainerTelemetry> untouched(2);
  proxy.State = "sentinel";
  EngineContainers src(f.client.get());
  base::Error err = src.CollectContainers(kBg, &untouched, &proxy);
  // all=1 asks for stopped containers too, which is how exited ones get into a snapshot.
  EXPECT_EQ(err.Message(), "docker GET /v1.43/containers/json?all=1: HTTP 500: engine broke");
  EXPECT_EQ(untouched.size(), 2u);
  EXPECT_EQ(proxy.State, "sentinel");
}

// 250 qualifying containers: the first 200 in list order, sampled at most eight at a time
// (and more than one at a time).
TEST(EngineContainers, CapsAtTwoHundredInListOrderSamplingInParallel) {
  Fixture f;
  for (int i = 0; i < 250; ++i) f.model.Add(C("app-" + AppID(i) + "-a-1"));
  // Holds each sample open long enough for others to overlap it; without the delay the check for
  // more than one at a time could fail by chance. Eight at a time, 200 samples take about 25 * 20
  // ms = 0.5 s.
  f.model.set_stats_delay(20ms);
  protocol::ProxyTelemetry proxy;
  auto got = f.Collect(&proxy);
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    // Samples may finish in any order, but each result has to land in its container's list
    // position.
    EXPECT_EQ(got[i].ApplicationID, AppID(i));
    EXPECT_TRUE(got[i].CPUPercent.has_value()) << i;
  }
  EXPECT_LE(f.model.MaxConcurrentStats(), kSampleParallelism);
  EXPECT_GT(f.model.MaxConcurrentStats(), 1);
  int stats_requests = 0;
  for (const auto& r : f.engine.Requests())
    stats_requests += r.api_path.find("/stats") != std::string::npos;
  // Exactly 200 requests show that the cap is applied before sampling, so no time is spent on the
  // 50 containers left out.
  EXPECT_EQ(stats_requests, 200);
}

TEST(EngineContainers, UnreachableEngineIsAnError) {
  docker::ClientOptions o;
  o.socket = "/nonexistent/engine.sock";
  auto client = docker::Client::New(o);
  // Creating a client for a missing socket succeeds; the failure shows up only at the first
  // request, as kErrUnavailable.
  ASSERT_TRUE(client.ok());
  EngineContainers src(client->get());
  std::vector<protocol::ContainerTelemetry> out;
  protocol::ProxyTelemetry proxy;
  base::Error err = src.CollectContainers(kBg, &out, &proxy);
  EXPECT_TRUE(base::Is(err, docker::kErrUnavailable)) << err.Message();
}

}  // namespace
}  // namespace dovevav::telemetry
