/*
 * Checks the texts, percentages and result objects the deploy steps produce, then how a promotion
 * rewrites the recorded application state, and last how containers are removed or drained against
 * a fake engine. The promotion tests start from one state and one promotion whose colours,
 * deployment ids and ports fit together, so an expected field can be read off either. The state is
 * changed in place, so cases that need a fresh start copy it first. The container test goes
 * through the real docker client and compares both the returned failures and the requests the
 * engine recorded.
 */
#include "internal/deploy/steps.h"

#include <gtest/gtest.h>

#include "internal/deploy/retire.h"
#include "tests/deploy/fixtures.h"
#include "tests/testutil/fake_engine.h"

namespace dovevav::deploy {
namespace {

using base::Json;
using deploy_test::kApp;
using deploy_test::kCmd;
using deploy_test::kDep;
using deploy_test::Payload;
using deploy_test::ValidPayloadJson;

// Colour "a" live with deployment "dep_old", and kCmd's deploy in Pending.
appstate::State LiveOnA() {
  appstate::State st;
  st.ApplicationID = kApp;
  st.ActiveColor = "a";
  st.ActiveDeploymentID = "dep_old";
  // Port 40001 and revision 4 are the numbers to follow: a promotion moves the port to
  // PreviousHostPort and raises the revision to 5.
  st.ActiveHostPort = 40001;
  st.Revision = 4;
  st.Pending = appstate::Pending{};
  st.Pending->CommandID = kCmd;
  return st;
}

// kDep promoted on colour "b" over LiveOnA's "a".
Promotion PromoteB() {
  // The members are filled by position, so reordering the struct's fields would shift these
  // values. PrevHostPort is not given here, so the 40001 expected after the first promotion comes
  // from the state itself.
  return Promotion{"b",           "a",
                   "dep_old",     kDep,
                   {"app-x-b-1"}, 40002,
                   3000,          {"shop.example.com"},
                   false,         "2026-01-02T00:00:00.000Z"};
}

TEST(StepsTest, NamesAreTheRecordedTextsWithTheirProgress) {
  const struct {
    Step step;
    std::string_view name;
    int percent;
  } cases[] = {
      {Step::kFetchingSource, "fetching_source", 16},
      {Step::kBuilding, "building", 33},
      {Step::kStarting, "starting", 50},
      {Step::kHealthChecking, "health_checking", 66},
      {Step::kPromoting, "promoting", 83},
      {Step::kDrainingOld, "draining_old", 100},
  };
  int64_t index = 0;
  for (const auto& c : cases) {
    // Indexes count from 1, and the percentage is index * 100 / 6 rounded down: step 1 gives 16,
    // step 4 gives 66, and the last gives 100.
    EXPECT_EQ(StepIndex(c.step), ++index);
    EXPECT_EQ(StepName(c.step), c.name);
    EXPECT_EQ(StepNamed(c.name), c.step);
    EXPECT_EQ(StepPercent(StepIndex(c.step)), c.percent) << c.name;
  }
  EXPECT_EQ(index, kStepCount);
  // Names are matched exactly: a prefix, another case or a trailing space gives no step rather
  // than the nearest one.
  for (std::string_view other : {"", "fetch", "Building", "draining_old "}) {
    EXPECT_FALSE(StepNamed(other).has_value()) << other;
  }
}

TEST(StepsTest, ProgressTexts) {
  EXPECT_EQ(FetchMessage(Payload(), false, "r"), "fetching acme/web at 01234567");
  // With the image already present the text names the image and leaves out the commit. Otherwise
  // the third argument does not show.
  EXPECT_EQ(FetchMessage(Payload(), true, "hx-local/x:y"),
            "image hx-local/x:y is already present, skipping source fetch");
  auto short_sha = Payload();
  // The commit is cut to eight characters, and a shorter one is used whole.
  short_sha.Source.CommitSha = "abc";
  EXPECT_EQ(FetchMessage(short_sha, false, "r"), "fetching acme/web at abc");
  EXPECT_EQ(StartMessage(kApp, "b"), "starting compose project app-" + kApp + "-b");
  EXPECT_EQ(ProbeMessage(41234), "probing 127.0.0.1:41234");
  EXPECT_EQ(PromoteMessage({"a.example.com", "b.example.com"}, "a"),
            "pointing a.example.com, b.example.com at colour a");
  EXPECT_EQ(PromoteMessage({}, "b"), "pointing (no hostnames) at colour b");
  EXPECT_EQ(DrainMessage("a", 30), "draining colour \"a\" for 30s");
}

TEST(StepsTest, ResultObjectsHoldEveryMember) {
  // Two fields are set and the rest keep their defaults, yet the result must still carry each
  // member, with "", [] or 0 as its value.
  SuccessFields f;
  f.DeploymentID = kDep;
  f.ActiveColor = "a";
  EXPECT_EQ(SuccessResult(f), Json::parse(R"({"deploymentId":")" + kDep + R"(",
      "imageDigest":"","activeColor":"a","previousColor":"","containerNames":[],
      "startedServingAt":"","previousDeploymentId":"","previousRetainedUntil":"",
      "drainMilliseconds":0,"drainEndedBy":""})"));
  EXPECT_EQ(HealthFailureResult(kApp, kDep, "b", "a", true),
            Json::parse(R"({"applicationId":")" + kApp + R"(","deploymentId":")" + kDep +
                        R"(","attemptedColor":"b","activeColor":"a","rolledBack":true})"));
}

TEST(StepsTest, PromotionMovesActiveToPrevious) {
  appstate::State st = LiveOnA();
  Promotion pr = PromoteB();
  // The copy leaves st as it was, for the later cases to start from.
  appstate::State got = st;
  ApplyPromotion(got, pr);
  EXPECT_EQ(got.ActiveColor, "b");
  EXPECT_EQ(got.ActiveDeploymentID, kDep);
  EXPECT_EQ(got.ActiveContainers, std::vector<std::string>{"app-x-b-1"});
  EXPECT_EQ(got.ActiveHostPort, 40002);
  EXPECT_EQ(got.ContainerPort, 3000);
  EXPECT_EQ(got.PreviousColor, "a");
  EXPECT_EQ(got.PreviousDeploymentID, "dep_old");
  EXPECT_EQ(got.PreviousHostPort, 40001);
  EXPECT_EQ(got.PreviousRetainedUntil, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(got.Hostnames, std::vector<std::string>{"shop.example.com"});
  EXPECT_FALSE(got.ForceHTTPS);
  EXPECT_EQ(got.Revision, 5);
  // Pending outlives the promotion and only moves on a step, because the old colour still has to
  // be drained by the same command.
  EXPECT_EQ(got.Pending->Step, "draining_old");

  // Recreate (same colour) and a first deploy retain nothing.
  for (const std::string prev : {"b", ""}) {
    got = st;
    // Promoting a state without a pending command must neither fail nor create one.
    got.Pending.reset();
    pr.PreviousColor = prev;
    ApplyPromotion(got, pr);
    EXPECT_EQ(got.PreviousRetainedUntil, "") << prev;
    EXPECT_FALSE(got.Pending);
  }

  got = st;
  // Pending is cleared just for the command that owns it, so a late finisher cannot wipe out
  // another command's entry.
  ClearOwnPending(got, "cmd_other");
  EXPECT_TRUE(got.Pending);
  ClearOwnPending(got, kCmd);
  EXPECT_FALSE(got.Pending);
}

// A recovery that promotes again what was already saved changes nothing but the step.
TEST(StepsTest, PromotionAppliedTwiceIsAppliedOnce) {
  appstate::State st = LiveOnA();
  Promotion pr = PromoteB();
  ApplyPromotion(st, pr);
  const appstate::State once = st;
  // Step and retention time are set as a second run would find them. Equality with `once` shows
  // that the step is written again, the first retention time stays, and "b" is not pushed into the
  // previous fields over "a".
  st.Pending->Step = "promoting";
  pr.RetainedUntil = "2026-01-03T00:00:00.000Z";
  ApplyPromotion(st, pr);
  EXPECT_EQ(st, once);
  EXPECT_EQ(st.PreviousDeploymentID, "dep_old");
  EXPECT_EQ(st.PreviousHostPort, 40001);
  EXPECT_EQ(st.Revision, 5);

  // The previous port preflight saw wins over a state that no longer holds it.
  appstate::State lost;
  // This state has no active port to move, so 40001 can come from nowhere but the promotion.
  lost.ApplicationID = kApp;
  pr.PrevHostPort = 40001;
  ApplyPromotion(lost, pr);
  EXPECT_EQ(lost.PreviousHostPort, 40001);
}

TEST(RetireTest, EveryContainerIsTriedAndFailuresListed) {
  testutil::FakeEngine engine;
  auto client = docker::Client::New({engine.socket()});
  ASSERT_TRUE(client.ok());
  auto ctx = base::Context::Background();
  engine.Reply("DELETE", "/containers/.*", 204, "");
  // The narrower reply is registered after the wildcard and wins for its container, so c1 cannot
  // be deleted and, below, c2 cannot be stopped.
  engine.Reply("DELETE", "/containers/c1", 409, R"({"message":"in use"})");
  engine.Reply("POST", "/containers/.*/stop", 204, "");
  engine.Reply("POST", "/containers/c2/stop", 500, R"({"message":"stuck"})");
  engine.Reply("POST", "/containers/.*/update", 200, R"({"Warnings":[]})");

  auto removed = RemoveContainers(ctx, **client, {"c1", "c2", "c3"});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Container, "c1");

  // c2 is listed under Stop alone: after a failed stop its removal is not attempted. c1 stops but
  // cannot be deleted, so it is listed under Remove.
  auto drained = StopDrained(ctx, **client, {"c1", "c2", "c3"}, /*remove=*/true);
  ASSERT_EQ(drained.Stop.size(), 1u);
  EXPECT_EQ(drained.Stop[0].Container, "c2");
  ASSERT_EQ(drained.Remove.size(), 1u);
  EXPECT_EQ(drained.Remove[0].Container, "c1");

  std::vector<std::string> calls;
  for (const auto& r : engine.Requests()) {
    // Pings are left out, and cutting at "/containers" drops whatever prefix the client puts
    // before the path.
    if (r.api_path != "/_ping")
      calls.push_back(r.method + " " + r.target.substr(r.target.find("/containers")));
  }
  // RemoveContainers deletes with force=1, which also takes a running container. StopDrained
  // deletes with force=0 after its own stop. v=0 leaves the volumes in both. Containers are
  // handled one after another, in the order given.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "DELETE /containers/c1?force=1&v=0", "DELETE /containers/c2?force=1&v=0",
                       "DELETE /containers/c3?force=1&v=0", "POST /containers/c1/update",
                       "POST /containers/c1/stop?t=10", "DELETE /containers/c1?force=0&v=0",
                       "POST /containers/c2/update", "POST /containers/c2/stop?t=10",
                       "POST /containers/c3/update", "POST /containers/c3/stop?t=10",
                       "DELETE /containers/c3?force=0&v=0"}));
  // Each drained container is told not to come back before it stops.
  for (const auto& r : engine.Requests()) {
    if (r.api_path.find("/update") != std::string::npos) {
      EXPECT_EQ(r.body, R"({"RestartPolicy":{"Name":"no"}})");
    }
  }

  engine.ClearRequests();
  drained = StopDrained(ctx, **client, {"c3"}, /*remove=*/false);
  EXPECT_TRUE(drained.Stop.empty() && drained.Remove.empty());
  int deletes = 0;
  for (const auto& r : engine.Requests()) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 0);

  // A kept container whose policy stays as it was is stopped, and reported.
  engine.Reply("POST", "/containers/c3/update", 500, R"({"message":"no update"})");
  drained = StopDrained(ctx, **client, {"c3"}, /*remove=*/false);
  ASSERT_EQ(drained.Stop.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(drained.Stop[0].Error.Message().rfind(
                "stopped, but an engine restart may start it again: docker POST ", 0),
            0u)
      << drained.Stop[0].Error.Message();
  // The last request being the stop shows that a failed policy update does not keep the container
  // running.
  EXPECT_EQ(engine.Requests().back().api_path, "/containers/c3/stop");
}

}  // namespace
}  // namespace dovevav::deploy
