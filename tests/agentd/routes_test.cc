// The route reconciler in the assembled agent: a Caddy that lost its configuration (restarted
// without it) is given the route table again at start-up, before the first session.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/proxy/proxy.h"
#include "tests/agentd/fixture.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using fixtures::AgentEnv;

constexpr char kApp[] = "app_01JF0000000000000000000AAA";
constexpr char kDep[] = "dep_01JF0000000000000000000001";

TEST(RoutesTest, AnEmptyCaddyGetsTheRouteTableBeforeTheFirstHello) {
  // Caddy's admin endpoint as a restarted Caddy answers it: no configuration at all.
  std::mutex mu;
  std::vector<std::string> loads;
  testutil::HttpServer caddy;
  caddy.server().Get("/config/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("null\n", "application/json");
  });
  caddy.server().Post("/load", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    loads.push_back(req.body);
  });
  caddy.Start();

  AgentEnv env;
  env.caddy_admin_url = caddy.URL();
  {
    // Stored while nothing answered: the table runs ahead of Caddy.
    proxy::RouterOptions ro;
    ro.admin_url = "http://127.0.0.1:1";
    auto router = proxy::Router::New(env.cfg->ProxyDir(), ro);
    ASSERT_OK(router->Upsert(base::Context::Background(), kApp, {"shop.example.com"}, "a", kDep,
                             41234, true));
  }
  env.StartConnected();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(loads.size(), 1u) << env.logs.All();
    EXPECT_NE(loads[0].find("\"dial\":\"127.0.0.1:41234\""), std::string::npos) << loads[0];
  }
  const std::string repaired =
      "caddy's running configuration did not route the application; route table loaded again";
  auto warned = env.logs.Find(repaired);
  ASSERT_EQ(warned.size(), 1u) << env.logs.All();
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["applicationId"], kApp);
  const std::string all = env.logs.All();
  EXPECT_LT(all.find(repaired), all.find("\"connected\""));
}

}  // namespace
}  // namespace dovevav::agentd
