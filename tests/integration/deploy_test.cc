// "application.deploy" through the real agent process: the development control plane packs,
// seals, signs and serves the source; the agent fetches it over HTTPS, builds and runs it on
// the fake engine (its containers serve index.html on loopback ports) and routes a private
// Caddy to it. Then a switch under load, and a SIGKILL in the middle of a deploy.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "tests/integration/deploy_fixture.h"

namespace dovevav::integration {
namespace {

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
