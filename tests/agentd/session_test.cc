// Control sessions against the development control plane: the hello exchange, command intake
// and its refusals, control frames, malformed input, token refresh and reconnection.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "tests/agentd/fixture.h"
#include "tools/devplane/keys.h"

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;
using fixtures::AgentEnv;
using fixtures::EnvOptions;
using fixtures::Eventually;
using fixtures::Order;

base::Json PayloadOf(const devplane::Received& r) {
  return base::ParseJson(r.envelope.Payload).value_or(base::Json());
}

std::function<bool(const base::Json&)> With(std::string key, base::Json value) {
  return [key, value](const base::Json& j) { return j.contains(key) && j[key] == value; };
}

TEST(SessionTest, EnrolsConnectsAndSaysHelloAfterTheAcknowledgement) {
  AgentEnv env;
  env.Build();
  env.Enroll();
  // The token was sent without its newline and the file is gone; both files hold the ids.
  EXPECT_FALSE(testutil::Exists(env.token_path));
  auto record = env.server->LatestAgent();
  ASSERT_TRUE(record);
  EXPECT_EQ(env.AgentID(), record->AgentID);
  const std::string state_file = testutil::ReadFileOrEmpty(env.cfg->AgentStatePath());
  EXPECT_NE(state_file.find(record->AgentID), std::string::npos);
  EXPECT_EQ(testutil::FileMode(env.cfg->AgentStatePath()), 0600);
  auto saved = config::Load(env.cfg->Path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->AgentID, record->AgentID);
  EXPECT_EQ(saved->HarbrixID, record->HarbrixID);
  EXPECT_EQ(record->SigningPublicKey, *env.id->SigningPublicKeyBase64());
  EXPECT_EQ(record->EncryptionPublicKey, env.id->EncryptionPublicKeyBase64());
  EXPECT_EQ(env.state->Fields().BootID, env.agent->BootID());
  EXPECT_EQ(env.logs.Count("enrolled"), 1u);
  EXPECT_EQ(env.agent->ReconnectReason(), "initial");

  env.Start();
  auto hello = env.server->WaitMessage("agent.hello", 0, 30s);
  ASSERT_TRUE(hello.ok()) << env.logs.All();
  const base::Json p = PayloadOf(*hello);
  EXPECT_EQ(p["reconnectReason"], "initial");
  EXPECT_EQ(p["bootId"], env.agent->BootID());
  EXPECT_EQ(p["protocolVersions"], base::Json::array({"1.0"}));
  EXPECT_EQ(p["capabilities"].size(), 7u);
  EXPECT_FALSE(p.contains("lastAcknowledgedMessageId"));
  EXPECT_EQ(hello->envelope.AgentID, record->AgentID);
  EXPECT_TRUE(Eventually([&] { return env.agent->Connected(); })) << env.logs.All();
  EXPECT_TRUE(env.logs.Wait("connected", 5s, With("protocolVersion", "1.0")));
  EXPECT_FALSE(env.state->Fields().LastConnectedAt.empty());

  // Neither token ever reaches the log.
  env.Stop();
  const std::string all = env.logs.All();
  EXPECT_EQ(all.find(env.enrollment_token), std::string::npos);
  EXPECT_EQ(all.find(env.state->Token()), std::string::npos);
  EXPECT_TRUE(env.logs.Wait("agent stopping", 1s));
}

TEST(SessionTest, NoHelloUntilAcknowledgedAndIdleStreamsReconnect) {
  EnvOptions o;
  o.configure = [](config::Config& c) { c.Intervals.StreamIdleTimeoutSeconds = 1; };
  AgentEnv env(o);
  env.server->SetSilent(true);
  env.Build();
  env.Enroll();
  env.Start();
  // The silent stream ends by idle timeout, without a hello.
  ASSERT_TRUE(env.logs.Wait("stream session ended", 30s, [](const base::Json& j) {
    return j["error"].get<std::string>().find("stream idle timeout") != std::string::npos;
  })) << env.logs.All();
  EXPECT_TRUE(env.server->Messages("agent.hello").empty());
  EXPECT_FALSE(env.agent->Connected());
  EXPECT_TRUE(env.logs.Wait("reconnecting after backoff"));
  env.server->SetSilent(false);
  auto hello = env.server->WaitMessage("agent.hello", 0, 30s);
  ASSERT_TRUE(hello.ok()) << env.logs.All();
  EXPECT_EQ(PayloadOf(*hello)["reconnectReason"], "stream_timeout");
}

TEST(SessionTest, StreamCloseAndTokenRefreshSetTheNextReason) {
  AgentEnv env;
  env.StartConnected();
  const std::string first_token = env.state->Token();

  ASSERT_TRUE(env.server->CloseStream(env.AgentID(), "maintenance", 1));
  auto second = env.server->WaitMessage("agent.hello", 1, 30s);
  ASSERT_TRUE(second.ok()) << env.logs.All();
  EXPECT_EQ(PayloadOf(*second)["reconnectReason"], "server_close");
  EXPECT_TRUE(env.logs
                  .Find("stream session ended",
                        [](const base::Json& j) {
                          return j["error"] == "control plane closed the stream: maintenance";
                        })
                  .size() == 1);

  // The next stream is refused with 401: one refresh, then a session that says why.
  env.server->FailNext(devplane::Endpoint::kStream, 1, 401);
  ASSERT_TRUE(env.server->CloseStream(env.AgentID(), "again", 1));
  ASSERT_TRUE(Eventually([&] { return env.state->Token() != first_token; })) << env.logs.All();
  auto third = env.server->WaitMessage("agent.hello", 2, 30s);
  ASSERT_TRUE(third.ok()) << env.logs.All();
  EXPECT_EQ(PayloadOf(*third)["reconnectReason"], "token_refresh");
  EXPECT_NE(env.state->Token(), first_token);
  EXPECT_EQ(env.logs.All().find(env.state->Token()), std::string::npos);
}

TEST(SessionTest, CommandsAreAnsweredWithDurableResults) {
  AgentEnv env;
  env.StartConnected();

  auto unsupported = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(unsupported.ok()) << unsupported.error().Message();
  auto r1 = env.server->WaitResult(unsupported->CommandID, 30s);
  ASSERT_TRUE(r1.ok()) << env.logs.All();
  EXPECT_EQ(r1->Status, "unsupported");
  ASSERT_TRUE(r1->Error);
  EXPECT_EQ(r1->Error->Code, "unsupported_command");
  EXPECT_TRUE(env.logs.Wait("command finished", 30s, [&](const base::Json& j) {
    return j["commandId"] == unsupported->CommandID && j["level"] == "INFO" &&
           j["code"] == "unsupported_command";
  })) << env.logs.All();
  auto entry = env.agent->Journal().Get(unsupported->CommandID);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->State, "completed");

  // The executor's own rejection: an expired command.
  auto expired_order = Order("logs.read");
  expired_order.expires_in = -1s;
  auto expired = env.server->PushCommand(expired_order);
  ASSERT_TRUE(expired.ok());
  auto r2 = env.server->WaitResult(expired->CommandID, 30s);
  ASSERT_TRUE(r2.ok()) << env.logs.All();
  EXPECT_EQ(r2->Status, "rejected");
  EXPECT_EQ(r2->Error->Code, "command_expired");

  // A second delivery replays the stored result.
  auto again_order = Order("logs.read");
  again_order.command_id = unsupported->CommandID;
  ASSERT_TRUE(env.server->PushCommand(again_order).ok());
  ASSERT_TRUE(env.logs.Wait("command finished", 30s, [&](const base::Json& j) {
    return j["commandId"] == unsupported->CommandID && j["duplicate"] == true;
  })) << env.logs.All();
  EXPECT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& m : env.server->Messages("command.result")) {
      n += PayloadOf(m)["commandId"] == unsupported->CommandID;
    }
    return n == 2;
  }));
  auto received = env.logs.Find("command received", With("commandId", unsupported->CommandID));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0]["commandType"], "logs.read");
  EXPECT_EQ(received[0]["attempt"], 1);

  // The control plane acknowledges every result it takes; the acknowledgement is journalled.
  ASSERT_TRUE(Eventually([&] {
    auto e = env.agent->Journal().Get(unsupported->CommandID);
    return e.ok() && e->ResultAcknowledged;
  }));

  // A result the control plane never took is still in the control lane at the next hello
  // acknowledgement (here the hello itself is refused too): it goes out with the lane and is
  // not queued a second time.
  env.server->FailNext(devplane::Endpoint::kMessages, 1000000, 503);
  auto unacked = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(unacked.ok());
  ASSERT_TRUE(Eventually([&] {
    auto e = env.agent->Journal().Get(unacked->CommandID);
    return e.ok() && e->State == "completed";
  })) << env.logs.All();
  ASSERT_TRUE(env.server->CloseStream(env.AgentID(), "requeue", 1));
  ASSERT_TRUE(env.logs.Wait("could not send agent.hello")) << env.logs.All();
  // The re-queue pass runs right after the hello; give it time to (wrongly) add a copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(env.logs.Find("re-queued unacknowledged command result").empty());
  EXPECT_FALSE(env.agent->Journal().Get(expired->CommandID).ok());
  int copies = 0;
  for (const auto& e : env.agent->ControlLane().Peek(100, 1 << 30)) {
    copies += e.Type == "command.result" &&
              base::ParseJson(e.Payload).value_or(base::Json())["commandId"] == unacked->CommandID;
  }
  EXPECT_EQ(copies, 1);
}

TEST(SessionTest, RefusedFramesProduceNoResult) {
  AgentEnv env;
  env.StartConnected();
  const std::string me = env.AgentID();

  auto forged = env.server->PushForgedCommand(Order("logs.read"));
  ASSERT_TRUE(forged.ok());
  ASSERT_TRUE(env.logs.Wait(
      "refusing command with an invalid signature or envelope", 30s, [](const base::Json& j) {
        return j["level"] == "ERROR" && j.contains("streamFrameId") && j.contains("error");
      }));

  // Signed by the trusted key, but addressed to someone else.
  devplane::AgentRecord other = *env.server->LatestAgent();
  other.AgentID = protocol::NewID("agt");
  auto foreign = devplane::BuildCommand(Order("logs.read"), other);
  ASSERT_TRUE(foreign.ok());
  env.server->PushFrame(
      me, "command",
      devplane::SignCommandFrame(env.server->signing_key(), foreign->Marshal()).Marshal());
  ASSERT_TRUE(
      env.logs.Wait("refusing command addressed to another agent", 30s, [&](const base::Json& j) {
        return j["commandId"] == foreign->CommandID && j["envelopeAgentId"] == other.AgentID;
      }));

  auto v2_order = Order("logs.read");
  v2_order.version = "2.0";
  auto v2 = env.server->PushCommand(v2_order);
  ASSERT_TRUE(v2.ok());
  ASSERT_TRUE(env.logs.Wait("refusing command with an incompatible protocol version", 30s,
                            With("version", "2.0")));

  // A minor version of the same major is accepted.
  auto v19_order = Order("logs.read");
  v19_order.version = "1.9";
  auto v19 = env.server->PushCommand(v19_order);
  ASSERT_TRUE(v19.ok());
  ASSERT_TRUE(env.server->WaitResult(v19->CommandID, 30s).ok());

  for (const std::string& id : {forged->CommandID, foreign->CommandID, v2->CommandID}) {
    EXPECT_FALSE(env.agent->Journal().Get(id).ok()) << id;
  }
  EXPECT_EQ(env.server->Messages("command.result").size(), 1u);
  EXPECT_EQ(env.server->StreamsOpened(), 1);
}

TEST(SessionTest, WithoutAVerifierEveryCommandIsRefused) {
  AgentEnv env;
  env.StartConnected(/*trusted=*/false);
  ASSERT_TRUE(env.server->PushCommand(Order("logs.read")).ok());
  ASSERT_TRUE(env.server->PushCommand(Order("logs.read")).ok());
  ASSERT_TRUE(env.logs.Wait(
      "refusing command: this build has no trusted control plane signing keys", 30s, {}, 2));
  // The agent still reports: heartbeats and results aside, its hello went out.
  EXPECT_TRUE(env.server->Messages("command.result").empty());
}

TEST(SessionTest, MalformedFramesAreLoggedAndSurvived) {
  AgentEnv env;
  env.StartConnected();
  const std::string me = env.AgentID();
  const double offset = env.agent->ClockOffset();

  env.server->PushFrame(me, "control", "{not json");
  env.server->PushFrame(me, "control", R"({"type":"no.such.frame"})");
  env.server->PushFrame(me, "control", R"({"type":"hello.ack","serverTime":"yesterday"})");
  env.server->PushFrame(me, "control", R"({"type":"hello.ack","serverTime":12})");
  env.server->PushFrame(me, "control", R"({"type":"command.cancel","targetCommandId":7})");
  env.server->PushFrame(me, "control",
                        R"({"type":"command.result_ack","commandId":"../../state/agent"})");
  env.server->PushFrame(me, "command", "garbage");
  env.server->PushFrame(me, "command", std::string(100000, '['));
  env.server->PushFrame(me, "surprise", "{}");
  env.server->PushFrame(me, "control", R"({"type":"ping"})");

  EXPECT_TRUE(env.logs.Wait("could not decode control frame"));
  EXPECT_TRUE(env.logs.Wait("ignoring unknown control frame", 5s, With("type", "no.such.frame")));
  EXPECT_TRUE(env.logs.Wait("could not decode hello.ack"));
  EXPECT_TRUE(env.logs.Wait("refusing command with an invalid signature or envelope", 5s, {}, 2));
  EXPECT_TRUE(env.logs.Wait("ignoring unknown stream event", 5s, With("event", "surprise")));
  // The garbage times (handled before the garbage commands) measured nothing.
  EXPECT_EQ(env.agent->ClockOffset(), offset);
  EXPECT_TRUE(env.server->Messages("event.raised").empty());

  // The session is still the first one and still works.
  auto cmd = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(cmd.ok());
  EXPECT_TRUE(env.server->WaitResult(cmd->CommandID, 30s).ok());
  EXPECT_EQ(env.server->StreamsOpened(), 1);
  EXPECT_EQ(env.logs.Count("stream session ended"), 0u);
}

TEST(SessionTest, AResultAcknowledgementCannotReachOutsideTheJournal) {
  AgentEnv env;
  env.StartConnected();
  const std::string me = env.AgentID();
  auto cmd = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(cmd.ok());
  ASSERT_TRUE(env.server->WaitResult(cmd->CommandID, 30s).ok());
  // A well-formed, unacknowledged entry outside the journal's directory, named by an id
  // that climbs out of it.
  const std::string traversal = "../victim/entry";
  auto entry = base::ParseJson(
      testutil::ReadFileOrEmpty(env.cfg->CommandsDir() + "/" + cmd->CommandID + ".json"));
  ASSERT_TRUE(entry.ok());
  (*entry)["commandId"] = traversal;
  (*entry)["resultAcknowledged"] = false;
  const std::string victim = env.cfg->StateDir + "/victim/entry.json";
  std::filesystem::create_directories(env.cfg->StateDir + "/victim");
  testutil::WriteFile(victim, entry->dump(2) + "\n", 0600);
  const std::string planted = testutil::ReadFileOrEmpty(victim);

  env.server->PushControl(me, "command.result_ack", {{"commandId", traversal}});
  // Frames are handled in order: once the next command is answered, the ack was handled.
  auto next = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(env.server->WaitResult(next->CommandID, 30s).ok());
  EXPECT_EQ(testutil::ReadFileOrEmpty(victim), planted);
  EXPECT_EQ(env.logs.Count("could not record result acknowledgement"), 0u);
}

TEST(SessionTest, ClockSkewIsMeasuredAndRaisedOnce) {
  AgentEnv env;
  env.StartConnected();
  const std::string me = env.AgentID();
  const std::string behind = protocol::FormatTime(std::chrono::system_clock::now() - 45s);
  env.server->PushControl(me, "hello.ack", {{"protocolVersion", "1.0"}, {"serverTime", behind}});
  env.server->PushControl(me, "hello.ack", {{"protocolVersion", "1.0"}, {"serverTime", behind}});
  auto ev = env.server->WaitMessage("event.raised", 0, 30s);
  ASSERT_TRUE(ev.ok()) << env.logs.All();
  const base::Json p = PayloadOf(*ev);
  EXPECT_EQ(p["kind"], "clock_skew");
  EXPECT_EQ(p["severity"], "warning");
  EXPECT_EQ(p["dedupeKey"], "clock_skew");
  EXPECT_NEAR(p["data"]["offsetSeconds"].get<double>(), 45.0, 5.0);
  // Frames are handled in order: once the command behind them is answered, both
  // acknowledgements were.
  auto cmd = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(cmd.ok());
  ASSERT_TRUE(env.server->WaitResult(cmd->CommandID, 30s).ok());
  EXPECT_NEAR(env.agent->ClockOffset(), 45.0, 5.0);
  EXPECT_EQ(env.agent->DegradedReasons(), std::vector<std::string>{"clock_skew"});
  // The second skew is not raised again; on a stream every acknowledgement is answered in
  // full, each with a hello of its own.
  EXPECT_EQ(env.server->Messages("event.raised").size(), 1u);
  EXPECT_EQ(env.server->Messages("agent.hello").size(), 3u);
  EXPECT_EQ(env.logs.Count("connected"), 3u);
}

TEST(SessionTest, RevokedAgentWaitsOutTheQuarantine) {
  base::FakeClock clock(std::chrono::system_clock::now());
  AgentEnv env;
  env.Build(true, TestSeams{.clock = &clock});
  env.Enroll();
  env.server->FailNext(devplane::Endpoint::kStream, 2, 403);
  env.Start();
  ASSERT_TRUE(env.logs.Wait("agent is revoked or disabled; entering quarantine", 30s));
  ASSERT_TRUE(env.logs.Wait("reconnecting after backoff", 5s, With("delay", "15m0s")));
  // Both the main loop and the background loop wait on the clock now.
  clock.WaitForSleepers(2);
  EXPECT_TRUE(env.server->Messages("agent.hello").empty());
  clock.Advance(900s);
  // The second attempt is refused as well: again exactly 900 s.
  ASSERT_TRUE(env.logs.Wait("reconnecting after backoff", 5s, With("delay", "15m0s"), 2));
  clock.WaitForSleepers(2);
  EXPECT_TRUE(env.server->Messages("agent.hello").empty());
  clock.Advance(900s);
  auto hello = env.server->WaitMessage("agent.hello", 0, 30s);
  ASSERT_TRUE(hello.ok()) << env.logs.All();
  EXPECT_EQ(PayloadOf(*hello)["reconnectReason"], "network_error");
}

TEST(SessionTest, LongPollDeliversCommandsAndKeepsThemRunningBetweenPolls) {
  command::Registry registry;
  fixtures::RegisterSleep(registry);
  EnvOptions o;
  o.server.long_poll_wait = 200ms;
  o.configure = [](config::Config& c) { c.Transport = "longpoll"; };
  AgentEnv env(o);
  env.StartConnected(true, TestSeams{.registry = &registry});
  // Outlives several polls: in long-poll mode a command runs under the agent's context.
  auto sleeper = env.server->PushCommand(fixtures::SleepOrder(1500));
  ASSERT_TRUE(sleeper.ok());
  auto cmd = env.server->PushCommand(Order("logs.read"));
  ASSERT_TRUE(cmd.ok());
  auto r = env.server->WaitResult(cmd->CommandID, 30s);
  ASSERT_TRUE(r.ok()) << env.logs.All();
  EXPECT_EQ(r->Status, "unsupported");
  auto slept = env.server->WaitResult(sleeper->CommandID, 30s);
  ASSERT_TRUE(slept.ok()) << env.logs.All();
  EXPECT_EQ(slept->Status, "succeeded");
  EXPECT_GE(env.server->StreamsOpened(), 2);
}

// Consecutive successful polls are one connection: one hello, results flushed while the
// agent waits for the next poll, heartbeats at their interval, and each result sent once
// although every poll is acknowledged. A failed poll ends the connection.
void LongPollConnection(base::Duration hold, int polls) {
  EnvOptions o;
  o.server.long_poll_wait = hold;
  o.server.negotiated.HeartbeatIntervalSeconds = 1;
  o.configure = [](config::Config& c) { c.Transport = "longpoll"; };
  AgentEnv env(o);
  env.StartConnected();
  const auto results_of = [&](const std::string& id) {
    int n = 0;
    for (const auto& m : env.server->Messages("command.result"))
      n += PayloadOf(m)["commandId"] == id;
    return n;
  };

  std::vector<std::string> ids;
  const auto started = std::chrono::steady_clock::now();
  while (env.server->StreamsOpened() < polls) {
    auto cmd = env.server->PushCommand(Order("logs.read"));
    ASSERT_TRUE(cmd.ok());
    ids.push_back(cmd->CommandID);
    // A few flush ticks, whatever the poll's hold; a sanitizer build on a busy machine takes
    // longer.
    ASSERT_TRUE(env.server->WaitResult(cmd->CommandID, 15s).ok()) << env.logs.All();
    const int opened = env.server->StreamsOpened();
    ASSERT_TRUE(env.server->WaitStreamsOpened(opened + 1, hold * 2 + 10s));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The interval is 1 s (plus up to 10% jitter): allow for a slow machine, not for silence.
  EXPECT_GE(static_cast<double>(env.server->Messages("agent.heartbeat").size()), seconds / 2 - 1)
      << seconds << " s";
  EXPECT_EQ(env.server->Messages("agent.hello").size(), 1u);
  for (const std::string& id : ids) EXPECT_EQ(results_of(id), 1) << id;
  EXPECT_TRUE(env.agent->Connected());

  // A failed poll ends the connection; the next acknowledgement says hello again.
  env.server->FailNext(devplane::Endpoint::kStream, 1, 500);
  ASSERT_TRUE(env.server->WaitMessage("agent.hello", 1, hold * 2 + 10s).ok()) << env.logs.All();
  for (const std::string& id : ids) EXPECT_EQ(results_of(id), 1) << id;
}

TEST(SessionTest, LongPollsHeldOneSecondAreOneConnection) { LongPollConnection(1s, 20); }
TEST(SessionTest, LongPollsHeldFiveSecondsAreOneConnection) { LongPollConnection(5s, 4); }

TEST(SessionTest, LongPollWithoutAnAnswerWithinTheIdleTimeoutDisconnects) {
  EnvOptions o;
  o.server.long_poll_wait = 200ms;
  o.configure = [](config::Config& c) {
    c.Transport = "longpoll";
    c.Intervals.StreamIdleTimeoutSeconds = 1;
  };
  AgentEnv env(o);
  env.StartConnected();
  env.server->SetSilent(true);
  ASSERT_TRUE(Eventually([&] { return !env.agent->Connected(); }, 10s));
  env.server->SetSilent(false);
  auto hello = env.server->WaitMessage("agent.hello", 1, 30s);
  ASSERT_TRUE(hello.ok()) << env.logs.All();
  EXPECT_EQ(PayloadOf(*hello)["reconnectReason"], "stream_timeout");
}

TEST(SessionTest, StreamEndCancelsItsCommandsAndShutdownWaitsForThem) {
  command::Registry registry;
  fixtures::RegisterSleep(registry);
  AgentEnv env;
  env.StartConnected(true, TestSeams{.registry = &registry});

  auto first = env.server->PushCommand(fixtures::SleepOrder(60000));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(env.logs.Wait("command received", 30s, With("commandId", first->CommandID)));
  ASSERT_TRUE(Eventually([&] { return !env.agent->Journal().RunningCommandIDs().empty(); }));
  // The stream that delivered it ends: the command's context ends with it.
  ASSERT_TRUE(env.server->CloseStream(env.AgentID(), "bye", 1));
  auto r = env.server->WaitResult(first->CommandID, 30s);
  ASSERT_TRUE(r.ok()) << env.logs.All();
  EXPECT_EQ(r->Status, "aborted");
  EXPECT_EQ(r->Error->Code, "cancelled");
  // The journal names the cause itself, at warning level.
  EXPECT_TRUE(env.logs.Wait("command finished", 30s, [&](const base::Json& j) {
    return j["commandId"] == first->CommandID && j["level"] == "WARN" && j["status"] == "aborted" &&
           j["code"] == "cancelled" && j["message"] == "command was cancelled";
  })) << env.logs.All();

  // Shutdown while a command runs: Run returns only after that command's task has ended,
  // and its result is durable.
  ASSERT_TRUE(env.server->WaitMessage("agent.hello", 1, 30s).ok());
  auto second = env.server->PushCommand(fixtures::SleepOrder(60000));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(Eventually([&] {
    auto ids = env.agent->Journal().RunningCommandIDs();
    return std::find(ids.begin(), ids.end(), second->CommandID) != ids.end();
  }));
  env.Stop();
  auto entry = env.agent->Journal().Get(second->CommandID);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->State, "aborted");
  EXPECT_TRUE(env.logs.Wait("command finished", 1s, With("commandId", second->CommandID)));
}

}  // namespace
}  // namespace dovevav::agentd
