// The router against a real Caddy started by the test on loopback ports of its own. The
// pushed configuration listens only on the test's HTTP port, named as Caddy's HTTP port so
// that Caddy adds no HTTPS listener or port-80 redirect of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/logging/handler.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/reconciler.h"
#include "tests/testutil/caddy.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/peers.h"
#include "tests/testutil/testutil.h"

namespace dovevav::proxy {
namespace {

constexpr char kApp[] = "app_01JF0000000000000000000AAA";
constexpr char kOther[] = "app_01JF0000000000000000000BBB";
constexpr char kDep[] = "dep_01JF0000000000000000000001";

// Keeps the messages of the records logged through it.
class Messages : public logging::RecordHandler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  // Writes a record as its message followed by key=value pairs in order, the form Count's prefixes
  // rely on. The method is const, so the lines it collects and their mutex are mutable.
  base::Error Handle(const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    std::string line = r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
    lines_.push_back(line);
    return {};
  }
  // Bound attributes are dropped: a derived logger shares this handler, and only attributes on the
  // record itself reach a line.
  std::shared_ptr<const RecordHandler> WithAttrs(std::vector<logging::Attr>) const override {
    return self_.lock();
  }
  std::shared_ptr<const RecordHandler> WithGroup(std::string) const override {
    return self_.lock();
  }
  // Create handlers through this function. self_ is set after construction, and without it
  // WithAttrs and WithGroup would return null. It is weak because a shared pointer to itself would
  // keep the object alive forever.
  static std::shared_ptr<Messages> New() {
    auto m = std::make_shared<Messages>();
    m->self_ = m;
    return m;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
  std::weak_ptr<Messages> self_;
};

// Gives each test its own Caddy, two upstreams that answer with their name, and a router that
// pushes to that Caddy. Tests change routes through the router and then look at the result from
// outside, with requests through Caddy.
class RealCaddyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    caddy_ = testutil::CaddyProcess::Start(&why);
    if (!caddy_) PEER_UNAVAILABLE("no real Caddy: " + why);
    for (auto* up : {&upstream_, &other_upstream_}) {
      // Captured by value below, since the handler runs after this loop body has ended.
      const std::string name = up == &upstream_ ? "first" : "second";
      up->server().Get("/", [name](const httplib::Request& req, httplib::Response& res) {
        // The answer names the upstream and the Host it received, so one comparison shows both
        // where Caddy sent the request and that it passed the host on unchanged.
        res.set_content(name + " upstream for " + req.get_header_value("Host"), "text/plain");
      });
      up->Start();
    }
    RouterOptions o;
    o.admin_url = caddy_->AdminURL();
    o.listen.listen = {"127.0.0.1:" + std::to_string(caddy_->http_port())};
    o.listen.http_port = caddy_->http_port();
    o.listen.https_port = caddy_->https_port();
    router_ = Router::New(dir_.Join("caddy"), o);
  }

  // Caddy first: its idle keep-alive connections would hold the upstreams' Stop otherwise.
  void TearDown() override { caddy_.reset(); }

  // GET / through Caddy's HTTP port with the given Host; "" when nothing answered.
  std::string ThroughCaddy(const std::string& host) {
    // Connects to loopback and picks the route by the Host header, so the example.com names need
    // no DNS. An empty body still leaves the blank after the status, as in "404 ".
    httplib::Client c("127.0.0.1", caddy_->http_port());
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(5, 0);
    auto res = c.Get("/", {{"Host", host}});
    if (!res) return "";
    return std::to_string(res->status) + " " + res->body;
  }

  std::string RoutesFile() { return testutil::ReadFileOrEmpty(router_->RoutesPath()); }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::CaddyProcess> caddy_;
  testutil::HttpServer upstream_;
  testutil::HttpServer other_upstream_;
  std::unique_ptr<Router> router_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RealCaddyTest, PushedRoutesServeTheirHostsAndLiveUpstreamSeesThem) {
  const std::string dial = "127.0.0.1:" + std::to_string(upstream_.port());
  // Before the first push Caddy can already be asked: known is true and live is a definite no.
  EXPECT_EQ(router_->LiveUpstream(ctx_, dial).known, true);
  EXPECT_EQ(router_->LiveUpstream(ctx_, dial).live, false);

  auto up = router_->Upsert(ctx_, kApp, {"shop.example.com"}, "a", kDep, upstream_.port(), true);
  ASSERT_TRUE(up.ok()) << up.error().Message() << "\n" << caddy_->Log();
  EXPECT_TRUE(up->loaded);
  EXPECT_TRUE(up->admin_answered);
  // No waiting or retrying: the route must serve as soon as Upsert returns.
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 first upstream for shop.example.com");

  // A second application: the admin endpoint stayed where the router reaches it, and the
  // whole table is served.
  up = router_->Upsert(ctx_, kOther, {"blog.example.com", "www.blog.example.com"}, "b", kDep,
                       other_upstream_.port(), true);
  ASSERT_TRUE(up.ok()) << up.error().Message() << "\n" << caddy_->Log();
  EXPECT_TRUE(up->loaded);
  EXPECT_EQ(up->revision, 2);
  EXPECT_EQ(ThroughCaddy("www.blog.example.com"), "200 second upstream for www.blog.example.com");
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 first upstream for shop.example.com");
  // A host no route names is not found, not an empty success.
  EXPECT_EQ(ThroughCaddy("unknown.example.com"), "404 ");

  auto live = router_->LiveUpstream(ctx_, dial);
  EXPECT_TRUE(live.known);
  EXPECT_TRUE(live.live);
  // A prefix of a configured port is not that port.
  const std::string port_text = std::to_string(upstream_.port());
  // For port 41234 this asks about 4123, which a plain substring search in the configuration would
  // find.
  live = router_->LiveUpstream(ctx_, "127.0.0.1:" + port_text.substr(0, port_text.size() - 1));
  EXPECT_TRUE(live.known);
  EXPECT_FALSE(live.live);

  // Moving the application to the other upstream is what Caddy then serves.
  up = router_->Upsert(ctx_, kApp, {"shop.example.com"}, "b", kDep, other_upstream_.port(), true);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 second upstream for shop.example.com");
  // The replaced upstream may still be held in Caddy's configuration so that its requests are
  // counted; that must not pass for a route.
  EXPECT_FALSE(router_->LiveUpstream(ctx_, dial).live);
}

TEST_F(RealCaddyTest, RefusedRouteRollsTheTableBackAndCaddyKeepsServing) {
  auto up = router_->Upsert(ctx_, kApp, {"shop.example.com"}, "a", kDep, upstream_.port(), true);
  ASSERT_TRUE(up.ok()) << up.error().Message() << "\n" << caddy_->Log();
  const std::string before = RoutesFile();

  // Caddy refuses a host matcher that names the same host twice.
  auto refused = router_->Upsert(ctx_, kOther, {"blog.example.com", "blog.example.com"}, "a", kDep,
                                 other_upstream_.port(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), kErrProxyReload));
  // Only the start is compared, because the text after it comes from Caddy itself.
  EXPECT_EQ(refused.error().Message().rfind("proxy reload failed: caddy answered HTTP 400: ", 0),
            0u)
      << refused.error().Message();
  EXPECT_EQ(RoutesFile(), before);
  auto got = router_->Get(kOther);
  ASSERT_TRUE(got.ok());
  // Get succeeds but finds nothing, so the refused route is absent from the router's table too,
  // not just from the file.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 first upstream for shop.example.com");
  // Both upstreams put the word upstream in their answers, so its absence shows neither was
  // reached, whatever Caddy replied.
  EXPECT_EQ(ThroughCaddy("blog.example.com").find("upstream"), std::string::npos);
  EXPECT_TRUE(router_->LiveUpstream(ctx_, "127.0.0.1:" + std::to_string(upstream_.port())).live);
}

TEST_F(RealCaddyTest, ReconcilerServesEveryRouteAgainAfterCaddyRestartsEmpty) {
  ASSERT_OK(router_->Upsert(ctx_, kApp, {"shop.example.com"}, "a", kDep, upstream_.port(), true));
  ASSERT_OK(
      router_->Upsert(ctx_, kOther, {"blog.example.com"}, "b", kDep, other_upstream_.port(), true));
  auto logs = Messages::New();
  Reconciler rec(*router_, {nullptr, nullptr, logging::Logger(logs)});
  // Caddy already runs what the table generates, so the first pass must see no difference and push
  // nothing.
  RepairResult r = rec.Pass(ctx_);
  EXPECT_TRUE(r.admin_answered);
  EXPECT_FALSE(r.differed) << "the table's own configuration must compare equal";
  EXPECT_FALSE(r.pushed);

  const auto restarted = std::chrono::steady_clock::now();
  std::string why;
  ASSERT_TRUE(caddy_->Restart(&why)) << why;
  // Nothing serves the HTTP port until a configuration is loaded again, so the answer is empty.
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "");
  r = rec.Pass(ctx_);
  EXPECT_TRUE(r.admin_answered);
  EXPECT_TRUE(r.differed);
  EXPECT_TRUE(r.pushed);
  EXPECT_EQ(r.missing, (std::vector<std::string>{kApp, kOther}));
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 first upstream for shop.example.com");
  EXPECT_EQ(ThroughCaddy("blog.example.com"), "200 second upstream for blog.example.com");
  // The time is printed, not checked; it includes the restart and the checks made since then.
  std::printf("caddy restarted empty: served again %lld ms after the restart began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - restarted)
                                         .count()));
  EXPECT_EQ(logs->Count("caddy's running configuration did not route the application; route "
                        "table loaded again applicationId=" +
                        std::string(kApp)),
            1);
  EXPECT_EQ(logs->Count("caddy's running configuration did not route the application; route "
                        "table loaded again applicationId=" +
                        std::string(kOther)),
            1);
  // Caught up: the next pass loads nothing.
  r = rec.Pass(ctx_);
  EXPECT_FALSE(r.differed);
  EXPECT_FALSE(r.pushed);
}

TEST_F(RealCaddyTest, ReconcilerLogsEachCaddyOutageOnce) {
  ASSERT_OK(router_->Upsert(ctx_, kApp, {"shop.example.com"}, "a", kDep, upstream_.port(), true));
  auto logs = Messages::New();
  Reconciler rec(*router_, {nullptr, nullptr, logging::Logger(logs)});
  const std::string down = "caddy admin endpoint not answering";
  // A port where no Caddy answers imitates an outage while the real Caddy keeps running.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  // The counts add up over the rounds: three failed passes log one line, so the total is 1 after
  // the first outage and 2 after the second. The second line shows that a recovery makes the
  // reconciler ready to report again.
  for (int outage = 1; outage <= 2; ++outage) {
    router_->SetAdminURL(nobody);
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(rec.Pass(ctx_).admin_answered);
    EXPECT_EQ(logs->Count(down), outage);
    router_->SetAdminURL(caddy_->AdminURL());
    EXPECT_TRUE(rec.Pass(ctx_).admin_answered);
    EXPECT_EQ(logs->Count("caddy admin endpoint answering again"), outage);
  }
}

TEST_F(RealCaddyTest, ReplacedUpstreamKeepsCountingItsRequestsUntilReleased) {
  // A local object stops when the test body ends, before TearDown runs, so this test has to reset
  // Caddy itself.
  testutil::HttpServer slow;
  slow.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // Long enough to keep the request in flight while the route is switched.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("slow", "text/plain");
  });
  slow.Start();
  const std::string dial = "127.0.0.1:" + std::to_string(slow.port());
  ASSERT_OK(router_->Upsert(ctx_, kApp, {"shop.example.com"}, "a", kDep, slow.port(), true));
  std::string answer;
  std::thread client([&] { answer = ThroughCaddy("shop.example.com"); });
  // Waits, sleeping about a second at most, until Caddy counts the request. Switching earlier
  // could send it to the new upstream and leave nothing to drain.
  for (int i = 0; i < 100 && router_->InFlight(ctx_, dial).requests == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_OK(router_->Upsert(ctx_, kApp, {"shop.example.com"}, "b", kDep, upstream_.port(), true));
  // Switched: new requests go to the new upstream, the old one is not routed, and Caddy still
  // counts the request it has in flight there.
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 first upstream for shop.example.com");
  EXPECT_FALSE(router_->LiveUpstream(ctx_, dial).live);
  const InFlightAnswer during = router_->InFlight(ctx_, dial);
  EXPECT_TRUE(during.known);
  // One, because the request made after the switch went to the new upstream.
  EXPECT_EQ(during.requests, 1);
  // The client thread writes answer, so it may be read only after the join.
  client.join();
  EXPECT_EQ(answer, "200 slow");
  const InFlightAnswer after = router_->InFlight(ctx_, dial);
  // Known with zero requests means drained but still held; after the release below, Caddy no
  // longer lists the upstream and known turns false.
  EXPECT_TRUE(after.known);
  EXPECT_EQ(after.requests, 0);
  // The table generates the configuration Caddy runs, hold included.
  Reconciler rec(*router_, {});
  EXPECT_FALSE(rec.Pass(ctx_).differed);

  ASSERT_OK(router_->ReleaseDrained(ctx_, kApp));
  EXPECT_FALSE(router_->InFlight(ctx_, dial).known);
  // The release reaches Caddy as well as the table, so the two still agree.
  EXPECT_FALSE(rec.Pass(ctx_).differed);
  EXPECT_EQ(ThroughCaddy("shop.example.com"), "200 first upstream for shop.example.com");
  // Caddy before the slow server: its idle keep-alive connection would hold that one's Stop.
  caddy_.reset();
}

}  // namespace
}  // namespace dovevav::proxy
