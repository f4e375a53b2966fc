/*
 * Checks how a deploy is planned from its payload and the application's stored state, and how that
 * plan is recorded. MakePlan picks colours and names from a state, and LoadPlan does so from the
 * state in a store. MakePending combines the plan with the payload into the Pending record,
 * RecordPending saves it, and MarkStep then moves its step forward. The first two tests work on
 * values alone; the others use a store in a temporary directory.
 */
#include "internal/deploy/plan.h"

#include <gtest/gtest.h>

#include "internal/deploy/steps.h"
#include "tests/deploy/fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::deploy {
namespace {

using deploy_test::kApp;
using deploy_test::kCmd;
using deploy_test::kDep;
using deploy_test::Payload;
using deploy_test::ValidPayloadJson;

// Blue/green targets the colour that is not live, so live a gives b, while recreate reuses the
// live colour, so live b gives b. With nothing live, both start at a.
TEST(PlanTest, ColoursByLiveColourAndStrategy) {
  struct Case {
    std::string live, strategy, target;
  } cases[] = {
      {"", "blue_green", "a"}, {"a", "blue_green", "b"}, {"b", "blue_green", "a"},
      {"", "recreate", "a"},   {"a", "recreate", "a"},   {"b", "recreate", "b"},
  };
  for (const auto& c : cases) {
    auto j = ValidPayloadJson();
    j["strategy"]["kind"] = c.strategy;
    appstate::State st;
    st.ApplicationID = kApp;
    st.ActiveColor = c.live;
    // A state with no live colour has no active deployment either.
    st.ActiveDeploymentID = c.live.empty() ? "" : "dep_01HZX3K7Q8M9N0P1R2S3T4V5W0";
    Plan plan = MakePlan(Payload(j), st, "/var/lib/do-vevav/work", kCmd);
    SCOPED_TRACE(c.live + "/" + c.strategy);
    EXPECT_EQ(plan.TargetColor, c.target);
    EXPECT_EQ(plan.PreviousColor, c.live);
    EXPECT_EQ(plan.PrevDeploymentID, st.ActiveDeploymentID);
    // Image repository names must be lower case, so the application id is lowered; a tag may hold
    // capitals, so the deployment id is kept as it is.
    EXPECT_EQ(plan.ImageRef, "hx-local/app_01hzx3k7q8m9n0p1r2s3t4v5w6:" + kDep);
    EXPECT_EQ(plan.WorkDir, "/var/lib/do-vevav/work/" + kCmd);
  }
}

TEST(PlanTest, PendingAppliesDefaults) {
  const base::SystemTime at{std::chrono::seconds(1767225600)};
  // Filled by position: target colour, previous colour, previous deployment, image, work
  // directory. Reordering Plan's fields would silently change what this means.
  Plan plan{"b", "a", "dep_01HZX3K7Q8M9N0P1R2S3T4V5W0", "hx-local/x:y", "/w"};
  appstate::Pending pd = MakePending(Payload(), plan, kCmd, at);
  EXPECT_EQ(pd.CommandID, kCmd);
  EXPECT_EQ(pd.DeploymentID, kDep);
  EXPECT_EQ(pd.Color, "b");
  EXPECT_EQ(pd.PreviousColor, "a");
  EXPECT_EQ(pd.ImageRef, "hx-local/x:y");
  EXPECT_EQ(pd.Step, "fetching_source");
  // 1767225600 seconds after the epoch is midnight UTC at the start of 2026, written with
  // milliseconds.
  EXPECT_EQ(pd.StartedAt, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(pd.ContainerPort, 3000);
  EXPECT_EQ(pd.Replicas, 2);
  // The payload gives no drainSeconds, so this 30 is a default; the grace period's 30 below comes
  // from the payload.
  EXPECT_EQ(pd.DrainSeconds, 30);
  EXPECT_EQ(pd.GracePeriodSeconds, 30);
  EXPECT_EQ(pd.HealthType, "http");
  EXPECT_EQ(pd.HealthPath, "/healthz");
  EXPECT_EQ(pd.ExpectStatus, std::vector<int64_t>{200});
  EXPECT_EQ(pd.Hostnames, std::vector<std::string>{"shop.example.com"});
  EXPECT_TRUE(pd.ForceHTTPS);
  EXPECT_TRUE(pd.KeepPrevious);

  // Explicit values win over the defaults.
  auto j = ValidPayloadJson();
  // An explicit 0 or false must survive and not be taken for an absent field.
  j["strategy"] = {{"kind", "blue_green"}, {"drainSeconds", 0}, {"keepPreviousDeployment", false}};
  j["routing"]["forceHttps"] = false;
  // The braces make a JSON array, [204], not a bare number.
  j["healthCheck"]["expectStatus"] = {204};
  pd = MakePending(Payload(j), plan, kCmd, at);
  EXPECT_EQ(pd.DrainSeconds, 0);
  EXPECT_FALSE(pd.KeepPrevious);
  EXPECT_FALSE(pd.ForceHTTPS);
  EXPECT_EQ(pd.ExpectStatus, std::vector<int64_t>{204});
  EXPECT_FALSE(pd.KeepUnhealthy);

  // Recovery must not promote or remove a colour left for diagnosis, nor lose what was live.
  j["strategy"]["rollbackOnHealthFailure"] = false;
  // A copy, so that the earlier plan stays without a previous host port.
  Plan live = plan;
  live.PrevDeploymentID = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W0";
  live.PrevHostPort = 40001;
  pd = MakePending(Payload(j), live, kCmd, at);
  EXPECT_TRUE(pd.KeepUnhealthy);
  EXPECT_EQ(pd.PreviousDeploymentID, "dep_01HZX3K7Q8M9N0P1R2S3T4V5W0");
  EXPECT_EQ(pd.PreviousHostPort, 40001);
}

TEST(PlanTest, PreflightRecordsPendingAndMarksSteps) {
  testutil::TempDir dir;
  auto store = appstate::Store::Open(dir.Join("apps"));
  ASSERT_TRUE(store.ok());
  auto& apps = **store;
  // Seeds colour a as live, so the blue/green payload must be planned onto b.
  ASSERT_TRUE(apps.Update(kApp,
                          [](appstate::State& s) {
                            s.ActiveColor = "a";
                            s.ActiveDeploymentID = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W0";
                            s.ActiveHostPort = 40000;
                          })
                  .ok());
  const auto p = Payload();
  auto plan = LoadPlan(apps, p, dir.path(), kCmd);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->TargetColor, "b");
  EXPECT_EQ(plan->PreviousColor, "a");

  const auto pending = MakePending(p, *plan, kCmd, base::SystemTime{});
  ASSERT_OK(RecordPending(apps, p, pending));
  auto st = apps.Load(kApp);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Pending, pending);
  // The port is stored on the application's state itself as well as inside Pending.
  EXPECT_EQ(st->ContainerPort, 3000);
  EXPECT_EQ(st->ActiveColor, "a");  // the live colour is not touched
  EXPECT_EQ(st->ActiveHostPort, 40000);

  ASSERT_OK(MarkStep(apps, kApp, kCmd, Step::kBuilding));
  // This command does not own the Pending record: the call succeeds but changes nothing, so the
  // step read back is still building.
  ASSERT_OK(MarkStep(apps, kApp, "cmd_01HZX3K7Q8M9N0P1R2S3T4V5W9", Step::kStarting));
  st = apps.Load(kApp);
  ASSERT_TRUE(st.ok() && st->Pending);
  EXPECT_EQ(st->Pending->Step, "building");
}

TEST(PlanTest, UnreadableStateEndsPreflight) {
  testutil::TempDir dir;
  auto store = appstate::Store::Open(dir.path());
  ASSERT_TRUE(store.ok());
  // The store keeps each application in a file named after its id. The broken file is written
  // after Open, so it is LoadPlan that meets it.
  testutil::WriteFile(dir.Join(kApp + ".json"), "{not json", 0600);
  auto plan = LoadPlan(**store, Payload(), dir.path(), kCmd);
  ASSERT_FALSE(plan.ok());
  // LoadPlan must report the unreadable state, not plan as if nothing were live.
  EXPECT_NE(plan.error().Message().find("quarantined"), std::string::npos);
}

}  // namespace
}  // namespace dovevav::deploy
