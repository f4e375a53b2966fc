// The engine client against the in-process fake engine: exact requests, error texts, the
// unavailable condition, time limits, cancellation, connection reuse and version negotiation.
#include "internal/docker/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/strings.h"
#include "tests/docker/docker_fixtures.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/testutil.h"

namespace dovevav::docker {
namespace {

using namespace std::chrono_literals;
using testutil::EngineConn;
using testutil::EngineRequest;
using testutil::FakeEngine;

// The 5 s default keeps an unexpected hang from blocking a test for long. Tests about time limits
// pass a short value, and the cancellation test a long one, so that only the event under test can
// end the wait.
std::unique_ptr<Client> NewClient(const std::string& socket, base::Duration timeout = 5s) {
  ClientOptions o;
  o.socket = socket;
  o.request_timeout = timeout;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

using fixtures::ImageOnly;
using fixtures::kBg;
using fixtures::Named;
using fixtures::Tagged;

// Every operation's request line, body and content type.
TEST(ClientRequests, PathsQueriesAndBodies) {
  FakeEngine engine;
  engine.Reply("GET", "/containers/json", 200, "[]");
  engine.Reply("GET", "/containers/.*/json", 200, "{}");
  engine.Reply("GET", "/containers/.*/stats", 200, "{}");
  engine.Reply("GET", "/images/.*/json", 200, "{}");
  // This pattern matches any POST path, so the create route registered next has to take precedence
  // over it: a 204 without a body carries no container id.
  engine.Handle("POST", ".*", [](const EngineRequest&, EngineConn& c) { c.Respond(204, ""); });
  engine.Reply("POST", "/containers/create", 201, R"({"Id":"abc","Warnings":[]})");
  engine.Handle("DELETE", ".*", [](const EngineRequest&, EngineConn& c) { c.Respond(204, ""); });
  auto client = NewClient(engine.socket());

  // Each call is reduced to its error, so operations that return a value and those that return
  // only an error fit in one table. A successful result yields an error that tests false.
  struct Case {
    std::function<base::Error(Client&)> call;
    std::string method, target;
  };
  // The values probe the encoding. In a path "/" becomes %2F and a space %20, while ":" in an
  // image name stays; in a query a space becomes "+". A stop time of -5 is raised to 0, and an
  // empty label list adds no filters key at all.
  const Case cases[] = {
      {[](Client& c) { return c.List(kBg).error(); }, "GET", "/v1.43/containers/json?all=1"},
      {[](Client& c) { return c.ListByLabel(kBg, {}).error(); }, "GET",
       "/v1.43/containers/json?all=1"},
      {[](Client& c) { return c.ListByLabel(kBg, {"a=b"}).error(); }, "GET",
       "/v1.43/containers/json?all=1&filters=%7B%22label%22%3A%5B%22a%3Db%22%5D%7D"},
      {[](Client& c) { return c.Inspect(kBg, "app-x/y z").error(); }, "GET",
       "/v1.43/containers/app-x%2Fy%20z/json"},
      {[](Client& c) { return c.Start(kBg, "web-1"); }, "POST", "/v1.43/containers/web-1/start"},
      {[](Client& c) { return c.Stop(kBg, "web-1", -5); }, "POST",
       "/v1.43/containers/web-1/stop?t=0"},
      {[](Client& c) { return c.Restart(kBg, "web-1", 3); }, "POST",
       "/v1.43/containers/web-1/restart?t=3"},
      {[](Client& c) { return c.StatsOnce(kBg, "web-1").error(); }, "GET",
       "/v1.43/containers/web-1/stats?one-shot=false&stream=false"},
      {[](Client& c) { return c.RemoveContainer(kBg, "web-1", true, false); }, "DELETE",
       "/v1.43/containers/web-1?force=1&v=0"},
      {[](Client& c) { return c.InspectImage(kBg, "hx/app:d1").error(); }, "GET",
       "/v1.43/images/hx%2Fapp:d1/json"},
      {[](Client& c) { return c.PruneBuildCache(kBg, "hx.applicationId=a1"); }, "POST",
       "/v1.43/build/prune?filters=%7B%22label%22%3A%5B%22hx.applicationId%3Da1%22%5D%7D"},
      {[](Client& c) {
         return c.UpdateRestartPolicy(kBg, "web-1", {"on-failure", 5});
       },
       "POST", "/v1.43/containers/web-1/update"},
      {[](Client& c) { return c.CreateContainer(kBg, "app one", ImageOnly("i")).error(); }, "POST",
       "/v1.43/containers/create?name=app+one"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // Clearing first makes the last recorded request belong to this case. The last one is taken,
    // not the only one, because the client's first operation is preceded by its version check.
    engine.ClearRequests();
    const base::Error err = tc.call(*client);
    ASSERT_FALSE(err) << err.Message();
    auto reqs = engine.Requests();
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    // Only create and update send a JSON body. The count of the header is 0 or 1, so comparing it
    // with this flag also proves that the other operations send no content type.
    const bool has_body = tc.target.find("create") != std::string::npos ||
                          tc.target.find("update") != std::string::npos;
    EXPECT_EQ(r.headers.count("content-type"), has_body);
    if (tc.target.find("update") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"RestartPolicy":{"Name":"on-failure","MaximumRetryCount":5}})");
    }
  }
  // This reads the requests of the final loop pass, so the create case must stay last in the
  // table.
  auto reqs = engine.Requests();
  EXPECT_EQ(reqs.back().headers["content-type"], "application/json");
  // Fields that were not set are left out entirely instead of being sent as null or empty.
  EXPECT_EQ(reqs.back().body, R"({"Image":"i"})");
}

// The whole text is compared, which fixes the field order and the key names. Labels come out
// sorted although hx.managed is given first, and an exposed port becomes a key with an empty
// object as its value.
TEST(ClientRequests, CreateConfigEncoding) {
  CreateConfig c;
  c.Image = "hx-app:1";
  c.Env = {"A=1"};
  c.Labels = {{"hx.managed", "true"}, {"hx.applicationId", "app_1"}};
  c.ExposedPorts = {"8080/tcp"};
  // The durations are in nanoseconds, so these are 1 s and 2 s. The start period of 0 is still
  // written, unlike the retry count of the restart policy below, which is left out when unset.
  c.Healthcheck = HealthcheckConfig{{"CMD", "true"}, 1000000000, 2000000000, 0, 3};
  HostConfig h;
  h.Binds = {"/srv/v:/data:rw"};
  h.PortBindings["8080/tcp"] = {{"127.0.0.1", "18080"}};
  h.RestartPolicy.Name = "unless-stopped";
  // 64 << 20 is the 67108864 expected in the text.
  h.Memory = 64 << 20;
  h.NanoCPUs = 500000000;
  h.Init = true;
  h.LogConfig = LogConfig{"json-file", {{"max-size", "10m"}}};
  c.HostConfig = h;
  c.StopTimeout = 20;
  auto s = EncodeCreateConfig(c);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(
      *s,
      R"({"Image":"hx-app:1","Env":["A=1"],"Labels":{"hx.applicationId":"app_1","hx.managed":"true"},)"
      R"("ExposedPorts":{"8080/tcp":{}},"Healthcheck":{"Test":["CMD","true"],"Interval":1000000000,)"
      R"("Timeout":2000000000,"StartPeriod":0,"Retries":3},"HostConfig":{"Binds":["/srv/v:/data:rw"],)"
      R"("PortBindings":{"8080/tcp":[{"HostIp":"127.0.0.1","HostPort":"18080"}]},)"
      R"("RestartPolicy":{"Name":"unless-stopped"},"Memory":67108864,"NanoCpus":500000000,)"
      R"("Init":true,"LogConfig":{"Type":"json-file","Config":{"max-size":"10m"}}},"StopTimeout":20})");
}

// A JSON body contributes its message field, and a plain text body is trimmed and used as it is.
// Start reports the status without the plain text, while RemoveContainer includes it.
TEST(ClientErrors, EngineRefusals) {
  FakeEngine engine;
  engine.Reply("POST", "/containers/create", 409,
               R"({"message":"Conflict. The container name \"/web\" is already in use"})");
  engine.Handle("POST", "/containers/.*/start", [](const EngineRequest&, EngineConn& c) {
    c.Respond(500, "  engine exploded \n", "text/plain");
  });
  engine.Handle("DELETE", "/containers/.*", [](const EngineRequest&, EngineConn& c) {
    c.Respond(500, "  engine exploded \n", "text/plain");
  });
  // Registered after the general DELETE route and expected to win over it; with the 500 from that
  // route the removal of "gone" below would fail.
  engine.Reply("DELETE", "/containers/gone", 404, R"({"message":"No such container: gone"})");
  engine.Reply("GET", "/containers/missing/json", 404, R"({"message":"No such container"})");
  engine.Reply("GET", "/images/.*/json", 404, R"({"message":"No such image"})");
  engine.Reply("GET", "/containers/json", 200, "this is not json");
  engine.Reply("GET", "/containers/.*/stats", 200, R"({"cpu_stats":)");
  auto client = NewClient(engine.socket());

  auto id = client->CreateContainer(kBg, "web", ImageOnly("i"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(),
            "docker POST /v1.43/containers/create?name=web: HTTP 409: Conflict. The container "
            "name \"/web\" is already in use");
  EXPECT_EQ(client->Start(kBg, "web").Message(),
            "docker POST /v1.43/containers/web/start: HTTP 500: ");
  EXPECT_EQ(client->RemoveContainer(kBg, "web", false, true).Message(),
            "docker DELETE /v1.43/containers/web?force=0&v=1: HTTP 500: engine exploded");
  // Removing a container that does not exist counts as success, because the state asked for is
  // already reached. Callers can therefore repeat a removal.
  EXPECT_OK(client->RemoveContainer(kBg, "gone", true, false));
  auto ins = client->Inspect(kBg, "missing");
  ASSERT_FALSE(ins.ok());
  EXPECT_TRUE(IsNotFound(ins.error()));
  EXPECT_EQ(ins.error().Message(),
            "docker GET /v1.43/containers/missing/json: HTTP 404: No such container");
  // A 404 is an answer to this question, not a failure: the call succeeds and says false.
  auto has = client->HasImage(kBg, "nope:1");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  auto list = client->List(kBg);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(base::HasPrefix(list.error().Message(),
                              "decode docker response /v1.43/containers/json?all=1: "));
  // The engine did answer, only with a body that cannot be decoded, so callers must not take this
  // for an engine that is down.
  EXPECT_FALSE(base::Is(list.error(), kErrUnavailable));
  auto stats = client->StatsOnce(kBg, "web");
  ASSERT_FALSE(stats.ok());
  EXPECT_TRUE(base::HasPrefix(stats.error().Message(), "decode docker response "));
}

// Engines answer 304 to a start of a running container and a stop of a stopped one.
TEST(ClientErrors, NotModifiedIsTheStateAskedFor) {
  // 304 lies outside the 2xx range, so a plain success check would turn these harmless repeats
  // into errors.
  FakeEngine engine;
  engine.Handle("POST", "/containers/.*/(start|stop)",
                [](const EngineRequest&, EngineConn& c) { c.Respond(304, ""); });
  auto client = NewClient(engine.socket());
  EXPECT_OK(client->Start(kBg, "running"));
  EXPECT_OK(client->Stop(kBg, "stopped", 10));
}

// The body is 1 MiB and only its first 8192 bytes reach the message, so a huge answer cannot flood
// logs or error texts.
TEST(ClientErrors, ErrorBodiesAreCapped) {
  FakeEngine engine;
  const std::string big(1 << 20, 'x');
  engine.Handle("POST", "/containers/create",
                [&](const EngineRequest&, EngineConn& c) { c.Respond(500, big, "text/plain"); });
  auto client = NewClient(engine.socket());
  auto id = client->CreateContainer(kBg, "web", ImageOnly("i"));
  ASSERT_FALSE(id.ok());
  const std::string prefix = "docker POST /v1.43/containers/create?name=web: HTTP 500: ";
  EXPECT_EQ(id.error().Message(), prefix + std::string(8192, 'x'));
}

// The list includes operations that treat some failures as an ordinary outcome. Without a
// connection HasImage must not say "no such image", and RemoveContainer must not report success.
TEST(ClientUnavailable, MissingSocketFailsEveryOperation) {
  auto client = NewClient("/nonexistent-dir/docker.sock");
  const auto start = std::chrono::steady_clock::now();
  std::vector<base::Error> errs = {
      client->Ping(kBg),
      client->List(kBg).error(),
      client->Inspect(kBg, "x").error(),
      client->Start(kBg, "x"),
      client->Stop(kBg, "x", 1),
      client->RemoveContainer(kBg, "x", true, true),
      client->HasImage(kBg, "x").error(),
      client->PruneBuildCache(kBg, "a"),
  };
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::Is(e, kErrUnavailable)) << e.Message();
    EXPECT_TRUE(base::HasPrefix(e.Message(), "docker daemon is unavailable: ")) << e.Message();
  }
  // Eight operations together have to finish within the limit of a single request, so a missing
  // socket must fail at once instead of waiting for the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The message names the socket and why it could not be reached, not libcurl's stand-in host.
TEST(ClientUnavailable, NamesTheSocketAndTheReason) {
  testutil::TempDir dir;
  const std::string plain = dir.path() + "/not-a-socket";
  // An ordinary file exists but nothing listens on it, so connecting is refused. That gives a
  // second reason, different from the missing path.
  testutil::WriteFile(plain, "");
  struct Case {
    std::string socket;
    std::string reason;
  } cases[] = {
      {"/nonexistent-dir/docker.sock", "no such file or directory"},
      {plain, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    // The client is a temporary that is destroyed at the end of this statement; the error must not
    // depend on it afterwards.
    base::Error err = NewClient(c.socket)->Ping(kBg);
    EXPECT_TRUE(base::Is(err, kErrUnavailable));
    EXPECT_EQ(err.Message(),
              "docker daemon is unavailable: GET /_ping: connect " + c.socket + ": " + c.reason);
  }
}

// The engine is reachable here, but a ping that does not succeed still counts as unavailable. The
// message gives the status and leaves out the body "down".
TEST(ClientUnavailable, PingStatus) {
  FakeEngine engine;
  engine.Reply("GET", "/_ping", 500, "down");
  auto client = NewClient(engine.socket());
  base::Error err = client->Ping(kBg);
  EXPECT_TRUE(base::Is(err, kErrUnavailable));
  EXPECT_EQ(err.Message(), "docker daemon is unavailable: ping returned HTTP 500");
}

// An engine that accepts and never answers: the request limit ends the wait.
TEST(ClientUnavailable, HangingEngineEndsAtTheRequestLimit) {
  FakeEngine engine;
  engine.Handle("GET", "/containers/json", [](const EngineRequest&, EngineConn& c) { c.Hang(); });
  auto client = NewClient(engine.socket(), 300ms);
  // Only the list route hangs. A successful ping first shows that the engine answers, so the wait
  // measured below belongs to the list request.
  ASSERT_OK(client->Ping(kBg));
  const auto start = std::chrono::steady_clock::now();
  auto list = client->List(kBg);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(base::Is(list.error(), kErrUnavailable));
  EXPECT_TRUE(base::HasPrefix(list.error().Message(),
                              "docker daemon is unavailable: GET /v1.43/containers/json?all=1: "))
      << list.error().Message();
  // The limit is 300 ms. The lower bound proves the client really waited and leaves 50 ms for
  // timer inaccuracy; the upper one stays well below the 5 s default, so the value passed in must
  // be in force.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// The same when the engine hangs on the very first exchange, the version check.
TEST(ClientUnavailable, EngineHangingOnItsPing) {
  // List fails with a message about GET /_ping, since the version has to be settled before a
  // versioned path can be built. The request limit must cover that exchange too.
  FakeEngine engine;
  engine.Handle("GET", "/_ping", [](const EngineRequest&, EngineConn& c) { c.Hang(); });
  auto client = NewClient(engine.socket(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto list = client->List(kBg);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(base::Is(list.error(), kErrUnavailable));
  EXPECT_TRUE(base::HasPrefix(list.error().Message(), "docker daemon is unavailable: GET /_ping: "))
      << list.error().Message();
  // A failed version check must not leave the client stuck: this second call waits out its own 300
  // ms limit, and both together stay under the bound below.
  base::Error ping = client->Ping(kBg);
  EXPECT_TRUE(base::Is(ping, kErrUnavailable));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ClientCancel, CancellingEndsARequestAtOnce) {
  FakeEngine engine;
  engine.Handle("GET", "/containers/json", [](const EngineRequest&, EngineConn& c) { c.Hang(); });
  // With a limit of 60 s the request cannot time out within the test, so only the cancellation can
  // end it.
  auto client = NewClient(engine.socket(), 60s);
  ASSERT_OK(client->Ping(kBg));
  auto [ctx, cancel] = base::WithCancel(kBg);
  // The init-capture copies cancel into the thread, because C++17 does not allow a structured
  // binding to be captured directly.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto list = client->List(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the function when it fails: destroying a
  // thread that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(),
            "docker daemon is unavailable: GET /v1.43/containers/json?all=1: context canceled");
  EXPECT_LT(took, 900ms);  // the poll is woken, not left to its one-second tick
}

// The answer takes 200 ms of the 2 s allowed, so waiting alone is no error. The negative creation
// time must come through decoding unchanged, and Name() drops the leading slash of "/web-1".
TEST(ClientTransport, SlowAnswerWithinTheLimit) {
  FakeEngine engine;
  engine.Handle("GET", "/containers/json", [](const EngineRequest&, EngineConn& c) {
    c.Sleep(200ms);
    c.Respond(200, R"([{"Id":"1","Names":["/web-1"],"State":"running","Created":-1}])");
  });
  auto client = NewClient(engine.socket(), 2s);
  auto list = client->List(kBg);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name(), "web-1");
  EXPECT_EQ((*list)[0].Created, -1);
}

// A connection can carry the next request only after the previous body has been read to its end.
// The client does that for the 20000 byte answer to a start, whose content it does not need, but
// not for the 200000 byte one.
TEST(ClientTransport, ConnectionsAreReusedAndBodiesDrained) {
  FakeEngine engine;
  engine.Handle("POST", "/containers/small/start", [](const EngineRequest&, EngineConn& c) {
    c.Respond(200, std::string(20000, 'a'), "text/plain");
  });
  engine.Handle("POST", "/containers/big/start", [](const EngineRequest&, EngineConn& c) {
    c.Respond(200, std::string(200000, 'a'), "text/plain");
  });
  engine.Reply("GET", "/containers/json", 200, "[]");
  auto client = NewClient(engine.socket());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client->List(kBg).ok());
    ASSERT_OK(client->Start(kBg, "small"));
  }
  // Twenty requests and the version check have shared one connection.
  EXPECT_EQ(engine.Connections(), 1);
  // Past the drain allowance the connection is given up, not read to its end.
  ASSERT_OK(client->Start(kBg, "big"));
  // The oversized answer did not make Start fail, but it cost the connection, so this list needs a
  // new one and the count rises to 2.
  ASSERT_TRUE(client->List(kBg).ok());
  EXPECT_EQ(engine.Connections(), 2);
}

// One client is shared by all the threads without a lock around it. The threads count successes in
// an atomic and the check comes after the joins: 6 threads with 30 calls each give 180.
TEST(ClientTransport, ConcurrentCallers) {
  FakeEngine engine;
  engine.Reply("GET", "/containers/.*/json", 200, R"({"Id":"x","State":{"Running":true}})");
  auto client = NewClient(engine.socket());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto r = client->Inspect(kBg, "c" + std::to_string(i));
        if (r.ok() && r->State.Running) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 180);
  // At most one connection for each thread and one more: callers reuse connections instead of
  // opening one per request, which would come to 180.
  EXPECT_LE(engine.Connections(), 6 + 1);
}

// ---- Version negotiation ----

TEST(ClientVersion, PathsUseTheLowerOfOursAndTheEngines) {
  // The client speaks 1.43 at most. An engine at 1.45 is addressed as 1.43 and one at 1.41 as
  // 1.41; 1.40 is the lowest that is still accepted.
  struct Case {
    std::string engine_version;
    std::string want_prefix;
  };
  for (const Case& tc : {Case{"1.41", "/v1.41/"}, Case{"1.43", "/v1.43/"}, Case{"1.45", "/v1.43/"},
                         Case{"1.40", "/v1.40/"}}) {
    SCOPED_TRACE(tc.engine_version);
    // Each case needs its own engine and client, because a client keeps the version it has settled
    // on. The request count below relies on this: the second list sends no further ping.
    FakeEngine engine;
    engine.set_api_version(tc.engine_version);
    engine.Reply("GET", "/containers/json", 200, "[]");
    auto client = NewClient(engine.socket());
    ASSERT_TRUE(client->List(kBg).ok());
    ASSERT_TRUE(client->List(kBg).ok());
    auto reqs = engine.Requests();
    ASSERT_EQ(reqs.size(), 3u);  // one ping, then the two lists
    EXPECT_EQ(reqs[0].target, "/_ping");
    EXPECT_TRUE(base::HasPrefix(reqs[1].target, tc.want_prefix)) << reqs[1].target;
    EXPECT_TRUE(base::HasPrefix(reqs[2].target, tc.want_prefix)) << reqs[2].target;
  }
}

// 1.38 is refused before any real operation is sent, and the error counts as unavailable, so
// callers handle it like an engine they cannot reach. Ping refuses as well, although the engine
// answers it.
TEST(ClientVersion, TooOldEngineIsRefused) {
  FakeEngine engine;
  engine.set_api_version("1.38");
  auto client = NewClient(engine.socket());
  auto list = client->List(kBg);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(base::Is(list.error(), kErrUnavailable));
  EXPECT_EQ(list.error().Message(),
            "docker daemon is unavailable: engine API version 1.38 is older than 1.40, the "
            "oldest this agent supports");
  EXPECT_TRUE(base::Is(client->Ping(kBg), kErrUnavailable));
  for (const auto& r : engine.Requests()) EXPECT_EQ(r.version, "");  // nothing versioned sent
}

// When the ping does not tell the version, the client asks /version and uses its ApiVersion field,
// 1.41, not the engine's own release number beside it.
TEST(ClientVersion, WithoutHeaderTheVersionDocumentDecides) {
  FakeEngine engine;
  engine.set_api_version("");
  engine.Reply("GET", "/version", 200, R"({"Version":"20.10.24","ApiVersion":"1.41"})");
  engine.Reply("GET", "/containers/json", 200, "[]");
  auto client = NewClient(engine.socket());
  ASSERT_TRUE(client->List(kBg).ok());
  EXPECT_EQ(engine.Requests().back().target, "/v1.41/containers/json?all=1");
  // Returns the version used in the paths, which is the lower of the two sides, here the engine's.
  auto v = client->APIVersion(kBg);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "1.41");
}

// ---- Records ----

TEST(ClientRecords, InspectAndHostPort) {
  // The document mixes known fields with an unknown one, which decoding must ignore, and gives
  // each published port a different kind of binding for HostPort to judge.
  FakeEngine engine;
  engine.Reply("GET", "/containers/web/json", 200, R"({
    "Id":"abc","Name":"/web","RestartCount":2,"Unknown":{"x":1},
    "State":{"Status":"exited","Running":false,"Restarting":true,"ExitCode":137,"OOMKilled":true,
             "StartedAt":"2024-01-01T00:00:00Z","FinishedAt":"2024-01-01T00:01:00Z",
             "Health":{"Status":"unhealthy","FailingStreak":3}},
    "Config":{"Image":"img","Labels":{"hx.managed":"true"}},
    "HostConfig":{"Memory":1024,"NanoCpus":5,
                  "RestartPolicy":{"Name":"on-failure","MaximumRetryCount":5}},
    "NetworkSettings":{"Ports":{"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"1"},
                                            {"HostIp":"127.0.0.1","HostPort":"2"}],
                                "9090/tcp":[{"HostIp":"0.0.0.0","HostPort":"9"}],
                                "7070/tcp":null,
                                "6060/tcp":[{"HostIp":"","HostPort":"x"}],
                                "5050/tcp":[{"HostIp":"127.0.0.1","HostPort":"0"}],
                                "5051/tcp":[{"HostIp":"127.0.0.1","HostPort":"-1"}],
                                "5052/tcp":[{"HostIp":"127.0.0.1","HostPort":"65536"}],
                                "5053/tcp":[{"HostIp":"127.0.0.1","HostPort":"65535"}]}}})");
  auto client = NewClient(engine.socket());
  auto ins = client->Inspect(kBg, "web");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_EQ(ins->State.ExitCode, 137);
  EXPECT_TRUE(ins->State.OOMKilled);
  EXPECT_TRUE(ins->State.Restarting);
  EXPECT_EQ(ins->HostConfig.RestartPolicy.Name, "on-failure");
  EXPECT_EQ(ins->HostConfig.RestartPolicy.MaximumRetryCount, 5);
  // Health is optional, so its presence is asserted before the next line dereferences it.
  ASSERT_TRUE(ins->State.Health.has_value());
  EXPECT_EQ(ins->State.Health->FailingStreak, 3);
  EXPECT_EQ(ins->Config.Labels.at("hx.managed"), "true");
  EXPECT_EQ(ins->HostConfig.NanoCPUs, 5);
  EXPECT_EQ(*ins->HostPort(8080), 2);
  EXPECT_EQ(*ins->HostPort(9090), 9);
  // A port listed with null and a port missing from the map, such as 1 below, give the same
  // answer: not published.
  EXPECT_EQ(ins->HostPort(7070).error().Message(), "container port 7070/tcp is not published");
  EXPECT_EQ(ins->HostPort(1).error().Message(), "container port 1/tcp is not published");
  // The host port "x" is not a number, so this is an error and not a port of 0.
  EXPECT_FALSE(ins->HostPort(6060).ok());
  // Not a port a route could reach, whatever the engine says.
  EXPECT_EQ(ins->HostPort(5050).error().Message(),
            R"(container port 5050/tcp has host port "0": not in 1..65535)");
  EXPECT_EQ(ins->HostPort(5051).error().Message(),
            R"(container port 5051/tcp has host port "-1": not in 1..65535)");
  EXPECT_EQ(ins->HostPort(5052).error().Message(),
            R"(container port 5052/tcp has host port "65536": not in 1..65535)");
  // 65535 is the highest valid port and must pass, while 65536 above is refused.
  EXPECT_EQ(*ins->HostPort(5053), 65535);
}

// Missing objects and fields decode as zeros. In the second answer the earlier CPU counters are
// higher than the current ones and the limit is -1; decoding hands these on as they are, so
// whoever computes a difference must expect a negative one.
TEST(ClientRecords, StatsWithZerosAndNegativeDeltas) {
  FakeEngine engine;
  engine.Reply("GET", "/containers/zero/stats", 200, R"({"cpu_stats":{},"memory_stats":{}})");
  engine.Reply("GET", "/containers/neg/stats", 200, R"({
    "cpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000,"online_cpus":0},
    "precpu_stats":{"cpu_usage":{"total_usage":500},"system_cpu_usage":2000},
    "memory_stats":{"usage":104857600,"limit":-1,"stats":{"inactive_file":31457280}}})");
  auto client = NewClient(engine.socket());
  auto zero = client->StatsOnce(kBg, "zero");
  ASSERT_TRUE(zero.ok()) << zero.error().Message();
  EXPECT_EQ(zero->cpu_stats.cpu_usage.total_usage, 0);
  EXPECT_EQ(zero->MemoryUsed(), 0);
  auto neg = client->StatsOnce(kBg, "neg");
  ASSERT_TRUE(neg.ok()) << neg.error().Message();
  EXPECT_EQ(neg->precpu_stats.cpu_usage.total_usage, 500);
  EXPECT_EQ(neg->precpu_stats.system_cpu_usage, 2000);
  EXPECT_EQ(neg->memory_stats.limit, -1);
  // 104857600 - 31457280 = 73400320, which is 70 MiB.
  EXPECT_EQ(neg->MemoryUsed(), 70 << 20);
}

// File cache is taken off the usage: inactive_file if present, otherwise cache. With both given,
// 10 is subtracted and not 50. The result stays between 0 and INT64_MAX: 100 MiB less 120 MiB
// gives 0, and INT64_MAX less -1 stays at INT64_MAX instead of wrapping round.
TEST(ClientRecords, MemoryUsed) {
  struct Case {
    int64_t usage;
    std::map<std::string, int64_t> stats;
    int64_t want;
  };
  for (const Case& tc : {Case{100 << 20, {{"inactive_file", 30 << 20}}, 70 << 20},
                         Case{100 << 20, {{"cache", 120 << 20}}, 0},
                         Case{100 << 20, {{"inactive_file", 10}, {"cache", 50}}, (100 << 20) - 10},
                         Case{100, {}, 100},
                         // Numbers an engine never sends must not overflow (docker_records_fuzz).
                         Case{INT64_MIN + 1, {{"inactive_file", 1000}}, 0},
                         Case{INT64_MAX, {{"cache", -1}}, INT64_MAX},
                         Case{1, {{"inactive_file", INT64_MIN}}, INT64_MAX}}) {
    Stats s;
    s.memory_stats.usage = tc.usage;
    s.memory_stats.stats = tc.stats;
    EXPECT_EQ(s.MemoryUsed(), tc.want);
  }
}

// A container without names and one whose name is empty both yield an empty name, so Name() needs
// no check beforehand. For images, the labels nested under Config in the answer appear directly on
// the record.
TEST(ClientRecords, ContainerNameAndImageLabels) {
  EXPECT_EQ(Named({"/web-1"}).Name(), "web-1");
  EXPECT_EQ(Named({""}).Name(), "");
  EXPECT_EQ(Container{}.Name(), "");
  FakeEngine engine;
  engine.Reply("GET", "/images/.*/json", 200,
               R"({"Id":"sha256:1","RepoTags":["a:1"],"Created":"2024-01-01T00:00:00Z",
                   "Size":5,"Config":{"Labels":{"k":"v"}}})");
  auto client = NewClient(engine.socket());
  auto img = client->InspectImage(kBg, "a:1");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->Labels.at("k"), "v");
  EXPECT_TRUE(*client->HasImage(kBg, "a:1"));
}

}  // namespace
}  // namespace dovevav::docker
