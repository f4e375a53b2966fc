// The container engine as the assembled agent uses it: snapshots carry the engine's
// managed containers; with the socket override "-" there is no engine at all.
#include <gtest/gtest.h>

#include "tests/agentd/fixture.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using fixtures::AgentEnv;
using fixtures::EnvOptions;

TEST(EngineWiringTest, SnapshotsCarryTheEngineContainers) {
  testutil::FakeEngine engine;
  testutil::FakeContainers model(engine);
  testutil::FakeContainer caddy;
  caddy.name = "caddy";
  model.Add(caddy);
  // Only the name sets this one apart from caddy; the snapshot must leave it out, hence one
  // container below although the engine has two.
  testutil::FakeContainer other;
  other.name = "web-1";
  model.Add(other);

  AgentEnv env(EnvOptions{.start_server = false});
  // Replaces the fixture's default, which means no engine, and has to be set before Build
  // assembles the agent.
  env.docker_socket = engine.socket();
  env.Build(false);
  const protocol::SnapshotPayload snap = env.agent->Snapshot(base::Context::Background(), false);
  ASSERT_EQ(snap.Containers.size(), 1u);
  EXPECT_EQ(snap.Containers[0].Name, "caddy");
  EXPECT_EQ(snap.Containers[0].Role, "proxy");
  EXPECT_EQ(snap.Containers[0].CPUPercent, std::optional<double>(20.0));
  EXPECT_EQ(snap.Proxy.State, "running");
  EXPECT_OK(snap.Validate());
}

TEST(EngineWiringTest, WithoutAnEngineSnapshotsHaveNoContainers) {
  AgentEnv env(EnvOptions{.start_server = false});
  // The test relies on the fixture's default; should that change, it stops here instead of
  // building an agent with an engine.
  ASSERT_EQ(env.docker_socket, std::string(kNoDockerSocket));
  env.Build(false);
  const protocol::SnapshotPayload snap = env.agent->Snapshot(base::Context::Background(), false);
  EXPECT_TRUE(snap.Containers.empty());
  EXPECT_EQ(snap.Proxy.State, "unknown");
  // Having no engine is a valid setup, so it must not be logged as a failed listing.
  EXPECT_EQ(env.logs.All().find("docker container list failed"), std::string::npos);
}

}  // namespace
}  // namespace dovevav::agentd
