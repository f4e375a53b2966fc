// The background loop on a fake clock (heartbeat, telemetry and its interval), events and
// their dedupe, degraded reasons, full and overflowing lanes, configuration updates, and
// start-up recovery of interrupted commands.
#include <gtest/gtest.h>

#include <set>

#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "internal/spool/spool.h"
#include "tests/agentd/fixture.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;
using fixtures::AgentEnv;
using fixtures::EnvOptions;
using fixtures::Eventually;
using fixtures::FakeHost;
using fixtures::Rounds;

std::function<bool(const base::Json&)> With(std::string key, base::Json value) {
  return [key, value](const base::Json& j) { return j.contains(key) && j[key] == value; };
}

base::Json PayloadOf(const protocol::Envelope& e) {
  return base::ParseJson(e.Payload).value_or(base::Json());
}

// The events queued on the control lane (the agent is not running, so nothing leaves).
std::vector<base::Json> QueuedEvents(Agent& a) {
  std::vector<base::Json> out;
  for (const auto& e : a.ControlLane().Peek(1000, 1 << 30)) {
    if (e.Type == "event.raised") out.push_back(PayloadOf(e));
  }
  return out;
}

// An agent on a fake clock that starts at the real time, whose background rounds the test
// steps; t0 is the clock's monotonic reading before the agent starts.
struct SteppedAgent {
  TestSeams Seams() {
    return TestSeams{.clock = &clock, .host = &host, .background_round = rounds.Hook()};
  }

  base::FakeClock clock{std::chrono::system_clock::now()};
  FakeHost host;
  Rounds rounds;
  AgentEnv env;
  const base::SteadyTime t0 = clock.SteadyNow();
};

TEST(BackgroundTest, HeartbeatAndTelemetryFollowTheirIntervals) {
  SteppedAgent a;
  a.env.StartConnected(true, a.Seams());
  ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, a.t0 + 29900ms));
  EXPECT_TRUE(a.env.server->Messages("agent.heartbeat").empty());
  ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, a.t0 + 33s));
  auto hb = a.env.server->Messages("agent.heartbeat");
  ASSERT_EQ(hb.size(), 1u) << a.env.logs.All();
  const base::Json p = PayloadOf(hb[0].envelope);
  EXPECT_EQ(p["agentVersion"], "0.1.0-dev");
  EXPECT_EQ(p["uptimeSeconds"], 4242);
  EXPECT_EQ(p["agentUptimeSeconds"], 33);
  EXPECT_EQ(p["degraded"], false);
  EXPECT_TRUE(p["degradedReasons"].is_null());
  EXPECT_EQ(p["runningCommandIds"], base::Json::array());
  EXPECT_EQ(p["outboxDepth"], 0);

  ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, a.t0 + 59500ms));
  EXPECT_EQ(a.env.agent->TelemetryLane().Depth(), 0);
  EXPECT_TRUE(a.env.server->Messages("telemetry.snapshot").empty());
  ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, a.t0 + 66s));
  // Collected at 60 s (on helper threads): still queued, or already sent by the flush tick at
  // 65 s when the collection finished before it. A lane is acknowledged only after the control
  // plane stored the batch, so an empty lane means the snapshot is there.
  EXPECT_TRUE(a.env.agent->TelemetryLane().Depth() == 1 ||
              !a.env.server->Messages("telemetry.snapshot").empty())
      << a.env.logs.All();
  // A flush tick sends it. The send is real I/O, and a pass still running (the one after the
  // hello, say) makes the tick's own pass return at once: wait for the control plane to have
  // it, moving on by flush ticks, with a bound.
  base::SteadyTime tick = a.t0 + 66500ms;
  ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, tick));
  for (int i = 0; i < 20 && a.env.server->Messages("telemetry.snapshot").empty(); i++) {
    if (a.env.server->WaitMessage("telemetry.snapshot", 0, 1s).ok()) break;
    tick += 500ms;
    ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, tick));
  }
  auto snaps = a.env.server->Messages("telemetry.snapshot");
  ASSERT_EQ(snaps.size(), 1u) << a.env.logs.All();
  const base::Json s = PayloadOf(snaps[0].envelope);
  EXPECT_EQ(s["intervalSeconds"], 60);
  EXPECT_EQ(s["system"]["uptimeSeconds"], 4242);
  EXPECT_EQ(s["agent"]["version"], "0.1.0-dev");
  EXPECT_TRUE(Eventually([&] { return a.env.agent->TelemetryLane().Depth() == 0; }));
}

TEST(BackgroundTest, AMessageKeptBackForEverDoesNotStopHeartbeats) {
  SteppedAgent a;
  a.env.StartConnected(true, a.Seams());
  const auto event = [&](const std::string& key) {
    auto e = a.env.agent->NewEnvelope(
        protocol::kMsgEventRaised, base::OrderedJson{{"eventId", "evt_01J00000000000000000000000"},
                                                     {"kind", "disk_pressure"},
                                                     {"severity", "warning"},
                                                     {"observedAt", "2026-01-01T00:00:00.000Z"},
                                                     {"dedupeKey", key},
                                                     {"data", base::OrderedJson::object()}});
    EXPECT_TRUE(e.ok());
    return *e;
  };
  // First a message that goes through: once it is delivered, the pass that follows the
  // hello is over, and the kept-back message below meets the background loop's own passes.
  ASSERT_OK(a.env.agent->EmitControl(event("first")));
  ASSERT_TRUE(a.env.server->WaitMessage("event.raised", 0, 30s).ok());
  ASSERT_TRUE(Eventually([&] { return a.env.agent->ControlLane().Depth() == 0; }));
  const protocol::Envelope stuck = event("stuck");
  a.env.server->KeepBack(stuck.ID);
  ASSERT_OK(a.env.agent->EmitControl(stuck));
  // Every flush tick tries it again and the control plane keeps it back; each round of the
  // loop still comes, and with it the heartbeat.
  for (base::SteadyTime t = a.t0 + 500ms; t <= a.t0 + 33500ms; t += 500ms) {
    ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, t)) << a.env.logs.All();
  }
  EXPECT_EQ(a.env.server->Messages("agent.heartbeat").size(), 1u) << a.env.logs.All();
  EXPECT_EQ(a.env.agent->ControlLane().Depth(), 1);
  EXPECT_EQ(a.env.server->Messages("event.raised").size(), 1u);
}

TEST(BackgroundTest, TelemetryIntervalStretchesWhileOfflineAndHeartbeatsPause) {
  SteppedAgent a;
  a.env.server->SetSilent(true);  // streams open, but no acknowledgement: not connected
  a.env.Build(true, a.Seams());
  a.env.Enroll();
  a.env.Start();
  a.clock.WaitForSleepers(1);  // the background loop has armed its timers
  auto changed = [&](int64_t seconds) {
    return a.env.logs.Find("telemetry interval changed", With("seconds", seconds)).size();
  };
  base::SteadyTime t = a.t0;
  while (t < a.t0 + 3720s) ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, t += 120s));
  EXPECT_EQ(changed(300), 1u);
  EXPECT_EQ(a.env.agent->TelemetryIntervalSeconds(), 300);
  while (t < a.t0 + 21600s + 600s)
    ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, t += 300s)) << a.env.logs.All();
  EXPECT_EQ(changed(300), 1u);
  EXPECT_EQ(changed(900), 1u);
  // Snapshots were queued all along; no heartbeat went out.
  EXPECT_GT(a.env.agent->TelemetryLane().Depth(), 20);
  EXPECT_TRUE(a.env.server->Messages("agent.heartbeat").empty());

  // Connected again: the next collection switches back, and the queued snapshots go out.
  a.env.server->SetSilent(false);
  ASSERT_TRUE(a.env.server->WaitMessage("agent.hello", 0, 30s).ok());
  ASSERT_TRUE(Eventually([&] { return a.env.agent->Connected(); }));
  // The flusher's throttle between batches runs on the same a.clock.
  for (int i = 0; i < 200 && (changed(60) == 0 || a.env.agent->TelemetryLane().Depth() > 0); i++) {
    ASSERT_TRUE(a.rounds.AdvanceTo(a.clock, t += 10s));
  }
  EXPECT_EQ(changed(60), 1u);
  EXPECT_EQ(a.env.agent->TelemetryLane().Depth(), 0) << a.env.logs.All();
  EXPECT_FALSE(a.env.server->Messages("agent.heartbeat").empty());
}

TEST(BackgroundTest, ThresholdEventsAndTheirDedupe) {
  base::FakeClock clock(std::chrono::system_clock::now());
  AgentEnv env(EnvOptions{.start_server = false});
  env.Build(false, TestSeams{.clock = &clock});
  protocol::SnapshotPayload snap;
  auto disk = [](std::string mount, int64_t total, int64_t avail, std::optional<double> inodes) {
    protocol::DiskUsage d;
    d.Mountpoint = std::move(mount);
    d.TotalBytes = total;
    d.AvailableBytes = avail;
    d.UsedBytes = total - avail;
    d.InodesUsedPercent = inodes;
    return d;
  };
  snap.System.Disk = {disk("/", 100, 4, 85.0), disk("/var/lib/harbrix", 1000, 100, 85.1),
                      disk("/empty", 0, 0, 99.0)};
  snap.Updates.RebootRequired = true;
  snap.Updates.SecurityCount = 2;
  env.agent->CheckThresholds(snap);
  auto events = QueuedEvents(*env.agent);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["kind"], "disk_pressure");
  EXPECT_EQ(events[0]["severity"], "critical");
  EXPECT_EQ(events[0]["dedupeKey"], "disk_pressure:/");
  EXPECT_EQ(events[0]["data"], (base::Json{{"freePercent", 4.0}, {"mountpoint", "/"}}));
  EXPECT_EQ(events[1]["severity"], "warning");  // 10 % free: below 15, not below 5
  EXPECT_EQ(events[1]["dedupeKey"], "disk_pressure:/var/lib/harbrix");
  EXPECT_EQ(events[2]["kind"], "inode_pressure");
  EXPECT_EQ(events[2]["data"]["inodesUsedPercent"], 85.1);
  EXPECT_EQ(events[3]["kind"], "reboot_required");
  EXPECT_TRUE(events[3]["data"]["since"].is_null());
  EXPECT_EQ(events[4]["kind"], "security_updates_available");
  EXPECT_EQ(events[4]["data"], (base::Json{{"count", 2}}));
  EXPECT_TRUE(protocol::ValidateID("evt", events[0]["eventId"].get<std::string>()).ok());

  // Within five minutes nothing repeats; afterwards everything still true does.
  clock.Advance(299s);
  env.agent->CheckThresholds(snap);
  EXPECT_EQ(QueuedEvents(*env.agent).size(), 5u);
  clock.Advance(1s);
  env.agent->CheckThresholds(snap);
  EXPECT_EQ(QueuedEvents(*env.agent).size(), 10u);
}

TEST(BackgroundTest, FullAndOverflowingLanes) {
  AgentEnv env(EnvOptions{.start_server = false, .configure = [](config::Config& c) {
                            c.Limits.OutboxMaxMessages = 2;
                            c.Limits.TelemetrySpoolMaxBytes = 1000;
                          }});
  env.Build(false);
  Agent& a = *env.agent;
  auto envelope = [&](std::string_view type, std::string payload) {
    return protocol::NewEnvelopeRaw(type, env.AgentID(), "", std::move(payload));
  };
  ASSERT_OK(a.EmitControl(envelope("command.result", "{}")));
  ASSERT_OK(a.EmitControl(envelope("command.result", "{}")));
  EXPECT_EQ(a.DegradedReasons(), std::vector<std::string>{"spool_full"});
  const protocol::Envelope refused = envelope("command.result", "{}");
  base::Error err = a.EmitControl(refused);
  EXPECT_TRUE(base::Is(err, spool::kErrSpoolFull)) << err.Message();
  EXPECT_EQ(env.logs
                .Find("control spool is full, refusing new message",
                      [&](const base::Json& j) {
                        return j["level"] == "ERROR" && j["messageId"] == refused.ID &&
                               j["messageType"] == "command.result";
                      })
                .size(),
            1u);
  // The overflow event cannot be queued on the full lane either.
  EXPECT_EQ(env.logs.Find("could not queue event", With("kind", "spool_overflow")).size(), 1u);

  // Telemetry beyond its byte limit drops whole old segments and says so once.
  // Two records fill a segment (segments roll at 8 MiB); the third starts a new one.
  const std::string big = "\"" + std::string(4300000, 'x') + "\"";
  ASSERT_OK(a.EmitTelemetry(envelope("telemetry.snapshot", big)));
  ASSERT_OK(a.EmitTelemetry(envelope("telemetry.snapshot", big)));
  EXPECT_EQ(env.logs.Count("spool dropped messages"), 0u);
  ASSERT_OK(a.EmitTelemetry(envelope("telemetry.snapshot", "{}")));
  auto dropped = env.logs.Wait("spool dropped messages", 30s, With("lane", "telemetry"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["messages"], 2);
  EXPECT_EQ(a.TelemetryLane().Depth(), 1);
  // The event is raised on a task of its own; the control lane is still full.
  EXPECT_TRUE(env.logs.Wait("could not queue event", 30s, With("kind", "spool_overflow"), 2));
}

TEST(BackgroundTest, ConfigUpdatesAreSavedAndStaleOnesRefused) {
  AgentEnv env(EnvOptions{.start_server = false});
  env.Build(false);
  protocol::ConfigUpdatePayload u;
  u.Revision = 3;
  u.TelemetryIntervalSeconds = 120;
  u.EventThresholds = protocol::EventThresholds{.DiskWarningPercent = 20.0};
  ASSERT_OK(env.agent->ApplyConfigUpdate(u));
  auto saved = config::Load(env.cfg->Path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ConfigRevision, 3);
  EXPECT_EQ(saved->Intervals.TelemetrySeconds, 120);
  EXPECT_EQ(saved->EventThresholds.DiskWarningPercent, 20.0);
  EXPECT_EQ(env.logs.Find("applied config.update", With("revision", 3)).size(), 1u);

  const std::string before = testutil::ReadFileOrEmpty(env.cfg->Path());
  u.TelemetryIntervalSeconds = 7;
  base::Error err = env.agent->ApplyConfigUpdate(u);
  EXPECT_TRUE(base::Is(err, config::kErrStaleRevision)) << err.Message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(env.cfg->Path()), before);
}

TEST(BackgroundTest, InterruptedCommandsAreSettledBeforeTheFirstSession) {
  command::Registry registry;
  fixtures::RegisterSleep(registry);
  registry.RegisterRecovery(
      "test.sleep",
      [](const journal::Entry&,
         const command::Deps&) -> base::Result<std::unique_ptr<command::Command>> {
        return std::unique_ptr<command::Command>(std::make_unique<fixtures::SleepCommand>(0s));
      });
  AgentEnv env;
  env.Build(true, TestSeams{.registry = &registry});
  env.Enroll();
  // The previous process died with two commands running.
  std::vector<std::string> ids;
  {
    auto j = journal::Journal::Open(env.cfg->CommandsDir());
    ASSERT_TRUE(j.ok());
    for (const std::string type : {"test.sleep", "logs.read"}) {
      protocol::CommandEnvelope c;
      c.CommandID = protocol::NewID("cmd");
      c.Type = type;
      c.ResourceKey = type;
      c.ExpiresAt = protocol::FormatTime(std::chrono::system_clock::now() + 1h);
      c.Attempt = 1;
      ASSERT_TRUE((*j)->Receive("hash", c).ok());
      ASSERT_TRUE((*j)->MarkRunning(c.CommandID).ok());
      ids.push_back(c.CommandID);
    }
    // And one accepted, never started, whose time ran out since.
    protocol::CommandEnvelope c;
    c.CommandID = protocol::NewID("cmd");
    c.Type = "logs.read";
    c.ResourceKey = "logs.read";
    c.ExpiresAt = protocol::FormatTime(std::chrono::system_clock::now() - 1h);
    c.Attempt = 1;
    ASSERT_TRUE((*j)->Receive("hash", c).ok());
    ids.push_back(c.CommandID);
  }
  // A fresh agent over the same directories, as after a restart.
  (void)env.agent->Close();
  env.agent.reset();
  env.Build(true, TestSeams{.registry = &registry});
  env.server->SetSilent(true);
  env.Start();
  // The expired one is settled last.
  ASSERT_TRUE(env.logs.Wait("recovered an interrupted command", 30s, With("commandId", ids[2])))
      << env.logs.All();
  auto reconciled = env.logs.Find("recovered an interrupted command", With("commandId", ids[0]));
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0]["reconciled"], true);
  EXPECT_EQ(reconciled[0]["type"], "test.sleep");
  EXPECT_EQ(
      env.logs.Find("recovered an interrupted command", With("commandId", ids[1]))[0]["reconciled"],
      false);
  // The three results and one event are queued before any hello.
  EXPECT_TRUE(env.server->Messages("agent.hello").empty());
  std::multiset<std::string> types;
  for (const auto& e : env.agent->ControlLane().Peek(100, 1 << 30)) types.insert(e.Type);
  EXPECT_EQ(types, (std::multiset<std::string>{"event.raised", "command.result", "command.result",
                                               "command.result"}));
  const auto events = QueuedEvents(*env.agent);
  EXPECT_EQ(events[0]["kind"], "deploy_recovered");
  EXPECT_EQ(events[0]["dedupeKey"], "deploy_recovered:" + ids[0]);
  EXPECT_EQ(events[0]["data"]["commandId"], ids[0]);

  env.server->SetSilent(false);
  for (const auto& id : ids) EXPECT_TRUE(env.server->WaitResult(id, 30s).ok());
  auto expired = env.server->WaitResult(ids[2], 30s);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->Status, "rejected");
  EXPECT_EQ(expired->Error->Code, "command_expired");
}

// A command that finished while the journal could not record it (a full disk) has its
// result only on the control lane: after a restart that result stands, and recovery neither
// reports the command interrupted nor queues a second result for it.
TEST(BackgroundTest, AQueuedResultWinsOverAgentRestartedAtRecovery) {
  AgentEnv env;
  env.Build();
  env.Enroll();
  (void)env.agent->Close();
  env.agent.reset();
  protocol::CommandEnvelope c;
  c.CommandID = protocol::NewID("cmd");
  c.Type = "logs.read";
  c.ResourceKey = "logs.read";
  c.ExpiresAt = protocol::FormatTime(std::chrono::system_clock::now() + 1h);
  c.Attempt = 1;
  protocol::ResultPayload done;
  done.CommandID = c.CommandID;
  done.Status = "succeeded";
  done.StartedAt = protocol::FormatTime(std::chrono::system_clock::now() - 1min);
  done.FinishedAt = protocol::FormatTime(std::chrono::system_clock::now());
  done.Attempt = 1;
  done.Result = base::Json{{"lines", 3}};
  {
    auto j = journal::Journal::Open(env.cfg->CommandsDir());
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE((*j)->Receive("hash", c).ok());
    ASSERT_TRUE((*j)->MarkRunning(c.CommandID).ok());
    auto lane = spool::Spool::Open({.lane = "control", .dir = env.cfg->OutboxDir()}, nullptr);
    ASSERT_TRUE(lane.ok());
    ASSERT_OK((*lane)->Append(protocol::NewEnvelopeRaw(protocol::kMsgCommandResult, "agt_1", "",
                                                       protocol::ToJson(done).dump())));
    ASSERT_OK((*lane)->Close());
  }
  env.Build();
  env.server->SetSilent(true);
  env.Start();
  ASSERT_TRUE(env.logs.Wait("interrupted command already has a queued result", 30s,
                            With("commandId", c.CommandID)))
      << env.logs.All();
  auto entry = env.agent->Journal().Get(c.CommandID);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->State, "completed");
  ASSERT_TRUE(entry->Result.has_value());
  EXPECT_EQ(*entry->Result, done);
  std::vector<std::string> results;
  for (const auto& e : env.agent->ControlLane().Peek(100, 1 << 30)) {
    if (e.Type == "command.result") results.push_back(PayloadOf(e)["status"]);
  }
  EXPECT_EQ(results, std::vector<std::string>{"succeeded"});
  EXPECT_TRUE(env.logs.Find("recovered an interrupted command").empty());
}

}  // namespace
}  // namespace dovevav::agentd
