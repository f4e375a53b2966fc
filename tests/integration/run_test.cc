// `do-vevav run` as a process, against the development control plane on loopback: enrollment,
// the hello, signed commands and refused frames, flush failures, long polling, idle streams,
// SIGTERM during a command, and a SIGKILL with results still queued.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/config/state.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/ids.h"
#include "internal/spool/spool.h"
#include "tests/integration/process.h"
#include "tests/integration/run_fixture.h"
#include "tests/testutil/testutil.h"
#include "tools/devplane/keys.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace dovevav::integration {
namespace {

// Follows one agent from first boot to a clean stop. The later counts depend on the exact set of
// commands pushed here, so adding one means adjusting the total of results near the end.
TEST_F(RunTest, EnrolsAndAnswersSignedCommands) {
  const std::string config_path = WriteConfig("a");
  auto agent = Start("a");
  // Waiting for the hello also orders the test: enrollment is over by then, so the files and
  // records can be checked without polling.
  const base::Json hello = HelloPayload(0);
  EXPECT_EQ(hello["reconnectReason"], "initial");

  // Enrollment: the token was trimmed, the files hold the new identity, the token is gone.
  auto record = server_->LatestAgent();
  ASSERT_TRUE(record);
  const std::string me = record->AgentID;
  EXPECT_EQ(AgentID("a"), me);
  // The agent writes its new ID back into config.json as well as into its state file; both must
  // agree with the control plane's record.
  EXPECT_EQ(config::Load(config_path)->AgentID, me);
  EXPECT_FALSE(testutil::Exists(TokenPath("a")));
  EXPECT_EQ(record->AgentVersion, "0.1.0-dev");
  EXPECT_EQ(Logs("a", "no agent state file yet; this is a first boot").size(), 1u);
  EXPECT_EQ(Logs("a", "generated a new agent identity").size(), 1u);
  // Zero matches show that the test build has a command key compiled in. The shipped build logs
  // this same message once.
  EXPECT_EQ(
      Logs("a",
           "no trusted control plane signing keys are compiled in; all commands will be refused")
          .size(),
      0u);

  // An unsupported command and an expired one: durable results.
  auto unsupported = server_->PushCommand(Order("logs.read"));
  ASSERT_TRUE(unsupported.ok());
  auto r1 = server_->WaitResult(unsupported->CommandID, 30s);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->Status, "unsupported");
  // "completed" describes the journal's life cycle, not success: the command was answered and its
  // result stored, although the answer is "unsupported".
  EXPECT_EQ(JournalEntry("a", unsupported->CommandID)["state"], "completed");
  auto expired_order = Order("logs.read");
  // A negative lifetime makes the command already expired when it is pushed, so no waiting is
  // needed.
  expired_order.expires_in = -1s;
  auto expired = server_->PushCommand(expired_order);
  ASSERT_TRUE(expired.ok());
  auto r2 = server_->WaitResult(expired->CommandID, 30s);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Status, "rejected");
  EXPECT_EQ(r2->Error->Code, "command_expired");

  // Refused frames: forged, addressed elsewhere, another protocol major.
  auto forged = server_->PushForgedCommand(Order("logs.read"));
  ASSERT_TRUE(forged.ok());
  devplane::AgentRecord other = *record;
  // Only the address is wrong. The frame is signed with the genuine key, so it passes the
  // signature check and reaches the check of the agent ID.
  other.AgentID = protocol::NewID("agt");
  auto foreign = devplane::BuildCommand(Order("logs.read"), other);
  ASSERT_TRUE(foreign.ok());
  // Sent as a raw frame because the receiver, `me`, differs from the agent named in the signed
  // envelope.
  server_->PushFrame(
      me, "command",
      devplane::SignCommandFrame(server_->signing_key(), foreign->Marshal()).Marshal());
  auto v2_order = Order("logs.read");
  v2_order.version = "2.0";
  auto v2 = server_->PushCommand(v2_order);
  ASSERT_TRUE(v2.ok());
  // Refused frames produce no result to wait for, so the log is the signal that each one was
  // handled. These waits also ensure the refusals happened before the journal is checked for their
  // absence.
  EXPECT_TRUE(WaitLog("a", "refusing command with an invalid signature or envelope",
                      With("level", "ERROR")));
  EXPECT_TRUE(WaitLog("a", "refusing command addressed to another agent",
                      With("envelopeAgentId", other.AgentID)));
  EXPECT_TRUE(WaitLog("a", "refusing command with an incompatible protocol version",
                      With("version", "2.0")));

  // A duplicate delivery replays the stored result; the acknowledgement is journalled.
  auto again = Order("logs.read");
  // Reusing the ID is what makes this a duplicate; a new ID would be a new command.
  again.command_id = unsupported->CommandID;
  ASSERT_TRUE(server_->PushCommand(again).ok());
  // The first run of this command logged the same message and ID, so `duplicate` is needed to tell
  // the replay apart.
  EXPECT_TRUE(WaitLog("a", "command finished", [&](const base::Json& j) {
    return j["commandId"] == unsupported->CommandID && j["duplicate"] == true;
  }));
  server_->PushControl(me, "command.result_ack", {{"commandId", unsupported->CommandID}});
  EXPECT_TRUE(Eventually(
      [&] { return JournalEntry("a", unsupported->CommandID)["resultAcknowledged"] == true; }));

  // Stopping the agent first means no further result can arrive while they are counted.
  EXPECT_EQ(Terminate(*agent), 0);
  EXPECT_EQ(Logs("a", "agent stopping").size(), 1u);
  size_t results = 0;
  for (const auto& m : server_->Messages("command.result")) {
    const std::string id = base::ParseJson(m.envelope.Payload)->at("commandId");
    EXPECT_TRUE(id == unsupported->CommandID || id == expired->CommandID) << id;
    results++;
  }
  // Two for the unsupported command (the first answer and its replay) and one for the expired
  // command: 2 + 1 = 3.
  EXPECT_EQ(results, 3u);
  // A refused frame must leave no trace in the journal, or its ID would be taken for a command
  // already seen.
  for (const std::string& id : {forged->CommandID, foreign->CommandID, v2->CommandID}) {
    EXPECT_FALSE(testutil::Exists(tmp_.Join("a/state/commands/" + id + ".json")));
  }
  ExpectNoTokensLogged("a");
}

TEST_F(RunTest, TelemetryRequestAndConfigUpdate) {
  const std::string config_path = WriteConfig("a");
  auto agent = Start("a");
  ASSERT_FALSE(HelloPayload(0).is_null());

  // The result names the snapshot that went out on the control lane.
  auto snap_order = Order("telemetry.request");
  snap_order.payload = R"({"reason":"operator"})";
  auto snap_result = Answer(snap_order);
  ASSERT_TRUE(snap_result.ok());
  EXPECT_EQ(snap_result->Status, "succeeded");
  EXPECT_EQ(snap_result->Result["reason"], "operator");
  // A missing field becomes an empty string, which the next assertion catches before the search
  // starts.
  const std::string snapshot_id = snap_result->Result.value("snapshotMessageId", "");
  ASSERT_FALSE(snapshot_id.empty());
  // The result and the snapshot are separate messages, so the snapshot may not have arrived when
  // the result has. Matching on the message ID excludes snapshots sent for other reasons.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& m : server_->Messages("telemetry.snapshot")) {
      if (m.envelope.ID == snapshot_id) return true;
    }
    return false;
  }));

  // A newer revision changes the file; the same revision again is refused and changes nothing.
  auto update = Order("config.update");
  update.payload = R"({"revision":5,"telemetryIntervalSeconds":120})";
  auto r1 = Answer(update);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->Status, "succeeded");
  EXPECT_EQ(r1->Result["revision"], 5);
  auto saved = config::Load(config_path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ConfigRevision, 5);
  EXPECT_EQ(saved->Intervals.TelemetrySeconds, 120);
  // Kept as raw text, so the later comparison detects any rewrite that alters the file, not just a
  // changed interval.
  const std::string before = testutil::ReadFileOrEmpty(config_path);
  // Same revision but 30 instead of 120: if the update were applied by mistake, the file would
  // differ.
  update.payload = R"({"revision":5,"telemetryIntervalSeconds":30})";
  auto r2 = Answer(update);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Status, "rejected");
  ASSERT_TRUE(r2->Error.has_value());
  EXPECT_EQ(r2->Error->Code, "stale_revision");
  EXPECT_EQ(testutil::ReadFileOrEmpty(config_path), before);

  EXPECT_EQ(Terminate(*agent), 0);
  ExpectNoTokensLogged("a");
}

// The shipped executable has neither of the test build's seams: it trusts no command key
// and not the test CA.
TEST_F(RunTest, TheShippedBuildTrustsNeitherTheTestKeyNorTheTestCA) {
  WriteConfig("a");
  // Started directly because Start() runs the test-key binary. The output paths are the same, so
  // Logs() and Err() still work.
  Process agent({std::string(DOVEVAV_BINARY_DIR) + "/do-vevav", "run", "--config",
                 tmp_.Join("a/config.json"), "--enrollment-token", TokenPath("a")},
                Out("a"), Err("a"));
  // Enrollment fails because the server's certificate comes from a CA this build does not trust,
  // and the process exits with 1.
  EXPECT_EQ(agent.Wait(30s).value_or(-1), 1);
  EXPECT_EQ(Logs("a",
                 "no trusted control plane signing keys are compiled in; all commands will "
                 "be refused")
                .size(),
            1u);
  const std::string err = testutil::ReadFileOrEmpty(Err("a"));
  // rfind with position 0 is a prefix test: the message must begin with this text, while the TLS
  // detail after it may vary.
  EXPECT_EQ(err.rfind("do-vevav: enroll: ", 0), 0u) << err;
  // Enrollment never completed, so the token is still unused and must stay on disk for another
  // attempt.
  EXPECT_TRUE(testutil::Exists(TokenPath("a")));
  EXPECT_FALSE(server_->LatestAgent());
}

TEST_F(RunTest, ConsumedEnrollmentTokenEndsTheProcess) {
  WriteConfig("first");
  {
    // The first agent uses up the token. WriteConfig then gives the second agent the same one,
    // since the fixture has a single token.
    auto first = Start("first");
    ASSERT_TRUE(server_->WaitMessage("agent.hello", 0, 30s).ok());
    EXPECT_EQ(Terminate(*first), 0);
  }
  WriteConfig("second");
  auto second = Start("second");
  EXPECT_EQ(second->Wait(30s).value_or(-1), 1);
  const std::string err = testutil::ReadFileOrEmpty(Err("second"));
  // Compares the whole of stderr, which works because this is the second agent's first run. The
  // third process appends to the same file, so its message is searched for instead.
  EXPECT_EQ(err,
            "do-vevav: enrollment refused and will not be retried: enrollment token has already "
            "been used\n");
  // A refused token can never succeed, so the agent deletes it, unlike the failed connection in
  // the test above, where the file is kept.
  EXPECT_FALSE(testutil::Exists(TokenPath("second")));
  // Every later start fails at reading the token.
  auto third = Start("second");
  EXPECT_EQ(third->Wait(30s).value_or(-1), 1);
  EXPECT_NE(testutil::ReadFileOrEmpty(Err("second")).find("read enrollment token"),
            std::string::npos);
}

TEST_F(RunTest, IdleStreamsAndFlushFailures) {
  // One second against the server's 250 ms pings: a healthy stream sees about four pings per
  // timeout, so only the silent server trips it.
  WriteConfig("a", [](config::Config& c) { c.Intervals.StreamIdleTimeoutSeconds = 1; });
  // Must come before the agent starts, so that its very first stream is already silent.
  server_->SetSilent(true);
  auto agent = Start("a");
  ASSERT_TRUE(server_->WaitForAgent(30s).ok());
  ASSERT_TRUE(WaitLog("a", "stream session ended", [](const base::Json& j) {
    return j["error"].get<std::string>().find("stream idle timeout") != std::string::npos;
  }));
  EXPECT_TRUE(server_->Messages("agent.hello").empty());
  server_->SetSilent(false);
  // The first hello to arrive already carries "stream_timeout" instead of "initial", because the
  // silent session ended without one.
  EXPECT_EQ(HelloPayload(0)["reconnectReason"], "stream_timeout");
  const std::string me = AgentID("a");

  struct Case {
    int status;
    // Empty when there is no message to wait for; the case is then judged by delivery alone.
    std::string log;
    bool delivered;  // the result reaches the control plane without a new acknowledgement
  };
  // Three outcomes: 400 and 413 move the message to the dead letters, 401, 429 and 503 lead to
  // another attempt, and 403 pauses flushing. The log texts all differ, so a record from an
  // earlier case cannot satisfy a later wait.
  const std::vector<Case> cases = {
      {400, "batch permanently rejected, moved to dead-letter", false},
      {401, "", true},
      {413, "message moved to dead-letter", false},
      {429, "rate limited by control plane", true},
      {503, "flush failed", true},
      {403, "flush refused: agent is revoked", false},
  };
  const std::string dead_dir = tmp_.Join("a/state/deadletter");
  // The directory may not exist before the first dead letter, which counts as zero.
  auto dead_letters = [&] {
    size_t n = 0;
    if (std::filesystem::exists(dead_dir)) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dead_dir)) n++;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t dead_before = dead_letters();
    // Armed before the push, so that the batch carrying this command's result is the one that
    // fails. The dead-letter count is taken earlier still, so a rise of exactly one belongs to
    // this case.
    server_->FailNext(devplane::Endpoint::kMessages, 1, c.status, "", 1);
    auto cmd = server_->PushCommand(Order("logs.read"));
    ASSERT_TRUE(cmd.ok());
    if (!c.log.empty()) {
      ASSERT_TRUE(WaitLog("a", c.log)) << testutil::ReadFileOrEmpty(Out("a"));
    }
    if (c.delivered) {
      EXPECT_TRUE(server_->WaitResult(cmd->CommandID, 30s).ok());
    } else if (c.status == 403) {
      // Flushing stops until the next acknowledgement; then the result goes out.
      server_->PushControl(me, "hello.ack", {{"protocolVersion", "1.0"}});
      EXPECT_TRUE(server_->WaitResult(cmd->CommandID, 30s).ok());
    } else {
      // Refused for good: a dead letter, and the journal still holds the result.
      EXPECT_TRUE(Eventually([&] { return dead_letters() == dead_before + 1; }));
      // Still unacknowledged, so the stored result is not mistaken for one the control plane has
      // received.
      EXPECT_EQ(JournalEntry("a", cmd->CommandID)["resultAcknowledged"], false);
    }
  }
  EXPECT_EQ(Terminate(*agent), 0);
  ExpectNoTokensLogged("a");
}

// The same round trip as on a stream, but with the transport switched in the config: the command
// arrives and its result returns without a stream.
TEST_F(RunTest, LongPollMode) {
  WriteConfig("a", [](config::Config& c) { c.Transport = "longpoll"; });
  auto agent = Start("a");
  ASSERT_TRUE(server_->WaitMessage("agent.hello", 0, 30s).ok());
  auto cmd = server_->PushCommand(Order("logs.read"));
  ASSERT_TRUE(cmd.ok());
  auto r = server_->WaitResult(cmd->CommandID, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "unsupported");
  EXPECT_EQ(Terminate(*agent), 0);
}

TEST_F(RunTest, SigtermWhileACommandRunsThenRestart) {
  WriteConfig("a");
  auto agent = Start("a");
  ASSERT_TRUE(server_->WaitMessage("agent.hello", 0, 30s).ok());
  // The sleep lasts 60 s but Terminate waits 30 s, so a status of 0 is possible only if the
  // command is cancelled and not waited out.
  auto cmd = server_->PushCommand(Sleep(60000));
  ASSERT_TRUE(cmd.ok());
  // Without this wait SIGTERM could arrive before the command starts, and the test would miss the
  // case it is for.
  ASSERT_TRUE(Eventually([&] { return JournalEntry("a", cmd->CommandID)["state"] == "running"; }));
  // SIGTERM cancels the command; run waits for its task and exits 0.
  EXPECT_EQ(Terminate(*agent), 0);
  EXPECT_EQ(JournalEntry("a", cmd->CommandID)["state"], "aborted");
  EXPECT_TRUE(WaitLog("a", "command finished", With("commandId", cmd->CommandID)));

  // The next process delivers the result, whether from the lane or the journal.
  auto again = Start("a");
  auto r = server_->WaitResult(cmd->CommandID, 30s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "aborted");
  // Index 1 is the second process's hello. Its reason is "process_start" because the agent already
  // has an identity; "initial" belongs to the first boot.
  EXPECT_EQ(HelloPayload(1)["reconnectReason"], "process_start");
  EXPECT_EQ(Terminate(*again), 0);
}

TEST_F(RunTest, SigkillWithRefusedResultsLosesNothing) {
  WriteConfig("a");
  auto agent = Start("a");
  ASSERT_TRUE(server_->WaitMessage("agent.hello", 0, 30s).ok());
  // From now on every batch is refused.
  server_->FailNext(devplane::Endpoint::kMessages, 1000000, 503);
  std::vector<std::string> commands;
  for (int i = 0; i < 5; i++) {
    auto cmd = server_->PushCommand(Order("logs.read"));
    ASSERT_TRUE(cmd.ok());
    commands.push_back(cmd->CommandID);
  }
  // Waits for five finished commands, so that each has a result before the kill.
  ASSERT_TRUE(WaitLog("a", "command finished", {}, commands.size()));
  agent->Signal(SIGKILL);
  // 128 + 9 = 137 confirms that the signal ended the process, with no orderly shutdown to save
  // anything.
  ASSERT_EQ(agent->Wait(10s).value_or(-1), 128 + SIGKILL);

  // What the lane held when the process died.
  std::vector<std::string> queued;
  {
    // Opened only once the agent is dead, and closed at the end of this block, before the next
    // agent opens the same lane.
    auto lane = spool::Spool::Open({.lane = "control", .dir = tmp_.Join("a/state/outbox")}, {});
    ASSERT_TRUE(lane.ok());
    // The limits are far above what five commands can queue, so nothing is cut off. The type
    // filter leaves out other messages that share the lane.
    for (const auto& env : (*lane)->Peek(1000, 1 << 30)) {
      if (env.Type == "command.result") queued.push_back(env.ID);
    }
  }
  ASSERT_EQ(queued.size(), commands.size());

  // The control plane comes back (same address and records, no refusals); so does the agent.
  server_.reset();
  // The old server must be gone by now, because the new one binds the same port. It starts without
  // the armed failures.
  StartServer();
  auto again = Start("a");
  ASSERT_TRUE(Eventually([&] {
    // Compares message IDs, not command IDs, so the very messages found in the lane must arrive. A
    // set ignores repeats: a message sent twice is acceptable, a lost one is not.
    std::set<std::string> got;
    for (const auto& m : server_->Messages("command.result")) got.insert(m.envelope.ID);
    for (const auto& id : queued) {
      if (!got.count(id)) return false;
    }
    return true;
  })) << testutil::ReadFileOrEmpty(Out("a"));
  // One second is enough, since the results have already arrived; this checks that each command
  // can be matched to its own.
  for (const auto& id : commands) EXPECT_TRUE(server_->WaitResult(id, 1s).ok());
  EXPECT_EQ(Terminate(*again), 0);
}

}  // namespace
}  // namespace dovevav::integration
