/*
 * Drives the deploy start functions through a real Docker client that talks over a socket to a
 * fake engine. A test first scripts the engine's replies, then calls the function, then checks
 * both its result and, where the order or content of requests matters, what the engine recorded. A
 * path with no scripted reply answers 404, which the tests use to stand for a container that does
 * not exist. Port selection is tested instead against an application state store in a temporary
 * directory and real loopback listeners.
 */
#include "internal/deploy/start.h"

#include <gtest/gtest.h>

#include "internal/redact/redactor.h"
#include "tests/deploy/fixtures.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::kApp;
using deploy_test::kCmd;
using deploy_test::kDep;
using deploy_test::Payload;
using deploy_test::ValidPayloadJson;

// Labels containers as belonging to a deployment other than the payload's, so they count as
// leftovers and not as reusable.
const std::string kOtherDep = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W0";

// Spells out the container name the code under test must produce: Name(2) gives "app-", the
// application id, then "-b-2". Replica numbers start at 1.
std::string Name(int n, const std::string& color = "b") {
  return "app-" + kApp + "-" + color + "-" + std::to_string(n);
}

// The inspect reply holds only the fields these tests depend on. The name carries the leading
// slash Docker puts there, the deployment label decides reuse, and container port 3000/tcp is
// published on host port 41234, written as a string as in Docker's API.
std::string InspectBody(const std::string& name, const std::string& deployment) {
  return Json{{"Id", "id-" + name},
              {"Name", "/" + name},
              {"Config", {{"Labels", {{"hx.deploymentId", deployment}}}}},
              {"NetworkSettings",
               {{"Ports", {{"3000/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "41234"}}}}}}}}}
      .dump();
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so the tests can dereference
    // client_ without checking it.
    auto c = docker::Client::New({engine_.socket()});
    ASSERT_TRUE(c.ok());
    client_ = std::move(*c);
  }

  // Requests other than the ping, as "METHOD /api/path?query".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : engine_.Requests()) {
      // Version requests are dropped along with pings, so that an exact comparison of the list
      // sees container requests only.
      if (r.api_path == "/_ping" || r.api_path == "/version") continue;
      out.push_back(r.method + " " + r.api_path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  // Declared before client_ and therefore destroyed after it: the engine outlives the client that
  // uses its socket.
  testutil::FakeEngine engine_;
  std::unique_ptr<docker::Client> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StartTest, ColorContainersSortedByName) {
  // The reply is out of order and has an entry without a name. The result must be sorted, and the
  // nameless entry must be left out, not returned as an empty string.
  engine_.Reply("GET", "/containers/json", 200,
                Json::array({{{"Id", "2"}, {"Names", {"/" + Name(2)}}},
                             {{"Id", "x"}, {"Names", Json::array()}},
                             {{"Id", "1"}, {"Names", {"/" + Name(1)}}}})
                    .dump());
  auto names = ColorContainers(ctx_, *client_, kApp, "b");
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{Name(1), Name(2)}));
  const auto reqs = engine_.Requests();
  ASSERT_FALSE(reqs.empty());
  // Looks at the last recorded request, since the client may have sent others before the listing.
  const std::string filters = reqs.back().Query("filters");
  EXPECT_NE(filters.find("hx.applicationId=" + kApp), std::string::npos) << filters;
  EXPECT_NE(filters.find("hx.color=b"), std::string::npos) << filters;

  engine_.ClearRequests();
  // An empty colour is a valid question with an empty answer, given without asking the engine at
  // all.
  auto none = ColorContainers(ctx_, *client_, kApp, "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(Calls().empty());

  // Takes over from the 200 reply above for the same path. A failed listing must come back as an
  // error, not as an empty list, which would read as "no containers".
  engine_.Reply("GET", "/containers/json", 500, R"({"message":"boom"})");
  EXPECT_FALSE(ColorContainers(ctx_, *client_, kApp, "b").ok());
}

// Each refused row differs from the accepted first one in a single respect: a label, the number of
// names, the strategy, or a name the engine does not know (replica 4 has no scripted reply).
TEST_F(StartTest, ReusableOnlyForTheSameDeploymentAndReplicaCount) {
  engine_.Reply("GET", "/containers/" + Name(1) + "/json", 200, InspectBody(Name(1), kDep));
  engine_.Reply("GET", "/containers/" + Name(2) + "/json", 200, InspectBody(Name(2), kDep));
  engine_.Reply("GET", "/containers/" + Name(3) + "/json", 200, InspectBody(Name(3), kOtherDep));
  const auto p = Payload();  // 2 replicas
  auto recreate_json = ValidPayloadJson();
  recreate_json["strategy"]["kind"] = "recreate";
  const auto recreate = Payload(recreate_json);
  struct Case {
    std::string name;
    const protocol::DeployPayload& p;
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {"same deployment", p, {Name(1), Name(2)}, true},
      {"another deployment", p, {Name(1), Name(3)}, false},
      {"fewer containers", p, {Name(1)}, false},
      {"recreate never reuses", recreate, {Name(1), Name(2)}, false},
      {"inspection fails", p, {Name(1), Name(4)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reusable(ctx_, *client_, c.p, c.names), c.want);
  }
}

TEST_F(StartTest, CreateColorReplacesLeftoversAndStartsEachReplica) {
  // Replica 1's name is taken by a leftover; replica 2's is free (404 by default).
  engine_.Reply("GET", "/containers/" + Name(1) + "/json", 200, InspectBody(Name(1), kOtherDep));
  // The path is a pattern, so this one reply serves the removal of whichever container is asked
  // for.
  engine_.Reply("DELETE", "/containers/.*", 204, "");
  engine_.Reply("POST", "/containers/create", 201, R"({"Id":"new","Warnings":[]})");
  engine_.Reply("POST", "/containers/[^/]+/start", 204, "");
  Replica replica;
  replica.CommandID = kCmd;
  replica.Color = "b";
  replica.ImageRef = "hx-local/img:tag";
  std::vector<std::string> seen;
  auto r = CreateColor(
      ctx_, *client_, Payload(), replica, [&](const std::string& n) { seen.push_back(n); },
      nullptr);
  ASSERT_FALSE(r.Failure) << r.Failure->Message;
  EXPECT_EQ(r.Names, (std::vector<std::string>{Name(1), Name(2)}));
  // The callback gets the names in the order the containers were created, the same order as in the
  // result.
  EXPECT_EQ(seen, r.Names);
  // The exact list fixes the order: a replica is inspected, cleared away if present, created and
  // started before the next one is touched. Removal has to come before creation because the name
  // is still taken. In the query, force=1 removes a container even while it runs, and v=0 keeps
  // its anonymous volumes.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "GET /containers/" + Name(1) + "/json",
                         "DELETE /containers/" + Name(1) + "?force=1&v=0",
                         "POST /containers/create?name=" + Name(1),
                         "POST /containers/" + Name(1) + "/start",
                         "GET /containers/" + Name(2) + "/json",
                         "POST /containers/create?name=" + Name(2),
                         "POST /containers/" + Name(2) + "/start",
                     }));
  // The second create request is replica 2's.
  for (const auto& req : engine_.Requests()) {
    if (req.api_path == "/containers/create" && req.Query("name") == Name(2)) {
      // Label values are strings in Docker's API, hence "2" and not the number.
      EXPECT_EQ(Json::parse(req.body)["Labels"]["com.docker.compose.container-number"], "2");
    }
  }
}

TEST_F(StartTest, CreateColorFailuresNameTheContainerAndHideSecrets) {
  redact::Redactor redactor;
  redactor.Add("hunter2-secret");
  Replica replica;
  replica.CommandID = kCmd;
  replica.Color = "b";
  replica.ImageRef = "hx-local/img:tag";

  // The second replica does not start: both were created and handed over for clean-up.
  engine_.Reply("POST", "/containers/create", 201, R"({"Id":"new"})");
  engine_.Reply("POST", "/containers/" + Name(1) + "/start", 204, "");
  engine_.Reply("POST", "/containers/" + Name(2) + "/start", 500,
                R"({"message":"bad env hunter2-secret"})");
  std::vector<std::string> seen;
  auto r = CreateColor(
      ctx_, *client_, Payload(), replica, [&](const std::string& n) { seen.push_back(n); },
      &redactor);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Code, "internal_error");
  EXPECT_TRUE(r.Failure->Retryable);
  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this text. The engine's own words follow it.
  EXPECT_EQ(r.Failure->Message.rfind("could not start container " + Name(2) + ": ", 0), 0u)
      << r.Failure->Message;
  EXPECT_EQ(r.Failure->Message.find("hunter2-secret"), std::string::npos) << r.Failure->Message;
  // Only the secret may disappear; the rest of the engine's message must survive to explain the
  // failure.
  EXPECT_NE(r.Failure->Message.find("bad env"), std::string::npos) << r.Failure->Message;
  // Replica 2 is reported although its start failed, so the callback cannot depend on a successful
  // start. Otherwise the caller would not learn of a created container it has to remove.
  EXPECT_EQ(seen, (std::vector<std::string>{Name(1), Name(2)}));

  // Creation refused: nothing handed over.
  engine_.Reply("POST", "/containers/create", 500, R"({"message":"no such image"})");
  // Drops the two names from the first part, which would hide whether this call reports any.
  seen.clear();
  r = CreateColor(
      ctx_, *client_, Payload(), replica, [&](const std::string& n) { seen.push_back(n); },
      &redactor);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Message.rfind("could not create container " + Name(1) + ": ", 0), 0u)
      << r.Failure->Message;
  EXPECT_TRUE(seen.empty());

  // A leftover that cannot be removed.
  engine_.Reply("GET", "/containers/" + Name(1) + "/json", 200, InspectBody(Name(1), kOtherDep));
  engine_.Reply("DELETE", "/containers/.*", 500, R"({"message":"busy"})");
  // The callback may be null. The expected message shows that the call ends at the failed removal,
  // and it is compared whole because the engine's "busy" is not passed on.
  r = CreateColor(ctx_, *client_, Payload(), replica, nullptr, &redactor);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Message, "could not remove a leftover container named " + Name(1));
}

// A colour's ports avoid every port recorded for another application or colour, held by
// a listener, or chosen by this process for another colour; its own recorded port may be
// taken again.
TEST_F(StartTest, ChooseHostPortsSkipsEveryPortInUse) {
  testutil::TempDir dir;
  auto apps = appstate::Store::Open(dir.Join("apps"));
  ASSERT_TRUE(apps.ok()) << apps.error().Message();
  const testutil::ReservedPorts ports(5);
  // Five ports, p to p+4, of which four are ruled out for colour b of kApp: p belongs to its
  // colour a, p+1 has a listener, p+2 is chosen by the other application, and p+4 is recorded as
  // that application's active port. Only p+3, colour b's own, is left.
  const int p = ports.first();
  const std::string other = "app_01HZX3K7Q8M9N0P1R2S3T4V5X9";
  const HostPortRange range{p, p + 4};
  ASSERT_TRUE((*apps)
                  ->Update(kApp,
                           [&](appstate::State& st) {
                             st.ActiveColor = "b";
                             st.ActiveHostPort = p + 3;
                             st.PreviousColor = "a";
                             st.PreviousHostPort = p;
                           })
                  .ok());
  ASSERT_TRUE((*apps)
                  ->Update(other,
                           [&](appstate::State& st) {
                             st.ActiveColor = "a";
                             st.ActiveHostPort = p + 4;
                           })
                  .ok());
  httplib::Server listener;
  ASSERT_TRUE(listener.bind_to_port("127.0.0.1", p + 1));
  // A range of one port, with both ends included, forces this choice onto p+2. It is written to no
  // state here, so the calls below can avoid it only if the process remembers its choices.
  auto elsewhere = ChooseHostPorts(**apps, other, "b", 1, {p + 2, p + 2});
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().Message();

  auto chosen = ChooseHostPorts(**apps, kApp, "b", 1, range);
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  EXPECT_EQ(*chosen, std::vector<int>{p + 3});
  // Choosing again for the same colour gives its own earlier choice back.
  chosen = ChooseHostPorts(**apps, kApp, "b", 1, range);
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  EXPECT_EQ(*chosen, std::vector<int>{p + 3});
  // Two replicas need two ports and only p+3 is available, so the call fails as a whole and does
  // not return a short list.
  auto two = ChooseHostPorts(**apps, kApp, "b", 2, range);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(),
            "no free host port in " + std::to_string(p) + ".." + std::to_string(p + 4));
}

// A start that finds the replica's pinned port held by another process names the port.
TEST_F(StartTest, CreateColorNamesAPinnedPortThatIsTaken) {
  const int p = testutil::FreeLoopbackPort();
  httplib::Server squatter;
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", p));
  Replica replica;
  replica.CommandID = kCmd;
  replica.Color = "b";
  replica.ImageRef = "hx-local/img:tag";
  replica.HostPorts = {p};
  engine_.Reply("POST", "/containers/create", 201, R"({"Id":"new"})");
  engine_.Reply("POST", "/containers/" + Name(1) + "/start", 500,
                R"({"message":"Bind for 127.0.0.1 failed: port is already allocated"})");
  Json j = ValidPayloadJson();
  // One replica, to match the single pinned port in HostPorts.
  j["runtime"]["replicas"] = 1;
  auto r = CreateColor(ctx_, *client_, Payload(j), replica, nullptr, nullptr);
  ASSERT_TRUE(r.Failure);
  EXPECT_TRUE(r.Failure->Retryable);
  EXPECT_EQ(
      r.Failure->Message.rfind("could not start container " + Name(1) +
                                   ": host port 127.0.0.1:" + std::to_string(p) + " is taken: ",
                               0),
      0u)
      << r.Failure->Message;
  auto reqs = engine_.Requests();
  // Stays false if no create request was sent, so the final check also proves that there was one.
  bool pinned = false;
  for (const auto& req : reqs) {
    if (req.api_path == "/containers/create") {
      pinned = Json::parse(req.body)["HostConfig"]["PortBindings"]["3000/tcp"][0]["HostPort"] ==
               std::to_string(p);
    }
  }
  EXPECT_TRUE(pinned);
}

TEST_F(StartTest, PublishedPort) {
  engine_.Reply("GET", "/containers/" + Name(1) + "/json", 200, InspectBody(Name(1), kDep));
  auto port = PublishedPort(ctx_, *client_, Name(1), 3000);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_EQ(*port, 41234);
  // The container exists but does not publish 8080, which is an error and not port 0. The next
  // line fails earlier, at the inspection, because replica 2 is unknown to the engine.
  EXPECT_FALSE(PublishedPort(ctx_, *client_, Name(1), 8080).ok());
  EXPECT_FALSE(PublishedPort(ctx_, *client_, Name(2), 3000).ok());
}

}  // namespace
}  // namespace dovevav::deploy
