// "application.deploy" run by the executor against real peers on loopback (tests/deploy/
// deploy_rig.h): a private Caddy (outside CI skipped where it cannot start), the fake engine
// whose containers serve their image's index.html on a loopback port, and an HTTPS server
// that hands out the source tarballs under the test build's allow-listed name.
#include "internal/deploy/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "internal/deploy/create_config.h"
#include "internal/deploy/images.h"
#include "internal/deploy/live_view.h"
#include "internal/deploy/plan.h"
#include "internal/deploy/start.h"
#include "internal/deploy/steps.h"
#include "internal/httpc/exchange.h"
#include "internal/protocol/names.h"
#include "internal/protocol/timestamp.h"
#include "internal/proxy/reconciler.h"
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
    // Said whenever a deploy does not succeed, so that an unexpected failure shows its cause
    // even where the test only looks at the status.
    if (r.ok() && r->Status != "succeeded") {
      std::fprintf(stderr, "deploy %s: %s\n", cmd.c_str(), protocol::ToJson(*r).dump().c_str());
    }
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

// The engine gives the live colour another host port when it restarts it (as Docker does
// with an unpinned port, on a container made before ports were pinned): the reconciler's
// pass moves the route there, except while a deploy of the application is in flight.
TEST_F(DeployCommandTest, ReconcilerFollowsTheLiveColourToItsNewPort) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  const std::string live = "app-" + kApp + "-a-1";
  world_.Unpin(live);
  const int64_t before = world_.AppCounts(live).port;
  ASSERT_OK(rig_.docker->Restart(base::Context::Background(), live, 1));
  const int64_t after = world_.AppCounts(live).port;
  ASSERT_NE(after, before) << "the fake engine must move the port as Docker does";
  EXPECT_NE(ViaCaddy().first, 200);

  proxy::ReconcilerOptions o;
  o.live = [this](const base::Context& ctx, const proxy::Route& r) {
    return LiveColourOf(ctx, *rig_.docker, *rig_.apps, r);
  };
  o.busy = [this](const std::string& id) { return DeployInFlight(*rig_.apps, id); };
  o.log = rig_.logs.logger();
  proxy::Reconciler rec(*rig_.router, o);
  {
    const DeployMark deploying(kApp);
    const proxy::RepairResult r = rec.Pass(base::Context::Background());
    EXPECT_TRUE(r.moved.empty());
    EXPECT_NE(ViaCaddy().first, 200);
  }
  const proxy::RepairResult r = rec.Pass(base::Context::Background());
  ASSERT_EQ(r.moved.size(), 1u);
  EXPECT_EQ(r.moved[0].ApplicationID, kApp);
  EXPECT_EQ(r.moved[0].From, before);
  EXPECT_EQ(r.moved[0].To, after);
  EXPECT_TRUE(r.pushed);
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 1")));
  auto route = rig_.router->Get(kApp);
  ASSERT_TRUE(route.ok() && route->has_value());
  EXPECT_EQ((*route)->UpstreamPort, after);
  EXPECT_EQ(rig_.logs.Find("live colour's host port moved; route repaired").size(), 1u);
  EXPECT_TRUE(rec.Pass(base::Context::Background()).moved.empty());
}

// The drain ends as soon as Caddy has no request in flight to the old colour, within
// drainSeconds: at once when it is idle, right after a slow request still being answered,
// and at the bound when that request takes longer.
TEST_F(DeployCommandTest, DrainEndsWhenTheOldColourIsIdleWithinTheBound) {
  // The old colour of each case: answers at once, or after 3 s (probed by TCP only).
  auto payload = [&](const std::string& dep, int delay_ms, int64_t drain) {
    const std::string name = "src_" + dep;
    Json j = PayloadJson(
        dep, delay_ms > 0 ? Source(name, name, R"({"delayMs": 3000})") : Source(name, name));
    if (delay_ms > 0) j["healthCheck"]["type"] = "tcp";
    j["strategy"]["drainSeconds"] = drain;
    return j;
  };
  struct Case {
    std::string name;
    bool slow_old;  // the old colour takes 3 s per answer, and requests reach it until the switch
    int64_t drain;
    std::string ended_by;
  };
  const Case cases[] = {
      {"idle old colour under load", false, 10, "idle"},
      {"3 s request in flight at the switch", true, 10, "idle"},
      {"3 s request beyond the bound", true, 1, "bound"},
  };
  int n = 10;
  const char* deps[] = {kDep3, kDep4, kDep5, kDep6, kDep7, kDep8};
  int d = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old = Deploy(Cmd(n++), payload(deps[d++ % 6], c.slow_old ? 3000 : 0, 1));
    ASSERT_EQ(old.Status, "succeeded") << protocol::ToJson(old).dump();
    const std::string old_name =
        "app-" + kApp + "-" + old.Result["activeColor"].get<std::string>() + "-1";
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, failed{0};
    std::vector<std::thread> clients;
    // Slow: a new request every 200 ms until the route has switched, so one is always in
    // flight at the switch. Otherwise one client sends request after request all along.
    std::thread starter([&] {
      while (!stop.load()) {
        if (c.slow_old) {
          auto route = rig_.router->Get(kApp);
          if (route.ok() && *route && (*route)->Color != old.Result["activeColor"]) break;
          clients.emplace_back([&] {
            ++sent;
            if (ViaCaddy().first != 200) ++failed;
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
          ++sent;
          if (ViaCaddy().first != 200) ++failed;
        }
      }
    });
    const auto next = Deploy(Cmd(n++), payload(deps[d++ % 6], 0, c.drain));
    stop = true;
    starter.join();
    for (auto& t : clients) t.join();
    const uint64_t done = world_.Mark();
    ASSERT_EQ(next.Status, "succeeded") << protocol::ToJson(next).dump();
    EXPECT_EQ(next.Result["drainEndedBy"], c.ended_by);
    EXPECT_EQ(failed.load(), 0) << "of " << sent.load();
    const FakeAppCounts counts = world_.AppCounts(old_name);
    EXPECT_GT(counts.stop_requested, 0u);
    EXPECT_LT(counts.stop_requested, done);
    if (c.ended_by == "idle") {
      EXPECT_LT(counts.last_answer, counts.stop_requested);
    } else {
      EXPECT_GT(counts.last_answer, counts.stop_requested) << "stopped at the bound, mid-answer";
    }
    std::printf("%s: drainSeconds %lld, drain took %lld ms (%s), %d requests, %d failed\n",
                c.name.c_str(), static_cast<long long>(c.drain),
                static_cast<long long>(next.Result["drainMilliseconds"].get<int64_t>()),
                next.Result["drainEndedBy"].get<std::string>().c_str(), sent.load(), failed.load());
  }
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

// The live colour's port is the agent's choice, pinned in the create request, so that
// every kind of restart keeps it and Caddy keeps reaching it (Docker would move an unpinned
// port, and so does the fake). The drained colour's restart policy is "no": neither an
// engine restart nor application.restart brings it back; a redeploy onto it restores the
// deploy's policy.
TEST_F(DeployCommandTest, RestartsKeepThePortAndTheDrainedColourDown) {
  auto payload = [&](const char* dep, const std::string& name, const std::string& body) {
    Json j = PayloadJson(dep, Source(name, body));
    j["runtime"]["restartPolicy"] = "always";
    return j;
  };
  ASSERT_EQ(Deploy(Cmd(1), payload(kDep1, "v1", "version 1")).Status, "succeeded");
  ASSERT_EQ(Deploy(Cmd(2), payload(kDep2, "v2", "version 2")).Status, "succeeded");
  const std::string live = "app-" + kApp + "-b-1";
  const std::string drained = "app-" + kApp + "-a-1";
  const appstate::State st = AppState();
  EXPECT_GE(st.ActiveHostPort, 20000);
  EXPECT_LE(st.ActiveHostPort, 29999);
  EXPECT_NE(st.ActiveHostPort, st.PreviousHostPort);
  EXPECT_EQ(world_.Get(live)->pinned,
            (std::map<int, int>{{8080, static_cast<int>(st.ActiveHostPort)}}));
  EXPECT_EQ(world_.Get(drained)->restart_policy, "no");
  const auto version2 = std::make_pair(200, std::string("version 2"));

  auto restarted = rig_.Run(Cmd(3), "application.restart", {{"applicationId", kApp}});
  ASSERT_TRUE(restarted.ok()) << restarted.error().Message();
  EXPECT_EQ(restarted->Status, "succeeded") << protocol::ToJson(*restarted).dump();
  EXPECT_EQ(restarted->Result["restartedContainers"], Json::array({live}));
  EXPECT_EQ(restarted->Result["untouchedContainers"], Json::array({drained}));
  EXPECT_EQ(world_.AppCounts(live).port, st.ActiveHostPort);
  EXPECT_EQ(ViaCaddy(), version2);
  EXPECT_EQ(world_.Get(drained)->state, "exited");

  world_.RestartEngine();
  EXPECT_EQ(world_.AppCounts(live).port, st.ActiveHostPort);
  EXPECT_EQ(ViaCaddy(), version2);
  EXPECT_EQ(world_.Get(drained)->state, "exited");

  // Back to deployment 1 on its retained containers: the deploy's policy first, then the
  // start; deployment 2's colour is the drained one now.
  ASSERT_EQ(Deploy(Cmd(4), payload(kDep1, "v1", "version 1")).Status, "succeeded");
  const std::vector<std::string> calls = world_.Calls();
  const auto update =
      std::find(calls.begin(), calls.end(), "update " + drained + " restart=always");
  ASSERT_NE(update, calls.end());
  EXPECT_NE(std::find(update, calls.end(), "start " + drained), calls.end());
  EXPECT_EQ(world_.Get(drained)->restart_policy, "always");
  EXPECT_EQ(world_.Get(live)->restart_policy, "no");
  world_.RestartEngine();
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 1")));
  EXPECT_EQ(world_.Get(live)->state, "exited");
}

// Back to a retained colour whose second replica's restart policy cannot be restored: the
// deploy fails, and the replica it had already started goes back to being stopped, policy
// "no", rather than running unrouted and coming back at every engine restart.
TEST_F(DeployCommandTest, RetainedColourWhosePolicyCannotBeRestoredIsStoppedAgain) {
  auto payload = [&](const char* dep, const std::string& name, const std::string& body) {
    Json j = PayloadJson(dep, Source(name, body));
    j["runtime"]["restartPolicy"] = "always";
    j["runtime"]["replicas"] = 2;
    return j;
  };
  ASSERT_EQ(Deploy(Cmd(1), payload(kDep1, "v1", "version 1")).Status, "succeeded");
  ASSERT_EQ(Deploy(Cmd(2), payload(kDep2, "v2", "version 2")).Status, "succeeded");
  const std::string first = "app-" + kApp + "-a-1";
  world_.Fail("update", "app-" + kApp + "-a-2", 500, "cannot update container");
  const auto r = Deploy(Cmd(3), payload(kDep1, "v1", "version 1"));
  EXPECT_EQ(r.Status, "failed") << protocol::ToJson(r).dump();
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 2")));
  EXPECT_EQ(world_.Get(first)->state, "exited");
  EXPECT_EQ(world_.Get(first)->restart_policy, "no");
  world_.RestartEngine();
  EXPECT_EQ(world_.Get(first)->state, "exited");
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

// A deploy whose context ends while it asks Caddy to switch (a cancel, its deadline) does
// not promote: the colour that served before still serves and is still running.
TEST_F(DeployCommandTest, CancelDuringPromotionKeepsTheLiveColourServing) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  const std::string route_before = testutil::ReadFileOrEmpty(rig_.router->RoutesPath());
  // An admin endpoint whose first question cancels the deploy and is then never answered.
  std::atomic<bool> release{false};
  testutil::HttpServer admin;
  admin.server().Get("/config/", [&](const httplib::Request&, httplib::Response& res) {
    rig_.executor->Cancel(Cmd(2));
    for (int i = 0; i < 1000 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.set_content("{}", "application/json");
  });
  admin.Start();
  rig_.router->SetAdminURL(admin.URL());
  const auto r = Deploy(Cmd(2), PayloadJson(kDep2, Source("v2", "version 2")));
  release = true;
  rig_.router->SetAdminURL(rig_.caddy->AdminURL());
  EXPECT_NE(r.Status, "succeeded") << protocol::ToJson(r).dump();
  const appstate::State st = AppState();
  EXPECT_EQ(st.ActiveColor, "a");
  EXPECT_EQ(st.ActiveDeploymentID, kDep1);
  EXPECT_FALSE(st.Pending);
  EXPECT_EQ(testutil::ReadFileOrEmpty(rig_.router->RoutesPath()), route_before);
  auto live = world_.Get("app-" + kApp + "-a-1");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "running");
  EXPECT_FALSE(world_.Has("app-" + kApp + "-b-1"));
  EXPECT_EQ(ViaCaddy().second, "version 1");
}

// Cancelled while the drain asks Caddy for the old colour's requests in flight, or while the
// held upstream is dropped again: the deploy has switched, so it succeeds, the old colour is
// stopped, and Caddy keeps no held route.
TEST_F(DeployCommandTest, CancelDuringTheDrainStillRetiresTheOldColour) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  struct Case {
    const char* name;
    std::string cmd, dep, method, path;
    int hit;  // the how-manieth such request of the deploy cancels it
  };
  const Case cases[] = {{"polling", Cmd(2), kDep2, "GET", "/reverse_proxy/upstreams", 1},
                        {"releasing", Cmd(3), kDep3, "POST", "/load", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_color = AppState().ActiveColor;
    // Caddy's admin API, through a relay that cancels the deploy at the chosen request.
    std::atomic<int> seen{0};
    testutil::HttpServer admin;
    auto relay = [&](const httplib::Request& req, httplib::Response& res) {
      if (req.method == c.method && req.path == c.path && ++seen == c.hit) {
        rig_.executor->Cancel(c.cmd);
      }
      httpc::Request fwd{req.method, rig_.caddy->AdminURL() + req.path, std::nullopt, 1 << 20,
                         std::chrono::seconds(10)};
      if (req.method == "POST") {
        // The loaded document names the endpoint the router talks to as Caddy's admin
        // address: Caddy must keep its own.
        std::string body = req.body;
        const std::string relay_at = admin.URL().substr(std::string("http://").size());
        const std::string caddy_at = rig_.caddy->AdminURL().substr(std::string("http://").size());
        for (size_t at = body.find(relay_at); at != std::string::npos;
             at = body.find(relay_at, at + caddy_at.size())) {
          body.replace(at, relay_at.size(), caddy_at);
        }
        fwd.json_body = std::move(body);
      }
      auto got = httpc::Exchange(base::Context::Background(), fwd);
      res.status = got.ok() ? static_cast<int>(got->status) : 502;
      res.set_content(got.ok() ? got->body : "", "application/json");
    };
    admin.server().Get(".*", relay);
    admin.server().Post(".*", relay);
    admin.Start();
    rig_.router->SetAdminURL(admin.URL());
    const auto r = Deploy(c.cmd, PayloadJson(c.dep, Source(c.dep, "version " + c.dep)));
    rig_.router->SetAdminURL(rig_.caddy->AdminURL());
    EXPECT_EQ(seen.load(), c.hit);
    EXPECT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
    EXPECT_EQ(ViaCaddy(), std::make_pair(200, "version " + c.dep));
    EXPECT_FALSE(AppState().Pending);
    EXPECT_EQ(world_.Get("app-" + kApp + "-" + old_color + "-1")->state, "exited");
    auto config = httpc::Exchange(base::Context::Background(),
                                  {"GET", rig_.caddy->AdminURL() + "/config/", std::nullopt,
                                   1 << 20, std::chrono::seconds(10)});
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(config->body.find("hx-drain-"), std::string::npos) << config->body;
  }
}

// The agent dies after the deploy finished and before its clean-up and the journal's record
// of the result: the restart reports the success and finishes the clean-up.
TEST_F(DeployCommandTest, FinishedDeployInterruptedBeforeItsResultIsJournalledSucceeds) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  protocol::CommandEnvelope env =
      journal::fixtures::MakeEnvelope(Cmd(2), std::string(protocol::kCmdApplicationDeploy), kApp);
  env.Payload = PayloadJson(kDep2, Source("v2", "version 2")).dump();
  ASSERT_TRUE(rig_.journal->Receive("signed:" + Cmd(2), env).ok());
  ASSERT_TRUE(rig_.journal->MarkRunning(Cmd(2)).ok());
  {
    auto built = rig_.registry->Dispatch(env, rig_.deps);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    command::Handle h(Cmd(2), env.Type, env.ResourceKey, 1, std::chrono::system_clock::now(),
                      rig_.journal.get(), rig_.deps);
    auto done = (*built)->Execute(base::Context::Background(), h);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    ASSERT_EQ(done->Status, "succeeded");
  }
  const std::string work_dir = deploy::WorkDirOf(rig_.deps.Layout.WorkDir, Cmd(2));
  ASSERT_TRUE(testutil::Exists(work_dir));
  Reopen();
  auto out = rig_.executor->RecoverAll(base::Context::Background());
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].Result);
  EXPECT_EQ(out[0].Result->Status, "succeeded") << protocol::ToJson(*out[0].Result).dump();
  EXPECT_EQ(out[0].Result->Result["activeColor"], "b");
  EXPECT_EQ(out[0].Result->Result["previousDeploymentId"], kDep1);
  EXPECT_EQ(ViaCaddy().second, "version 2");
  EXPECT_FALSE(AppState().Pending);
  EXPECT_FALSE(testutil::Exists(work_dir));
}

// "recreate" removed the live colour to make room: a failed health check leaves nothing to
// roll back to, and the result says so.
TEST_F(DeployCommandTest, RecreateThatFailsItsHealthCheckNamesNoActiveColour) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  Json j = PayloadJson(kDep2, Source("sick", "sick", R"({"healthy": false})"));
  j["strategy"] = Json{{"kind", "recreate"}};
  const auto r = Deploy(Cmd(2), j);
  EXPECT_EQ(r.Status, "failed") << protocol::ToJson(r).dump();
  EXPECT_EQ(r.Result["rolledBack"], false) << r.Result.dump();
  EXPECT_EQ(r.Result["activeColor"], "");
}

// A state record that was lost (quarantined) does not make the next deploy target the colour
// that serves: the route table names it.
TEST_F(DeployCommandTest, LostStateDoesNotTargetTheLiveColour) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  testutil::WriteFile(rig_.apps->Dir() + "/" + kApp + ".json", "{not json", 0600);
  EXPECT_FALSE(rig_.apps->Load(kApp).ok());  // quarantined; the next load is a fresh record
  const auto r = Deploy(Cmd(2), PayloadJson(kDep2, Source("v2", "version 2")));
  EXPECT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
  EXPECT_EQ(r.Result["activeColor"], "b");
  EXPECT_EQ(r.Result["previousColor"], "a");
  EXPECT_EQ(r.Result["previousDeploymentId"], kDep1);
  EXPECT_EQ(ViaCaddy().second, "version 2");
}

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

// Pending.Step is the deploy's own durable record of how far it got: a journal trail behind
// it (an earlier agent's, written before each step, then a restart whose recovery got further)
// does not take the recovery back to an earlier step, which would promote instead of asking
// whether the route was switched.
TEST_F(DeployRecoveryTest, AJournalTrailBehindPendingDoesNotTakeTheRecoveryBack) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  const std::string cmd = Cmd(20);
  Interrupt(cmd, "promoting", true, false);
  const std::string path = rig_.journal->dir() + "/" + cmd + ".json";
  auto doc = base::ParseJson(testutil::ReadFileOrEmpty(path));
  ASSERT_TRUE(doc.ok());
  journal::Entry e;
  ASSERT_OK(journal::FromJson(*doc, e));
  e.Journal = {{"starting", "started", e.StartedAt}, {"health_checking", "started", e.StartedAt}};
  auto text = base::DumpIndented(journal::ToJson(e));
  ASSERT_TRUE(text.ok());
  testutil::WriteFile(path, *text, 0600);

  const auto r = Restart();
  EXPECT_EQ(r.Status, "failed") << protocol::ToJson(r).dump();
  EXPECT_EQ(r.Result["failureStage"], "promoting");
  EXPECT_EQ(ViaCaddy().second, "version 1");
  EXPECT_EQ(AppState().ActiveColor, "a");
}

// With the engine down at start-up nothing can be reconciled: no result is reported, Pending
// and the running journal entry stay, and no other deploy of the application runs over what
// the interrupted one left (Caddy serves its colour). The next start reconciles it.
TEST_F(DeployRecoveryTest, EngineDownAtStartLeavesTheDeployForTheNextStart) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  Interrupt(Cmd(20), "promoting", true, true);
  world_.set_down(true);
  Reopen();
  auto out = rig_.executor->RecoverAll(base::Context::Background());
  world_.set_down(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].Result) << protocol::ToJson(*out[0].Result).dump();
  EXPECT_TRUE(out[0].Unsettled);
  EXPECT_EQ(rig_.journal->RunningCommandIDs(), std::vector<std::string>{Cmd(20)});
  auto entry = rig_.journal->Get(Cmd(20));
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(entry->Result);
  ASSERT_TRUE(AppState().Pending);
  EXPECT_EQ(AppState().Pending->CommandID, Cmd(20));

  const auto busy = Deploy(Cmd(21), PayloadJson(kDep3, Source("v3", "version 3")));
  EXPECT_EQ(busy.Status, "rejected") << protocol::ToJson(busy).dump();
  ASSERT_TRUE(busy.Error);
  EXPECT_EQ(busy.Error->Code, "resource_busy");
  EXPECT_EQ(ViaCaddy().second, "version 2");

  const auto r = Restart();
  EXPECT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
  EXPECT_EQ(r.Result["recovered"], true);
  EXPECT_EQ(AppState().ActiveColor, "b");
  EXPECT_FALSE(AppState().Pending);
  const auto next = Deploy(Cmd(22), PayloadJson(kDep3, Source("v3", "version 3")));
  EXPECT_EQ(next.Status, "succeeded") << protocol::ToJson(next).dump();
  EXPECT_EQ(next.Result["activeColor"], "a");
  EXPECT_EQ(next.Result["previousColor"], "b");
  EXPECT_EQ(ViaCaddy().second, "version 3");
}

// A shutdown while the recovery waits for the new colour to become healthy says nothing of
// its health: the colour stays, and so does the command, for the next start to finish.
TEST_F(DeployRecoveryTest, ShutdownDuringTheRecoveryProbeLeavesTheColourForTheNextStart) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  Interrupt(Cmd(20), "health_checking", true, false);
  // The application answers 200: a check that wants 204 keeps probing.
  ASSERT_TRUE(rig_.apps
                  ->Update(kApp,
                           [](appstate::State& s) {
                             s.Pending->ExpectStatus = {204};
                             s.Pending->GracePeriodSeconds = 120;
                           })
                  .ok());
  Reopen();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto recovering =
      std::async(std::launch::async, [&, ctx = ctx] { return rig_.executor->RecoverAll(ctx); });
  const std::string b = "app-" + kApp + "-b-1";
  for (int i = 0; i < 3000 && world_.AppCounts(b).served == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(world_.AppCounts(b).served, 0) << "the recovery never probed the new colour";
  cancel();
  const auto out = recovering.get();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].Result) << protocol::ToJson(*out[0].Result).dump();
  EXPECT_TRUE(out[0].Unsettled);
  EXPECT_TRUE(world_.Has(b));
  EXPECT_TRUE(AppState().Pending);
  EXPECT_EQ(ViaCaddy().second, "version 1");

  ASSERT_TRUE(
      rig_.apps->Update(kApp, [](appstate::State& s) { s.Pending->ExpectStatus = {200}; }).ok());
  const auto r = Restart();
  EXPECT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
  EXPECT_EQ(ViaCaddy().second, "version 2");
}

// The promotion's state write landed before the restart, the journal's "draining_old" did
// not: recovery finishes the deploy without promoting it a second time.
TEST_F(DeployRecoveryTest, PromotionSavedBeforeTheRestartIsNotAppliedAgain) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  const appstate::State before = AppState();
  Interrupt(Cmd(20), "promoting", true, true);
  const std::string b1 = "app-" + kApp + "-b-1";
  auto b_port = deploy::PublishedPort(base::Context::Background(), *rig_.docker, b1, 8080);
  ASSERT_TRUE(b_port.ok());
  ASSERT_TRUE(rig_.apps
                  ->Update(kApp,
                           [&](appstate::State& s) {
                             deploy::Promotion pr;
                             pr.TargetColor = "b";
                             pr.PreviousColor = "a";
                             pr.PrevDeploymentID = kDep1;
                             pr.DeploymentID = kDep2;
                             pr.ContainerNames = {b1};
                             pr.HostPort = *b_port;
                             pr.ContainerPort = 8080;
                             pr.Hostnames = {kSite};
                             pr.ForceHTTPS = false;
                             pr.RetainedUntil = "2026-01-02T00:00:00.000Z";
                             deploy::ApplyPromotion(s, pr);
                           })
                  .ok());
  const auto r = Restart();
  EXPECT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
  EXPECT_EQ(r.Result["previousDeploymentId"], kDep1);
  const appstate::State st = AppState();
  EXPECT_EQ(st.ActiveColor, "b");
  EXPECT_EQ(st.PreviousDeploymentID, kDep1);
  EXPECT_EQ(st.PreviousHostPort, before.ActiveHostPort);
  EXPECT_EQ(st.Revision, before.Revision + 1);
  EXPECT_EQ(ViaCaddy().second, "version 2");
  auto old = world_.Get("app-" + kApp + "-a-1");
  ASSERT_TRUE(old);
  EXPECT_NE(old->state, "running");
}

// A restart while the start step had made only some replicas running promotes none of
// them: every replica of the deploy is taken away and the live colour keeps serving.
TEST_F(DeployRecoveryTest, PartlyStartedColourIsRolledBack) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  Interrupt(Cmd(20), "starting", true, false);
  ASSERT_TRUE(rig_.apps->Update(kApp, [](appstate::State& s) { s.Pending->Replicas = 2; }).ok());
  deploy::Replica rep;
  rep.CommandID = Cmd(20);
  rep.Color = "b";
  rep.ImageRef = protocol::ImageRef(kApp, kDep2);
  const std::string b2 = "app-" + kApp + "-b-2";
  ASSERT_TRUE(rig_.docker
                  ->CreateContainer(
                      base::Context::Background(), b2,
                      deploy::CreateConfig(
                          deploy_test::Payload(PayloadJson(kDep2, Source("v2", "version 2"))), rep))
                  .ok());
  const auto r = Restart();
  EXPECT_EQ(r.Status, "failed") << protocol::ToJson(r).dump();
  EXPECT_FALSE(world_.Has("app-" + kApp + "-b-1"));
  EXPECT_FALSE(world_.Has(b2));
  EXPECT_EQ(AppState().ActiveColor, "a");
  EXPECT_EQ(ViaCaddy().second, "version 1");
}

// A redeploy of the retained deployment starts its stopped colour again; a restart before
// that colour runs stops it again but never removes what this deploy did not make.
TEST_F(DeployRecoveryTest, ReusedRetainedColourIsStoppedNotRemoved) {
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(kDep1, Source("v1", "version 1"))).Status, "succeeded");
  Interrupt(Cmd(20), "starting", false, false);
  ASSERT_TRUE(
      rig_.apps->Update(kApp, [](appstate::State& s) { s.Pending->ReusedRetained = true; }).ok());
  testutil::FakeContainer retained;
  retained.name = "app-" + kApp + "-b-1";
  retained.image = protocol::ImageRef(kApp, kDep2);
  retained.state = "exited";
  retained.labels = {{"hx.applicationId", kApp},
                     {"hx.color", "b"},
                     {"hx.deploymentId", kDep2},
                     {"hx.commandId", Cmd(0)}};
  world_.Add(retained);
  const auto r = Restart();
  EXPECT_EQ(r.Status, "failed") << protocol::ToJson(r).dump();
  EXPECT_TRUE(world_.Has(retained.name));
  EXPECT_EQ(r.Result["removedContainers"], Json::array());
  EXPECT_EQ(ViaCaddy().second, "version 1");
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

// A retention expiry killed part-way (the retained containers gone, or its image too, and the
// state not yet written) is finished by the next check: what is left goes, and the state
// forgets the retention.
TEST_F(DeployCommandTest, InterruptedRetentionExpiryIsFinishedByTheNextCheck) {
  const base::Context bg = base::Context::Background();
  const std::string dep[] = {kDep1, kDep2, kDep3};
  ASSERT_EQ(Deploy(Cmd(1), PayloadJson(dep[0], Source("v0", "version 0"))).Status, "succeeded");
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i == 1 ? "killed after the containers" : "killed after the image");
    const auto r = Deploy(Cmd(1 + i), PayloadJson(dep[i], Source("v" + std::to_string(i),
                                                                 "version " + std::to_string(i))));
    ASSERT_EQ(r.Status, "succeeded") << protocol::ToJson(r).dump();
    const appstate::State st = AppState();
    const std::string image = protocol::ImageRef(kApp, st.PreviousDeploymentID);
    ASSERT_OK(rig_.docker->RemoveContainer(bg, "app-" + kApp + "-" + st.PreviousColor + "-1", true,
                                           false));
    if (i == 2) {
      ASSERT_OK(rig_.docker->RemoveImage(bg, image));
    }
    auto until = protocol::ParseTime(st.PreviousRetainedUntil);
    ASSERT_TRUE(until.ok());
    EXPECT_TRUE(ExpireRetained(bg, *rig_.docker, *rig_.apps, kApp, *until + std::chrono::seconds(1),
                               rig_.logs.logger()));
    EXPECT_EQ(AppImageTags(world_).count(image), 0u);
    EXPECT_EQ(AppState().PreviousRetainedUntil, "");
    EXPECT_EQ(ViaCaddy(), std::make_pair(200, "version " + std::to_string(i)));
  }
}

}  // namespace
}  // namespace dovevav::deploy
