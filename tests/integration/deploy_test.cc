// "application.deploy" through the real agent process: the development control plane packs,
// seals, signs and serves the source; the agent fetches it over HTTPS, builds and runs it on
// the fake engine (its containers serve index.html on loopback ports) and routes a private
// Caddy to it. Then a switch under load, and a SIGKILL in the middle of a deploy.
#include "tools/devplane/deploy.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "internal/appstate/appstate.h"
#include "tests/integration/run_fixture.h"
#include "tests/testutil/caddy.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/peers.h"

namespace dovevav::integration {
namespace {

constexpr char kApp[] = "app_01HZY6Q4N7V1JQ4XQ5ZP4M0F6K";
constexpr char kSite[] = "shop.localhost.test";
constexpr char kSecret[] = "process-level-secret-never-shown";

class DeployRunTest : public RunTest {
 protected:
  void SetUp() override {
    std::string why;
    caddy_ = testutil::CaddyProcess::Start(&why);
    if (!caddy_) PEER_UNAVAILABLE("no Caddy here: " + why);
    RunTest::SetUp();
  }

  std::string Configure() {
    return WriteConfig("a", [this](config::Config& c) {
      c.DockerSocket = engine_.socket();
      c.CaddyAdminURL = caddy_->AdminURL();
      c.CaddyListen = "127.0.0.1:" + std::to_string(caddy_->http_port());
    });
  }

  // A deploy of a page saying `body`; `app_json` is the fake app's behaviour.
  std::string Push(const std::string& version, const std::string& body,
                   const std::string& app_json = "") {
    const std::string src = tmp_.Join("src-" + version);
    std::filesystem::create_directories(src);
    testutil::WriteFile(src + "/index.html", body);
    testutil::WriteFile(src + "/package.json", "{}");
    if (!app_json.empty()) testutil::WriteFile(src + "/fake-app.json", app_json);
    base::Json desc = {
        {"applicationId", kApp},
        {"source", src},
        {"hostnames", {kSite}},
        {"port", 8080},
        {"build", {{"strategy", "nodejs"}}},
        {"healthCheck",
         {{"type", "http"},
          {"intervalSeconds", 1},
          {"timeoutSeconds", 1},
          {"retries", 1},
          {"gracePeriodSeconds", 10}}},
        {"strategy", {{"kind", "blue_green"}, {"drainSeconds", 1}}},
        {"forceHttps", false},
        {"env", {{"MODE", "live"}}},
        {"secrets", {{"API_KEY", kSecret}}},
        {"timeoutSeconds", 120},
    };
    const std::string path = tmp_.Join("desc-" + version + ".json");
    testutil::WriteFile(path, desc.dump());
    devplane::DeployOrder order;
    order.description_path = path;
    order.url = server_->URL();
    auto prepared = devplane::PrepareDeploy(server_opts_.dir, order);
    EXPECT_TRUE(prepared.ok()) << prepared.error().Message();
    if (!prepared.ok()) return "";
    devplane::CommandOrder cmd = Order("application.deploy");
    cmd.payload = prepared->payload;
    cmd.timeout_seconds = 120;
    auto pushed = server_->PushCommand(cmd);
    EXPECT_TRUE(pushed.ok());
    return pushed.ok() ? pushed->CommandID : "";
  }

  std::pair<int, std::string> ViaCaddy() {
    httplib::Client c("127.0.0.1", caddy_->http_port());
    c.set_connection_timeout(2);
    c.set_read_timeout(5);
    auto res = c.Get("/", {{"Host", kSite}});
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  std::optional<appstate::State> AppState() {
    auto apps = appstate::Store::Open(tmp_.Join("a/state/state/apps"));
    if (!apps.ok()) return std::nullopt;
    auto st = (*apps)->Load(kApp);
    return st.ok() ? std::optional(*st) : std::nullopt;
  }

  size_t ResultsFor(const std::string& id) {
    size_t n = 0;
    for (const auto& m : server_->Messages("command.result")) {
      n += base::ParseJson(m.envelope.Payload)->at("commandId") == id;
    }
    return n;
  }

  // No file of the agent or the control plane, and no output of the agent, holds the secret
  // in the clear (the engine's env file on the runtime directory is the one place it must be).
  void ExpectSecretNowhere() {
    std::string all = testutil::ReadFileOrEmpty(Out("a")) + testutil::ReadFileOrEmpty(Err("a"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
      if (!e.is_regular_file() || e.path().parent_path() == tmp_.Join("a/run/env")) continue;
      if (e.path().filename() == "desc-v1.json" || e.path().filename() == "desc-v2.json" ||
          e.path().filename() == "desc-v3.json") {
        continue;  // the descriptions the operator wrote
      }
      EXPECT_EQ(testutil::ReadFileOrEmpty(e.path()).find(kSecret), std::string::npos) << e.path();
    }
    EXPECT_EQ(all.find(kSecret), std::string::npos);
  }

  std::unique_ptr<testutil::CaddyProcess> caddy_;
  testutil::FakeEngine engine_;
  testutil::FakeContainers world_{engine_};
};

TEST_F(DeployRunTest, DeploySwitchUnderLoadAndSigkillMidDeploy) {
  Configure();
  auto agent = Start("a");
  HelloPayload(0);

  // First deploy.
  const std::string first = Push("v1", "version 1");
  auto r1 = server_->WaitResult(first, 90s);
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  ASSERT_EQ(r1->Status, "succeeded") << protocol::ToJson(*r1).dump();
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 1")));
  EXPECT_GE(server_->Messages("command.progress").size(), 6u);

  // The update, with requests going through Caddy the whole time.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  std::thread client([&] {
    while (!stop.load() && sent.load() < 20000) {
      auto [status, body] = ViaCaddy();
      ++sent;
      if (status != 200 || (body != "version 1" && body != "version 2")) ++failed;
    }
  });
  const std::string second = Push("v2", "version 2");
  auto r2 = server_->WaitResult(second, 90s);
  stop = true;
  client.join();
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  ASSERT_EQ(r2->Status, "succeeded") << protocol::ToJson(*r2).dump();
  EXPECT_EQ(r2->Result["activeColor"], "b");
  EXPECT_EQ(failed.load(), 0) << "of " << sent.load();
  std::printf("agent process switch: %d requests through Caddy, %d failed\n", sent.load(),
              failed.load());
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 2")));

  // Version 3 answers slowly: the agent is killed while it probes the new colour.
  const std::string third = Push("v3", "version 3", R"({"delayMs": 2500})");
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = AppState();
        return st && st->Pending && st->Pending->Step == "health_checking";
      },
      60s));
  agent->Signal(SIGKILL);
  ASSERT_TRUE(agent->Wait(10s));
  EXPECT_EQ(ViaCaddy().second, "version 2");

  // After the restart, recovery finds the new colour healthy (its probes allow 5 s) and
  // finishes the deploy; the result and the event reach the control plane once.
  agent = Start("a");
  auto r3 = server_->WaitResult(third, 90s);
  ASSERT_TRUE(r3.ok()) << r3.error().Message();
  EXPECT_EQ(r3->Status, "succeeded") << protocol::ToJson(*r3).dump();
  EXPECT_EQ(r3->Result["recovered"], true);
  EXPECT_EQ(r3->Result["activeColor"], "a");
  EXPECT_EQ(ViaCaddy(), std::make_pair(200, std::string("version 3")));
  auto st = AppState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ActiveColor, "a");
  EXPECT_FALSE(st->Pending);
  EXPECT_TRUE(Eventually([&] {
    size_t events = 0;
    for (const auto& m : server_->Messages("event.raised")) {
      events += m.envelope.Payload.find("deploy_recovered") != std::string::npos;
    }
    return events == 1;
  }));
  EXPECT_EQ(Terminate(*agent), 0);
  EXPECT_EQ(ResultsFor(first), 1u);
  EXPECT_EQ(ResultsFor(second), 1u);
  EXPECT_EQ(ResultsFor(third), 1u);
  ExpectSecretNowhere();
}

}  // namespace
}  // namespace dovevav::integration
