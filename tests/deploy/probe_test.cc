#include "internal/deploy/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/testutil/http_server.h"

namespace dovevav::deploy {
namespace {

using namespace std::chrono_literals;

ProbeSettings Settings(std::string type, std::string path = "/", std::vector<int64_t> ok = {200}) {
  ProbeSettings s;
  s.Type = std::move(type);
  s.Path = std::move(path);
  s.ExpectStatus = std::move(ok);
  s.Timeout = 2s;
  return s;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& srv = app_.server();
    srv.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("fine", "text/plain");
    });
    srv.Get("/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    srv.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ok"); });
    elsewhere_.server().Get("/ok", [this](const httplib::Request&, httplib::Response& r) {
      ++elsewhere_calls_;
      r.set_content("fine", "text/plain");
    });
    elsewhere_.Start();
    srv.Get("/away", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("http://localhost:" + std::to_string(elsewhere_.port()) + "/ok");
    });
    srv.Get("/flaky", [this](const httplib::Request&, httplib::Response& r) {
      r.status = ++flaky_calls_ < 3 ? 503 : 200;
    });
    app_.Start();
  }

  testutil::HttpServer app_;
  testutil::HttpServer elsewhere_;  // another host a redirect points at
  std::atomic<int> flaky_calls_{0};
  std::atomic<int> elsewhere_calls_{0};
};

TEST_F(ProbeTest, OneProbe) {
  const int closed = testutil::FreeLoopbackPort();
  struct Case {
    ProbeSettings s;
    int port;
    bool healthy;
    std::string detail;
  } cases[] = {
      {Settings("http", "/ok"), app_.port(), true, "status 200"},
      // A redirect is the answer, never followed.
      {Settings("http", "/moved"), app_.port(), false, "unexpected status 302"},
      {Settings("http", "/away"), app_.port(), false, "unexpected status 302"},
      {Settings("http", "/away", {302}), app_.port(), true, "status 302"},
      {Settings("http", "/empty"), app_.port(), false, "unexpected status 204"},
      {Settings("http", "/empty", {200, 204}), app_.port(), true, "status 204"},
      {Settings("http", "/missing"), app_.port(), false, "unexpected status 404"},
      {Settings("http", "/ok"), closed, false, "probe request failed"},
      {Settings("http", "/bad path"), app_.port(), false, "could not build the probe request"},
      {Settings("tcp"), app_.port(), true, "tcp connect succeeded"},
      {Settings("tcp"), closed, false, "tcp connect failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.Type + " " + c.s.Path + " on " + std::to_string(c.port));
    ProbeResult r = ProbeOnce(base::Context::Background(), c.s, c.port, c.s.Timeout);
    EXPECT_EQ(r.Healthy, c.healthy);
    EXPECT_EQ(r.Detail, c.detail);
  }
  EXPECT_EQ(elsewhere_calls_.load(), 0);
}

// A shutdown ends a probe in flight: an application that never answers holds the probe no
// longer than the command's context lives (were it waited out, this test would hang for the
// hour of the probe's time-out).
TEST_F(ProbeTest, CancelledDuringAProbe) {
  testutil::SilentPeer hung;
  base::FakeClock clock;
  auto s = Settings("http", "/ok");
  s.Timeout = std::chrono::hours(1);
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  const base::Context ctx = c;
  auto r =
      std::async(std::launch::async, [&] { return ProbeUntilHealthy(ctx, s, hung.port(), clock); });
  hung.WaitForClient();
  cancel();
  EXPECT_EQ(r.get().Detail, "cancelled after 1 attempts");
}

// Runs ProbeUntilHealthy on a fake clock, moving the clock on by `step` whenever the probe
// loop waits, until it gives an answer.
ProbeResult RunOnFakeClock(const base::Context& ctx, const ProbeSettings& s, int port,
                           base::FakeClock& clock, base::Duration step) {
  auto done =
      std::async(std::launch::async, [&] { return ProbeUntilHealthy(ctx, s, port, clock); });
  while (done.wait_for(1ms) != std::future_status::ready) {
    if (clock.Sleepers() == 0) continue;
    clock.Advance(step);
    // Give the woken sleeper time to leave before looking again, so that one wait is not
    // moved on twice (a wait longer than `step` stays, and is moved on again after this).
    for (int i = 0; i < 200 && clock.Sleepers() > 0; ++i) {
      if (done.wait_for(1ms) == std::future_status::ready) break;
    }
  }
  return done.get();
}

TEST_F(ProbeTest, UntilHealthy) {
  base::FakeClock clock;
  auto ctx = base::Context::Background();

  auto s = Settings("none");
  EXPECT_EQ(ProbeUntilHealthy(ctx, s, 1, clock).Detail, "no health check configured");

  s = Settings("http", "/flaky");
  s.StartPeriod = 3s;
  ProbeResult r = RunOnFakeClock(ctx, s, app_.port(), clock, 1s);
  EXPECT_TRUE(r.Healthy);
  EXPECT_EQ(r.Detail, "healthy after 3 attempt(s)");

  // Grace 10 s, interval 5 s, nothing listening: probes at 0, 5, 10 and 15 s; the last one
  // is the first after the deadline.
  s = Settings("http", "/ok");
  s.GracePeriod = 10s;
  s.Interval = 5s;
  r = RunOnFakeClock(ctx, s, testutil::FreeLoopbackPort(), clock, 5s);
  EXPECT_FALSE(r.Healthy);
  EXPECT_EQ(r.Detail, "4 attempt(s), last: probe request failed");

  // A grace period already over still allows one probe.
  s.GracePeriod = 0s;
  s.Path = "/ok";
  r = ProbeUntilHealthy(ctx, s, app_.port(), clock);
  EXPECT_EQ(r.Detail, "healthy after 1 attempt(s)");
}

TEST_F(ProbeTest, CancelledWhileWaiting) {
  base::FakeClock clock;
  auto s = Settings("tcp");
  s.StartPeriod = 30s;
  {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    const base::Context ctx = c;
    auto r = std::async(std::launch::async, [&] {
      return ProbeUntilHealthy(ctx, s, testutil::FreeLoopbackPort(), clock);
    });
    clock.WaitForSleepers(1);
    cancel();
    EXPECT_EQ(r.get().Detail, "cancelled during the start period");
  }
  s.StartPeriod = 0s;
  {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    const base::Context ctx = c;
    auto r = std::async(std::launch::async, [&] {
      return ProbeUntilHealthy(ctx, s, testutil::FreeLoopbackPort(), clock);
    });
    clock.WaitForSleepers(1);  // waiting out the interval after the first probe
    cancel();
    EXPECT_EQ(r.get().Detail, "cancelled after 1 attempts");
  }
}

TEST(ProbeSettingsTest, DefaultsAndRecoveredSettings) {
  protocol::DeployHealthCheck hc;
  hc.Type = "http";
  ProbeSettings s = ProbeSettingsFrom(hc);
  EXPECT_EQ(s.StartPeriod, 0s);
  EXPECT_EQ(s.GracePeriod, 60s);
  EXPECT_EQ(s.Timeout, 5s);
  EXPECT_EQ(s.Interval, 5s);
  EXPECT_EQ(s.Path, "");
  EXPECT_EQ(s.ExpectStatus, std::vector<int64_t>{200});

  hc = {"tcp", std::string("/h"), {204}, 7, 3, 2, 1, 20};
  s = ProbeSettingsFrom(hc);
  EXPECT_EQ(s.Type, "tcp");
  EXPECT_EQ(s.Interval, 7s);
  EXPECT_EQ(s.Timeout, 3s);
  EXPECT_EQ(s.StartPeriod, 2s);
  EXPECT_EQ(s.GracePeriod, 20s);
  EXPECT_EQ(s.Path, "/h");
  EXPECT_EQ(s.ExpectStatus, std::vector<int64_t>{204});

  appstate::Pending pd;
  pd.HealthType = "http";
  pd.HealthPath = "/up";
  pd.GracePeriodSeconds = 45;
  pd.ExpectStatus = {200, 301};
  s = ProbeSettingsFrom(pd);
  EXPECT_EQ(s.Type, "http");
  EXPECT_EQ(s.Path, "/up");
  EXPECT_EQ(s.GracePeriod, 45s);
  EXPECT_EQ(s.ExpectStatus, (std::vector<int64_t>{200, 301}));
  EXPECT_EQ(s.Interval, 5s);
}

}  // namespace
}  // namespace dovevav::deploy
