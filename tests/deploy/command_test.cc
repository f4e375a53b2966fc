// "application.deploy" run by the executor against real peers on loopback (tests/deploy/
// deploy_rig.h): a private Caddy (outside CI skipped where it cannot start), the fake engine
// whose containers serve their image's index.html on a loopback port, and an HTTPS server
// that hands out the source tarballs under the test build's allow-listed name.
#include "internal/deploy/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "internal/deploy/create_config.h"
#include "internal/deploy/images.h"
#include "internal/deploy/start.h"
#include "internal/protocol/names.h"
#include "internal/protocol/timestamp.h"
#include "tests/deploy/deploy_rig.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/peers.h"
#include "tests/testutil/testutil.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::kApp;
using deploy_test::kSecret;
using deploy_test::kSite;
using testutil::FakeAppCounts;

constexpr char kDep1[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W1";
constexpr char kDep2[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W2";
constexpr char kDep3[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W3";
constexpr char kDep4[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W4";
constexpr char kDep5[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W5";
constexpr char kDep6[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W6";
constexpr char kDep7[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W7";
constexpr char kDep8[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W8";

std::string Cmd(int n) {
  return "cmd_01HZX3K7Q8M9N0P1R2S3T4V5" + std::to_string(n / 10) + std::to_string(n % 10);
}

class DeployCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string err = rig_.Start(engine_.socket());
    if (!rig_.caddy) PEER_UNAVAILABLE(err);
    ASSERT_EQ(err, "");
  }

  void Reopen() { ASSERT_EQ(rig_.Reopen(), ""); }

  // Serves a source tree whose app answers `body`; `app_json` is its fake-app.json.
  std::string Source(const std::string& name, const std::string& body,
                     const std::string& app_json = "") {
    std::map<std::string, std::string> files{{"index.html", body}, {"package.json", "{}"}};
    if (!app_json.empty()) files["fake-app.json"] = app_json;
    return rig_.Source(name, files);
  }

  Json PayloadJson(const std::string& dep, const std::string& url) {
    return rig_.PayloadJson(dep, url);
  }

  protocol::ResultPayload Deploy(const std::string& cmd, const Json& payload) {
    auto r = rig_.Deploy(cmd, payload);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : protocol::ResultPayload{};
  }

  std::pair<int, std::string> ViaCaddy() { return rig_.ViaCaddy(); }

  appstate::State AppState() {
    auto st = rig_.apps->Load(kApp);
    EXPECT_TRUE(st.ok());
    return st.ok() ? *st : appstate::State{};
  }

  // Every file the agent wrote, and every log line: none may hold the secret in the clear.
  void ExpectSecretNowhere(const std::vector<protocol::ResultPayload>& results) {
    for (const auto& r : results) {
      EXPECT_EQ(protocol::ToJson(r).dump().find(kSecret), std::string::npos);
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(rig_.dir.path())) {
      // The engine's env file is the one place the value is meant to be in the clear (on
      // the runtime directory's tmpfs, mode 0600).
      if (!e.is_regular_file() || e.path().parent_path() == rig_.dir.Join("run/env")) continue;
      EXPECT_EQ(testutil::ReadFileOrEmpty(e.path()).find(kSecret), std::string::npos) << e.path();
    }
    EXPECT_FALSE(rig_.logs.Contains(kSecret));
  }

  // The engine outlives the rig (whose executor may still talk to it).
  testutil::FakeEngine engine_;
  testutil::FakeContainers world_{engine_};
  deploy_test::DeployRig rig_;
};

TEST_F(DeployCommandTest, FirstDeployThenSwitchWithoutADroppedRequest) {
  const auto first = Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1")));
  ASSERT_EQ(first.Status, "succeeded") << protocol::ToJson(first).dump();
  EXPECT_EQ(first.Result["activeColor"], "a");
  EXPECT_EQ(first.Result["previousColor"], "");
  EXPECT_EQ(first.Result["previousRetainedUntil"], "");
  EXPECT_EQ(first.Result["containerNames"], Json::array({"app-" + kApp + "-a-1"}));
  EXPECT_EQ(first.Steps.size(), 6u);
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 1")));
  appstate::State st = AppState();
  EXPECT_EQ(st.ActiveColor, "a");
  EXPECT_EQ(st.ActiveDeploymentID, kDep1);
  EXPECT_FALSE(st.Pending);
  // The secret reached the container's environment, and only there.
  auto c = world_.Get("app-" + kApp + "-a-1");
  ASSERT_TRUE(c);
  EXPECT_NE(std::find(c->env.begin(), c->env.end(), std::string("API_KEY=") + kSecret),
            c->env.end());

  // The update, with a client sending requests through Caddy the whole time.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0}, v1{0}, v2{0};
  std::thread client([&] {
    while (!stop.load() && sent.load() < 20000) {
      auto [status, body] = ViaCaddy();
      ++sent;
      if (status != 200) {
        ++failed;
      } else if (body == "version 1") {
        ++v1;
      } else if (body == "version 2") {
        ++v2;
      } else {
        ++failed;
      }
    }
  });
  const auto second = Deploy(Cmd(2), PayloadJson(kDep2, Source("v2", "version 2")));
  const uint64_t after_deploy = world_.Mark();
  for (int i = 0; i < 50 && v2.load() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  client.join();
  ASSERT_EQ(second.Status, "succeeded") << protocol::ToJson(second).dump();
  EXPECT_EQ(second.Result["activeColor"], "b");
  EXPECT_EQ(second.Result["previousColor"], "a");
  EXPECT_EQ(second.Result["previousDeploymentId"], kDep1);
  EXPECT_NE(second.Result["previousRetainedUntil"], "");
  EXPECT_EQ(failed.load(), 0) << "of " << sent.load();
  std::printf("switch under load: %d requests through Caddy, %d failed (%d v1, %d v2)\n",
              sent.load(), failed.load(), v1.load(), v2.load());
  EXPECT_GT(v1.load(), 0);
  EXPECT_GT(v2.load(), 0);
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 2")));

  // The old colour was stopped (kept for a rollback), after its last answer.
  const std::string old = "app-" + kApp + "-a-1";
  auto old_c = world_.Get(old);
  ASSERT_TRUE(old_c);
  EXPECT_EQ(old_c->state, "exited");
  const FakeAppCounts counts = world_.AppCounts(old);
  EXPECT_GT(counts.stop_requested, 0u);
  EXPECT_LT(counts.last_answer, counts.stop_requested);
  EXPECT_LT(counts.stop_requested, after_deploy);
  EXPECT_EQ(counts.failed, 0);

  st = AppState();
  EXPECT_EQ(st.ActiveColor, "b");
  EXPECT_EQ(st.PreviousColor, "a");
  EXPECT_EQ(st.Revision, 2);
  EXPECT_FALSE(st.Pending);
  ExpectSecretNowhere({first, second});
  // Work directories are gone.
  EXPECT_FALSE(testutil::Exists(rig_.dir.Join("state/work/" + Cmd(1))));
  EXPECT_FALSE(testutil::Exists(rig_.dir.Join("state/work/" + Cmd(2))));
}

TEST_F(DeployCommandTest, FailuresLeaveTheLiveColourServing) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  const std::string route_before = testutil::ReadFileOrEmpty(rig_.router->RoutesPath());

  struct Case {
    std::string name;
    std::function<Json()> payload;
    std::string code;
    bool new_colour_left = false;
    std::function<void()> after;  // puts back what the case changed
  };
  auto other = identity::Identity::Generate();
  ASSERT_TRUE(other.ok());
  // A Caddy admin endpoint that answers but refuses every configuration.
  testutil::HttpServer refusing;
  refusing.server().Get("/config/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  refusing.server().Post("/load", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"error":"loading config: refused by the test"})", "application/json");
  });
  refusing.Start();
  // Takes the engine away as soon as it was asked to build.
  std::thread watcher;
  auto engine_goes_away = [&] {
    watcher = std::thread([&] {
      for (int i = 0; i < 3000; ++i) {
        for (const std::string& call : world_.Calls()) {
          if (call == "build " + protocol::ImageRef(kApp, kDep5)) {
            world_.set_down(true);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  };
  const std::vector<Case> cases = {
      {"caddy refuses the configuration",
       [&] {
         rig_.router->SetAdminURL(refusing.URL());
         return PayloadJson(kDep6, Source("v2r", "version 2"));
       },
       "proxy_reload_failed", false, [&] { rig_.router->SetAdminURL(rig_.caddy->AdminURL()); }},
      {"engine goes away during the build",
       [&] {
         engine_goes_away();
         return PayloadJson(kDep5, Source("v2g", "version 2"));
       },
       "", false,
       [&] {
         watcher.join();
         world_.set_down(false);
       }},
      {"unhealthy, rollback on",
       [&] { return PayloadJson(kDep2, Source("sick", "sick", R"({"healthy": false})")); },
       "health_check_failed"},
      {"build fails",
       [&] {
         world_.FailBuildStream(protocol::ImageRef(kApp, kDep4), std::string("npm ERR! ") + kSecret,
                                3);
         return PayloadJson(kDep4, Source("v2b", "version 2"));
       },
       "image_build_failed"},
      {"secret sealed to another key",
       [&] {
         Json j = PayloadJson(kDep2, Source("v2c", "version 2"));
         auto sealed = identity::SealSecret(other->EncryptionPublic(), "another-secret-value");
         j["environment"][1]["value"] = Json::parse(protocol::ToJson(*sealed).dump());
         return j;
       },
       "secret_decrypt_failed"},
      // Leaves the unhealthy colour behind on purpose; the next case removes it as stale.
      {"unhealthy, rollback off",
       [&] {
         Json j = PayloadJson(kDep3, Source("sick2", "sick", R"({"healthy": false})"));
         j["strategy"]["rollbackOnHealthFailure"] = false;
         return j;
       },
       "health_check_failed", true},
      // The engine's port record names no port: nothing may be promoted. No probe runs, so
      // only the record itself can stop it.
      {"engine reports host port 0",
       [&] {
         Json j = PayloadJson(kDep7, Source("v2p0", "version 2", R"({"hostPort": "0"})"));
         j["healthCheck"] = {{"type", "none"}};
         return j;
       },
       "internal_error"},
      {"engine reports host port -1",
       [&] {
         Json j = PayloadJson(kDep8, Source("v2pm", "version 2", R"({"hostPort": "-1"})"));
         j["healthCheck"] = {{"type", "none"}};
         return j;
       },
       "internal_error"},
      {"container does not start",
       [&] {
         world_.Fail("start", "app-" + kApp + "-b-1", 500, "cannot start");
         return PayloadJson(kDep2, Source("v2d", "version 2"));
       },
       "internal_error"},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Deploy(Cmd(n++), c.payload());
    if (c.after) c.after();
    EXPECT_EQ(r.Status, "failed");
    ASSERT_TRUE(r.Error);
    if (c.code.empty()) {
      // Where the engine vanished decides between these two.
      EXPECT_TRUE(r.Error->Code == "image_build_failed" || r.Error->Code == "docker_unavailable")
          << r.Error->Code << ": " << r.Error->Message;
    } else {
      EXPECT_EQ(r.Error->Code, c.code) << r.Error->Message;
    }
    EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 1")));
    EXPECT_EQ(testutil::ReadFileOrEmpty(rig_.router->RoutesPath()), route_before);
    const appstate::State st = AppState();
    EXPECT_EQ(st.ActiveColor, "a");
    EXPECT_EQ(st.ActiveDeploymentID, kDep1);
    EXPECT_FALSE(st.Pending);
    EXPECT_EQ(world_.Has("app-" + kApp + "-b-1"), c.new_colour_left);
    if (c.code == "health_check_failed") {
      EXPECT_EQ(r.Result["rolledBack"], !c.new_colour_left);
      EXPECT_EQ(r.Result["activeColor"], "a");
    }
    if (c.code == "image_build_failed") {
      ASSERT_TRUE(r.Error->Details.contains("buildLog"));
      EXPECT_EQ(r.Error->Details["buildLog"].get<std::string>().find(kSecret), std::string::npos);
    }
    ExpectSecretNowhere({r});
  }
}

TEST_F(DeployCommandTest, RedeployOfTheRetainedDeploymentReusesItsContainers) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  ASSERT_EQ(Deploy(Cmd(2), PayloadJson(kDep2, Source("v2", "version 2"))).Status, "succeeded");
  const std::string retained = "app-" + kApp + "-a-1";
  ASSERT_EQ(world_.Get(retained)->state, "exited");
  auto creations = [&] {
    int n = 0;
    for (const std::string& call : world_.Calls()) n += call == "create " + retained;
    return n;
  };
  const int created_before = creations();

  // Back to deployment 1 while its image has turned unhealthy: its retained containers are
  // started, fail the probe, and are stopped again; deployment 2 keeps serving.
  const std::string image1 = protocol::ImageRef(kApp, kDep1);
  world_.SetBehaviour(image1, {"version 1", 200, 0, false});
  const auto sick = Deploy(Cmd(3), PayloadJson(kDep1, Source("v1", "version 1")));
  ASSERT_TRUE(sick.Error);
  EXPECT_EQ(sick.Error->Code, "health_check_failed");
  EXPECT_EQ(world_.Get(retained)->state, "exited");
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 2")));

  // Healthy again: the same containers take the traffic, nothing is built or created.
  world_.SetBehaviour(image1, {"version 1"});
  const size_t builds = world_.Builds().size();
  const auto back = Deploy(Cmd(4), PayloadJson(kDep1, Source("v1", "version 1")));
  ASSERT_EQ(back.Status, "succeeded") << protocol::ToJson(back).dump();
  EXPECT_EQ(back.Result["activeColor"], "a");
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 1")));
  EXPECT_EQ(creations(), created_before);
  EXPECT_EQ(world_.Builds().size(), builds);
  EXPECT_TRUE(rig_.logs.Contains("reusing the retained colour"));
}

TEST_F(DeployCommandTest, EngineGoneIsReportedAndNothingChanges) {
  world_.set_down(true);
  const auto r = Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1")));
  world_.set_down(false);
  EXPECT_EQ(r.Status, "failed");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "docker_unavailable");
  EXPECT_TRUE(r.Error->Retryable);
  EXPECT_FALSE(AppState().Pending);
}

// ---- recovery: the traces a crash at each step leaves, then a restart ----

class DeployRecoveryTest : public DeployCommandTest {
 protected:
  // Leaves the traces of a deploy of version 2 interrupted at `step` after `started`
  // containers of the new colour exist (and, with `switched`, after the route changed).
  void Interrupt(const std::string& cmd, const std::string& step, bool with_container,
                 bool switched) {
    const Json payload = PayloadJson(kDep2, Source("v2", "version 2"));
    protocol::CommandEnvelope env =
        journal::fixtures::MakeEnvelope(cmd, std::string(protocol::kCmdApplicationDeploy), kApp);
    env.Payload = payload.dump();
    ASSERT_TRUE(rig_.journal->Receive("signed:" + cmd, env).ok());
    ASSERT_TRUE(rig_.journal->MarkRunning(cmd).ok());
    for (const char* s : {"fetching_source", "building", "starting", "health_checking", "promoting",
                          "draining_old"}) {
      ASSERT_OK(rig_.journal->AppendStep(cmd, s, "started"));
      if (s == step) break;
      ASSERT_OK(rig_.journal->AppendStep(cmd, s, "succeeded"));
    }
    const std::string image = protocol::ImageRef(kApp, kDep2);
    world_.AddImage(image, {"version 2"});
    auto st = rig_.apps->Update(kApp, [&](appstate::State& s) {
      appstate::Pending pd;
      pd.CommandID = cmd;
      pd.DeploymentID = kDep2;
      pd.Color = "b";
      pd.PreviousColor = "a";
      pd.ImageRef = image;
      pd.Step = step;
      pd.ContainerPort = 8080;
      pd.Replicas = 1;
      pd.DrainSeconds = 0;
      pd.GracePeriodSeconds = 2;
      pd.HealthType = "http";
      pd.ExpectStatus = {200};
      pd.Hostnames = std::vector<std::string>{kSite};
      pd.KeepPrevious = true;
      s.Pending = pd;
    });
    ASSERT_TRUE(st.ok());
    if (with_container) {
      // What the start step made: created and started through the engine's API.
      deploy::Replica r;
      r.CommandID = cmd;
      r.Color = "b";
      r.ImageRef = image;
      auto p = protocol::DecodeDeployPayload(payload.dump());
      ASSERT_TRUE(p.ok());
      const std::string name = "app-" + kApp + "-b-1";
      ASSERT_TRUE(
          rig_.docker
              ->CreateContainer(base::Context::Background(), name, deploy::CreateConfig(*p, r))
              .ok());
      ASSERT_OK(rig_.docker->Start(base::Context::Background(), name));
      if (switched) {
        auto port = deploy::PublishedPort(base::Context::Background(), *rig_.docker, name, 8080);
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(
            rig_.router
                ->Upsert(base::Context::Background(), kApp, {kSite}, "b", kDep2, *port, false)
                .ok());
      }
    }
  }

  protocol::ResultPayload Restart() {
    Reopen();
    auto out = rig_.executor->RecoverAll(base::Context::Background());
    EXPECT_EQ(out.size(), 1u);
    if (out.empty() || !out[0].Result) return {};
    return *out[0].Result;
  }
};

TEST_F(DeployRecoveryTest, OutcomeByTheStepTheRestartInterrupted) {
  // Version 1 live on "a"; a retained colour "b" of an older deployment exists too.
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  testutil::FakeContainer retained;
  retained.name = "app-" + kApp + "-b-1";
  retained.state = "exited";
  retained.labels = {{"hx.applicationId", kApp},
                     {"hx.color", "b"},
                     {"hx.deploymentId", kDep3},
                     {"hx.commandId", Cmd(0)}};

  struct Case {
    std::string step;
    bool container, switched;
    std::string status, active, served;
  };
  const std::vector<Case> cases = {
      {"building", false, false, "failed", "a", "version 1"},
      {"starting", false, false, "failed", "a", "version 1"},
      {"health_checking", true, false, "succeeded", "b", "version 2"},
      {"promoting", true, false, "failed", "a", "version 1"},
      {"promoting", true, true, "succeeded", "b", "version 2"},
      {"draining_old", true, true, "succeeded", "b", "version 2"},
  };
  int n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + (c.switched ? " (route switched)" : ""));
    // Back to version 1 on "a" before each case.
    const base::Context bg = base::Context::Background();
    (void)rig_.docker->RemoveContainer(bg, "app-" + kApp + "-b-1", true, false);
    ASSERT_OK(rig_.docker->Start(bg, "app-" + kApp + "-a-1"));
    auto a_port = deploy::PublishedPort(bg, *rig_.docker, "app-" + kApp + "-a-1", 8080);
    ASSERT_TRUE(a_port.ok());
    ASSERT_TRUE(rig_.router->Upsert(bg, kApp, {kSite}, "a", kDep1, *a_port, false).ok());
    ASSERT_TRUE(rig_.apps
                    ->Update(kApp,
                             [&](appstate::State& s) {
                               s.ActiveColor = "a";
                               s.ActiveDeploymentID = kDep1;
                               s.ActiveHostPort = *a_port;
                             })
                    .ok());
    if (!c.container) world_.Add(retained);
    const std::string cmd = Cmd(n++);
    Interrupt(cmd, c.step, c.container, c.switched);
    const auto r = Restart();
    EXPECT_EQ(r.Status, c.status) << protocol::ToJson(r).dump();
    EXPECT_EQ(r.Result["recovered"], true);
    if (c.status == "failed") {
      ASSERT_TRUE(r.Error);
      EXPECT_EQ(r.Error->Code, "agent_restarted");
      EXPECT_EQ(r.Result["failureStage"], c.step);
    }
    EXPECT_EQ(ViaCaddy().second, c.served);
    const appstate::State st = AppState();
    EXPECT_EQ(st.ActiveColor, c.active);
    EXPECT_FALSE(st.Pending);
    // A retained colour of another deployment is never taken for the new one.
    if (!c.container) {
      EXPECT_TRUE(world_.Has(retained.name));
      EXPECT_EQ(r.Result["removedContainers"], Json::array());
    }
    if (c.status == "failed" && c.container) {
      EXPECT_FALSE(world_.Has(retained.name));
    }
  }
}

TEST_F(DeployRecoveryTest, NoPendingRecordIsClosedAsInterrupted) {
  protocol::CommandEnvelope env =
      journal::fixtures::MakeEnvelope(Cmd(1), std::string(protocol::kCmdApplicationDeploy), kApp);
  ASSERT_TRUE(rig_.journal->Receive("signed:x", env).ok());
  ASSERT_TRUE(rig_.journal->MarkRunning(Cmd(1)).ok());
  const auto r = Restart();
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "agent_restarted");
}

}  // namespace
}  // namespace dovevav::deploy

namespace dovevav::deploy {
namespace {

// The application's images on the engine, by tag.
std::set<std::string> AppImageTags(const testutil::FakeContainers& world) {
  std::set<std::string> tags;
  for (const auto& img : world.Images()) {
    if (img.labels.count("hx.applicationId") == 0) continue;
    for (const auto& t : img.tags) tags.insert(t);
    if (img.tags.empty()) tags.insert(img.id);
  }
  return tags;
}

// Three deploys: after each success only the live and the retained deployment's images are
// left. Once the retention has passed, the retained colour goes, then its image.
TEST_F(DeployCommandTest, SupersededImagesAndAnExpiredRetainedColourAreRemoved) {
  const std::string dep[] = {kDep1, kDep2, kDep3};
  for (int i = 0; i < 3; ++i) {
    const auto r = Deploy(Cmd(1 + i), PayloadJson(dep[i], Source("v" + std::to_string(i),
                                                                 "version " + std::to_string(i))));
    ASSERT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
  }
  const std::string image2 = protocol::ImageRef(kApp, kDep2);
  const std::string image3 = protocol::ImageRef(kApp, kDep3);
  EXPECT_EQ(AppImageTags(world_), (std::set<std::string>{image2, image3}));
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 2")));

  // Not yet due: nothing happens.
  const appstate::State before = AppState();
  ASSERT_EQ(before.PreviousDeploymentID, kDep2);
  ASSERT_FALSE(before.PreviousRetainedUntil.empty());
  auto until = protocol::ParseTime(before.PreviousRetainedUntil);
  ASSERT_TRUE(until.ok());
  const base::Context bg = base::Context::Background();
  const std::string retained = "app-" + kApp + "-" + before.PreviousColor + "-1";
  ASSERT_TRUE(world_.Has(retained));
  EXPECT_FALSE(ExpireRetained(bg, *rig_.docker, *rig_.apps, kApp, *until, rig_.logs.logger()));
  EXPECT_TRUE(world_.Has(retained));

  EXPECT_TRUE(ExpireRetained(bg, *rig_.docker, *rig_.apps, kApp, *until + std::chrono::seconds(1),
                             rig_.logs.logger()));
  EXPECT_FALSE(world_.Has(retained));
  EXPECT_TRUE(world_.Has("app-" + kApp + "-" + before.ActiveColor + "-1"));
  EXPECT_EQ(AppImageTags(world_), (std::set<std::string>{image3}));
  EXPECT_EQ(AppState().PreviousRetainedUntil, "");
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 2")));
  // Done once: a second check has nothing due.
  EXPECT_FALSE(ExpireRetained(bg, *rig_.docker, *rig_.apps, kApp, *until + std::chrono::seconds(2),
                              rig_.logs.logger()));
}

}  // namespace
}  // namespace dovevav::deploy
