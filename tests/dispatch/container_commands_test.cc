// The container commands and the health check through the executor, against the in-process
// engine: main paths, the exact engine calls, failures (engine down, container gone, partial
// restart, refused removal) and the duplicate and busy rules.
#include "internal/dispatch/container_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/dispatch/health_check.h"
#include "internal/docker/client.h"
#include "tests/dispatch/dispatch_fixtures.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/http_server.h"

namespace dovevav::dispatch {
namespace {

using command::Deps;
using command::Handle;
using command::LiveApplication;
using namespace std::chrono_literals;
using fixtures::CommandID;
using fixtures::Eventually;
using fixtures::Gate;
using fixtures::MakeEnvelope;
using testutil::FakeContainer;
using Calls = std::vector<std::string>;

// A valid application id whose body ends in the number n.
std::string AppID(int n) {
  // "01J" and the 23 characters after it make 26, the length of a ULID, however many digits n has:
  // 1 gets 22 zeros before it, 12 gets 21.
  std::string body = std::to_string(n);
  return "app_01J" + std::string(23 - body.size(), '0') + body;
}
// With no label on the container, this name is all that ties it to its application and colour.
// AppContainer(1, "b", 2) is container 2 of colour "b" of application 1.
std::string AppContainer(int app, const std::string& color, int index) {
  return "app-" + AppID(app) + "-" + color + "-" + std::to_string(index);
}
// 22 zeros and the 7 fill the same 23 places as in AppID, so this id has the usual length too.
const std::string kDB = "db_01J" + std::string(22, '0') + "7";
// The health check finds a database's container by this pattern, "postgres-" plus the database id,
// and removal takes its "postgres" role from it.
const std::string kPostgres = "postgres-" + kDB;

// Labels, health and published ports stay at their defaults. A test that needs them sets them on
// the returned value before adding it to the model.
FakeContainer C(std::string name, std::string state = "running") {
  FakeContainer c;
  c.name = std::move(name);
  c.state = std::move(state);
  return c;
}

// The result is dereferenced at once because creating a client needs no engine: tests pass a
// socket path that does not exist, and the failure shows up in the first command that uses it.
std::unique_ptr<docker::Client> ClientAt(const std::string& socket) {
  docker::ClientOptions o;
  o.socket = socket;
  o.request_timeout = 5s;
  return std::move(*docker::Client::New(o));
}

// Runs commands through the real executor against an engine in this process. model_ holds the
// containers and records the calls that change them, so a test can check both the reported result
// and what was really asked of the engine.
class EngineCommandsTest : public fixtures::ExecutorFixture {
 protected:
  // The handlers and the client go in before the base SetUp, so that they are in place when it
  // sets up the executor. Deps changed after that need Reopen(), as in WithDeps.
  void SetUp() override {
    RegisterContainerCommands(registry_);
    RegisterHealthCheck(registry_);
    deps_.Docker = ClientAt(engine_.socket());
    ExecutorFixture::SetUp();
  }

  // Rebuilds the executor with other Deps (an absent or unreachable engine, live state).
  void WithDeps(std::function<void(Deps&)> change) {
    // Changes add up: deps_ keeps what an earlier call set, and the engine with its containers
    // carries on across the rebuild.
    change(deps_);
    Reopen();
  }

  // Each call takes a fresh command id, so two equal commands in one test are not taken for a
  // redelivery. The resource key is "app_x" unless given, which makes separate runs compete for
  // it. Without a result an empty payload comes back, so the caller's checks on it fail instead of
  // crashing.
  protocol::ResultPayload Run(const std::string& type, const base::Json& payload,
                              const std::string& resource = "app_x") {
    auto env = MakeEnvelope(CommandID(++next_id_), type, resource);
    env.Payload = payload.dump();
    auto out = RunCmd(env);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok() || !out->Result) return {};
    return *out->Result;
  }

  static std::string Code(const protocol::ResultPayload& r) {
    return r.Error ? r.Error->Code : "<none>";
  }
  static std::string Message(const protocol::ResultPayload& r) {
    return r.Error ? r.Error->Message : "<none>";
  }

  // Must be declared before model_, which is built on a reference to it. Members are constructed
  // in this order and destroyed in reverse.
  testutil::FakeEngine engine_;
  testutil::FakeContainers model_{engine_};
  int next_id_ = 0;
};

TEST_F(EngineCommandsTest, RestartTakesEveryContainerOfTheApplicationInListOrder) {
  model_.Add(C(AppContainer(1, "a", 1)));
  model_.Add(C(AppContainer(2, "a", 1)));  // another application
  FakeContainer labelled = C("caddy");     // selected by its label alone
  labelled.labels = {{"hx.applicationId", AppID(1)}};
  model_.Add(labelled);
  // No application state is set in this test, so colour does not matter: the exited container of
  // colour "b" is restarted along with the one of colour "a".
  model_.Add(C(AppContainer(1, "b", 2), "exited"));

  auto r = Run("application.restart",
               {{"applicationId", AppID(1)}, {"graceful", false}, {"drainSeconds", 45}});
  EXPECT_EQ(r.Status, "succeeded") << Message(r);
  // This is the order in which the containers were added, not the order of their names: "caddy"
  // stands between the two colours.
  const base::Json want = {AppContainer(1, "a", 1), "caddy", AppContainer(1, "b", 2)};
  EXPECT_EQ(r.Result["restartedContainers"], want);
  EXPECT_EQ(r.Result["applicationId"], AppID(1));
  EXPECT_EQ(r.Result["drainSeconds"], 10);  // not graceful: 10 s, never 0
  EXPECT_TRUE(protocol::ParseTime(r.Result["restartedAt"].get<std::string>()).ok());
  // One step covers the whole restart, however many containers it takes; here it stands for three.
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Step, "starting");
  EXPECT_EQ(r.Steps[0].Status, "succeeded");
  EXPECT_EQ(model_.Calls(),
            (Calls{"restart " + AppContainer(1, "a", 1) + " t=10", "restart caddy t=10",
                   "restart " + AppContainer(1, "b", 2) + " t=10"}));

  // A graceful restart passes the caller's 45 s on to the engine as the stop time-out, where the
  // run above put 10 in its place.
  auto graceful = Run("application.restart",
                      {{"applicationId", AppID(2)}, {"graceful", true}, {"drainSeconds", 45}});
  EXPECT_EQ(graceful.Result["drainSeconds"], 45);
  EXPECT_EQ(model_.Calls().back(), "restart " + AppContainer(2, "a", 1) + " t=45");

  auto none = Run("application.restart", {{"applicationId", AppID(3)}});
  // "failed", not "rejected": the payload is well formed, and that nothing matches shows only once
  // the containers have been looked up.
  EXPECT_EQ(none.Status, "failed");
  EXPECT_EQ(Code(none), "invalid_payload");
  EXPECT_EQ(Message(none), "no managed containers found for application " + AppID(3));
  EXPECT_FALSE(none.Error->Retryable);
}

// The application state names the live colour: only its containers (and those of no
// colour) restart; the retained colour stays stopped and is reported untouched, whether its
// colour shows in a label or only in its name.
TEST_F(EngineCommandsTest, RestartLeavesTheOtherColourStopped) {
  model_.Add(C(AppContainer(1, "a", 1), "exited"));
  FakeContainer labelled = C("retained-2", "exited");
  labelled.labels = {{"hx.applicationId", AppID(1)}, {"hx.color", "a"}};
  model_.Add(labelled);
  model_.Add(C(AppContainer(1, "b", 1)));
  FakeContainer sidecar = C("sidecar");
  sidecar.labels = {{"hx.applicationId", AppID(1)}};
  model_.Add(sidecar);
  WithDeps([](Deps& d) {
    // Gives "b" as the live colour whatever id is asked for, which is enough here because all
    // containers belong to one application.
    d.LiveApplicationFn = [](const std::string&) -> std::optional<LiveApplication> {
      return LiveApplication{"b", 8080};
    };
  });
  auto r = Run("application.restart", {{"applicationId", AppID(1)}});
  // Containers left alone on purpose do not lower the status. They are listed separately, so the
  // caller can still see them.
  EXPECT_EQ(r.Status, "succeeded") << Message(r);
  EXPECT_EQ(r.Result["restartedContainers"], (base::Json{AppContainer(1, "b", 1), "sidecar"}));
  EXPECT_EQ(r.Result["untouchedContainers"], (base::Json{AppContainer(1, "a", 1), "retained-2"}));
  // The retained containers get no engine call at all. A restart would have started them, since
  // Docker's restart also starts a stopped container.
  EXPECT_EQ(model_.Calls(),
            (Calls{"restart " + AppContainer(1, "b", 1) + " t=10", "restart sidecar t=10"}));
  EXPECT_EQ(model_.Get(AppContainer(1, "a", 1))->state, "exited");
  EXPECT_EQ(model_.Get("retained-2")->state, "exited");
}

TEST_F(EngineCommandsTest, RestartThatFailsPartWayIsPartialAndStops) {
  for (int i = 1; i <= 3; ++i) model_.Add(C(AppContainer(1, "a", i)));
  // The second of three fails: container 1 is already restarted, 2 is reported as failed and 3 is
  // not tried.
  model_.Fail("restart", AppContainer(1, "a", 2), 500, "cannot restart");
  auto r = Run("application.restart", {{"applicationId", AppID(1)}});
  // "partial" means that at least one container was restarted before the failure. The second half
  // of the test shows the other case.
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(Code(r), "internal_error");
  EXPECT_EQ(Message(r), "restart failed for container " + AppContainer(1, "a", 2));
  EXPECT_TRUE(r.Error->Retryable);
  EXPECT_EQ(r.Result["restartedContainers"], base::Json{AppContainer(1, "a", 1)});
  EXPECT_EQ(r.Result["failedContainer"], AppContainer(1, "a", 2));
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Status, "failed");
  // The failed call is recorded too, so the two calls are the restarts of containers 1 and 2.
  EXPECT_EQ(model_.Calls().size(), 2u);  // the third was not touched

  // Now the first container fails, before anything has changed: the status is "failed" instead of
  // "partial", and the list of restarted containers is present but empty.
  model_.Fail("restart", AppContainer(1, "a", 1), 500, "cannot restart");
  auto first = Run("application.restart", {{"applicationId", AppID(1)}});
  EXPECT_EQ(first.Status, "failed");
  EXPECT_EQ(first.Result["restartedContainers"], base::Json::array());
  EXPECT_EQ(first.Result["failedContainer"], AppContainer(1, "a", 1));
}

TEST_F(EngineCommandsTest, StartAndStop) {
  const std::string name = AppContainer(1, "a", 1);
  model_.Add(C(name));
  // `call` is the engine call the command must lead to, `state` the container state the result
  // must report.
  struct Case {
    std::string type;
    base::Json payload;
    std::string call;
    std::string state;
  };
  // For a graceful stop 0 means no time-out was given and becomes 30 s, while 7 is passed on as it
  // is. A stop that is not graceful sends t=0 and ignores the 7.
  const Case cases[] = {
      {"container.stop",
       {{"graceful", true}, {"timeoutSeconds", 0}},
       "stop " + name + " t=30",
       "exited"},
      {"container.stop",
       {{"graceful", true}, {"timeoutSeconds", 7}},
       "stop " + name + " t=7",
       "exited"},
      {"container.stop",
       {{"graceful", false}, {"timeoutSeconds", 7}},
       "stop " + name + " t=0",
       "exited"},
      {"container.start", base::Json::object(), "start " + name, "running"},
  };
  // The cases share one container and run in order. The second and third stop find it already
  // exited, and still call the engine and succeed; the last case starts it again.
  for (const Case& c : cases) {
    base::Json payload = c.payload;
    payload["applicationId"] = AppID(1);
    payload["containerName"] = name;
    auto r = Run(c.type, payload);
    EXPECT_EQ(r.Status, "succeeded") << c.call << ": " << Message(r);
    // substr(10) cuts off "container.", which has ten characters, and leaves "stop" or "start" as
    // the action.
    EXPECT_EQ(
        r.Result,
        (base::Json{{"containerName", name}, {"action", c.type.substr(10)}, {"state", c.state}}));
    EXPECT_TRUE(r.Steps.empty());
    EXPECT_EQ(model_.Calls().back(), c.call);
  }

  const std::string gone = AppContainer(1, "b", 1);
  // The engine knows no container of that name. Sending the command again would not help, so the
  // error is not retryable, unlike the engine's 500 below.
  auto missing = Run("container.start", {{"applicationId", AppID(1)}, {"containerName", gone}});
  EXPECT_EQ(missing.Status, "failed");
  EXPECT_EQ(Code(missing), "invalid_payload");
  EXPECT_EQ(Message(missing), "container not found: " + gone);
  EXPECT_FALSE(missing.Error->Retryable);

  model_.Fail("start", name, 500, "no");
  auto refused = Run("container.start", {{"applicationId", AppID(1)}, {"containerName", name}});
  EXPECT_EQ(Code(refused), "internal_error");
  EXPECT_EQ(Message(refused), "container start failed for " + name);
  EXPECT_TRUE(refused.Error->Retryable);

  auto no_name = Run("container.stop", {{"applicationId", AppID(1)}});
  // A missing containerName is caught while the payload is checked, so the command is rejected.
  // The code is the same as for an unknown container; the status tells the two apart.
  EXPECT_EQ(no_name.Status, "rejected");
  EXPECT_EQ(Code(no_name), "invalid_payload");
}

TEST_F(EngineCommandsTest, Remove) {
  const std::string app = AppContainer(1, "a", 1);
  model_.Add(C(app));
  model_.Add(C(kPostgres));
  model_.Add(C("minio"));
  auto payload = [](const std::string& name, bool graceful, bool volumes) {
    return base::Json{{"applicationId", AppID(1)},
                      {"containerName", name},
                      {"graceful", graceful},
                      {"removeVolumes", volumes}};
  };

  // "minio" is spelled out as a std::string so that both pairs have the same type, which the
  // braced list needs.
  for (const auto& [name, role] :
       {std::pair{kPostgres, "postgres"}, std::pair{std::string("minio"), "storage"}}) {
    // The refusal depends on the container's role together with removeVolumes. Further down the
    // same two containers are accepted for removal when the flag is false.
    auto r = Run("container.remove", payload(name, false, true));
    EXPECT_EQ(r.Status, "rejected");
    EXPECT_EQ(Code(r), "invalid_payload");
    EXPECT_EQ(Message(r), std::string("removeVolumes is refused for ") + role +
                              " containers: customer data is only removed through "
                              "postgres.control with a matching confirmDatabaseId");
  }
  EXPECT_TRUE(model_.Calls().empty());  // nothing touched

  // An application container may lose its volumes. Without a graceful stop it is removed by force
  // while still running, and volumesRemoved is reported because it was asked for.
  auto r = Run("container.remove", payload(app, false, true));
  EXPECT_EQ(r.Status, "succeeded") << Message(r);
  EXPECT_EQ(r.Result, (base::Json{{"containerName", app},
                                  {"action", "remove"},
                                  {"state", "absent"},
                                  {"volumesRemoved", true}}));
  EXPECT_EQ(model_.Calls().back(), "remove " + app + " force=1 v=1");
  EXPECT_FALSE(model_.Has(app));

  // The container went away in the step before. Removing it again succeeds with state "absent", so
  // a repeated command does no harm, and volumesRemoved is left out.
  auto absent = Run("container.remove", payload(app, false, false));
  EXPECT_EQ(absent.Status, "succeeded");
  EXPECT_EQ(absent.Result,
            (base::Json{{"containerName", app}, {"action", "remove"}, {"state", "absent"}}));

  // Graceful: stopped first (30 s when no time-out is given), then removed without force.
  auto graceful = Run("container.remove", payload(kPostgres, true, false));
  EXPECT_EQ(graceful.Status, "succeeded") << Message(graceful);
  // The list also holds the calls from earlier steps, so only the last two are compared. Their
  // order matters: the stop has to come before the unforced removal.
  const Calls calls = model_.Calls();
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()),
            (Calls{"stop " + kPostgres + " t=30", "remove " + kPostgres + " force=0 v=0"}));

  // The graceful stop fails: logged, and the engine then refuses to remove a running one.
  model_.Fail("stop", "minio", 500, "stuck");
  // The failed stop does not end the command: removal is still tried, without force, and since
  // minio is still running the engine's refusal becomes the result.
  auto refused = Run("container.remove", payload("minio", true, false));
  EXPECT_EQ(refused.Status, "failed");
  EXPECT_EQ(Code(refused), "internal_error");
  EXPECT_EQ(Message(refused), "could not remove container minio");
  EXPECT_TRUE(refused.Error->Retryable);
  // The failed stop shows only in this one warning. The result speaks of the removal alone.
  auto warned = logs_.Find("graceful stop before removal failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attr("container"), "minio");
  EXPECT_TRUE(model_.Has("minio"));

  // An inspection the engine refuses for another reason is not taken for an absent one.
  model_.Fail("inspect", "minio", 500, "engine trouble");
  // Were the 500 read as "not there", this would report success like the absent container above,
  // while minio is in fact still in place.
  auto unsure = Run("container.remove", payload("minio", false, false));
  EXPECT_EQ(unsure.Status, "failed");
  EXPECT_EQ(Message(unsure), "could not remove container minio");
  EXPECT_TRUE(model_.Has("minio"));
}

TEST_F(EngineCommandsTest, AbsentOrUnreachableEngine) {
  const std::string name = AppContainer(1, "a", 1);
  // Every payload here is complete, so what fails is the access to the engine and not the check of
  // the payload.
  const std::pair<std::string, base::Json> commands[] = {
      {"application.restart", {{"applicationId", AppID(1)}}},
      {"container.start", {{"applicationId", AppID(1)}, {"containerName", name}}},
      {"container.stop", {{"applicationId", AppID(1)}, {"containerName", name}}},
      {"container.remove", {{"applicationId", AppID(1)}, {"containerName", name}}},
  };
  // There is a client, but nothing answers at its socket. That may pass, so the error is
  // retryable.
  WithDeps([](Deps& d) { d.Docker = ClientAt("/nonexistent/docker.sock"); });
  for (const auto& [type, payload] : commands) {
    auto r = Run(type, payload);
    EXPECT_EQ(r.Status, "failed") << type;
    EXPECT_EQ(Code(r), "docker_unavailable") << type;
    EXPECT_EQ(Message(r), "docker daemon did not respond") << type;
    EXPECT_TRUE(r.Error->Retryable) << type;
  }
  // Without a client the code is the same, but the message differs and the error is not retryable:
  // trying again cannot make a client appear.
  WithDeps([](Deps& d) { d.Docker = nullptr; });
  for (const auto& [type, payload] : commands) {
    auto r = Run(type, payload);
    EXPECT_EQ(Code(r), "docker_unavailable") << type;
    EXPECT_EQ(Message(r), "no docker client is configured") << type;
    EXPECT_FALSE(r.Error->Retryable) << type;
  }
}

// While a restart holds its resource key: another command on the key is refused at once, a
// redelivery of the same command is answered "already running"; after it, a redelivery gets
// the stored result.
TEST_F(EngineCommandsTest, DuplicateAndBusyRules) {
  const std::string name = AppContainer(1, "a", 1);
  model_.Add(C(name));
  Gate gate;
  // Atomic because the engine's handler counts on its own thread while the test reads the value.
  std::atomic<int> restarts{0};
  // Takes the place of the model's answer for restarts: the reply is held back until the gate
  // opens, which keeps the command running for as long as the test needs. 204 is Docker's answer
  // to a successful restart.
  engine_.Handle("POST", "/containers/[^/]+/restart",
                 [&](const testutil::EngineRequest&, testutil::EngineConn& c) {
                   ++restarts;
                   gate.Wait();
                   c.Respond(204, "");
                 });
  // The id 100 keeps clear of those Run() hands out from 1 upwards. The same envelope is sent
  // three times below, and its unchanged id is what makes the later two redeliveries.
  auto env = MakeEnvelope(CommandID(100), "application.restart", "app_x");
  env.Payload = base::Json{{"applicationId", AppID(1)}}.dump();
  std::optional<RunOutcome> first;
  // RunCmd returns only when the command is done, so it needs a thread of its own. `first` is
  // written there and read after the join, which is why it needs no lock.
  std::thread runner([&] {
    auto out = RunCmd(env);
    ASSERT_TRUE(out.ok());
    first = *out;
  });
  // Once the engine has the request, the command surely holds its resource key. Without this wait
  // the stop below could get there first.
  ASSERT_TRUE(Eventually([&] { return restarts.load() == 1; }));

  // Run() uses "app_x" as well. It is the shared key that makes the command wait its turn, not the
  // container or the command type.
  auto busy = Run("container.stop", {{"applicationId", AppID(1)}, {"containerName", name}});
  EXPECT_EQ(busy.Status, "rejected");
  EXPECT_EQ(Code(busy), "resource_busy");
  EXPECT_EQ(Message(busy), "resource app_x is busy with another command");

  // The key is still held, yet the answer is not "resource_busy": a known command id is recognised
  // before the key is considered. There is progress to report, but no result yet.
  auto again = RunCmd(env);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Duplicate);
  EXPECT_FALSE(again->Result);
  ASSERT_TRUE(again->Progress);
  EXPECT_EQ(again->Progress->Step, "running");

  // The gate has to open before the join. The runner waits for the engine's reply, so the other
  // order would hang.
  gate.Open();
  runner.join();
  ASSERT_TRUE(first && first->Result);
  EXPECT_EQ(first->Result->Status, "succeeded");
  // The stored result is returned without running the command again: the restart count stays at 1.
  auto replay = RunCmd(env);
  ASSERT_TRUE(replay.ok());
  EXPECT_TRUE(replay->Duplicate);
  ASSERT_TRUE(replay->Result);
  EXPECT_EQ(*replay->Result, *first->Result);
  EXPECT_EQ(restarts.load(), 1);
}

// ---- health.check ----

base::Json Target(std::string kind) { return base::Json{{"kind", std::move(kind)}}; }
// An empty path leaves the key out altogether. Such a target is judged by its container's state;
// one with a path can be probed over HTTP.
base::Json AppTarget(int app, std::string path = "") {
  base::Json t = {{"kind", "application"}, {"applicationId", AppID(app)}};
  if (!path.empty()) t["path"] = path;
  return t;
}

TEST_F(EngineCommandsTest, HealthOfTheAgentAloneTouchesNoEngine) {
  auto r = Run("health.check", {{"targets", {Target("system")}}}, "system");
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.Result["overall"], "healthy");
  ASSERT_EQ(r.Result["targets"].size(), 1u);
  EXPECT_EQ(r.Result["targets"][0]["status"], "healthy");
  EXPECT_EQ(r.Result["targets"][0]["detail"], "agent process is running");
  // latencyMs is reported even for the agent itself, but statusCode belongs to HTTP probes and is
  // missing here.
  EXPECT_TRUE(r.Result["targets"][0].contains("latencyMs"));
  EXPECT_FALSE(r.Result["targets"][0].contains("statusCode"));
  EXPECT_TRUE(engine_.Requests().empty());
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Step, "health_checking");
}

TEST_F(EngineCommandsTest, HealthVerdicts) {
  FakeContainer caddy = C("caddy");
  // A container that runs but whose own healthcheck is not finished. The engine's word is passed
  // on as the target's status, with no detail.
  caddy.health = "starting";
  model_.Add(caddy);
  model_.Add(C("minio", "exited"));
  model_.Add(C(kPostgres));
  FakeContainer app = C(AppContainer(1, "a", 1));
  app.health = "healthy";
  model_.Add(app);

  // Each kind leads to a container name: proxy to caddy, storage to minio, postgres to "postgres-"
  // plus the databaseId, and an application to its container 1 of colour "a", as no live colour is
  // known.
  auto r = Run("health.check", {{"targets",
                                 {Target("proxy"),
                                  Target("storage"),
                                  {{"kind", "postgres"}, {"databaseId", kDB}},
                                  AppTarget(1),
                                  AppTarget(2),
                                  Target("mystery")}}});
  // Two targets are healthy, two unhealthy, one is starting and one unknown. Good and bad together
  // make "degraded".
  EXPECT_EQ(r.Result["overall"], "degraded");
  const base::Json& t = r.Result["targets"];
  // Results come back in the order of the targets, one for each, so the indexes below follow the
  // request.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0]["status"], "starting");
  EXPECT_TRUE(t[0]["detail"].is_null());
  EXPECT_EQ(t[1]["status"], "unhealthy");
  EXPECT_EQ(t[1]["detail"], "container state: exited");
  EXPECT_EQ(t[2]["status"], "healthy");
  EXPECT_EQ(t[2]["detail"], "running, no container healthcheck defined");
  EXPECT_EQ(t[2]["databaseId"], kDB);
  EXPECT_EQ(t[3]["status"], "healthy");
  EXPECT_EQ(t[3]["applicationId"], AppID(1));
  EXPECT_EQ(t[4]["status"], "unhealthy");
  EXPECT_EQ(t[4]["detail"], "container not found: " + AppContainer(2, "a", 1));
  // A kind the agent does not know gives "unknown" for that target and leaves the others to be
  // checked as usual.
  EXPECT_EQ(t[5]["status"], "unknown");
  EXPECT_EQ(t[5]["detail"], "unknown target kind");

  // Only bad and unknown targets: unhealthy; only unknown ones: healthy.
  EXPECT_EQ(Run("health.check", {{"targets", {Target("proxy"), Target("x")}}}).Result["overall"],
            "unhealthy");
  // An unknown target counts neither for nor against. In the case above it could not lift the
  // verdict to "degraded" beside caddy, whose "starting" counts as bad; here nothing bad remains.
  EXPECT_EQ(Run("health.check", {{"targets", {Target("x"), Target("y")}}}).Result["overall"],
            "healthy");
}

TEST_F(EngineCommandsTest, HealthWithoutOrWithADownEngine) {
  WithDeps([](Deps& d) { d.Docker = ClientAt("/nonexistent/docker.sock"); });
  auto down = Run("health.check", {{"targets", {Target("system"), Target("proxy")}}});
  // The system target needs no engine and stays healthy, so one good and one bad target give
  // "degraded".
  EXPECT_EQ(down.Result["overall"], "degraded");
  EXPECT_EQ(down.Result["targets"][1]["status"], "unhealthy");
  EXPECT_EQ(down.Result["targets"][1]["detail"], "docker_unavailable");

  WithDeps([](Deps& d) { d.Docker = nullptr; });
  auto none = Run("health.check", {{"targets", {Target("proxy")}}});
  // A missing client makes the proxy "unknown" rather than "unhealthy", and unknown targets alone
  // leave the overall verdict healthy. An engine that should answer but does not counts as bad, as
  // shown above.
  EXPECT_EQ(none.Result["overall"], "healthy");
  EXPECT_EQ(none.Result["targets"][0]["status"], "unknown");
  EXPECT_EQ(none.Result["targets"][0]["detail"], "no docker client configured");
}

// The live colour is probed; with a path and the application's port published on 127.0.0.1,
// over HTTP.
TEST_F(EngineCommandsTest, HealthOfAnApplicationFollowsItsLiveColour) {
  testutil::HttpServer web;
  web.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("ok", "text/plain");
  });
  web.Start();
  FakeContainer retained = C(AppContainer(1, "a", 1), "exited");
  model_.Add(retained);
  FakeContainer live = C(AppContainer(1, "b", 1));
  // Maps the container's port 8080 to the port the test server listens on. The probe finds the
  // host port by the application's port, so 8080 must match the one in LiveApplication below.
  live.published = {{8080, web.port()}};
  model_.Add(live);

  // Without application state: colour "a", the retained and stopped one.
  auto stale = Run("health.check", {{"targets", {AppTarget(1)}}});
  EXPECT_EQ(stale.Result["targets"][0]["status"], "unhealthy");
  EXPECT_EQ(stale.Result["targets"][0]["detail"], "container state: exited");

  WithDeps([](Deps& d) {
    d.LiveApplicationFn = [](const std::string& id) -> std::optional<LiveApplication> {
      if (id != AppID(1)) return std::nullopt;
      return LiveApplication{"b", 8080};
    };
  });
  // No path is given, so no HTTP request is needed although the port is published: the running
  // container of colour "b" is enough.
  auto container = Run("health.check", {{"targets", {AppTarget(1)}}});
  EXPECT_EQ(container.Result["targets"][0]["status"], "healthy");
  EXPECT_EQ(container.Result["targets"][0]["detail"], "running, no container healthcheck defined");

  // With a path the answer to the HTTP request decides, so statusCode appears and a good answer
  // leaves the detail null.
  auto http = Run("health.check", {{"targets", {AppTarget(1, "/health")}}});
  EXPECT_EQ(http.Result["overall"], "healthy");
  EXPECT_EQ(http.Result["targets"][0]["status"], "healthy");
  EXPECT_EQ(http.Result["targets"][0]["statusCode"], 200);
  EXPECT_TRUE(http.Result["targets"][0]["detail"].is_null());

  base::Json picky = AppTarget(1, "/health");
  // A list given here replaces the default: the server still answers 200, but only 204 would do.
  picky["expectStatus"] = {204};
  auto unexpected = Run("health.check", {{"targets", {picky}}});
  EXPECT_EQ(unexpected.Result["targets"][0]["status"], "unhealthy");
  EXPECT_EQ(unexpected.Result["targets"][0]["detail"], "unexpected status 200");
  EXPECT_EQ(unexpected.Result["targets"][0]["statusCode"], 200);

  // The container still counts as running in the model, but with nothing listening the probe
  // fails, and that decides the verdict.
  web.Stop();
  auto refused = Run("health.check", {{"targets", {AppTarget(1, "/health")}}});
  EXPECT_EQ(refused.Result["targets"][0]["status"], "unhealthy");
  EXPECT_EQ(refused.Result["targets"][0]["detail"], "probe request failed");
}

// The HTTP probe follows no redirect: a 302 to another host is the application's answer, held
// against expectStatus like any status.
TEST_F(EngineCommandsTest, HealthProbeTakesARedirectAsTheAnswer) {
  // Counts on the server's thread, hence atomic. A followed redirect would show here even if the
  // reported status looked right.
  std::atomic<int> elsewhere_calls{0};
  testutil::HttpServer elsewhere;
  elsewhere.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_calls;
    res.set_content("ok", "text/plain");
  });
  elsewhere.Start();
  testutil::HttpServer web;
  // httplib answers with a 302 here. The target uses the name localhost and another port, so it
  // leads away from the address being probed.
  web.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(elsewhere.port()) + "/health");
  });
  web.Start();
  FakeContainer live = C(AppContainer(1, "a", 1));
  live.published = {{8080, web.port()}};
  model_.Add(live);
  WithDeps([](Deps& d) {
    d.LiveApplicationFn = [](const std::string&) -> std::optional<LiveApplication> {
      return LiveApplication{"a", 8080};
    };
  });

  // Without expectStatus a 302 is not a good answer. Had the probe followed it, the other server's
  // 200 would have made this healthy.
  auto plain = Run("health.check", {{"targets", {AppTarget(1, "/health")}}});
  EXPECT_EQ(plain.Result["targets"][0]["status"], "unhealthy");
  EXPECT_EQ(plain.Result["targets"][0]["detail"], "unexpected status 302");
  EXPECT_EQ(plain.Result["targets"][0]["statusCode"], 302);

  base::Json moved = AppTarget(1, "/health");
  // Now the caller expects the redirect itself, so the same answer makes the target healthy.
  moved["expectStatus"] = {302};
  auto accepted = Run("health.check", {{"targets", {moved}}});
  EXPECT_EQ(accepted.Result["targets"][0]["status"], "healthy");
  EXPECT_EQ(accepted.Result["targets"][0]["statusCode"], 302);
  // Covers both probes: the other server was not asked once, also when the 302 was accepted.
  EXPECT_EQ(elsewhere_calls.load(), 0);
}

}  // namespace
}  // namespace dovevav::dispatch
