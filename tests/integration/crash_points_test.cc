// A blue/green deploy through the real agent process, killed with SIGKILL at each named crash
// point (internal/base/crash_point.h), then restarted: whatever the point, the deploy's result
// reaches the control plane once and says what is served; Caddy routes exactly one colour,
// which runs and answers; nothing else of the application runs; and Pending is gone only
// because everything was reconciled.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "internal/base/crash_point.h"
#include "internal/docker/labels.h"
#include "internal/httpc/exchange.h"
#include "internal/protocol/ids.h"
#include "internal/proxy/proxy.h"
#include "tests/integration/deploy_fixture.h"

namespace dovevav::integration {
namespace {

enum class Expect {
  kSucceeds,  // the new colour serves and the result says so
  kFails,     // killed before anything irreversible: the old colour serves, the result fails
};

// The container engine when the agent comes back after the kill(s).
enum class Engine {
  kUp,
  kDownAtRestart,     // down for the first restart, which is stopped; up for the next one
  kBackWhileRunning,  // down when the agent comes back, up again while that process runs
};

struct CrashCase {
  std::string_view point;  // armed for the deploy: a point, "@<n>" for its n-th hit
  std::string_view then;   // armed again for the restart's recovery ("" for none)
  Expect expect;
  int replicas = 1;
  // Set while a known fault makes the case fail: the case then passes only while some check
  // fails, and fails once all pass, so the flag is dropped together with the mend.
  std::string_view known_fault = "";
  Engine engine = Engine::kUp;
};

// Every point of kCrashPoints that a deploy reaches, and kills inside recovery after some.
const CrashCase kCases[] = {
    {"deploy.pending_recorded", "", Expect::kFails},
    {"deploy.step_journalled.fetching_source", "", Expect::kFails},
    {"deploy.step_marked.fetching_source", "", Expect::kFails},
    {"deploy.step_journalled.building", "", Expect::kFails},
    {"deploy.step_marked.building", "", Expect::kFails},
    {"deploy.step_journalled.starting", "", Expect::kFails},
    {"deploy.step_marked.starting", "", Expect::kFails},
    {"deploy.replica_created", "", Expect::kFails},
    // The first replica runs, the second was created and never started.
    {"deploy.replica_created@2", "", Expect::kFails, 2},
    {"deploy.replica_started", "", Expect::kSucceeds},
    {"deploy.step_journalled.health_checking", "", Expect::kSucceeds},
    {"deploy.step_marked.health_checking", "", Expect::kSucceeds},
    {"deploy.healthy", "", Expect::kSucceeds},
    {"deploy.step_journalled.promoting", "", Expect::kFails},
    {"deploy.step_marked.promoting", "", Expect::kFails},
    {"proxy.pushed", "", Expect::kSucceeds},
    {"deploy.routed", "", Expect::kSucceeds},
    {"deploy.promotion_saved", "", Expect::kSucceeds},
    {"deploy.promoted", "", Expect::kSucceeds},
    {"deploy.step_journalled.draining_old", "", Expect::kSucceeds},
    {"deploy.step_marked.draining_old", "", Expect::kSucceeds},
    {"deploy.drained", "", Expect::kSucceeds},
    {"deploy.pending_cleared", "", Expect::kSucceeds},
    {"deploy.drain_done", "", Expect::kSucceeds},
    {"deploy.images_listed", "", Expect::kSucceeds},
    {"deploy.cleanup", "", Expect::kSucceeds},
    {"deploy.work_removed", "", Expect::kSucceeds},
    {"command.result_journalled", "", Expect::kSucceeds},
    // Killed again while the restarted agent reconciles.
    {"deploy.step_marked.building", "deploy.recovery_begins", Expect::kFails},
    {"deploy.healthy", "deploy.recovery_begins", Expect::kSucceeds},
    {"deploy.healthy", "proxy.pushed", Expect::kSucceeds},
    {"deploy.healthy", "deploy.promotion_saved", Expect::kSucceeds},
    {"proxy.pushed", "deploy.routed", Expect::kSucceeds},
    // Caddy serves the new colour, the state names the old one, and the engine is down when
    // the agent comes back.
    {"proxy.pushed", "", Expect::kSucceeds, 1, "", Engine::kDownAtRestart},
    {"proxy.pushed", "", Expect::kSucceeds, 1, "", Engine::kBackWhileRunning},
    {"deploy.step_marked.draining_old", "deploy.cleanup", Expect::kSucceeds},
};

// The point a case arms, without its hit count.
std::string_view PointOf(std::string_view armed) { return armed.substr(0, armed.find('@')); }

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.point << (c.then.empty() ? "" : " then ") << c.then;
}

std::string CaseName(const ::testing::TestParamInfo<CrashCase>& info) {
  std::string name(info.param.point);
  if (!info.param.then.empty()) name += "_then_" + std::string(info.param.then);
  if (info.param.replicas != 1) name += "_of_" + std::to_string(info.param.replicas);
  if (info.param.engine == Engine::kDownAtRestart) name += "_engine_down";
  if (info.param.engine == Engine::kBackWhileRunning) name += "_engine_back_while_running";
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// A string member of a result, "" when absent or of another type.
std::string Member(const base::Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Every "dial" of a Caddy configuration document.
void CollectDials(const base::Json& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "dial" && it.value().is_string()) out.insert(it.value().get<std::string>());
      CollectDials(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) CollectDials(e, out);
  }
}

class CrashPointTest : public DeployRunTest, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Starts the agent with `point` armed and waits until it has killed itself there.
  bool KilledAt(std::string_view point, const std::function<void()>& after_start = {}) {
    auto agent = Start("a", {"DOVEVAV_CRASH_AT=" + std::string(point)});
    if (after_start) after_start();
    const std::optional<int> st = agent->Wait(90s);
    const std::string err = testutil::ReadFileOrEmpty(Err("a"));
    const std::string said = "crash point: " + std::string(PointOf(point)) + ": SIGKILL\n";
    const bool killed = st == 128 + SIGKILL && err.size() >= said.size() &&
                        err.compare(err.size() - said.size(), said.size(), said) == 0;
    EXPECT_TRUE(killed) << "the agent was not killed at " << point << "\n" << err;
    return killed;
  }

  std::set<std::string> CaddyDials() {
    // Caddy answers with a chunked body and a trailer, which cpp-httplib does not read.
    httpc::Request req{"GET", caddy_->AdminURL() + "/config/", std::nullopt, 1 << 20, 10s};
    auto res = httpc::Exchange(base::Context::Background(), req);
    std::set<std::string> out;
    if (!res.ok() || res->status != 200) {
      ADD_FAILURE() << "caddy's configuration: "
                    << (res.ok() ? std::to_string(res->status) : res.error().Message());
      return out;
    }
    auto doc = base::ParseJson(res->body);
    if (doc.ok()) CollectDials(*doc, out);
    return out;
  }

  std::optional<proxy::Route> SavedRoute() {
    auto r = proxy::Router::New(tmp_.Join("a/data/caddy"))->Get(kApp);
    return r.ok() ? *r : std::nullopt;
  }

  // What is wrong after the restart, as readable lines; none when all holds.
  std::vector<std::string> Problems(const protocol::ResultPayload& r, Expect expect,
                                    const std::string& old_dep, const std::string& new_dep,
                                    int64_t old_revision, int replicas) {
    std::vector<std::string> out;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) out.push_back(what);
    };
    const bool succeeds = expect == Expect::kSucceeds;
    const std::string want_dep = succeeds ? new_dep : old_dep;
    const std::string want_body = succeeds ? "version 2" : "version 1";
    check(r.Status == (succeeds ? "succeeded" : "failed"), "result: " + protocol::ToJson(r).dump());

    // Caddy dials exactly one upstream, the one routes.json and the state name, and it
    // answers with the expected version.
    const std::set<std::string> dials = CaddyDials();
    check(dials.size() == 1, "caddy dials " + std::to_string(dials.size()) + " upstreams");
    const std::string dial = dials.empty() ? "" : *dials.begin();
    check(ViaCaddy() == std::make_pair(200, want_body), "caddy does not serve " + want_body);
    auto route = SavedRoute();
    check(route && route->Dial() == dial && route->DeploymentID == want_dep,
          "routes.json: " + (route ? route->DeploymentID + " " + route->Dial() : "none") +
              " vs caddy " + dial);
    auto st = AppState();
    check(st.has_value(), "no application state");
    if (!st) return out;
    check(!st->Pending, "Pending is left, step " + (st->Pending ? st->Pending->Step : ""));
    check(st->ActiveDeploymentID == want_dep, "state names deployment " + st->ActiveDeploymentID);
    check(route && st->ActiveColor == route->Color,
          "state names colour " + st->ActiveColor + ", routes.json " + (route ? route->Color : ""));
    check("127.0.0.1:" + std::to_string(st->ActiveHostPort) == dial,
          "state names port " + std::to_string(st->ActiveHostPort));
    // A failure may name no colour; a result that names one names the serving one.
    check(Member(r.Result, "activeColor") == st->ActiveColor ||
              (!succeeds && Member(r.Result, "activeColor").empty()),
          "result names colour " + Member(r.Result, "activeColor"));
    if (succeeds) {
      check(st->Revision == old_revision + 1, "revision " + std::to_string(st->Revision));
      check(st->PreviousDeploymentID == old_dep, "previous " + st->PreviousDeploymentID);
      check(Member(r.Result, "previousDeploymentId") == old_dep,
            "result's previousDeploymentId " + Member(r.Result, "previousDeploymentId"));
    } else {
      check(st->Revision == old_revision, "revision " + std::to_string(st->Revision));
    }

    // The container Caddy dials names the routed colour: all of its replicas run, nothing
    // else of the application does, and a failed deploy leaves no container behind.
    std::vector<testutil::FakeContainer> app;
    std::string routed_color, routed_dep;
    for (const std::string& name : world_.Names()) {
      auto c = world_.Get(name);
      if (!c || c->labels[docker::kLabelApplicationID] != kApp) continue;
      for (const auto& [cport, hport] : c->published) {
        if (c->state == "running" && "127.0.0.1:" + std::to_string(hport) == dial) {
          routed_color = c->labels[docker::kLabelColor];
          routed_dep = c->labels[docker::kLabelDeploymentID];
        }
      }
      app.push_back(std::move(*c));
    }
    check(routed_dep == want_dep && routed_color == st->ActiveColor,
          "caddy dials " + routed_dep + " colour " + routed_color);
    int serving = 0;
    for (auto& c : app) {
      const std::string dep = c.labels[docker::kLabelDeploymentID];
      const bool routed = c.labels[docker::kLabelColor] == routed_color && dep == routed_dep;
      if (routed) {
        serving += c.state == "running";
        check(c.state == "running", "routed and " + c.state + ": " + c.name);
      } else if (c.state == "running") {
        out.push_back("running and not routed: " + c.name + " of " + dep);
      }
      if (!succeeds && dep == new_dep) out.push_back("left behind: " + c.name + " " + c.state);
    }
    check(serving == replicas, "routed replicas running: " + std::to_string(serving));
    return out;
  }
};

TEST_P(CrashPointTest, RestartReconciles) {
  if (!base::CrashPointsBuiltIn()) {
    GTEST_SKIP() << "this build has no crash points (DOVEVAV_CRASH_POINTS=OFF)";
  }
  const CrashCase& cc = GetParam();
  ASSERT_NE(std::find(base::kCrashPoints.begin(), base::kCrashPoints.end(), PointOf(cc.point)),
            base::kCrashPoints.end());
  Configure();
  const std::string old_dep = protocol::NewID(protocol::kPrefixDeployment);
  const std::string new_dep = protocol::NewID(protocol::kPrefixDeployment);
  {
    auto agent = Start("a");
    HelloPayload(0);  // enrolled: the control plane can seal for it
    auto r1 = server_->WaitResult(
        Push("v1", "version 1", "", {{"deploymentId", old_dep}, {"replicas", cc.replicas}}), 90s);
    ASSERT_TRUE(r1.ok()) << r1.error().Message();
    ASSERT_EQ(r1->Status, "succeeded") << protocol::ToJson(*r1).dump();
    ASSERT_EQ(Terminate(*agent), 0);
  }
  auto before = AppState();
  ASSERT_TRUE(before);

  std::string second;
  ASSERT_TRUE(KilledAt(cc.point, [&] {
    HelloPayload(1);
    second = Push("v2", "version 2", "", {{"deploymentId", new_dep}, {"replicas", cc.replicas}});
  }));
  if (!cc.then.empty()) {
    ASSERT_TRUE(KilledAt(cc.then));
  }
  std::unique_ptr<Process> agent;
  if (cc.engine != Engine::kUp) {
    world_.set_down(true);
    agent = Start("a");
    ASSERT_TRUE(WaitLog("a",
                        "recovery reconciled nothing; the command stays running and is tried "
                        "again",
                        With("commandId", second)));
    EXPECT_EQ(ResultsFor(second), 0) << "a result before anything was reconciled";
    if (cc.engine == Engine::kDownAtRestart) {
      ASSERT_EQ(Terminate(*agent), 0);
      agent.reset();
    }
    world_.set_down(false);
  }
  if (!agent) agent = Start("a");
  auto r2 = server_->WaitResult(second, 90s);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  ASSERT_EQ(Terminate(*agent), 0);

  std::vector<std::string> problems =
      Problems(*r2, cc.expect, old_dep, new_dep, before->Revision, cc.replicas);
  if (ResultsFor(second) != 1) {
    problems.push_back("results sent: " + std::to_string(ResultsFor(second)));
  }
  const std::string all = base::Join(problems, "\n  ");
  if (cc.known_fault.empty()) {
    EXPECT_TRUE(problems.empty()) << "after a kill at " << cc.point << ":\n  " << all;
  } else {
    EXPECT_FALSE(problems.empty()) << "passes now: drop the known fault " << cc.known_fault;
    std::printf("known fault (%.*s):\n  %s\n", static_cast<int>(cc.known_fault.size()),
                cc.known_fault.data(), all.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Points, CrashPointTest, ::testing::ValuesIn(kCases), CaseName);

// Each point of the table is armed by some case, so a point added to the deploy is tested.
TEST(CrashPointTable, EveryPointHasACase) {
  for (std::string_view point : base::kCrashPoints) {
    bool armed = false;
    for (const CrashCase& cc : kCases) {
      armed = armed || PointOf(cc.point) == point || PointOf(cc.then) == point;
    }
    EXPECT_TRUE(armed) << point;
  }
}

}  // namespace
}  // namespace dovevav::integration
