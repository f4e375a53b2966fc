/*
 * Puts commands into the journal in the state a crash would leave them, restarts the executor over
 * that journal, and checks how each command is settled. In the fixture tests the entries are
 * written first, Reopen() stands for the restart, and SettleExpired() or RecoverAll() then returns
 * outcomes to compare with the entry states. Registered factories stay in force across Reopen(),
 * and a shared Script supplies the behaviour of the commands they build and counts executions,
 * recoveries and cleanups. The last tests need no restart: they cover the envelope rebuilt from an
 * entry and the errors of the registry.
 */
#include <gtest/gtest.h>

#include "internal/dispatch/executor.h"
#include "internal/protocol/ids.h"
#include "tests/dispatch/dispatch_fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::dispatch {
namespace {

using command::Command;
using command::Deps;
using command::Handle;
using command::kErrNoRecoveryState;
using command::kErrUnsupportedCommand;
using command::LastJournalledStep;
using command::Outcome;
using command::RecoveryFactory;
using command::Registry;
using command::Succeeded;
using fixtures::CommandID;
using fixtures::MakeEnvelope;
using fixtures::Script;
using fixtures::ScriptFactory;

// Adds to the executor fixture a way to write journal entries directly. Sending the command
// through the executor would carry it on to a result, and no half-done entry would be left to
// recover.
class RecoveryTest : public fixtures::ExecutorFixture {
 protected:
  // Leaves an entry "running" with a step on disk, as a crash in the middle of the command
  // would (a step record is written with the entry's next write, here the mark).
  void LeaveRunning(int i, const std::string& type, const std::string& key = "app_1") {
    // The order matters: the step is appended before the mark, whose write carries it to disk.
    // With the two swapped, nothing later in this helper would write the step, and
    // RecoveryFactoryOutcomes, which reads "fetch" back after the restart, depends on it.
    ASSERT_TRUE(journal_->Receive("h", MakeEnvelope(CommandID(i), type, key)).ok());
    ASSERT_OK(journal_->AppendStep(CommandID(i), "fetch", "started"));
    ASSERT_TRUE(journal_->MarkRunning(CommandID(i)).ok());
  }
};

TEST_F(RecoveryTest, ExpiredCommandsThatNeverStartedAreSettled) {
  auto s = std::make_shared<Script>();
  registry_.Register("container.stop", ScriptFactory(s));
  // Two commands accepted but never started (a crash between the two steps), one of them
  // past its expiry, and one that is running.
  auto expired = MakeEnvelope(CommandID(1));
  expired.ExpiresAt = "2026-03-01T09:59:00.000Z";
  ASSERT_TRUE(journal_->Receive("h1", expired).ok());
  const auto later = MakeEnvelope(CommandID(2), "container.stop", "app_2");
  ASSERT_TRUE(journal_->Receive("h2", later).ok());
  LeaveRunning(3, "container.stop", "app_3");
  Reopen();

  // Just entry 1 qualifies. Entry 2 is still "received" but has not expired, and entry 3 has
  // started, so settling it is left to RecoverAll().
  auto outcomes = executor_->SettleExpired();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].CommandID, CommandID(1));
  ASSERT_TRUE(outcomes[0].Result.has_value());
  EXPECT_EQ(outcomes[0].Result->Status, "rejected");
  EXPECT_EQ(outcomes[0].Result->Error->Code, "command_expired");
  EXPECT_EQ(outcomes[0].Result->Error->Message, "command expired at 2026-03-01T09:59:00.000Z");
  // Settled for good: a terminal entry holding the result, to be sent until acknowledged and
  // then collected.
  EXPECT_EQ(EntryState(CommandID(1)), "failed");
  auto unacked = journal_->UnacknowledgedResults();
  ASSERT_EQ(unacked.size(), 1u);
  EXPECT_EQ(unacked[0].CommandID, CommandID(1));
  EXPECT_EQ(EntryState(CommandID(2)), "received");
  EXPECT_EQ(EntryState(CommandID(3)), "running");
  // A settled entry is no longer a candidate, so calling this again cannot give the same command a
  // second result.
  EXPECT_TRUE(executor_->SettleExpired().empty());

  // The unexpired one still runs when it is delivered again.
  auto out = RunCmd(later);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_TRUE(out->Result.has_value());
  EXPECT_EQ(out->Result->Status, "succeeded");
  // The one execution belongs to `later`: the expired command was rejected without its script
  // being run.
  EXPECT_EQ(s->executions.load(), 1);
}

// No recovery factory is registered for container.stop here, so the executor has nothing to ask
// and closes the entry itself, with an error that the sender may retry.
TEST_F(RecoveryTest, CommandWithoutRecoveryIsClosedAsInterrupted) {
  LeaveRunning(1, "container.stop");
  Reopen();  // the restart
  auto outcomes = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(outcomes.size(), 1u);
  const auto& o = outcomes[0];
  EXPECT_EQ(o.CommandID, CommandID(1));
  EXPECT_EQ(o.Type, "container.stop");
  EXPECT_FALSE(o.Reconciled);
  ASSERT_TRUE(o.Result.has_value());
  EXPECT_EQ(o.Result->Status, "aborted");
  EXPECT_EQ(o.Result->Error->Code, "agent_restarted");
  EXPECT_EQ(o.Result->Error->Message, "the agent restarted while this command was running");
  EXPECT_TRUE(o.Result->Error->Retryable);
  EXPECT_EQ(o.Result->Result, (base::Json{{"interruptedType", "container.stop"}}));
  EXPECT_EQ(o.Result->Attempt, 1);
  EXPECT_EQ(EntryState(CommandID(1)), "aborted");
  EXPECT_EQ(logs_.Find("command was interrupted by a restart; reporting agent_restarted").size(),
            1u);

  // Exactly one result: nothing is left running, so a second pass settles nothing, and a
  // redelivery replays the journalled result.
  EXPECT_TRUE(journal_->RunningCommandIDs().empty());
  // RecoverAll() works on entries that are still running. The first pass moved this one to
  // "aborted", which is what makes a repeated pass harmless.
  EXPECT_TRUE(executor_->RecoverAll(base::Context::Background()).empty());
  auto redelivered = RunCmd(MakeEnvelope(CommandID(1)));
  ASSERT_TRUE(redelivered.ok());
  EXPECT_TRUE(redelivered->Duplicate);
  // Comparing the JSON forms covers every serialised field at once, so the replay has to match the
  // first report and not merely carry the same status.
  EXPECT_EQ(protocol::ToJson(*redelivered->Result), protocol::ToJson(*o.Result));
  ASSERT_EQ(journal_->UnacknowledgedResults().size(), 1u);
}

// Three entries of one type get three different answers from the same factory: no recovery state,
// a real error, and a usable command. The outcomes are checked by index, so the test relies on
// them coming back in the order of the command IDs.
TEST_F(RecoveryTest, RecoveryFactoryOutcomes) {
  auto s = std::make_shared<Script>();
  std::string seen_step;
  // A recovery runs as the attempt that was interrupted, hence attempt 1, and under a deadline of
  // its own, although the background context passed to RecoverAll() has none. The entry is read
  // through the handle to show that steps from before the restart can be seen here.
  s->recover = [&](const base::Context& ctx, Handle& h) -> base::Result<Outcome> {
    EXPECT_EQ(h.Attempt, 1);
    EXPECT_TRUE(ctx.Deadline().has_value());
    seen_step = LastJournalledStep(h.Entry().value());
    h.CompleteStep("rollback", "succeeded");
    return Succeeded({{"rolledBack", true}});
  };
  registry_.RegisterRecovery(
      "application.deploy",
      [s](const journal::Entry& e, const Deps&) -> base::Result<std::unique_ptr<Command>> {
        // This error means that there is nothing to rebuild from, which is an expected answer. It
        // ends in the same agent_restarted result as the error for entry 2 but does not cause a
        // warning.
        if (e.CommandID == CommandID(1)) return kErrNoRecoveryState;
        if (e.CommandID == CommandID(2)) return base::Error::New("state file unreadable");
        return std::unique_ptr<Command>(new fixtures::ScriptedCommand(s));
      });
  LeaveRunning(1, "application.deploy", "app_a");
  LeaveRunning(2, "application.deploy", "app_b");
  LeaveRunning(3, "application.deploy", "app_c");
  Reopen();
  auto outcomes = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(outcomes.size(), 3u);

  EXPECT_FALSE(outcomes[0].Reconciled);
  EXPECT_EQ(outcomes[0].Result->Error->Code, "agent_restarted");
  EXPECT_FALSE(outcomes[1].Reconciled);
  EXPECT_EQ(outcomes[1].Result->Error->Code, "agent_restarted");
  // Only the real rebuild failure is worth a warning.
  auto warnings = logs_.Find("could not rebuild the command for recovery");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Attr("commandId"), CommandID(2));
  EXPECT_EQ(warnings[0].Attr("error"), "state file unreadable");
  // Counts warnings of every text, so closing entries 1 and 2 as interrupted must not add one of
  // its own.
  EXPECT_EQ(logs_.Count(logging::Level::kWarn), 1);

  EXPECT_TRUE(outcomes[2].Reconciled);
  EXPECT_EQ(outcomes[2].Result->Status, "succeeded");
  EXPECT_EQ(outcomes[2].Result->Result, (base::Json{{"rolledBack", true}}));
  // Entry 3 had two steps recorded in all, "fetch" before the restart and "rollback" during the
  // recovery, yet the result lists one.
  ASSERT_EQ(outcomes[2].Result->Steps.size(), 1u);
  EXPECT_EQ(seen_step, "fetch");
  // Cleanup belongs to commands that were built. The factory returned an error for entries 1 and
  // 2, so entry 3 accounts for the single call.
  EXPECT_EQ(s->cleanups.load(), 1);
  EXPECT_EQ(EntryState(CommandID(3)), "completed");
  EXPECT_TRUE(journal_->RunningCommandIDs().empty());
}

// Two interrupted commands share one key, so the second can be recovered only after the first has
// given the key back, even though that first recovery ended in an error.
TEST_F(RecoveryTest, SameResourceKeyIsFreeAgainForTheNext) {
  auto s = std::make_shared<Script>();
  s->recover = [&](const base::Context&, Handle& h) -> base::Result<Outcome> {
    EXPECT_FALSE(executor_->Acquire(h.ResourceKey, "intruder"));  // held while recovering
    // A deadline error still settles the command: it becomes "aborted" with code "timeout" and
    // counts as reconciled. This differs from kErrNotReconciled, which leaves the entry running.
    return base::Wrap(base::kDeadlineExceeded, "waiting for container");
  };
  registry_.RegisterRecovery(
      "application.deploy",
      [s](const journal::Entry&, const Deps&) -> base::Result<std::unique_ptr<Command>> {
        return std::unique_ptr<Command>(new fixtures::ScriptedCommand(s));
      });
  LeaveRunning(1, "application.deploy", "app_x");
  LeaveRunning(2, "application.deploy", "app_x");
  Reopen();
  auto outcomes = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.Reconciled) << o.CommandID;
    EXPECT_EQ(o.Result->Status, "aborted");
    EXPECT_EQ(o.Result->Error->Code, "timeout");
  }
  // Had the first recovery kept the key, the second entry would have been closed as busy without
  // its script being called, and the count would have stopped at 1.
  EXPECT_EQ(s->recoveries.load(), 2);
  EXPECT_TRUE(executor_->Acquire("app_x", "after"));
}

// A recovery that reconciled nothing reports nothing: the entry stays running for the next
// start, and until then the command keeps its key and its application's, whatever key another
// command of that application carries.
TEST_F(RecoveryTest, NothingReconciledStaysRunningAndHoldsItsApplication) {
  auto s = std::make_shared<Script>();
  // The application is held under a key of its own, "app:app_1", beside the resource key "key_1"
  // from the envelope. The two are separate, so a command with another resource key can still
  // collide.
  s->application = "app_1";
  s->recover = [&](const base::Context&, Handle&) -> base::Result<Outcome> {
    // The counter already includes the call in progress, so it reads 1 during the start-up
    // recovery and 2 after the next Reopen().
    if (s->recoveries.load() == 1) return base::Wrap(command::kErrNotReconciled, "engine down");
    return Succeeded();
  };
  // Both registrations are needed: the recovery factory rebuilds the command for RecoverAll(),
  // while the ordinary one serves the deliveries made further down.
  registry_.Register("application.deploy", ScriptFactory(s));
  registry_.RegisterRecovery(
      "application.deploy",
      [s](const journal::Entry&, const Deps&) -> base::Result<std::unique_ptr<Command>> {
        return std::unique_ptr<Command>(new fixtures::ScriptedCommand(s));
      });
  LeaveRunning(1, "application.deploy", "key_1");
  Reopen();
  auto first = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].Unsettled);
  EXPECT_FALSE(first[0].Result.has_value());
  EXPECT_EQ(EntryState(CommandID(1)), "running");
  EXPECT_TRUE(journal_->UnacknowledgedResults().empty());

  // Its resource key, key_2, is free, so the refusal can come only from the shared application, as
  // the message confirms.
  auto other = MakeEnvelope(CommandID(2), "application.deploy", "key_2");
  other.Payload = R"({"applicationId":"app_1"})";
  auto refused = RunCmd(other);
  ASSERT_TRUE(refused.ok() && refused->Result) << refused.error().Message();
  EXPECT_EQ(refused->Result->Status, "rejected");
  EXPECT_EQ(refused->Result->Error->Code, "resource_busy");
  EXPECT_EQ(refused->Result->Error->Message, "resource app:app_1 is busy with another command");
  // A redelivery of the unsettled command is recognised as a duplicate, but there is no result to
  // replay yet. The script must not be executed either, since the first run may have done part of
  // the work.
  auto again = RunCmd(MakeEnvelope(CommandID(1), "application.deploy", "key_1"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Duplicate);
  EXPECT_FALSE(again->Result.has_value());
  EXPECT_EQ(s->executions.load(), 0);

  // The script outlives the restart and keeps its count, so this recovery is the second call and
  // succeeds.
  Reopen();  // the next start
  auto second = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].Unsettled);
  ASSERT_TRUE(second[0].Result.has_value());
  EXPECT_EQ(second[0].Result->Status, "succeeded");
  EXPECT_EQ(EntryState(CommandID(1)), "completed");
  EXPECT_TRUE(executor_->Acquire("app:app_1", "after"));
}

// A recovery that reconciled nothing is tried again while the agent runs, with a growing
// delay, until an attempt settles it: that one result is journalled and handed on, and only
// then are the command's keys free. Until then it holds its application, a redelivery is
// "already running", a second recovery of the entry does nothing, and only the first failed
// attempts (and then those at each doubling of their count) are logged as warnings.
TEST_F(RecoveryTest, UnsettledRecoveryIsRetriedWhileTheAgentRuns) {
  constexpr int kFailures = 4;  // the start-up recovery and three retries
  auto s = std::make_shared<Script>();
  s->application = "app_1";
  s->recover = [&](const base::Context&, Handle&) -> base::Result<Outcome> {
    // Calls 1 to 4 fail and call 5 succeeds.
    if (s->recoveries.load() <= kFailures) {
      return base::Wrap(command::kErrNotReconciled, "engine down");
    }
    return Succeeded({{"recovered", true}});
  };
  registry_.Register("application.deploy", ScriptFactory(s));
  registry_.RegisterRecovery(
      "application.deploy",
      [s](const journal::Entry&, const Deps&) -> base::Result<std::unique_ptr<Command>> {
        return std::unique_ptr<Command>(new fixtures::ScriptedCommand(s));
      });
  // The retry task calls on_recovered_ from its own thread while the test looks at `handed`, so
  // both sides take this lock.
  std::mutex mu;
  std::vector<RecoveryOutcome> handed;
  // Results of retries arrive here because RecoverAll() returned long before. The outcome of the
  // start-up recovery itself goes back to the caller instead, so `handed` stays empty until a
  // retry succeeds.
  on_recovered_ = [&](const RecoveryOutcome& o) {
    std::lock_guard lock(mu);
    handed.push_back(o);
  };
  LeaveRunning(1, "application.deploy", "key_1");
  Reopen();
  auto first = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].Unsettled);

  registry_.Register("container.stop", ScriptFactory(std::make_shared<Script>()));
  // Each call in the loop uses a new ID, 11 to 14, and the last one uses 2, so none is answered as
  // a redelivery of an earlier one. Type and resource key differ from the deploy; the application
  // is all they share.
  auto other = [](int i) {
    auto env = MakeEnvelope(CommandID(i), "container.stop", "key_2");
    env.Payload = R"({"applicationId":"app_1"})";
    return env;
  };
  base::Duration delay = kRecoveryRetryFirstDelay;
  // Each pass covers one wait and the retry that follows it. In pass 1 the count goes from 1 to 2;
  // in pass 4 it goes from 4 to 5, and that fifth call is the one that succeeds.
  for (int attempt = 1; attempt <= kFailures; ++attempt) {
    // The clock may be moved only once the task is asleep. If it moved earlier, the delay would be
    // counted from the later time and the retry would not come when the test expects it.
    ASSERT_TRUE(fixtures::Eventually([&] { return clock_.Sleepers() == 1; }))
        << "no retry is waiting before attempt " << attempt;
    EXPECT_EQ(EntryState(CommandID(1)), "running");
    auto refused = RunCmd(other(10 + attempt));
    ASSERT_TRUE(refused.ok() && refused->Result);
    EXPECT_EQ(refused->Result->Status, "rejected");
    auto again = RunCmd(MakeEnvelope(CommandID(1), "application.deploy", "key_1"));
    ASSERT_TRUE(again.ok() && again->Progress);
    EXPECT_EQ(again->Progress->Message, "already running");
    EXPECT_TRUE(executor_->RecoverAll(base::Context::Background()).empty());
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(handed.empty());
    }
    // Stopping one millisecond short and then adding it pins the delay from both sides: not
    // earlier, and not later.
    clock_.Advance(delay - std::chrono::milliseconds(1));
    EXPECT_EQ(s->recoveries.load(), attempt) << "retried before its delay";
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(fixtures::Eventually([&] { return s->recoveries.load() == attempt + 1; }));
    // Mirrors the expected schedule: the delay doubles after each failed retry until it reaches
    // the maximum.
    delay = std::min<base::Duration>(delay * 2, kRecoveryRetryMaxDelay);
  }
  // The count reaches 5 inside the callback, before the result has been journalled and handed on,
  // so the end of the loop does not yet mean that `handed` is filled.
  ASSERT_TRUE(fixtures::Eventually([&] {
    std::lock_guard lock(mu);
    return !handed.empty();
  }));
  executor_->StopRecoveryRetries();  // returns once the task has ended by itself

  // No lock is needed from here on: the retry task has ended, so nothing else writes to `handed`.
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_TRUE(handed[0].Result.has_value());
  EXPECT_TRUE(handed[0].Reconciled);
  EXPECT_EQ(handed[0].Result->Status, "succeeded");
  EXPECT_EQ(EntryState(CommandID(1)), "completed");
  EXPECT_EQ(s->recoveries.load(), kFailures + 1);
  // The kind of command that was refused in every pass now runs, which shows that the application
  // is free. The Acquire() below shows the same for the deploy's resource key.
  auto runs = RunCmd(other(2));
  ASSERT_TRUE(runs.ok() && runs->Result);
  EXPECT_EQ(runs->Result->Status, "succeeded");
  EXPECT_TRUE(executor_->Acquire("key_1", "after"));
  // Failed retries 1 and 2 say so; the third is quiet until the count doubles again.
  EXPECT_EQ(logs_.Find("recovery reconciled nothing again; trying again later").size(), 3u);
  // Four attempts failed, but just the three retries log this text; the failure at start-up is not
  // among them. Of the three records, two are warnings and one has another level.
  size_t warned = 0;
  for (const auto& r : logs_.Find("recovery reconciled nothing again; trying again later")) {
    warned += r.level == logging::Level::kWarn ? 1 : 0;
  }
  EXPECT_EQ(warned, 2u);
}

// Stopping the retry task, while it waits or in the middle of an attempt, reports nothing:
// the entry stays running, and the next start recovers it.
TEST_F(RecoveryTest, StoppedRetryLeavesTheCommandForTheNextStart) {
  // The factory captures this pointer by reference, so each pass can put in a fresh script with
  // its counts at zero. Registering the factory again inside the loop is not possible: a duplicate
  // registration stops the process.
  std::shared_ptr<Script> s;
  registry_.RegisterRecovery(
      "application.deploy",
      [&s](const journal::Entry&, const Deps&) -> base::Result<std::unique_ptr<Command>> {
        return std::unique_ptr<Command>(new fixtures::ScriptedCommand(s));
      });
  std::atomic<int> handed{0};
  on_recovered_ = [&](const RecoveryOutcome&) { ++handed; };
  std::atomic<bool> down{true};
  for (const bool mid_attempt : {false, true}) {
    SCOPED_TRACE(mid_attempt ? "in an attempt" : "while waiting");
    s = std::make_shared<Script>();
    s->application = "app_1";
    down = true;
    // The flag is captured by value because the script stores this callback, while the loop
    // variable ends with its pass.
    s->recover = [&, mid_attempt](const base::Context& ctx, Handle&) -> base::Result<Outcome> {
      if (!down.load()) return Succeeded();
      // Call 1 is the start-up recovery and call 2 the first retry. That retry blocks until
      // StopRecoveryRetries() cancels its context, and then reports that nothing was reconciled.
      if (mid_attempt && s->recoveries.load() == 2) ctx.Wait();  // until the stop
      return base::Wrap(command::kErrNotReconciled, "engine down");
    };
    // The first pass ends with entry 1 completed, so the second needs another ID to leave a new
    // running entry. The key can be reused because completion released it.
    const int id = mid_attempt ? 2 : 1;
    LeaveRunning(id, "application.deploy", "key_1");
    Reopen();
    ASSERT_TRUE(executor_->RecoverAll(base::Context::Background())[0].Unsettled);
    ASSERT_TRUE(fixtures::Eventually([&] { return clock_.Sleepers() == 1; }));
    if (mid_attempt) {
      // Waiting for the second call makes sure that the stop lands inside the attempt and not in
      // the sleep before it.
      clock_.Advance(kRecoveryRetryFirstDelay);
      ASSERT_TRUE(fixtures::Eventually([&] { return s->recoveries.load() == 2; }));
    }
    executor_->StopRecoveryRetries();
    EXPECT_EQ(handed.load(), 0);
    EXPECT_EQ(EntryState(CommandID(id)), "running");

    // Cleared only after the retries have stopped. Any earlier, a retry could succeed and settle
    // the entry, and nothing would be left for the next start.
    down = false;
    Reopen();  // the next start
    auto next = executor_->RecoverAll(base::Context::Background());
    ASSERT_EQ(next.size(), 1u);
    ASSERT_TRUE(next[0].Result.has_value());
    EXPECT_EQ(next[0].Result->Status, "succeeded");
    EXPECT_EQ(handed.load(), 0);  // the start-up's result is the caller's to send
  }
}

TEST_F(RecoveryTest, BusyResourceAndUnreadableEntry) {
  auto s = std::make_shared<Script>();
  registry_.RegisterRecovery(
      "application.deploy",
      [s](const journal::Entry&, const Deps&) -> base::Result<std::unique_ptr<Command>> {
        return std::unique_ptr<Command>(new fixtures::ScriptedCommand(s));
      });
  LeaveRunning(1, "application.deploy", "app_y");
  LeaveRunning(2, "container.stop", "app_z");
  Reopen();
  // Taken after Reopen(), because keys held before a restart do not carry over to the executor
  // that performs the recovery.
  ASSERT_TRUE(executor_->Acquire("app_y", "someone"));
  // Entry 2 becomes unreadable after the journal was opened.
  testutil::WriteFile(dir_.Join("commands/" + CommandID(2) + ".json"), "{\"commandId\":", 0600);

  // The unreadable entry gives no outcome and does not keep entry 1 from being settled. It is
  // logged and stays in the running list, so it is neither reported as finished nor forgotten.
  auto outcomes = executor_->RecoverAll(base::Context::Background());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].CommandID, CommandID(1));
  EXPECT_FALSE(outcomes[0].Reconciled);
  EXPECT_EQ(outcomes[0].Result->Error->Code, "agent_restarted");
  // The factory for this type exists, but with the key taken the script's recovery is not run at
  // all.
  EXPECT_EQ(s->recoveries.load(), 0);
  EXPECT_EQ(logs_.Find("resource is busy during recovery; reporting agent_restarted").size(), 1u);
  auto unreadable = logs_.Find("could not read a running journal entry");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].Attr("commandId"), CommandID(2));
  EXPECT_EQ(journal_->RunningCommandIDs(), std::vector<std::string>{CommandID(2)});
}

// The entry has no message ID to hand on, so the envelope must bring a valid one of its own. The
// entry here also sets no attempt and has no steps, which gives attempt 1 and an empty last step.
TEST(RecoveryEnvelopeTest, BuiltFromTheEntry) {
  journal::Entry e;
  e.CommandID = CommandID(5);
  e.Type = "application.deploy";
  e.ExpiresAt = "2030-01-01T00:00:00.000Z";
  e.ResourceKey = "app_q";
  const auto env = RecoveryEnvelope(e);
  EXPECT_OK(protocol::ValidateID("msg", env.ID));
  EXPECT_EQ(env.Type, e.Type);
  EXPECT_EQ(env.CommandID, e.CommandID);
  EXPECT_EQ(env.ExpiresAt, e.ExpiresAt);
  EXPECT_EQ(env.ResourceKey, e.ResourceKey);
  EXPECT_EQ(env.Attempt, 1);
  EXPECT_EQ(env.TimeoutSeconds, 0);
  EXPECT_EQ(LastJournalledStep(e), "");
}

TEST(RegistryDeathTest, DuplicateRegistrationStopsTheProcess) {
  // In this style the child process runs the test binary again from the start instead of going on
  // from a fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Registry r;
        r.Register("x.y", fixtures::ScriptFactory(std::make_shared<Script>()));
        r.Register("x.y", fixtures::ScriptFactory(std::make_shared<Script>()));
      },
      "dispatch: duplicate registration for command type x.y");
  // Recovery factories have a duplicate check and a message of their own. Both expected texts are
  // matched as regular expressions, so the dot in "x.y" matches any character.
  EXPECT_DEATH(
      {
        Registry r;
        RecoveryFactory f = [](const journal::Entry&, const Deps&) { return kErrNoRecoveryState; };
        r.RegisterRecovery("x.y", f);
        r.RegisterRecovery("x.y", f);
      },
      "dispatch: duplicate recovery registration for x.y");
}

TEST(RegistryTest, DispatchErrors) {
  Registry r;
  auto env = MakeEnvelope(CommandID(1), "logs.read");
  // Empty Deps are enough, because the lookup fails before any factory could use them.
  auto cmd = r.Dispatch(env, Deps{});
  ASSERT_FALSE(cmd.ok());
  EXPECT_TRUE(base::Is(cmd.error(), kErrUnsupportedCommand));
  EXPECT_EQ(cmd.error().Message(), "unsupported command: logs.read");
}

}  // namespace
}  // namespace dovevav::dispatch
