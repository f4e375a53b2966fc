/*
 * Exercises the proxy router end to end: routes go in through Upsert, are kept as a JSON table in
 * routes.json, and reach Caddy as one whole configuration document. Most router tests pair a
 * Router on a fake clock with FakeAdmin, an HTTP server that records what is loaded and answers as
 * told, then compare the returned result, the table and the recorded loads. Failures are injected
 * on either side, by FakeAdmin's status codes and held loads or by a fault-injecting file system,
 * to show that table and Caddy do not drift apart unreported. The plain TEST cases check document
 * building, validation and the search of a running configuration without a router.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/proxy/live_config.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/reconciler.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

namespace dovevav::proxy {
namespace {

using namespace std::chrono_literals;

// kAppA sorts before kAppB, and the expected documents rely on it: application routes come out in
// ID order, whichever was added first.
constexpr char kAppA[] = "app_01JF0000000000000000000AAA";
constexpr char kAppB[] = "app_01JF0000000000000000000BBB";
// Also serves as an ID with the wrong prefix wherever an application ID is expected.
constexpr char kDep1[] = "dep_01JF0000000000000000000001";

// A stand-in for Caddy's admin API: GET /config/ and POST /load with programmable answers,
// recording every loaded document.
class FakeAdmin {
 public:
  // The handlers run on the server's side while the test calls the setters and getters, so both
  // take mu_. They are registered before Start, so no request can arrive ahead of them.
  FakeAdmin() {
    srv_.server().Get("/config/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before the programmed status is sent, so refused requests count too, as does a
      // read of the running configuration through the same path.
      ++pings_;
      res.status = config_status_;
      res.set_content(config_body_, "application/json");
    });
    srv_.server().Post("/load", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // This lock has a block of its own because the mutex is not recursive: it must be released
        // before the answer below locks mu_ again.
        std::unique_lock lock(mu_);
        // Recorded before the answer is chosen, so a load that is refused, held or abandoned by
        // the client still shows up in Loads().
        loads_.push_back(req.body);
        content_types_.push_back(req.get_header_value("Content-Type"));
        cv_.notify_all();
        if (hold_load_) {
          // Waiting gives mu_ up, so the test can still call Loads, Release and the setters during
          // a hold. The 10 s limit lets the request finish even if nobody calls Release.
          cv_.wait_for(lock, 10s, [&] { return !hold_load_ || srv_.Stopping(); });
        }
      }
      std::lock_guard lock(mu_);
      // Status and body are read after the hold, so a held request gets the answer programmed at
      // the time it is let go.
      res.status = load_status_;
      res.set_content(load_answer_, "text/plain");
    });
    srv_.Start();
  }
  // Release wakes a held handler so that it need not sit out its 10 s. Stop is called explicitly
  // because members are destroyed in reverse order: srv_ goes last, after the mutex, condition
  // variable and vectors its handlers use.
  ~FakeAdmin() {
    Release();
    srv_.Stop();
  }

  std::string URL() const { return srv_.URL(); }
  void SetConfig(int status, std::string body) {
    std::lock_guard lock(mu_);
    config_status_ = status;
    config_body_ = std::move(body);
  }
  void SetLoadAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    load_status_ = status;
    load_answer_ = std::move(body);
  }
  // Applies to loads from now on until Release; a held request is already recorded, which is what
  // lets WaitForLoads see it while it hangs.
  void HoldLoads() {
    std::lock_guard lock(mu_);
    hold_load_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_load_ = false;
    cv_.notify_all();
  }
  // n is the total since construction, not the number of new loads: after one earlier load, a test
  // waiting for the next passes 2. Returns false if the count is not reached within 10 s.
  bool WaitForLoads(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return loads_.size() >= n; });
  }
  std::vector<std::string> Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return content_types_;
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  testutil::HttpServer srv_;
  // Guards the members below it that handlers and test share; cv_ is signalled both when a load is
  // recorded and when a hold ends.
  std::mutex mu_;
  std::condition_variable cv_;
  int config_status_ = 200;
  std::string config_body_ = "{}";
  int load_status_ = 200;
  std::string load_answer_;
  bool hold_load_ = false;
  int pings_ = 0;
  std::vector<std::string> loads_;
  std::vector<std::string> content_types_;
};

// An admin URL where nothing listens.
std::string DeadAdminURL() {
  return "http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
}

// Sets only the fields the document tests need, leaving colour, deployment and timestamps at their
// defaults. Nothing is validated, so a route with no hosts or port 0 can be built on purpose.
Route R(const std::string& id, std::vector<std::string> hosts, int64_t port) {
  Route r;
  r.ApplicationID = id;
  r.Hostnames = std::move(hosts);
  r.UpstreamPort = port;
  return r;
}

// Called without an indent, dump writes a single line, which lets whole documents be compared
// character for character.
std::string Compact(const base::Json& j) { return j.dump(); }

class RouterTest : public ::testing::Test {
 protected:
  // On the fake clock, in dir_'s "caddy" unless told another directory.
  std::unique_ptr<Router> NewRouter(const std::string& admin_url, fsutil::FileSystem* fs = nullptr,
                                    const std::string& dir = "") {
    // The router gets plain pointers to the clock and the file system, so both must outlive it.
    // With fs left null the table lands on the real disk, where RoutesFile can read it.
    RouterOptions o;
    o.admin_url = admin_url;
    o.clock = &clock_;
    o.fs = fs;
    return Router::New(dir.empty() ? dir_.Join("caddy") : dir, o);
  }
  // Reads the real disk, so it does not see a table kept on a FaultFs; those tests compare the
  // fake's own files instead.
  std::string RoutesFile() { return testutil::ReadFileOrEmpty(dir_.Join("caddy/routes.json")); }

  testutil::TempDir dir_;
  // The start is 2026-01-01T00:00:00.123Z. The odd milliseconds show that timestamps keep them,
  // and after Advance(1s) the expected time is 00:00:01.123Z.
  base::FakeClock clock_{base::SystemTime(std::chrono::milliseconds(1767225600123))};
  base::Context ctx_ = base::Context::Background();
};

// Compares complete documents, so member order, the listen addresses and the fallback are all
// pinned along with the routes.
TEST(CaddyConfigTest, ExactDocuments) {
  struct Case {
    const char* name;
    std::map<std::string, Route> routes;
    std::string want;
  };
  const std::string prefix =
      R"({"apps":{"http":{"servers":{"hx":{"listen":[":80",":443"],"routes":)";
  // It has no match member, so in Caddy it takes whatever request reaches it; it therefore has to
  // stay behind the application routes, or they would never be reached.
  const std::string fallback =
      R"({"@id":"hx-fallback","handle":[{"handler":"static_response","status_code":404}],"terminal":true})";
  // Closes the five objects opened in prefix: the document, apps, http, servers and hx. The routes
  // array is closed by each case itself.
  const std::string suffix = "}}}}}";
  const std::string route_a =
      R"({"@id":"hx-app-app_01JF0000000000000000000AAA","handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:32768"}]}],"match":[{"host":["a.example.com","www.a.example.com"]}],"terminal":true})";
  const std::string route_b =
      R"({"@id":"hx-app-app_01JF0000000000000000000BBB","handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:40001"}]}],"match":[{"host":["b.example.com"]}],"terminal":true})";
  // The last case leaves out both applications, one for its empty host list and one for port 0,
  // and so gives the same document as the empty table.
  std::vector<Case> cases = {
      {"empty table", {}, prefix + "[" + fallback + "]" + suffix},
      {"b inserted before a still comes second",
       {{kAppB, R(kAppB, {"b.example.com"}, 40001)},
        {kAppA, R(kAppA, {"a.example.com", "www.a.example.com"}, 32768)}},
       prefix + "[" + route_a + "," + route_b + "," + fallback + "]" + suffix},
      {"no host names or no port: left out",
       {{kAppA, R(kAppA, {}, 32768)}, {kAppB, R(kAppB, {"b.example.com"}, 0)}},
       prefix + "[" + fallback + "]" + suffix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(CaddyConfig(c.routes)), c.want) << c.name;
  }
}

// Options that are set show up as extra members: the ports beside servers, and the admin address
// as a top-level object. The documents in ExactDocuments, built without them, have none of the
// three.
TEST(CaddyConfigTest, ListenOverridesAndAdminMember) {
  ListenOptions l;
  l.listen = {"127.0.0.1:18080"};
  l.http_port = 18080;
  l.https_port = 18443;
  EXPECT_EQ(
      Compact(CaddyConfig({}, l, "127.0.0.1:12019")),
      R"({"admin":{"listen":"127.0.0.1:12019"},"apps":{"http":{"http_port":18080,"https_port":18443,"servers":{"hx":{"listen":["127.0.0.1:18080"],"routes":[{"@id":"hx-fallback","handle":[{"handler":"static_response","status_code":404}],"terminal":true}]}}}}})");
}

TEST(ValidationTest, HostnamesAndIDs) {
  // Upper case is accepted, and two one-letter labels are enough, whereas a single label such as
  // localhost is refused below.
  for (const char* ok : {"a.example.com", "Shop.Example.COM", "x-1.y2.io", "a.b"}) {
    EXPECT_TRUE(ValidHostname(ok)) << ok;
  }
  // Besides malformed names, this refuses wildcards, a trailing dot, and text that would mean more
  // than a name in Caddy's configuration, such as a placeholder in braces.
  for (const char* bad :
       {"", "localhost", "*.example.com", "a..com", "-a.com", "a-.com", "a.com.", "a.com:80",
        "a.com/x", "{http.request.host}.com", "a b.com", "a\"b.com", "a_b.com", "a@b.com"}) {
    EXPECT_FALSE(ValidHostname(bad)) << bad;
  }
  // A label may have at most 63 characters, so 64 fails and 63 passes with the same ending.
  EXPECT_FALSE(ValidHostname(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(ValidHostname(std::string(63, 'a') + ".com"));
  EXPECT_TRUE(ValidateApplicationID(kAppA).ok());
  // The last entry starts with a complete valid ID, which shows that the whole string is checked
  // and not just its beginning.
  for (const char* bad : {"", "app_", "../../etc", "dep_01JF0000000000000000000001",
                          "app_01JF0000000000000000000AAA/../x"}) {
    auto err = ValidateApplicationID(bad);
    EXPECT_TRUE(base::Is(err, kErrInvalidRoute)) << bad;
  }
}

// An unreachable admin endpoint does not fail the call: the route is stored and counts as revision
// 1, while loaded and admin_answered tell the caller that Caddy has not got it.
TEST_F(RouterTest, CaddyDownStoresRouteAtRevisionOneWithoutAppliedAt) {
  auto router = NewRouter(DeadAdminURL());
  auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_FALSE(up->loaded);
  EXPECT_FALSE(up->admin_answered);
  EXPECT_EQ(up->revision, 1);
  // The file is compared byte for byte, including the two-space indent and the final newline. No
  // appliedAt follows the routes, since nothing was loaded.
  EXPECT_EQ(RoutesFile(), R"({
  "revision": 1,
  "routes": {
    "app_01JF0000000000000000000AAA": {
      "applicationId": "app_01JF0000000000000000000AAA",
      "hostnames": [
        "a.example.com"
      ],
      "color": "a",
      "deploymentId": "dep_01JF0000000000000000000001",
      "upstreamPort": 32768,
      "forceHttps": true,
      "updatedAt": "2026-01-01T00:00:00.123Z"
    }
  }
}
)");
  EXPECT_EQ(testutil::FileMode(dir_.Join("caddy/routes.json")), 0640);
  EXPECT_EQ(testutil::FileMode(dir_.Join("caddy")), 0750);
  EXPECT_EQ(router->RoutesPath(), dir_.Join("caddy/routes.json"));
}

TEST_F(RouterTest, PushesWholeTableAndRecordsAppliedAt) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  // The fake is not on the default admin URL, so the document keeps its admin address.
  const std::string admin_member = R"({"admin":{"listen":")" + admin.URL().substr(7) + R"("},)";

  auto up = router->Upsert(ctx_, kAppB, {"b.example.com"}, "a", kDep1, 40001, false);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_TRUE(up->loaded);
  EXPECT_TRUE(up->admin_answered);
  EXPECT_EQ(up->revision, 1);
  // Moves the clock so that the second change's timestamps can be told from the first's.
  clock_.Advance(1s);
  // The second route is for the ID that sorts first, so the load expected below lists it ahead of
  // the one added earlier.
  up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "b", kDep1, 32768, true);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->revision, 2);

  auto loads = admin.Loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(admin.ContentTypes()[1], "application/json");
  EXPECT_EQ(
      loads[1],
      admin_member +
          R"("apps":{"http":{"servers":{"hx":{"listen":[":80",":443"],"routes":[{"@id":"hx-app-app_01JF0000000000000000000AAA","handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:32768"}]}],"match":[{"host":["a.example.com"]}],"terminal":true},{"@id":"hx-app-app_01JF0000000000000000000BBB","handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:40001"}]}],"match":[{"host":["b.example.com"]}],"terminal":true},{"@id":"hx-fallback","handle":[{"handler":"static_response","status_code":404}],"terminal":true}]}}}}})");
  // One request to /config/ for each of the two upserts, made in addition to their loads.
  EXPECT_EQ(admin.Pings(), 2);
  const std::string file = RoutesFile();
  // The match runs to the closing brace, so appliedAt must be the last member, and it must hold
  // the time of the second upsert.
  EXPECT_NE(file.find("\n  \"appliedAt\": \"2026-01-01T00:00:01.123Z\"\n}\n"), std::string::npos)
      << file;

  // Get answers in two layers: the outer result fails when the table cannot be read, the inner
  // optional is empty when the ID has no route. An unknown ID is thus no error.
  auto got = router->Get(kAppA);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Color, "b");
  EXPECT_EQ((*got)->Dial(), "127.0.0.1:32768");
  EXPECT_EQ((*got)->UpdatedAt, "2026-01-01T00:00:01.123Z");
  auto none = router->Get("app_01JF0000000000000000000CCC");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(RouterTest, SetAdminURLReplacesTheEndpointTheDocumentKeeps) {
  auto router = NewRouter(std::string(kDefaultAdminURL));
  EXPECT_EQ(router->AdminURL(), kDefaultAdminURL);
  FakeAdmin admin;
  // The trailing slash is dropped, as the comparison with the bare URL shows; paths such as /load
  // can then be appended without doubling it.
  router->SetAdminURL(admin.URL() + "/");
  EXPECT_EQ(router->AdminURL(), admin.URL());
  ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 1, true).ok());
  // rfind with position 0 can match only at the very start, so this is a starts-with test. The
  // document opens with the new endpoint, not the one the router was created with.
  EXPECT_EQ(admin.Loads().at(0).rfind(R"({"admin":{"listen":")" + admin.URL().substr(7) + "\"}", 0),
            0u)
      << admin.Loads()[0];
}

// Covers both shapes of rollback: a changed route must return to its old values, and a new one
// must vanish altogether.
TEST_F(RouterTest, RefusedConfigurationRollsTheTableBack) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
  const std::string before = RoutesFile();

  // The padding around the JSON is there to be trimmed: the expected error message has neither the
  // leading spaces nor the newlines.
  admin.SetLoadAnswer(400, "  {\"error\":\"loading config: bad dial\"}\n\n");
  struct Case {
    const char* name;
    std::string id;
  };
  for (const Case& c : {Case{"change of an existing route", kAppA}, Case{"a new route", kAppB}}) {
    // With the clock moved on, a table rewritten after the refusal would carry a new time and fail
    // the comparison with before.
    clock_.Advance(1s);
    auto up = router->Upsert(ctx_, c.id, {"x.example.com"}, "b", kDep1, 40000, true);
    ASSERT_FALSE(up.ok()) << c.name;
    EXPECT_TRUE(base::Is(up.error(), kErrProxyReload)) << c.name;
    EXPECT_EQ(
        up.error().Message(),
        "proxy reload failed: caddy answered HTTP 400: {\"error\":\"loading config: bad dial\"}")
        << c.name;
    EXPECT_EQ(RoutesFile(), before) << c.name;
  }
  auto got = router->Get(kAppA);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->UpstreamPort, 32768);
  auto gone = router->Get(kAppB);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());

  // Caddy accepting again: the next change goes on from the kept revision.
  admin.SetLoadAnswer(200, "");
  auto up = router->Upsert(ctx_, kAppB, {"b.example.com"}, "a", kDep1, 40001, true);
  ASSERT_TRUE(up.ok());
  // The accepted route made revision 1 and the two refused changes used up no number, so this one
  // gets 2.
  EXPECT_EQ(up->revision, 2);
}

TEST_F(RouterTest, FailedPingIsNoErrorAndTheTableRunsAhead) {
  FakeAdmin admin;
  // Caddy is reachable but answers 503; the router treats that like no answer, sends no load and
  // still stores the route.
  admin.SetConfig(503, "starting");
  auto router = NewRouter(admin.URL());
  auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true);
  ASSERT_TRUE(up.ok());
  EXPECT_FALSE(up->loaded);
  EXPECT_FALSE(up->admin_answered);
  EXPECT_TRUE(admin.Loads().empty());
  EXPECT_EQ(RoutesFile().find("appliedAt"), std::string::npos);

  // Once Caddy answers, the next change pushes every stored route.
  admin.SetConfig(200, "{}");
  // Only the second application is named here, yet the load must carry the first one too, because
  // the document is built from the whole stored table.
  up = router->Upsert(ctx_, kAppB, {"b.example.com"}, "a", kDep1, 40001, true);
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(up->loaded);
  EXPECT_EQ(up->revision, 2);
  const std::string doc = admin.Loads().at(0);
  EXPECT_NE(doc.find("hx-app-" + std::string(kAppA)), std::string::npos);
  EXPECT_NE(doc.find("hx-app-" + std::string(kAppB)), std::string::npos);
}

TEST_F(RouterTest, RouteWithoutHostnamesIsStoredButNotServed) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  // An empty host list is valid input, unlike a malformed name. The route waits in the table
  // without appearing in the document.
  ASSERT_TRUE(router->Upsert(ctx_, kAppA, {}, "a", kDep1, 32768, true).ok());
  EXPECT_NE(RoutesFile().find("\"hostnames\": []"), std::string::npos);
  // Only the fallback is served.
  EXPECT_NE(admin.Loads().at(0).find(R"("routes":[{"@id":"hx-fallback",)"), std::string::npos)
      << admin.Loads()[0];
}

TEST_F(RouterTest, CorruptTableIsReportedAndKept) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  const std::string route_ok =
      R"({"applicationId":"app_01JF0000000000000000000AAA","hostnames":["a.example.com"]})";
  struct Case {
    const char* name;
    std::string content;
  };
  // The cases go from broken JSON through wrong types to well-formed data that breaks a rule, such
  // as a route stored under another application's key. Each must give the same "parse proxy
  // routes: " prefix.
  std::vector<Case> cases = {
      {"truncated", R"({"revision": 3, "routes": {)"},
      {"not an object", "[]"},
      {"routes as a list", R"({"revision":1,"routes":[]})"},
      {"revision as text", R"({"revision":"1","routes":{}})"},
      {"route as text", R"({"revision":1,"routes":{"app_01JF0000000000000000000AAA":"x"}})"},
      {"key not an app id", R"({"revision":1,"routes":{"../../etc":)" + route_ok + "}}"},
      {"key and id disagree",
       R"({"revision":1,"routes":{"app_01JF0000000000000000000BBB":)" + route_ok + "}}"},
      {"placeholder host",
       R"({"revision":1,"routes":{"app_01JF0000000000000000000AAA":{"hostnames":["{http.request.host}"]}}})"},
  };
  // Creating a router does not make its directory, so the test has to before it can write a table
  // there.
  ASSERT_EQ(::mkdir(dir_.Join("caddy").c_str(), 0750), 0);
  for (const auto& c : cases) {
    testutil::WriteFile(dir_.Join("caddy/routes.json"), c.content, 0640);
    auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true);
    ASSERT_FALSE(up.ok()) << c.name;
    EXPECT_EQ(up.error().Message().rfind("parse proxy routes: ", 0), 0u)
        << c.name << ": " << up.error().Message();
    auto got = router->Get(kAppA);
    EXPECT_FALSE(got.ok()) << c.name;
    // A damaged table must stay on disk as found; starting over from an empty one would lose the
    // stored routes.
    EXPECT_EQ(RoutesFile(), c.content) << c.name;
  }
  EXPECT_TRUE(admin.Loads().empty());

  // A file without routes is an empty table.
  testutil::WriteFile(dir_.Join("caddy/routes.json"), R"({"revision": 7})", 0640);
  auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // Counting goes on from the stored revision, 7 to 8, even though the file held no routes.
  EXPECT_EQ(up->revision, 8);
}

// routes.json is kept on the file system the router is given: every way its replacement can
// fail part way is reported, and the table on that file system stays as it was.
TEST_F(RouterTest, FailedSaveKeepsThePreviousTable) {
  for (const testutil::ReplaceFault& f : testutil::ReplaceFaults()) {
    SCOPED_TRACE(f.name);
    // A fresh file system for each fault, so that the first upsert always starts from an empty
    // table.
    testutil::FaultFs fs;
    // A real directory, so that a router going past the file layer would save on disk.
    auto router = NewRouter(DeadAdminURL(), &fs);
    auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true);
    ASSERT_TRUE(up.ok()) << up.error().Message();
    // The snapshot covers the whole file system, so a temporary file left behind by a failed
    // replacement would also break the comparison below.
    const auto before = fs.Files();
    ASSERT_EQ(before.count(router->RoutesPath()), 1u);

    testutil::FailOnce(fs, f);
    clock_.Advance(std::chrono::seconds(1));
    up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "b", kDep1, 32769, true);
    ASSERT_FALSE(up.ok());
    // The errno must survive the wrapping on the way up, so that a caller can recognise a full
    // disk.
    EXPECT_TRUE(base::IsErrno(up.error(), ENOSPC)) << up.error().Message();
    EXPECT_EQ(fs.Files(), before);
    auto got = router->Get(kAppA);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->UpstreamPort, 32768);
  }
  // The router's path is a real one, so a table here would mean that it had written past the file
  // system it was given.
  EXPECT_FALSE(testutil::Exists(dir_.Join("caddy/routes.json")));
}

// Caddy took the new configuration but routes.json could not be replaced: Caddy gets the
// previous table back, so the failure the caller sees is what Caddy serves.
TEST_F(RouterTest, FailedSaveAfterAPushPutsThePreviousConfigurationBack) {
  for (const testutil::ReplaceFault& f : testutil::ReplaceFaults()) {
    SCOPED_TRACE(f.name);
    FakeAdmin admin;
    testutil::FaultFs fs;
    auto router = NewRouter(admin.URL(), &fs);
    ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
    testutil::FailOnce(fs, f);
    auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "b", kDep1, 32769, true);
    ASSERT_FALSE(up.ok());
    const std::vector<std::string> loads = admin.Loads();
    // The three loads are the first route, the change pushed before the save, and the earlier
    // document sent again once the save has failed.
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_NE(loads[1], loads[0]);
    EXPECT_EQ(loads[2], loads[0]);
  }
}

// The caller's own cancel or deadline is not Caddy being down: nothing is stored as if it
// were, and the error says the reload did not happen.
TEST_F(RouterTest, EndedContextIsNoUnansweredPing) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
  const std::string before = RoutesFile();
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // A zero timeout has run out at once. Its cancel function is called only after the loop, so this
  // case ends by deadline and not by cancellation.
  auto [expired, expire] = base::WithTimeout(base::Context::Background(), 0s);
  for (const base::Context* c : {&cancelled, &expired}) {
    auto up = router->Upsert(*c, kAppA, {"a.example.com"}, "b", kDep1, 40000, true);
    ASSERT_FALSE(up.ok());
    EXPECT_TRUE(base::Is(up.error(), kErrProxyReload)) << up.error().Message();
    EXPECT_EQ(RoutesFile(), before);
  }
  expire();
  // Only the setup's load is there: an ended context stops the change before anything is sent.
  EXPECT_EQ(admin.Loads().size(), 1u);
}

TEST_F(RouterTest, UnreadableTableIsAReadError) {
  // A directory in the file's place fails to read even for root.
  auto router = NewRouter(DeadAdminURL());
  ASSERT_EQ(::mkdir(dir_.Join("caddy").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(dir_.Join("caddy/routes.json").c_str(), 0750), 0);
  auto got = router->Get(kAppA);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message().rfind("read proxy routes: ", 0), 0u) << got.error().Message();
  auto up = router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true);
  ASSERT_FALSE(up.ok());
  // Upsert has to read the table before changing it, so it stops at the same error as Get and does
  // not take an unreadable table for an empty one.
  EXPECT_EQ(up.error().Message(), got.error().Message());
}

TEST_F(RouterTest, InvalidInputIsRefusedBeforeAnythingIsWritten) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> hosts;
    std::string want;
    // Defaults to a valid port, so only the port cases need to give one.
    int64_t port = 32768;
  };
  // The messages name the offending value, and for hosts its zero-based position: the bad name in
  // the wildcard case is second, hence hostnames[1].
  std::vector<Case> cases = {
      {"path as id",
       "../../etc/passwd",
       {"a.example.com"},
       "invalid proxy route: id \"../../etc/passwd\": expected prefix \"app_\""},
      {"wrong prefix",
       kDep1,
       {"a.example.com"},
       "invalid proxy route: id \"dep_01JF0000000000000000000001\": expected prefix \"app_\""},
      {"wildcard",
       kAppA,
       {"a.example.com", "*.example.com"},
       "invalid proxy route: app_01JF0000000000000000000AAA hostnames[1] \"*.example.com\": not a "
       "valid hostname"},
      {"placeholder",
       kAppA,
       {"{http.request.host}"},
       "invalid proxy route: app_01JF0000000000000000000AAA hostnames[0] "
       "\"{http.request.host}\": not a valid hostname"},
      {"no port",
       kAppA,
       {"a.example.com"},
       "invalid proxy route: app_01JF0000000000000000000AAA upstreamPort 0: out of range 1..65535",
       0},
      {"negative port",
       kAppA,
       {"a.example.com"},
       "invalid proxy route: app_01JF0000000000000000000AAA upstreamPort -1: out of range "
       "1..65535",
       -1},
      {"port above the range",
       kAppA,
       {"a.example.com"},
       "invalid proxy route: app_01JF0000000000000000000AAA upstreamPort 65536: out of range "
       "1..65535",
       65536},
  };
  for (const auto& c : cases) {
    auto up = router->Upsert(ctx_, c.id, c.hosts, "a", kDep1, c.port, true);
    ASSERT_FALSE(up.ok()) << c.name;
    EXPECT_TRUE(base::Is(up.error(), kErrInvalidRoute)) << c.name;
    EXPECT_EQ(up.error().Message(), c.want) << c.name;
  }
  // Not even the directory exists, so validation runs ahead of every file operation as well as
  // ahead of the load.
  EXPECT_FALSE(testutil::Exists(dir_.Join("caddy")));
  EXPECT_TRUE(admin.Loads().empty());
}

// The answer has two parts: known says whether the configuration could be read, live whether it
// dials the address. A 500 or an unreachable endpoint gives known false, which a caller must not
// take for "not dialled".
TEST_F(RouterTest, LiveUpstreamReadsTheRunningConfiguration) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string dial;
    LiveAnswer want;
  };
  const std::string compact = R"({"apps":{"upstreams":[{"dial":"127.0.0.1:32768"}]}})";
  const std::string spaced = R"({"apps": {"upstreams": [{"dial": "127.0.0.1:32768"}]}})";
  std::vector<Case> cases = {
      {"compact", 200, compact, "127.0.0.1:32768", {true, true}},
      {"with a space", 200, spaced, "127.0.0.1:32768", {true, true}},
      {"prefix of the configured port", 200, compact, "127.0.0.1:3276", {false, true}},
      {"other port", 200, spaced, "127.0.0.1:40000", {false, true}},
      {"admin error", 500, compact, "127.0.0.1:32768", {false, false}},
      // A key that ends in "dial" after an escaped quote is no dial (caddy_config_fuzz).
      {"key holding the text",
       200,
       R"({"apps":{"x\"dial":"127.0.0.1:32768"}})",
       "127.0.0.1:32768",
       {false, true}},
      {"escaped in the document",
       200,
       R"({"upstreams":[{"di\u0061l":"127.0.0.1:32768"}]})",
       "127.0.0.1:32768",
       {true, true}},
      {"cut short at the read limit",
       200,
       compact.substr(0, compact.size() - 4),
       "127.0.0.1:32768",
       {true, true}},
  };
  for (const auto& c : cases) {
    admin.SetConfig(c.status, c.body);
    auto got = router->LiveUpstream(ctx_, c.dial);
    EXPECT_EQ(got.live, c.want.live) << c.name;
    EXPECT_EQ(got.known, c.want.known) << c.name;
  }
  auto down = NewRouter(DeadAdminURL())->LiveUpstream(ctx_, "127.0.0.1:32768");
  EXPECT_FALSE(down.live);
  EXPECT_FALSE(down.known);
}

// One read of the running configuration answers for every upstream a repair asks about,
// as a read per upstream would.
TEST(LiveConfigTest, OneReadAnswersEveryUpstream) {
  const std::string doc =
      R"({"routes":[{"@id":"hx-app-a","handle":[{"upstreams":[{"dial":"127.0.0.1:1001"}]}]},)"
      R"({"@id":"hx-drain-b","handle":[{"upstreams":[{"dial":"127.0.0.1:1002"}]}]},)"
      R"({"handle":[{"upstreams":[{"dial":"127.0.0.1:1003"},{"dial":7}]}]}]})";
  // Without its last three characters the document is not valid JSON, which forces the text
  // search.
  const std::string cut = doc.substr(0, doc.size() - 3);
  struct Case {
    const std::string* body;
    const char* dial;
    bool want;
  };
  // Port 1002 shows the difference: parsed, the route marked hx-drain- does not count, but a text
  // search cannot tell which route an address belongs to and answers true. The number 7 is not a
  // dial string and never matches "7".
  const Case cases[] = {
      {&doc, "127.0.0.1:1001", true},  {&doc, "127.0.0.1:1003", true},
      {&doc, "127.0.0.1:1002", false},  // only a drained route dials it
      {&doc, "127.0.0.1:100", false},  {&doc, "7", false},
      {&cut, "127.0.0.1:1002", true},  // a partial body is searched as text
      {&cut, "127.0.0.1:1004", false},
  };
  const internal::LiveConfig whole(doc);
  const internal::LiveConfig partial(cut);
  for (const auto& c : cases) {
    // Chosen by address, since each case points at one of the two strings. The same case then goes
    // to ConfigDials, which must agree with the object that was built once.
    const internal::LiveConfig& live = c.body == &doc ? whole : partial;
    EXPECT_EQ(live.Dials(c.dial), c.want) << c.dial;
    EXPECT_EQ(internal::ConfigDials(*c.body, c.dial), c.want) << c.dial;
  }
}

TEST_F(RouterTest, CancellationEndsAHangingLoadAndRollsBack) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
  const std::string before = RoutesFile();
  admin.HoldLoads();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits for the second load, the first being the setup's, so the cancel hits a request that is
  // already in flight. The capture is written cancel = cancel because C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    admin.WaitForLoads(2);
    cancel();
  });
  auto up = router->Upsert(ctx, kAppA, {"a.example.com"}, "b", kDep1, 40000, true);
  canceller.join();
  admin.Release();
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(base::Is(up.error(), kErrProxyReload));
  EXPECT_EQ(up.error().Message(),
            "proxy reload failed: POST " + admin.URL() + "/load: context canceled");
  EXPECT_EQ(RoutesFile(), before);
}

// A deploy in flight may have switched its route in Caddy without saving the table yet: a
// repair that loads the table again (another route went missing) keeps that route as Caddy
// runs it.
TEST_F(RouterTest, RepairKeepsTheRouteCaddyRunsForADeployInFlight) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
  ASSERT_TRUE(router->Upsert(ctx_, kAppB, {"b.example.com"}, "a", kDep1, 32769, true).ok());
  // The table says 32768 and 32769, while the fake now runs only the first application, on 40000.
  // The missing second route is what makes Repair load at all.
  admin.SetConfig(
      200, Compact(CaddyConfig({{kAppA, R(kAppA, {"a.example.com"}, 40000)}}, ListenOptions{})));
  // The callback marks the first application as being deployed, so its 40000 is taken over from
  // Caddy, while the second comes back from the table with 32769.
  auto r = router->Repair(ctx_, {}, [](const std::string& id) { return id == kAppA; });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->pushed);
  const std::string pushed = admin.Loads().back();
  EXPECT_NE(pushed.find("\"127.0.0.1:40000\""), std::string::npos) << pushed;
  EXPECT_EQ(pushed.find("\"127.0.0.1:32768\""), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("\"127.0.0.1:32769\""), std::string::npos) << pushed;
}

// A reconciler pass whose load Caddy refuses, or whose answer never arrives (Caddy may have
// taken it): the moved port is not saved, so the next pass still sees the move and makes it.
TEST_F(RouterTest, ReconcilerPushThatFailsIsMadeAgainByTheNextPass) {
  struct Case {
    const char* name;
    int status;
    bool cut_off;
  };
  for (const Case& c : {Case{"refused", 500, false}, Case{"cut off", 200, true}}) {
    SCOPED_TRACE(c.name);
    FakeAdmin admin;
    // Each case has its own directory, so the second does not start from the table the first one
    // moved to port 40000.
    testutil::TempDir dir;
    auto router = NewRouter(admin.URL(), nullptr, dir.Join("caddy"));
    ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
    const std::string before = testutil::ReadFileOrEmpty(dir.Join("caddy/routes.json"));
    ReconcilerOptions o;
    // Reports port 40000 for a route stored with 32768, which is the move that each pass tries to
    // make.
    o.live = [](const base::Context&, const Route&) { return LiveColour{true, true, 40000}; };
    Reconciler rec(*router, o);

    admin.SetLoadAnswer(c.status, "load failed");
    // The programmed 200 would be a success, but the load is held beyond the pass's 300 ms, so the
    // router never learns the outcome.
    if (c.cut_off) admin.HoldLoads();
    auto [pass_ctx, cancel] = base::WithTimeout(ctx_, 300ms);
    EXPECT_TRUE(rec.Pass(pass_ctx).moved.empty());
    cancel();
    admin.Release();
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("caddy/routes.json")), before);

    admin.SetLoadAnswer(200, "");
    // Succeeds only because the failed pass left 32768 in the table: had 40000 been saved, there
    // would be no difference left to see.
    const RepairResult r = rec.Pass(ctx_);
    ASSERT_EQ(r.moved.size(), 1u);
    EXPECT_TRUE(r.pushed);
    auto got = router->Get(kAppA);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->UpstreamPort, 40000);
    EXPECT_NE(admin.Loads().back().find("127.0.0.1:40000"), std::string::npos);
  }
}

// The held upstream of a drained colour goes only once Caddy has taken a load without it: a
// release Caddy did not take (its ping or its load refused) is made by the next load, a later
// release or the reconciler's pass, and then forgotten.
TEST_F(RouterTest, ReleaseOfAHeldUpstreamWaitsForALoadCaddyTakes) {
  struct Case {
    const char* name;
    bool ping_refused;  // else the load is refused
    bool then_repair;   // else a second ReleaseDrained
  };
  for (const Case& c : {Case{"load refused, then released again", false, false},
                        Case{"ping refused, then the reconciler's pass", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeAdmin admin;
    testutil::TempDir dir;
    RouterOptions ro;
    ro.admin_url = admin.URL();
    ro.clock = &clock_;
    auto router = Router::New(dir.Join("caddy"), ro);
    ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "a", kDep1, 32768, true).ok());
    // Switching from colour a to b keeps the old upstream in the loaded document, so 32768 is
    // still found there beside the new 32769.
    ASSERT_TRUE(router->Upsert(ctx_, kAppA, {"a.example.com"}, "b", kDep1, 32769, true).ok());
    const std::string held = "\"127.0.0.1:32768\"";
    ASSERT_NE(admin.Loads().back().find(held), std::string::npos);

    if (c.ping_refused) {
      admin.SetConfig(503, "");
    } else {
      admin.SetLoadAnswer(500, "no");
    }
    // The release must report failure either way, and it must be remembered, since the steps below
    // expect the next load to carry it out.
    EXPECT_FALSE(router->ReleaseDrained(ctx_, kAppA).ok());
    admin.SetConfig(200, "{}");
    admin.SetLoadAnswer(200, "");
    // Counted after the failed release, because the fake records refused loads too.
    const size_t loads = admin.Loads().size();
    if (c.then_repair) {
      auto r = router->Repair(ctx_, {}, {});
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(r->pushed);
    } else {
      EXPECT_OK(router->ReleaseDrained(ctx_, kAppA));
    }
    ASSERT_EQ(admin.Loads().size(), loads + 1) << "the release was never made";
    EXPECT_EQ(admin.Loads().back().find(held), std::string::npos) << admin.Loads().back();
    // Taken: nothing is left to release.
    EXPECT_OK(router->ReleaseDrained(ctx_, kAppA));
    // With the release done, asking again succeeds without another load.
    EXPECT_EQ(admin.Loads().size(), loads + 1);
  }
}

// Every upsert reads, changes and rewrites the same table, so two that overlapped would drop a
// route. Eight stored routes and revision 8 show that they ran one after another.
TEST_F(RouterTest, ConcurrentUpsertsOfDifferentApplicationsLoseNothing) {
  FakeAdmin admin;
  auto router = NewRouter(admin.URL());
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("app_01JF00000000000000000000C" + std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& id : ids) {
    threads.emplace_back([&, id] {
      // The eight applications share one host name and all are expected to succeed, so a name in
      // use elsewhere is no reason for Upsert to refuse.
      if (!router->Upsert(ctx_, id, {"c.example.com"}, "a", kDep1, 30000, true).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& id : ids) {
    auto got = router->Get(id);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->has_value()) << id;
  }
  EXPECT_NE(RoutesFile().find("\"revision\": 8,"), std::string::npos);
}

}  // namespace
}  // namespace dovevav::proxy
