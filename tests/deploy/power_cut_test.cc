// A blue/green deploy whose whole file layer (journal, application state and environment,
// routes.json, the control lane) models what a power cut keeps, cut after every single file
// operation in turn. The engine and Caddy are in-process stand-ins whose state lives outside
// that disk: a cut neither undoes a container create nor a route push, so the restarted agent
// recovers against the engine and Caddy exactly as they were at the cut.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>

#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/config/config.h"
#include "internal/deploy/command.h"
#include "internal/deploy/live_view.h"
#include "internal/dispatch/executor.h"
#include "internal/docker/client.h"
#include "internal/identity/identity.h"
#include "internal/journal/journal.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/names.h"
#include "internal/proxy/live_config.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/reconciler.h"
#include "internal/redact/redactor.h"
#include "internal/spool/spool.h"
#include "tests/command/command_fixtures.h"
#include "tests/deploy/fixtures.h"
#include "tests/journal/journal_fixtures.h"
#include "tests/testutil/fake_containers.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/testutil.h"

// A namespace of its own: the unity build compiles this file with the other deploy tests.
namespace dovevav::deploy_cut_test {
namespace {

using base::Json;
using deploy_test::kApp;
using testutil::FaultFs;

constexpr char kDep1[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W1";
constexpr char kDep2[] = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W2";
constexpr char kCmd1[] = "cmd_01HZX3K7Q8M9N0P1R2S3T4V501";
constexpr char kCmd2[] = "cmd_01HZX3K7Q8M9N0P1R2S3T4V502";
constexpr char kSite[] = "shop.example.com";
constexpr char kRoot[] = "/agent";
// Crash images recovered per cut: each needs a deploy of its own up to the cut (the engine's
// state cannot be copied), so a few random ones, different for every cut.
constexpr unsigned kImagesPerCut = 3;

// Caddy's admin API as far as the router uses it, keeping the last configuration loaded.
// Frozen, it answers nothing that changes or reports its state (the machine is off).
class FakeCaddy {
 public:
  FakeCaddy() {
    srv_.server().Get("/config/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (frozen_) {
        res.status = 503;
        return;
      }
      res.set_content(config_, "application/json");
    });
    srv_.server().Post("/load", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (frozen_) {
        res.status = 503;
        return;
      }
      config_ = req.body;
    });
    // Nothing is ever in flight, so a drain that asks ends at once.
    srv_.server().Get("/reverse_proxy/upstreams",
                      [this](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu_);
                        res.status = frozen_ ? 503 : 200;
                        res.set_content("[]", "application/json");
                      });
    srv_.Start();
  }
  std::string URL() const { return srv_.URL(); }
  void set_frozen(bool f) {
    std::lock_guard lock(mu_);
    frozen_ = f;
  }
  std::string Config() {
    std::lock_guard lock(mu_);
    return config_;
  }

 private:
  testutil::HttpServer srv_;
  std::mutex mu_;
  bool frozen_ = false;
  std::string config_ = "null";
};

std::string Path(const std::string& rel) { return std::string(kRoot) + "/" + rel; }

Json PayloadJson(const std::string& dep) {
  Json j = deploy_test::ValidPayloadJson();
  j["deploymentId"] = dep;
  j["runtime"] = Json::parse(R"({"port": 8080, "replicas": 1,
      "resources": {"cpuLimit": 0.5, "memoryLimitBytes": 268435456},
      "restartPolicy": "unless-stopped"})");
  j["healthCheck"] = Json::parse(R"({"type": "http", "path": "/", "intervalSeconds": 1,
      "timeoutSeconds": 1, "retries": 1, "gracePeriodSeconds": 10})");
  j["routing"] = Json{{"hostnames", {kSite}}, {"forceHttps", false}};
  j["strategy"] = Json{{"kind", "blue_green"}, {"drainSeconds", 0}};
  return j;
}

protocol::CommandEnvelope Envelope(const std::string& cmd, const std::string& dep) {
  protocol::CommandEnvelope env =
      journal::fixtures::MakeEnvelope(cmd, std::string(protocol::kCmdApplicationDeploy), kApp);
  env.Payload = PayloadJson(dep).dump();
  env.TimeoutSeconds = 120;
  return env;
}

// The engine and Caddy, and what is shared by every start of the agent.
struct World {
  // `start_refused`: the engine refuses to start the new colour, so the deploy rolls back.
  explicit World(bool start_refused) {
    // Both images are present, so no deploy fetches or builds (the work directory is not on
    // the modelled disk).
    containers.AddImage(protocol::ImageRef(kApp, kDep1), {"version 1"});
    containers.AddImage(protocol::ImageRef(kApp, kDep2), {"version 2"});
    if (start_refused) {
      containers.Fail("start", protocol::AppContainerName(kApp, "b", 1), 500,
                      "cannot start container: no space left on device");
    }
    docker::ClientOptions dopts;
    dopts.socket = engine.socket();
    docker = std::move(docker::Client::New(dopts).value());
  }
  testutil::FakeEngine engine;
  testutil::FakeContainers containers{engine};
  FakeCaddy caddy;
  std::shared_ptr<docker::Client> docker;
  std::shared_ptr<identity::Identity> identity =
      std::make_shared<identity::Identity>(identity::Identity::Generate().value());
  std::shared_ptr<redact::Redactor> redactor = std::make_shared<redact::Redactor>();
};

// One start of the agent over a file system: journal, control lane, stores, router, executor.
struct Agent {
  Agent(World& w, fsutil::FileSystem* fs) {
    config::Config cfg;
    cfg.StateDir = Path("state");
    cfg.RuntimeDir = Path("run");
    cfg.DataDir = Path("data");
    const config::Layout layout = cfg.DiskLayout();
    journal::Options jo;
    jo.fs = fs;
    journal = std::move(journal::Journal::Open(layout.CommandsDir, jo).value());
    spool::Policy lp;
    lp.lane = "control";
    lp.dir = layout.OutboxDir + "/control";
    lane = std::move(spool::Spool::Open(lp, nullptr, {nullptr, fs}).value());
    deps.Docker = w.docker;
    deps.Identity = w.identity;
    deps.Redactor = w.redactor;
    deps.Log = logs.logger();
    deps.Layout = layout;
    deps.Apps = appstate::Store::Open(layout.AppsStateDir, appstate::Options{fs, nullptr}).value();
    deps.AppEnv = std::make_shared<appenv::Store>(layout.SecretsDir, layout.EnvDir, w.identity,
                                                  w.redactor, fs);
    proxy::RouterOptions ro;
    ro.admin_url = w.caddy.URL();
    ro.fs = fs;
    deps.Router = proxy::Router::New(layout.ProxyDir, ro);
    deps.NewEnvelopeFn = [](std::string_view type, const base::OrderedJson& payload) {
      return protocol::NewEnvelope(type, "agt_1", "", payload, base::RealClock());
    };
    deps.EmitFn = [l = lane.get()](const protocol::Envelope& env) {
      return l->Append(env, spool::Sync::kDeferred);
    };
    deps.LiveApplicationFn =
        [apps = deps.Apps](const std::string& id) -> std::optional<command::LiveApplication> {
      auto st = apps->Load(id);
      if (!st.ok()) return std::nullopt;
      return command::LiveApplication{st->ActiveColor, st->ContainerPort};
    };
    deploy::RegisterDeploy(registry);
    executor = std::make_unique<dispatch::Executor>(journal.get(), deps, 2,
                                                    dispatch::ExecutorOptions{nullptr, &registry});
  }
  ~Agent() { executor.reset(); }

  // What the agent's start does before it takes commands: interrupted commands settled, the
  // record of a deploy whose result the journal already holds dropped, then one pass of the
  // route reconciler (which pushes routes.json to Caddy where they differ).
  void Start() {
    (void)executor->RecoverAll(base::Context::Background());
    auto states = deps.Apps->List();
    ASSERT_TRUE(states.ok());
    for (const appstate::State& st : *states) {
      if (!st.Pending) continue;
      auto e = journal->Get(st.Pending->CommandID);
      if (!e.ok() || !e->Result || e->State == journal::kStateRunning ||
          e->State == journal::kStateReceived) {
        continue;
      }
      ASSERT_OK(deploy::ClearOwnPending(*deps.Apps, st.ApplicationID, st.Pending->CommandID));
    }
    proxy::ReconcilerOptions o;
    o.live = [apps = deps.Apps, engine = deps.Docker](const base::Context& ctx,
                                                      const proxy::Route& route) {
      return deploy::LiveColourOf(ctx, *engine, *apps, route);
    };
    o.busy = [apps = deps.Apps](const std::string& id) {
      return deploy::DeployInFlight(*apps, id);
    };
    proxy::Reconciler reconciler(*deps.Router, std::move(o));
    (void)reconciler.Pass(base::Context::Background());
  }

  // Runs the command and queues, delivers and has acknowledged its result, as the agent's
  // outbound side does. The executor's result (none when it could not give one).
  // `handed_back` is told of the result as soon as the executor gives it.
  std::optional<protocol::ResultPayload> Deliver(
      const base::Context& ctx, const protocol::CommandEnvelope& env,
      const std::function<void(const protocol::ResultPayload&)>& handed_back = nullptr) {
    auto out = executor->Run(ctx, "signed:" + env.CommandID, env);
    if (!out.ok() || !out->Result) return std::nullopt;
    if (handed_back) handed_back(*out->Result);
    auto msg = deps.NewEnvelopeFn(protocol::kMsgCommandResult, protocol::ToJson(*out->Result));
    if (!msg.ok()) return out->Result;
    if (base::Error err = lane->Append(
            *msg, out->ResultJournalled ? spool::Sync::kDeferred : spool::Sync::kNow)) {
      return out->Result;
    }
    if (base::Error err = lane->Ack({msg->ID})) return out->Result;
    (void)journal->MarkAcknowledged(env.CommandID);
    return out->Result;
  }

  command::fixtures::LogCapture logs;
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<spool::Spool> lane;
  command::Deps deps;
  command::Registry registry;
  std::unique_ptr<dispatch::Executor> executor;
};

// What the world held at the cut.
struct AtCut {
  std::shared_ptr<FaultFs> image;
  std::map<std::string, std::string> durable;  // files whose bytes a flush made durable
  size_t calls_before = 0;  // the engine's state-changing calls when the deploy began
  size_t calls_at_cut = 0;  // and when the power went
  // The result the executor had handed back before the power went.
  std::optional<protocol::ResultPayload> handed_back;
};

// The colour whose running container Caddy dials ("" when none, "ab" when both), and
// whether any running container of the application is not dialled.
struct Serving {
  std::string routed;
  bool unrouted_running = false;
};

Serving ServingNow(World& w) {
  const proxy::internal::LiveConfig live(w.caddy.Config());
  Serving s;
  for (const char* colour : {"a", "b"}) {
    auto c = w.containers.Get(protocol::AppContainerName(kApp, colour, 1));
    if (!c || c->state != "running" || c->published.empty()) continue;
    if (live.Dials("127.0.0.1:" + std::to_string(c->published.begin()->second))) {
      s.routed += colour;
    } else {
      s.unrouted_running = true;
    }
  }
  return s;
}

bool CreatedAfter(World& w, size_t from) {
  const auto calls = w.containers.Calls();
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].rfind("create ", 0) == 0) return true;
  }
  return false;
}

// One deploy of kDep2 over a live kDep1, with the power cut after its `cut`-th file
// operation: the world then freezes (engine down, Caddy unanswering, every file operation
// failing, the command cancelled) so that nothing after the cut reaches it. `*ops` gets the
// operations of a deploy that is never cut.
void DeployWithCut(World& w, int64_t cut, unsigned seed, AtCut* at, int64_t* ops) {
  auto fs = std::make_shared<FaultFs>();
  FaultFs* raw = fs.get();
  Agent agent(w, raw);
  const auto first = agent.Deliver(base::Context::Background(), Envelope(kCmd1, kDep1));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Status, "succeeded") << protocol::ToJson(*first).dump();

  const int64_t base = raw->ops();
  at->calls_before = w.containers.Calls().size();
  auto cancellable = base::WithCancel(base::Context::Background());
  const base::Context ctx = cancellable.first;
  const base::CancelFunc cancel = cancellable.second;
  std::atomic<bool> off{false};
  raw->fault = [&](FaultFs::Op, const std::string&) {
    return off ? FaultFs::Fault{base::Error::New("the power is off")} : FaultFs::Fault{};
  };
  raw->after_op = [&](int64_t n) {
    if (n != base + cut || off) return;
    w.containers.set_down(true);
    w.caddy.set_frozen(true);
    off = true;
    cancel();
    std::mt19937 rng(seed * 7919 + static_cast<unsigned>(cut));
    at->image = raw->Crash(rng);
    at->durable = raw->DurableFiles();
    at->calls_at_cut = w.containers.Calls().size();
  };
  (void)agent.Deliver(ctx, Envelope(kCmd2, kDep2), [&](const protocol::ResultPayload& r) {
    if (!off) at->handed_back = r;
  });
  *ops = raw->ops() - base;
  cancel();
  // The callbacks refer to this frame, which ends before the agent's last writes.
  raw->fault = nullptr;
  raw->after_op = nullptr;
}

// After the restart (and again after the control plane delivers the command once more):
// exactly one colour routed and running, nothing of the application running unrouted, the
// one result agreeing with what Caddy routes and with the stored state (and the one the
// executor had handed back, if it had), nothing of a rolled-back colour left, a deploy that
// had acted not run again, no Pending left, and no file a flush had completed quarantined.
void CheckRestart(World& w, const AtCut& at) {
  const bool acted = at.calls_at_cut > at.calls_before;
  w.containers.set_down(false);
  w.caddy.set_frozen(false);
  Agent agent(w, at.image.get());
  agent.Start();
  auto entry = agent.journal->Get(kCmd2);
  const bool journalled = entry.ok() && entry->Result;
  auto st = agent.deps.Apps->Load(kApp);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  if (at.handed_back) {
    ASSERT_TRUE(journalled) << "a result handed back was lost";
    EXPECT_EQ(protocol::ToJson(*entry->Result).dump(), protocol::ToJson(*at.handed_back).dump());
  }
  const Serving s = ServingNow(w);
  EXPECT_EQ(s.routed.size(), 1u) << "routed: " << s.routed;
  EXPECT_FALSE(s.unrouted_running);
  if (journalled) {
    const bool ok = entry->Result->Status == "succeeded";
    EXPECT_EQ(s.routed, ok ? "b" : "a") << protocol::ToJson(*entry->Result).dump();
    EXPECT_EQ(st->ActiveColor, ok ? "b" : "a");
    EXPECT_EQ(st->ActiveDeploymentID, ok ? kDep2 : kDep1);
    EXPECT_FALSE(st->Pending) << "a settled deploy left its Pending record";
  } else {
    EXPECT_EQ(s.routed, "a");
    EXPECT_EQ(st->ActiveColor, "a");
  }
  const std::string suffix = ".corrupt";
  for (const auto& [name, _] : at.image->Files()) {
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    auto d = at.durable.find(name.substr(0, name.size() - suffix.size()));
    EXPECT_TRUE(d == at.durable.end() || d->second.empty())
        << "a flushed file was quarantined: " << name;
  }

  const size_t calls = w.containers.Calls().size();
  const auto again = agent.Deliver(base::Context::Background(), Envelope(kCmd2, kDep2));
  ASSERT_TRUE(again);
  if (acted || journalled) {
    EXPECT_FALSE(CreatedAfter(w, calls)) << "a deploy that had acted ran again";
  }
  if (journalled) {
    EXPECT_EQ(protocol::ToJson(*again).dump(), protocol::ToJson(*entry->Result).dump());
  }
  const Serving after = ServingNow(w);
  EXPECT_EQ(after.routed.size(), 1u) << "routed: " << after.routed;
  EXPECT_FALSE(after.unrouted_running);
  auto st2 = agent.deps.Apps->Load(kApp);
  ASSERT_TRUE(st2.ok());
  EXPECT_FALSE(st2->Pending);
  EXPECT_EQ(after.routed, st2->ActiveColor);
  if (st2->ActiveColor == "a") {
    EXPECT_FALSE(w.containers.Has(protocol::AppContainerName(kApp, "b", 1)))
        << "the rolled-back colour was left behind";
  }
}

TEST(DeployPowerCutTest, BlueGreenCutAfterEveryFileOperation) {
  const struct {
    const char* name;
    bool start_refused;
    const char* serving;  // the colour an uncut deploy leaves routed
  } cases[] = {
      {"promoted", false, "b"},
      {"rolled back", true, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t total = 0;
    {
      World w(c.start_refused);
      AtCut none;
      DeployWithCut(w, -1, 0, &none, &total);
      ASSERT_GT(total, 0);
      EXPECT_EQ(ServingNow(w).routed, c.serving);
    }
    for (int64_t cut = 1; cut <= total; ++cut) {
      for (unsigned seed = 0; seed < kImagesPerCut; ++seed) {
        SCOPED_TRACE("cut after operation " + std::to_string(cut) + " of " + std::to_string(total) +
                     ", image " + std::to_string(seed));
        World w(c.start_refused);
        AtCut at;
        int64_t ops = 0;
        DeployWithCut(w, cut, seed, &at, &ops);
        ASSERT_TRUE(at.image);
        CheckRestart(w, at);
      }
    }
  }
}

// A step acts only once its record is on disk: should that write fail, a later restart
// would resume from the step before and undo what this one did (a teardown of the colour
// Caddy was switched to, say). The deploy fails instead, before the step acts.
TEST(DeployStepRecordTest, AStepWhoseRecordCannotBeWrittenDoesNotAct) {
  for (const char* step : {"building", "starting", "health_checking", "promoting"}) {
    SCOPED_TRACE(step);
    World w(false);
    auto fs = std::make_shared<FaultFs>();
    Agent agent(w, fs.get());
    const auto first = agent.Deliver(base::Context::Background(), Envelope(kCmd1, kDep1));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Status, "succeeded");
    const size_t calls_before = w.containers.Calls().size();
    const std::string apps_dir = Path("state/state/apps/");
    bool looking = false;
    bool refused = false;
    fs->fault = [&](FaultFs::Op op, const std::string& path) -> FaultFs::Fault {
      if (looking || refused || op != FaultFs::kRename || path.rfind(apps_dir, 0) != 0) return {};
      looking = true;
      auto text = fs->ReadAll(path);
      looking = false;
      if (!text.ok()) return {};
      auto doc = base::ParseJson(text->view());
      if (!doc.ok() || !doc->contains("pending") || !(*doc)["pending"].is_object()) return {};
      if ((*doc)["pending"].value("step", "") != step) return {};
      refused = true;
      return {base::ErrnoError(ENOSPC)};
    };
    const auto r = agent.Deliver(base::Context::Background(), Envelope(kCmd2, kDep2));
    fs->fault = nullptr;
    ASSERT_TRUE(refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed") << protocol::ToJson(*r).dump();
    ASSERT_TRUE(r->Error);
    EXPECT_EQ(r->Error->Code, "internal_error");
    EXPECT_EQ(ServingNow(w).routed, "a");
    EXPECT_FALSE(ServingNow(w).unrouted_running);
    const bool starts = std::string(step) == "starting" || std::string(step) == "building";
    if (starts) {
      EXPECT_FALSE(CreatedAfter(w, calls_before)) << "the step acted";
    }
    EXPECT_FALSE(w.containers.Has(protocol::AppContainerName(kApp, "b", 1)));
  }
}

}  // namespace
}  // namespace dovevav::deploy_cut_test
