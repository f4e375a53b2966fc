// The in-process engine model driven through the real engine client: what a deploy sees
// when it builds, creates, starts, probes, lists, stops and removes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

#include "internal/docker/client.h"
#include "tests/docker/docker_fixtures.h"
#include "tests/testutil/archives.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

namespace dovevav::docker {
namespace {

using namespace std::chrono_literals;
using fixtures::kBg;
using fixtures::StringReader;
using ::testing::HasSubstr;
using testutil::FakeContainers;
using testutil::FakeEngine;

constexpr const char* kDockerfile = "FROM scratch\nCOPY . /app\n";

// GoogleTest constructs a new fixture for each test, so containers, images, injected failures and
// the call log start afresh. The helpers act through the real client over the engine's socket,
// while the tests look at world_ directly for what the client cannot tell them.
class FakeWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    o.socket = engine_.socket();
    client_ = std::move(*Client::New(o));
  }

  // Builds `tag` from a context holding a Dockerfile and `files`.
  base::Result<BuildResult> Build(const std::string& tag, std::map<std::string, std::string> files,
                                  std::map<std::string, std::string> labels = {},
                                  BuildResult* partial = nullptr) {
    // emplace does not replace an existing key, so a test that passes its own "Dockerfile" keeps
    // it.
    files.emplace("Dockerfile", kDockerfile);
    BuildOptions o;
    o.tag = tag;
    o.labels = std::move(labels);
    // The context is handed over at most 1000 bytes at a time. The Dockerfile alone takes a
    // 512-byte tar header and a 512-byte content block, 1024 bytes together, so each upload needs
    // several reads and their boundaries do not fall on tar blocks.
    return client_->BuildImage(kBg, StringReader(testutil::tar::TarOfFiles(files), 1000), o,
                               partial);
  }

  // Creates `name` from `image` publishing port 8080 on 127.0.0.1.
  base::Result<std::string> Create(const std::string& name, const std::string& image,
                                   Labels labels = {}, int host_port = 0,
                                   const std::string& restart_policy = "") {
    CreateConfig c;
    c.Image = image;
    c.Env = {"PORT=8080"};
    c.Labels = std::move(labels);
    c.ExposedPorts = {"8080/tcp"};
    HostConfig h;
    // A host port of 0 becomes the empty string, which lets the engine choose a port at each
    // start. A positive one, say 40123, becomes "40123" and stays fixed.
    h.PortBindings["8080/tcp"] = {
        PortBinding{"127.0.0.1", host_port > 0 ? std::to_string(host_port) : ""}};
    h.RestartPolicy.Name = restart_policy;
    h.Memory = 256 << 20;
    c.HostConfig = h;
    return client_->CreateContainer(kBg, name, c);
  }

  // Gives 0 when the container has no published port at the moment, for example because it is
  // stopped. No listener can have port 0, so the value cannot be mistaken for a real one.
  int Port(const std::string& name) {
    auto in = client_->Inspect(kBg, name);
    EXPECT_TRUE(in.ok()) << in.error().Message();
    auto port = in->HostPort(8080);
    return port.ok() ? *port : 0;
  }

  // GET / on the port: the status and body, or status -1 when no answer came.
  static std::pair<int, std::string> Get(int port) {
    // The path requested is /some/path, and the tests still expect the content of index.html as
    // the body. Status -1 covers a refused connection as well as a timeout, so it can stand for
    // "nothing is listening".
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(2);
    http.set_read_timeout(5);
    auto res = http.Get("/some/path");
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  // Declaration order matters: world_ is constructed from engine_, so engine_ has to come first.
  // Destruction runs in reverse, which drops the client before the engine whose socket it uses.
  FakeEngine engine_;
  FakeContainers world_{engine_};
  std::unique_ptr<Client> client_;
};

TEST_F(FakeWorldTest, BuildCreateStartServeStopRemove) {
  auto built = Build("hx-local/app:7", {{"index.html", "hello v7\n"}, {"src/app.js", "x"}},
                     {{"hx.applicationId", "app-1"}});
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->ImageID.rfind("sha256:", 0), 0u);
  // Seven characters for "sha256:" and 64 hexadecimal digits for the 32 bytes of the digest.
  EXPECT_EQ(built->ImageID.size(), 7u + 64u);
  EXPECT_THAT(built->Log, HasSubstr("Successfully tagged hx-local/app:7"));
  ASSERT_EQ(world_.Builds().size(), 1u);
  EXPECT_EQ(world_.Builds()[0].files.at("src/app.js"), "x");

  auto image = client_->InspectImage(kBg, "hx-local/app:7");
  ASSERT_TRUE(image.ok()) << image.error().Message();
  EXPECT_EQ(image->ID, built->ImageID);
  EXPECT_EQ(image->RepoTags, std::vector<std::string>{"hx-local/app:7"});
  EXPECT_EQ(image->Config.Labels.at("hx.applicationId"), "app-1");
  // A missing image is an ordinary false here, not an error; value() would not fit a failed
  // result.
  EXPECT_EQ(client_->HasImage(kBg, "hx-local/app:8").value(), false);

  auto id = Create("app-1-a-1", "hx-local/app:7", {{"hx.color", "a"}});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The refused second create must leave the first container as it was, which the checks on
  // `created` confirm: its label and environment come from the first call.
  auto twice = Create("app-1-a-1", "hx-local/app:7");
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error().Message(), HasSubstr("HTTP 409: Conflict."));
  auto created = world_.Get("app-1-a-1");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->state, "created");
  EXPECT_EQ(created->env, std::vector<std::string>{"PORT=8080"});
  EXPECT_EQ(created->labels.at("hx.applicationId"), "app-1");  // from the image
  EXPECT_THAT(created->create_request, HasSubstr(R"("PortBindings":{"8080/tcp")"));

  ASSERT_OK(client_->Start(kBg, *id));  // by id
  const int port = Port("app-1-a-1");
  ASSERT_GT(port, 0);
  EXPECT_EQ(Get(port), std::make_pair(200, std::string("hello v7\n")));
  auto refused = client_->RemoveContainer(kBg, "app-1-a-1", false, false);
  EXPECT_THAT(refused.Message(), HasSubstr("HTTP 409: cannot remove a running container"));

  ASSERT_OK(client_->Stop(kBg, "app-1-a-1", 10));
  // Mark and the times in AppCounts are compared as points on one scale. The expected order is
  // last answer, then stop request, then this mark, so no request was answered once the stop had
  // begun.
  const uint64_t after_stop = world_.Mark();
  EXPECT_EQ(Get(port).first, -1);
  auto stopped = client_->Inspect(kBg, "app-1-a-1");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->State.Status, "exited");
  EXPECT_FALSE(stopped->HostPort(8080).ok());
  const auto counts = world_.AppCounts("app-1-a-1");
  // One request was served, by the Get before the stop. The Get after it reached no application,
  // so it counts neither as served nor as failed.
  EXPECT_EQ(counts.served, 1);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_LT(counts.last_answer, counts.stop_requested);
  EXPECT_LT(counts.stop_requested, after_stop);

  ASSERT_OK(client_->RemoveContainer(kBg, "app-1-a-1", false, true));
  EXPECT_FALSE(world_.Has("app-1-a-1"));
  EXPECT_TRUE(IsNotFound(client_->Inspect(kBg, "app-1-a-1").error()));
  // The log holds the calls in order, including the two that were refused: the second create and
  // the removal of the running container. Inspections do not appear in it. A start by id is logged
  // under the container's name.
  EXPECT_EQ(world_.Calls(), (std::vector<std::string>{
                                "build hx-local/app:7", "create app-1-a-1", "create app-1-a-1",
                                "start app-1-a-1", "remove app-1-a-1 force=0 v=0",
                                "stop app-1-a-1 t=10", "remove app-1-a-1 force=0 v=1"}));
}

// Docker gives a binding without a host port a new port at every start, restart and daemon
// restart; a binding that names one keeps it (and a start fails while someone else holds it).
TEST_F(FakeWorldTest, PortsMoveOnRestartUnlessPinned) {
  ASSERT_TRUE(Build("hx-local/app:1", {{"index.html", "up"}}).ok());
  const int pin = testutil::FreeLoopbackPort();
  // Both containers need the policy "always", or they would stay down after RestartEngine and the
  // third round would find no port.
  ASSERT_TRUE(Create("free", "hx-local/app:1", {}, 0, "always").ok());
  ASSERT_TRUE(Create("pinned", "hx-local/app:1", {}, pin, "always").ok());
  ASSERT_OK(client_->Start(kBg, "free"));
  ASSERT_OK(client_->Start(kBg, "pinned"));
  int free_port = Port("free");
  EXPECT_EQ(Port("pinned"), pin);
  EXPECT_EQ(Get(pin).first, 200);
  // Three ways for a container to come up again: a restart, a stop followed by a start, and a
  // restart of the daemon. They are wrapped in functions returning void, as the ASSERT macros
  // require.
  const std::function<void()> restarts[] = {
      [&] { ASSERT_OK(client_->Restart(kBg, "free", 1)); },
      [&] {
        ASSERT_OK(client_->Stop(kBg, "free", 1));
        ASSERT_OK(client_->Start(kBg, "free"));
      },
      [&] { world_.RestartEngine(); },
  };
  for (size_t i = 0; i < std::size(restarts); ++i) {
    SCOPED_TRACE(i);
    restarts[i]();
    // The pinned container is restarted in rounds 0 and 2 and left running in round 1. In round 2
    // this comes on top of the daemon restart, and its port must survive both.
    if (i != 1) {
      ASSERT_OK(client_->Restart(kBg, "pinned", 1));
    }
    const int moved = Port("free");
    EXPECT_NE(moved, free_port);
    EXPECT_EQ(Get(moved).first, 200);
    // Each round compares with the port of the round before, so the value has to be carried
    // forward.
    free_port = moved;
    EXPECT_EQ(Port("pinned"), pin);
    EXPECT_EQ(Get(pin), std::make_pair(200, std::string("up")));
  }

  // The pinned port held by another listener: the start fails and names it.
  ASSERT_OK(client_->Stop(kBg, "pinned", 1));
  // The container must be stopped first, since otherwise it would hold the port itself and the
  // squatter could not bind to it.
  testutil::HttpServer squatter;
  ASSERT_TRUE(squatter.StartOn(pin));
  base::Error err = client_->Start(kBg, "pinned");
  EXPECT_THAT(err.Message(),
              HasSubstr("HTTP 500: driver failed programming external connectivity on endpoint "
                        "pinned: Bind for 127.0.0.1:" +
                        std::to_string(pin) + " failed: port is already allocated"));
  // The failed start leaves the container in the state the earlier Stop gave it.
  EXPECT_EQ(world_.Get("pinned")->state, "exited");
}

// A daemon restart brings containers back by their restart policy, as Docker does; the
// update endpoint changes the policy of a container in place.
TEST_F(FakeWorldTest, EngineRestartFollowsTheRestartPolicy) {
  ASSERT_TRUE(Build("hx-local/app:1", {{"index.html", "up"}}).ok());
  struct Case {
    std::string policy;
    bool stop_first;     // stopped through the API before the daemon restart
    std::string update;  // the policy set by an update before the restart; "" for none
    bool running;
  };
  // The two policies differ only after a manual stop: "always" comes back with the daemon,
  // "unless-stopped" stays down. The last two rows show that an update counts: a container stopped
  // under "always" and changed to "no" stays down, and one changed from "no" to "always" comes up
  // again.
  const Case cases[] = {
      {"no", false, "", false},
      {"always", false, "", true},
      {"always", true, "", true},
      {"unless-stopped", false, "", true},
      {"unless-stopped", true, "", false},
      {"always", true, "no", false},
      {"no", false, "always", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names run from c1 to c7 in table order. The check after the loop expects c6 to be the row
    // updated to "no", so a row inserted before it shifts that name.
    const std::string name = "c" + std::to_string(++n);
    SCOPED_TRACE(name + " " + c.policy + (c.stop_first ? " stopped" : "") + " " + c.update);
    ASSERT_TRUE(Create(name, "hx-local/app:1", {}, 0, c.policy).ok());
    ASSERT_OK(client_->Start(kBg, name));
    if (c.stop_first) {
      ASSERT_OK(client_->Stop(kBg, name, 1));
    }
    if (!c.update.empty()) {
      ASSERT_OK(client_->UpdateRestartPolicy(kBg, name, {c.update, 0}));
    }
    auto in = client_->Inspect(kBg, name);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->HostConfig.RestartPolicy.Name, c.update.empty() ? c.policy : c.update);
    world_.RestartEngine();
    in = client_->Inspect(kBg, name);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->State.Running, c.running);
    if (c.running) {
      // The port is taken from the inspection made after the daemon restart, because a binding
      // without a host port gets a new one then and the earlier number no longer applies.
      EXPECT_EQ(Get(*in->HostPort(8080)).first, 200);
    }
  }
  EXPECT_THAT(world_.Calls(), ::testing::Contains("update c6 restart=no"));
}

TEST_F(FakeWorldTest, ListsByEveryGivenLabel) {
  world_.AddImage("hx-local/app:1");
  ASSERT_TRUE(Create("a1", "hx-local/app:1", {{"hx.applicationId", "a"}, {"hx.color", "a"}}).ok());
  ASSERT_TRUE(Create("a2", "hx-local/app:1", {{"hx.applicationId", "a"}, {"hx.color", "b"}}).ok());
  ASSERT_TRUE(Create("b1", "hx-local/app:1", {{"hx.applicationId", "b"}}).ok());
  ASSERT_OK(client_->Start(kBg, "a2"));
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> names;
  };
  // Several filters must all match, so application a with color b leaves only a2. A bare key
  // matches whatever its value is, which drops b1 for having no hx.color. No filter lists
  // everything, including containers that were never started.
  const Case cases[] = {
      {{}, {"a1", "a2", "b1"}},
      {{"hx.applicationId=a"}, {"a1", "a2"}},
      {{"hx.applicationId=a", "hx.color=b"}, {"a2"}},
      {{"hx.color"}, {"a1", "a2"}},
      {{"hx.applicationId=c"}, {}},
  };
  for (const Case& c : cases) {
    auto list = client_->ListByLabel(kBg, c.filters);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    std::vector<std::string> names;
    for (const auto& k : *list) names.push_back(k.Name());
    // The vectors are compared element by element, so the order of the list is part of the
    // expectation.
    EXPECT_EQ(names, c.names) << ::testing::PrintToString(c.filters);
  }
  auto list = client_->ListByLabel(kBg, {"hx.color=b"});
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().State, "running");
}

TEST_F(FakeWorldTest, BehaviourComesFromTheContext) {
  // fake-app.json in the build context steers how the container behaves once it runs, so a test
  // can choose a failure without touching world_.
  ASSERT_TRUE(Build("sick:1", {{"fake-app.json", R"({"healthy": false})"}}).ok());
  ASSERT_TRUE(
      Build("teapot:1", {{"index.html", "tea"}, {"fake-app.json", R"({"status": 418})"}}).ok());
  ASSERT_TRUE(Build("crash:1", {{"fake-app.json", R"({"exitOnStart": true})"}}).ok());
  for (const char* image : {"sick:1", "teapot:1", "crash:1"}) {
    // The container is named after the part before the colon, so "sick:1" becomes "sick".
    const std::string name = std::string(image).substr(0, std::string(image).find(':'));
    ASSERT_TRUE(Create(name, image).ok());
    // Start succeeds for the crashing image too. That the process ended shows only in the later
    // inspection, as status "exited" with code 1 and no published port.
    ASSERT_OK(client_->Start(kBg, name));
  }
  EXPECT_EQ(Get(Port("sick")).first, 503);
  EXPECT_EQ(Get(Port("teapot")), std::make_pair(418, std::string("tea")));
  // The 503 answer is counted as failed, although the client did receive a response.
  EXPECT_EQ(world_.AppCounts("sick").failed, 1);
  auto crashed = client_->Inspect(kBg, "crash");
  ASSERT_TRUE(crashed.ok());
  EXPECT_EQ(crashed->State.Status, "exited");
  EXPECT_EQ(crashed->State.ExitCode, 1);
  EXPECT_FALSE(crashed->HostPort(8080).ok());
}

TEST_F(FakeWorldTest, StopLetsRequestsInFlightFinish) {
  ASSERT_TRUE(
      Build("slow:1", {{"index.html", "late"}, {"fake-app.json", R"({"delayMs": 400})"}}).ok());
  ASSERT_TRUE(Create("slow", "slow:1").ok());
  ASSERT_OK(client_->Start(kBg, "slow"));
  const int port = Port("slow");
  std::pair<int, std::string> answer;
  // The thread writes `answer` and the test reads it only after join, so the two need no lock.
  std::thread inflight([&] { answer = Get(port); });
  std::this_thread::sleep_for(150ms);  // the request is being answered
  // The answer takes 400 ms and the stop comes after about 150 ms, leaving some 250 ms of work,
  // well within the grace period of 10 seconds. Stopping before the request has arrived would make
  // it fail instead of testing the drain.
  ASSERT_OK(client_->Stop(kBg, "slow", 10));
  inflight.join();
  EXPECT_EQ(answer, std::make_pair(200, std::string("late")));
  EXPECT_EQ(Get(port).first, -1);
  const auto counts = world_.AppCounts("slow");
  EXPECT_EQ(counts.served, 1);
  EXPECT_GT(counts.last_answer, counts.stop_requested);  // answered while stopping
}

TEST_F(FakeWorldTest, InjectedFailures) {
  world_.AddImage("app:1");
  ASSERT_TRUE(Create("x", "app:1").ok());
  // Failures are tied to an operation and a name, so "start" on x does not affect other calls.
  // Container x is created first because a start needs something to act on.
  world_.Fail("start", "x", 500, "no cgroup");
  world_.Fail("create", "y", 500, "disk full");
  world_.Fail("image_inspect", "app:1", 500, "store locked");
  world_.Fail("build", "bad:1", 400, "bad parameters");
  // Unlike the failure above, this one arrives inside the build output after the request was
  // accepted. The client therefore reports "image build failed: " and no HTTP status, and the log
  // received so far is kept in `partial`.
  world_.FailBuildStream("broken:1", "RUN make: exit code 2", 200);

  EXPECT_THAT(client_->Start(kBg, "x").Message(), HasSubstr("HTTP 500: no cgroup"));
  EXPECT_THAT(Create("y", "app:1").error().Message(), HasSubstr("HTTP 500: disk full"));
  // Nothing was injected for z: the model itself refuses an image that it does not have.
  EXPECT_THAT(Create("z", "missing:1").error().Message(),
              HasSubstr("HTTP 404: No such image: missing:1"));
  EXPECT_THAT(client_->InspectImage(kBg, "app:1").error().Message(),
              HasSubstr("HTTP 500: store locked"));
  EXPECT_THAT(Build("bad:1", {}).error().Message(),
              HasSubstr("docker POST /build: HTTP 400: bad parameters"));
  BuildResult partial;
  auto broken = Build("broken:1", {}, {}, &partial);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "image build failed: RUN make: exit code 2");
  EXPECT_GT(partial.Log.size(), 10000u);
  EXPECT_FALSE(client_->HasImage(kBg, "broken:1").value());
  // Build() would add a Dockerfile to the context, so this case calls the client directly with an
  // archive that lacks one.
  BuildOptions no_dockerfile;
  no_dockerfile.tag = "nodf:1";
  EXPECT_THAT(
      client_->BuildImage(kBg, StringReader(testutil::tar::TarOfFiles({{"a", "b"}})), no_dockerfile)
          .error()
          .Message(),
      HasSubstr("Cannot locate specified Dockerfile: Dockerfile"));
  ASSERT_OK(client_->PruneBuildCache(kBg, "hx.applicationId=app-1"));
  EXPECT_EQ(world_.Calls().back(), "prune hx.applicationId=app-1");

  world_.set_down(true);
  // base::Is compares the kind of error and not its text, so callers can tell an engine that is
  // down from one that refuses a request.
  EXPECT_TRUE(base::Is(client_->Ping(kBg), kErrUnavailable));
  EXPECT_TRUE(base::Is(client_->ListByLabel(kBg, {}).error(), kErrUnavailable));
  world_.set_down(false);
  // The same client works again once the engine is back, so an outage does not require building a
  // new one.
  EXPECT_TRUE(client_->ListByLabel(kBg, {}).ok());
}

}  // namespace
}  // namespace dovevav::docker
