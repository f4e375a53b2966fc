#include "internal/deploy/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/testutil/fake_containers.h"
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

// A loopback listener that accepts each connection and then closes it at once, resets it,
// or greets with a line and keeps it: what Docker's userland proxy does in front of an
// application that does not listen yet (close), or a crashing one (reset).
class TcpPeer {
 public:
  enum Mode { kClose, kReset, kGreet };
  explicit TcpPeer(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, mode] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (mode == kReset) {
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (mode == kGreet) {
          (void)!::write(c, "hello\n", 6);
          kept_.push_back(c);
        } else {
          ::close(c);
        }
      }
    });
  }
  ~TcpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : kept_) ::close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> kept_;  // written by the accepting thread only, read after it ended
  std::thread thread_;
};

// A tcp check passes only when the connection stays open: a peer that accepts and then
// closes or resets does not serve, however fast it accepted.
TEST_F(ProbeTest, TcpConnectionMustStayOpen) {
  TcpPeer closing(TcpPeer::kClose), resetting(TcpPeer::kReset), greeting(TcpPeer::kGreet);
  testutil::SilentPeer silent;  // the kernel holds the connection open, nothing is said
  const std::pair<int, std::string> cases[] = {
      {closing.port(), "tcp connection closed by the peer"},
      {resetting.port(), "tcp connection reset by the peer"},
      {greeting.port(), "tcp connect succeeded"},
      {silent.port(), "tcp connect succeeded"},
  };
  for (const auto& [port, detail] : cases) {
    SCOPED_TRACE(detail);
    ProbeResult r = ProbeOnce(base::Context::Background(), Settings("tcp"), port, 2s);
    EXPECT_EQ(r.Detail, detail);
    EXPECT_EQ(r.Healthy, detail == "tcp connect succeeded");
  }
}

// With the engine at hand, a tcp check also asks it: a container that is not running
// fails the check even while something answers on its port.
TEST_F(ProbeTest, TcpCheckAsksTheEngine) {
  testutil::FakeEngine engine;
  testutil::FakeContainers world(engine);
  testutil::FakeContainer up;
  up.name = "app-up";
  world.Add(up);
  testutil::FakeContainer down = up;
  down.name = "app-down";
  down.state = "exited";
  world.Add(down);
  docker::ClientOptions o;
  o.socket = engine.socket();
  auto client = docker::Client::New(o);
  ASSERT_TRUE(client.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"app-up", "tcp connect succeeded"},
      {"app-down", "container app-down is not running"},
      {"app-gone", "could not inspect container app-gone"},
  };
  for (const auto& [name, detail] : cases) {
    SCOPED_TRACE(name);
    ProbeSettings s = Settings("tcp");
    s.Engine = client->get();
    s.Container = name;
    EXPECT_EQ(ProbeOnce(base::Context::Background(), s, app_.port(), 2s).Detail, detail);
  }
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
