// The fixture of deploys through the real agent process: a private Caddy, the fake engine
// (its containers serve index.html on loopback ports) and the development control plane,
// which packs, seals, signs and serves each deploy's source.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/appstate/appstate.h"
#include "tests/integration/run_fixture.h"
#include "tests/testutil/caddy.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/peers.h"
#include "tools/devplane/deploy.h"

namespace dovevav::integration {

inline constexpr char kApp[] = "app_01HZY6Q4N7V1JQ4XQ5ZP4M0F6K";
inline constexpr char kSite[] = "shop.localhost.test";
inline constexpr char kSecret[] = "process-level-secret-never-shown";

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

  // A deploy of a page saying `body`; `app_json` is the fake app's behaviour; `members` replace
  // those of the description.
  std::string Push(const std::string& version, const std::string& body,
                   const std::string& app_json = "",
                   const base::Json& members = base::Json::object()) {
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
    for (const auto& [k, v] : members.items()) desc[k] = v;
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

  std::pair<int, std::string> ViaCaddy() { return caddy_->Get(kSite); }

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

}  // namespace dovevav::integration
