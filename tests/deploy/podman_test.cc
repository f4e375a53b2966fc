// "application.deploy" through the executor against a real engine: podman's API service
// started privately (tests/testutil/real_engine.h), with the rig's Caddy and tarball server.
// The application is built by the engine from its own Dockerfile on top of a busybox image
// imported locally (the engine's registries are blocked, so a build that tried to pull the
// base image would fail), and serves a page with busybox httpd. Containers use slirp4netns,
// which podman needs to publish a port on 127.0.0.1 without a bridge. Skips with the reason
// where podman or Caddy cannot run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "internal/base/strings.h"
#include "internal/protocol/names.h"
#include "tests/deploy/deploy_rig.h"
#include "tests/testutil/peers.h"
#include "tests/testutil/real_engine.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::kApp;
using Clock = std::chrono::steady_clock;

constexpr char kBase[] = "localhost/hxbase:latest";

// A Dockerfile application that answers `body` on port 8080.
std::map<std::string, std::string> BusyboxSite(const std::string& body) {
  return {{"index.html", body},
          {"Dockerfile", std::string("FROM ") + kBase +
                             "\n"
                             "COPY index.html /www/index.html\n"
                             "CMD [\"/bin/httpd\", \"-f\", \"-p\", \"8080\", \"-h\", \"/www\"]\n"}};
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// A private podman with the base image imported, and the rig on it (containers on
// slirp4netns).
class PodmanDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    engine = testutil::RealEngine::StartPodman(&why);
    if (!engine) PEER_UNAVAILABLE("podman cannot start here: " + why);
    ASSERT_EQ(engine->ImportBusybox("localhost/hxbase", "latest"), "");
    const std::string err = rig.Start(engine->socket(), "slirp4netns");
    if (!rig.caddy) PEER_UNAVAILABLE(err);
    ASSERT_EQ(err, "");
  }

  // The payload of deployment `dep` built from the Dockerfile of BusyboxSite(body), served
  // as tarball `name`.
  Json SitePayload(const std::string& dep, const std::string& name, const std::string& body) {
    Json j = rig.PayloadJson(dep, rig.Source(name, BusyboxSite(body)));
    j["build"] = Json{{"strategy", "dockerfile"}};
    return j;
  }

  // The engine's own view of container `name`.
  Json Inspect(const std::string& name) {
    std::string raw;
    EXPECT_EQ(
        engine->Request("GET", "/v1.41/containers/" + name + "/json", "", "application/json", &raw),
        200);
    return Json::parse(raw, nullptr, false);
  }

  // The rig's members hold the engine's client: it goes before the engine.
  std::unique_ptr<testutil::RealEngine> engine;
  deploy_test::DeployRig rig;
};

TEST_F(PodmanDeploy, BuildsFromADockerfileAndSwitchesWithoutADroppedRequest) {
  const auto t0 = Clock::now();
  const base::Context bg = base::Context::Background();
  const std::string a1 = "app-" + kApp + "-a-1";

  const auto t1 = Clock::now();
  auto first = rig.Deploy("cmd_01HZX3K7Q8M9N0P1R2S3T4V501",
                          SitePayload("dep_01HZX3K7Q8M9N0P1R2S3T4V5W1", "v1", "version 1"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->Status, "succeeded") << protocol::ToJson(*first).dump();
  const double first_seconds = Seconds(t1);
  EXPECT_EQ(first->Result["activeColor"], "a");
  EXPECT_EQ(rig.ViaCaddy(), std::make_pair(200, std::string("version 1")));
  auto a = rig.docker->Inspect(bg, a1);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(a->State.Running);
  // The container is on slirp4netns, as configured (the only way podman publishes here).
  const Json a1_seen = Inspect(a1);
  EXPECT_EQ(a1_seen["HostConfig"]["NetworkMode"], "slirp4netns") << a1_seen.dump();

  // The update, with a client sending requests through Caddy the whole time.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0}, v1{0}, v2{0};
  std::string first_failure;  // written by the client thread, read after it ended
  std::thread client([&] {
    while (!stop.load() && sent.load() < 20000) {
      auto [status, body] = rig.ViaCaddy();
      ++sent;
      if (status == 200 && body == "version 1") {
        ++v1;
      } else if (status == 200 && body == "version 2") {
        ++v2;
      } else if (failed++ == 0) {
        first_failure = "status " + std::to_string(status) + " \"" + body.substr(0, 200) +
                        "\" at " + std::to_string(Seconds(t0)) + " s";
      }
    }
  });
  const auto t2 = Clock::now();
  auto second = rig.Deploy("cmd_01HZX3K7Q8M9N0P1R2S3T4V502",
                           SitePayload("dep_01HZX3K7Q8M9N0P1R2S3T4V5W2", "v2", "version 2"));
  const double second_seconds = Seconds(t2);
  for (int i = 0; i < 50 && v2.load() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  client.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  ASSERT_EQ(second->Status, "succeeded") << protocol::ToJson(*second).dump();
  EXPECT_EQ(second->Result["activeColor"], "b");
  EXPECT_EQ(second->Result["previousColor"], "a");
  std::printf(
      "podman deploys: first %.1f s, second %.1f s; switch under load: %d requests "
      "through Caddy, %d failed (%d v1, %d v2); whole test %.1f s\n",
      first_seconds, second_seconds, sent.load(), failed.load(), v1.load(), v2.load(), Seconds(t0));
  EXPECT_EQ(failed.load(), 0) << "of " << sent.load() << "; the first: " << first_failure
                              << "; the update ran from "
                              << std::chrono::duration<double>(t2 - t0).count() << " s for "
                              << second_seconds << " s: " << protocol::ToJson(*second).dump();
  EXPECT_GT(v1.load(), 0);
  EXPECT_GT(v2.load(), 0);
  EXPECT_EQ(rig.ViaCaddy(), std::make_pair(200, std::string("version 2")));

  // The old colour was stopped and kept for a rollback; the new one runs.
  a = rig.docker->Inspect(bg, a1);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_FALSE(a->State.Running);
  auto b = rig.docker->Inspect(bg, "app-" + kApp + "-b-1");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(b->State.Running);
  auto st = rig.apps->Load(kApp);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->ActiveColor, "b");
  EXPECT_FALSE(st->Pending);
}

// On podman too: application.restart leaves the drained colour stopped, and the live colour
// keeps its pinned port (so stays served through Caddy) when application.restart or the
// engine itself restarts it.
TEST_F(PodmanDeploy, RestartsKeepThePortAndTheDrainedColourDown) {
  const auto payload = [&](const std::string& dep, const std::string& name,
                           const std::string& body) {
    Json j = SitePayload(dep, name, body);
    j["runtime"]["restartPolicy"] = "always";
    return j;
  };
  const std::string a1 = "app-" + kApp + "-a-1";
  const std::string b1 = "app-" + kApp + "-b-1";
  auto first = rig.Deploy("cmd_01HZX3K7Q8M9N0P1R2S3T4V511",
                          payload("dep_01HZX3K7Q8M9N0P1R2S3T4V5W1", "v1", "version 1"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->Status, "succeeded") << protocol::ToJson(*first).dump();
  auto second = rig.Deploy("cmd_01HZX3K7Q8M9N0P1R2S3T4V512",
                           payload("dep_01HZX3K7Q8M9N0P1R2S3T4V5W2", "v2", "version 2"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  ASSERT_EQ(second->Status, "succeeded") << protocol::ToJson(*second).dump();
  const auto version2 = std::make_pair(200, std::string("version 2"));
  EXPECT_EQ(rig.ViaCaddy(), version2);
  Json drained = Inspect(a1);
  EXPECT_EQ(drained["State"]["Running"], false);
  // podman 4's compatible update answers 200 but keeps the policy (only resources change);
  // the drain's stop stands, and podman itself revives nothing but at boot.
  std::printf("podman: the drained colour's restart policy after the update: %s\n",
              drained["HostConfig"]["RestartPolicy"].dump().c_str());

  auto restarted = rig.Run("cmd_01HZX3K7Q8M9N0P1R2S3T4V513", "application.restart",
                           Json{{"applicationId", kApp}});
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  EXPECT_EQ(restarted->Status, "succeeded") << protocol::ToJson(*restarted).dump();
  EXPECT_EQ(restarted->Result["untouchedContainers"], Json::array({a1}));
  EXPECT_EQ(Inspect(a1)["State"]["Running"], false);
  // Served again once the application listens (busybox httpd starts in milliseconds).
  std::pair<int, std::string> got;
  for (int i = 0; i < 100 && (got = rig.ViaCaddy()) != version2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, version2);

  // The engine restarting the live container on its own (not through the agent).
  std::string raw;
  ASSERT_EQ(engine->Request("POST", "/v1.41/containers/" + b1 + "/restart?t=1", "",
                            "application/json", &raw),
            204)
      << raw;
  for (int i = 0; i < 100 && (got = rig.ViaCaddy()) != version2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, version2);
  EXPECT_EQ(Inspect(a1)["State"]["Running"], false);
}

// Three deploys on podman: the engine holds, besides the base image, only the live and the
// retained deployment's images afterwards.
TEST_F(PodmanDeploy, ThreeDeploysLeaveOnlyTheLiveAndTheRetainedImage) {
  const base::Context bg = base::Context::Background();
  auto app_images = [&] {
    std::set<std::string> tags;
    auto images = rig.docker->ListImagesByLabel(bg, {"hx.applicationId=" + kApp});
    EXPECT_TRUE(images.ok());
    if (!images.ok()) return tags;
    for (const auto& im : *images) {
      for (const auto& t : im.RepoTags) {  // podman names the default registry
        tags.insert(base::HasPrefix(t, "docker.io/") ? t.substr(10) : t);
      }
      if (im.RepoTags.empty()) tags.insert(im.ID);
    }
    return tags;
  };
  auto all_images = [&] {
    auto images = rig.docker->ListImagesByLabel(bg, {});
    return images.ok() ? static_cast<int>(images->size()) : -1;
  };
  const int before = all_images();
  const std::string deps[] = {"dep_01HZX3K7Q8M9N0P1R2S3T4V5W1", "dep_01HZX3K7Q8M9N0P1R2S3T4V5W2",
                              "dep_01HZX3K7Q8M9N0P1R2S3T4V5W3"};
  for (int i = 0; i < 3; ++i) {
    const std::string body = "version " + std::to_string(i + 1);
    const Json j = SitePayload(deps[i], "v" + std::to_string(i + 1), body);
    auto r = rig.Deploy("cmd_01HZX3K7Q8M9N0P1R2S3T4V50" + std::to_string(i + 1), j);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->Status, "succeeded") << protocol::ToJson(*r).dump();
    EXPECT_EQ(rig.ViaCaddy(), std::make_pair(200, body));
  }
  const int after = all_images();
  std::printf("podman images: %d before the deploys, %d after three\n", before, after);
  EXPECT_EQ(app_images(), (std::set<std::string>{protocol::ImageRef(kApp, deps[1]),
                                                 protocol::ImageRef(kApp, deps[2])}));
  EXPECT_EQ(after, before + 2);
}

}  // namespace
}  // namespace dovevav::deploy
