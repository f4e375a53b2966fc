// The container half of a snapshot against a real engine started privately for the test
// (podman's API service, else dockerd): managed containers are listed with their state, CPU
// and memory figures, unmanaged ones are not. Skips with the reason when no engine can start.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/telemetry/engine_containers.h"
#include "tests/testutil/peers.h"
#include "tests/testutil/real_engine.h"
#include "tests/testutil/testutil.h"

namespace dovevav::telemetry {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// Four containers cover the ways in: caddy and minio are listed for their names, hx-real-managed
// for its label, and hx-real-plain has neither.
TEST(EngineContainersReal, SnapshotListsManagedContainersWithFigures) {
  std::string why_podman, why_dockerd;
  auto engine = testutil::RealEngine::StartPodman(&why_podman);
  // dockerd is tried only when podman did not start; both reasons are kept for the skip message.
  if (!engine) engine = testutil::RealEngine::StartDockerd(&why_dockerd);
  if (!engine) {
    PEER_UNAVAILABLE("no real engine can start here: podman: " + why_podman +
                     "; dockerd: " + why_dockerd);
  }
  // podman files locally imported images under localhost/, so the reference must carry that prefix
  // there.
  const std::string repo = engine->name() == "podman" ? "localhost/hxbase" : "hxbase";
  ASSERT_EQ(engine->ImportBusybox(repo, "latest"), "");
  docker::ClientOptions o;
  o.socket = engine->socket();
  // Owns the connection to the engine. EngineContainers takes only a plain pointer, so the client
  // has to outlive src.
  auto client = std::move(*docker::Client::New(o));

  // An ASSERT in this lambda leaves the lambda, not the test. After a failed create the test is
  // marked failed but runs on to the later checks.
  auto create = [&](const std::string& name, docker::Labels labels, bool start) {
    docker::CreateConfig c;
    c.Image = repo + ":latest";
    c.Cmd = {"/bin/sh", "-c", "while :; do :; done"};  // keeps a processor busy
    c.Labels = std::move(labels);
    c.HostConfig = docker::HostConfig{};
    c.HostConfig->NetworkMode = "none";
    c.HostConfig->RestartPolicy.Name = "no";
    // 64 MiB, which is 67108864 bytes; the same figure is expected back as MemoryLimitBytes.
    c.HostConfig->Memory = 64 << 20;
    // With an init as process 1 the shell is an ordinary child and dies on SIGTERM, and the
    // one-second timeout bounds a stop that would otherwise drag on.
    c.HostConfig->Init = true;
    c.StopTimeout = 1;
    auto id = client->CreateContainer(kBg, name, c);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    if (start) {
      ASSERT_OK(client->Start(kBg, name));
    }
  };
  create("caddy", {}, true);
  create("hx-real-managed", {{"hx.managed", "true"}, {"hx.applicationId", "app_real"}}, true);
  create("hx-real-plain", {}, true);
  create("minio", {}, false);          // created, never started
  std::this_thread::sleep_for(500ms);  // let the busy loops accumulate CPU time

  EngineContainers src(client.get());
  std::vector<protocol::ContainerTelemetry> got;
  protocol::ProxyTelemetry proxy;
  base::Error err = src.CollectContainers(kBg, &got, &proxy);
  ASSERT_FALSE(err) << err.Message();

  std::map<std::string, protocol::ContainerTelemetry> by_name;
  // Keyed by name because engines need not list containers in creation order.
  for (const auto& c : got) by_name[c.Name] = c;
  // Fatal, since the lookups below use operator[], which would quietly add a blank record for a
  // missing name.
  ASSERT_EQ(by_name.size(), 3u) << "hx-real-plain must not be listed";
  ASSERT_EQ(by_name.count("hx-real-plain"), 0u);

  for (const std::string name : {"caddy", "hx-real-managed"}) {
    const auto& c = by_name[name];
    EXPECT_EQ(c.State, "running") << name;
    EXPECT_EQ(c.Health, "none") << name;
    EXPECT_TRUE(c.StartedAt.has_value()) << name;
    // An exit code is reported only once a container has ended, so a running one has none.
    EXPECT_EQ(c.ExitCode, std::nullopt) << name;
    ASSERT_TRUE(c.CPUPercent.has_value()) << name;
    EXPECT_GT(*c.CPUPercent, 0.0) << name;
    ASSERT_TRUE(c.MemoryUsedBytes.has_value()) << name;
    EXPECT_GT(*c.MemoryUsedBytes, 0) << name;
    EXPECT_EQ(c.MemoryLimitBytes, std::optional<int64_t>(64 << 20)) << name;
  }
  EXPECT_EQ(by_name["caddy"].Role, "proxy");
  EXPECT_EQ(by_name["hx-real-managed"].Role, "unknown");
  EXPECT_EQ(by_name["hx-real-managed"].ApplicationID, "app_real");
  EXPECT_EQ(by_name["minio"].Role, "storage");
  EXPECT_EQ(by_name["minio"].State, "created");
  // Never started, so there is no start time to report, yet the container is still listed.
  EXPECT_EQ(by_name["minio"].StartedAt, std::nullopt);
  // The proxy summary is taken from the caddy container.
  EXPECT_EQ(proxy.State, "running");
  EXPECT_EQ(proxy.Health, "none");
}

}  // namespace
}  // namespace dovevav::telemetry
