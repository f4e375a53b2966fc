/*
 * Drives whole command deliveries through the executor and checks both the answer a caller gets
 * and the entry the journal keeps. A test typically registers a Script under a command type, sends
 * an envelope with RunCmd, then compares the returned RunOutcome with the journal and with the
 * script's own counters. Redeliveries are made by sending the same envelope again, and the
 * execution counter shows whether the command really ran a second time. Where the order of events
 * matters, a Gate holds a command inside its execute step while other deliveries arrive. Expiry
 * and durations follow the fixture's clock_, while command timeouts run on real time.
 */
#include "internal/dispatch/executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/protocol/timestamp.h"
#include "tests/dispatch/dispatch_fixtures.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::dispatch {
namespace {

using command::Command;
using command::Deps;
using command::Handle;
using command::Outcome;
using command::Succeeded;
using fixtures::CommandID;
using fixtures::Eventually;
using fixtures::Gate;
using fixtures::MakeEnvelope;
using fixtures::Script;
using fixtures::ScriptFactory;

class ExecutorTest : public fixtures::ExecutorFixture {};

// Covers deliveries turned away before the journal is touched. The fixture's clock stands at
// 10:00:00.000, as the expected StartedAt shows, so the first case is late by a single
// millisecond. A malformed expiry counts as a bad payload, not as an expired command.
TEST_F(ExecutorTest, ExpiredOrMalformedExpiryIsRejectedWithoutJournal) {
  struct Case {
    std::string expires_at;
    std::string code, message;
  } cases[] = {
      {"2026-03-01T09:59:59.999Z", "command_expired",
       "command expired at 2026-03-01T09:59:59.999Z"},
      {"yesterday", "invalid_payload", "expiresAt is not a valid timestamp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto env = MakeEnvelope(CommandID(++n));
    env.ExpiresAt = c.expires_at;
    // An attempt of 0 goes in and the result is expected to carry 1, so a reported attempt number
    // starts at 1 even if the envelope holds none.
    env.Attempt = 0;
    auto out = RunCmd(env);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->Result.has_value());
    EXPECT_FALSE(out->Duplicate);
    const auto& r = *out->Result;
    EXPECT_EQ(r.Status, "rejected");
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
    EXPECT_FALSE(r.Error->Retryable);
    EXPECT_EQ(r.Attempt, 1);
    EXPECT_EQ(r.StartedAt, "2026-03-01T10:00:00.000Z");
    // A command that never ran has no duration: both times are the moment of the rejection.
    EXPECT_EQ(r.FinishedAt, r.StartedAt);
    // ENOENT means that no entry was created, so a later delivery of this ID would find nothing
    // stored to replay.
    EXPECT_TRUE(base::IsErrno(journal_->Get(env.CommandID).error(), ENOENT));
  }
}

// Follows one command through its first run, its journal entry and a second delivery. The second
// RunCmd gets the same envelope, and the stored result must come back unchanged without another
// execution.
TEST_F(ExecutorTest, RunsOnceAndReplaysTheStoredResult) {
  auto s = std::make_shared<Script>();
  s->execute = [this](const base::Context&, Handle& h) -> base::Result<Outcome> {
    EXPECT_EQ(h.Attempt, 3);
    // Moving the fake clock inside the command makes the expected DurationMs exactly 250, whatever
    // real time the test takes.
    clock_.Advance(std::chrono::milliseconds(250));
    h.CompleteStep("stop", "succeeded");
    return Succeeded({{"stopped", true}});
  };
  registry_.Register("container.stop", ScriptFactory(s));
  auto env = MakeEnvelope(CommandID(1));
  env.Attempt = 3;

  auto first = RunCmd(env);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->Result.has_value());
  EXPECT_FALSE(first->Duplicate);
  const auto& r = *first->Result;
  EXPECT_EQ(r.CommandID, env.CommandID);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.DurationMs, 250);
  EXPECT_EQ(r.Attempt, 3);
  EXPECT_EQ(r.Result, (base::Json{{"stopped", true}}));
  EXPECT_FALSE(r.Error.has_value());
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Step, "stop");
  // Clean-up also runs after a success, not just after an error.
  EXPECT_EQ(s->cleanups.load(), 1);

  auto entry = journal_->Get(env.CommandID);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->State, "completed");
  // The hash is taken over the signed text that RunCmd passes as the first argument to Run, here
  // "signed:" plus the command ID, and not over the parsed envelope.
  EXPECT_EQ(entry->EnvelopeSHA256, base::EncodeHex(base::Sha256("signed:" + env.CommandID)));
  ASSERT_TRUE(entry->Result.has_value());
  // Comparing the serialised forms covers every serialised field at once, so the stored copy may
  // not differ from the returned one even in its timestamps or steps.
  EXPECT_EQ(protocol::ToJson(*entry->Result), protocol::ToJson(r));

  auto again = RunCmd(env);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Duplicate);
  ASSERT_TRUE(again->Result.has_value());
  EXPECT_EQ(protocol::ToJson(*again->Result), protocol::ToJson(r));
  EXPECT_EQ(s->executions.load(), 1);
  EXPECT_EQ(logs_.Find("duplicate command, replaying stored result").size(), 1u);
}

// A redelivery that arrives after the command's expiry gets what the journal knows: the
// stored result of a command that ran (not a rejection contradicting it), and for one that
// was accepted but never started a rejection that is journalled.
TEST_F(ExecutorTest, RedeliveryAfterExpiryAnswersFromTheJournal) {
  auto s = std::make_shared<Script>();
  s->execute = [](const base::Context&, Handle&) -> base::Result<Outcome> {
    return Succeeded({{"stopped", true}});
  };
  registry_.Register("container.stop", ScriptFactory(s));
  auto env = MakeEnvelope(CommandID(1));
  env.ExpiresAt = "2026-03-01T10:05:00.000Z";
  auto first = RunCmd(env);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->Result.has_value());

  auto pending = MakeEnvelope(CommandID(2));
  pending.ExpiresAt = env.ExpiresAt;
  // Journals the command without running it, which leaves the entry a process would leave if it
  // stopped between receipt and start. The entry is still "received" when the late delivery comes.
  ASSERT_TRUE(journal_->Receive("h", pending).ok());

  // The clock goes from 10:00 to 10:10, five minutes past the expiry that both envelopes share.
  clock_.Advance(std::chrono::minutes(10));
  auto again = RunCmd(env);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Duplicate);
  ASSERT_TRUE(again->Result.has_value());
  EXPECT_EQ(protocol::ToJson(*again->Result), protocol::ToJson(*first->Result));
  EXPECT_EQ(s->executions.load(), 1);

  auto late = RunCmd(pending);
  ASSERT_TRUE(late.ok());
  ASSERT_TRUE(late->Result.has_value());
  ASSERT_TRUE(late->Result->Error.has_value());
  EXPECT_EQ(late->Result->Error->Code, "command_expired");
  auto stored = journal_->Get(pending.CommandID);
  ASSERT_TRUE(stored.ok());
  // Unlike an expired command that the journal has never seen, this one already has an entry, so
  // the rejection has to settle it. Otherwise it would stay "received".
  EXPECT_EQ(stored->State, "failed");
  ASSERT_TRUE(stored->Result.has_value());
  EXPECT_EQ(protocol::ToJson(*stored->Result), protocol::ToJson(*late->Result));
  EXPECT_EQ(s->executions.load(), 1);
}

// Sends the same envelope twice, the second time while the first run is held at the gate. No
// result exists yet, so the duplicate must carry a Progress record and leave Result empty.
TEST_F(ExecutorTest, RedeliveryWhileRunningGetsOnlyAProgressRecord) {
  Gate gate;
  auto s = std::make_shared<Script>();
  s->execute = [&](const base::Context&, Handle&) -> base::Result<Outcome> {
    gate.Wait();
    return Succeeded();
  };
  registry_.Register("container.stop", ScriptFactory(s));
  const auto env = MakeEnvelope(CommandID(2));
  std::optional<base::Result<RunOutcome>> first;
  std::thread t([&] { first = RunCmd(env); });
  // Waiting for the start ensures that the second delivery meets a running command and not one
  // that is still being received.
  ASSERT_TRUE(Eventually([&] { return s->started.load() == 1; }));

  auto dup = RunCmd(env);
  ASSERT_TRUE(dup.ok());
  EXPECT_TRUE(dup->Duplicate);
  EXPECT_FALSE(dup->Result.has_value());
  ASSERT_TRUE(dup->Progress.has_value());
  EXPECT_EQ(dup->Progress->Sequence, 1);
  EXPECT_EQ(dup->Progress->Step, "running");
  EXPECT_EQ(dup->Progress->Message, "already running");
  // The start time is that of the run in flight, read from its journal entry, not the time at
  // which the duplicate arrived.
  EXPECT_EQ(dup->Progress->StartedAt, journal_->Get(env.CommandID)->StartedAt);
  EXPECT_EQ(dup->Progress->Percent, 0);
  gate.Open();
  t.join();
  ASSERT_TRUE(first->ok());
  EXPECT_EQ((*first)->Result->Status, "succeeded");
  EXPECT_EQ(s->executions.load(), 1);
}

// Many simultaneous deliveries of one command: exactly one execution and one fresh result;
// every other delivery is a duplicate. Includes deliveries that arrive while the first is
// still queued for a slot (its entry then still reads "received").
TEST_F(ExecutorTest, SimultaneousDeliveriesRunOnce) {
  // With a single slot, the blocker below can keep the winning delivery queued for as long as the
  // test needs.
  Reopen(/*slots=*/1);
  Gate release;
  auto blocker = std::make_shared<Script>();
  blocker->execute = [&](const base::Context&, Handle&) -> base::Result<Outcome> {
    release.Wait();
    return Succeeded();
  };
  auto target = std::make_shared<Script>();
  registry_.Register("container.start", ScriptFactory(blocker));
  registry_.Register("container.stop", ScriptFactory(target));

  // The blocker takes a different resource key, "other", so the target competes with it only for
  // the slot. With a shared key the target would be refused as busy and would never queue.
  std::thread b([&] { (void)RunCmd(MakeEnvelope(CommandID(1), "container.start", "other")); });
  ASSERT_TRUE(Eventually([&] { return blocker->started.load() == 1; }));

  const auto env = MakeEnvelope(CommandID(2));
  // The vector gets its full size before any thread starts, so the element references held by the
  // threads stay valid, and each thread writes only its own element.
  std::vector<std::optional<base::Result<RunOutcome>>> outs(6);
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (auto& o : outs) {
    ts.emplace_back([&] {
      o = RunCmd(env);
      ++answered;
    });
  }
  // All but one delivery answer at once; the one that won waits for the slot.
  ASSERT_TRUE(Eventually([&] { return answered.load() == 5; }));
  // Five of the six deliveries have been answered and the sixth waits for the slot, so nothing may
  // have executed yet. This shows that the duplicates were recognised while the entry was merely
  // queued.
  EXPECT_EQ(target->executions.load(), 0);
  release.Open();
  for (auto& t : ts) t.join();
  b.join();

  int fresh = 0, duplicates = 0;
  for (auto& o : outs) {
    ASSERT_TRUE(o.has_value() && o->ok());
    if ((*o)->Duplicate) {
      ++duplicates;
    } else {
      ++fresh;
      EXPECT_EQ((*o)->Result->Status, "succeeded");
    }
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(duplicates, 5);
  EXPECT_EQ(target->executions.load(), 1);
  EXPECT_EQ(EntryState(env.CommandID), "completed");
}

// Covers two commands that fail before any command object exists: a type with no registered
// factory, and a factory that returns an error. Both are journalled, but an unsupported type ends
// as "completed" while a rejected payload ends as "failed".
TEST_F(ExecutorTest, UnknownTypeAndBadPayload) {
  registry_.Register("container.stop",
                     [](std::string_view, const Deps&) -> base::Result<std::unique_ptr<Command>> {
                       // The wrap gives "invalid_payload: containerName: required", and the
                       // expected message shows "build container.stop: " added in front of it on
                       // the way to the result.
                       return base::Wrap(base::Error::New("containerName: required"), "{}",
                                         "invalid_payload");
                     });
  struct Case {
    std::string type, status, code, message, state;
  } cases[] = {
      {"logs.read", "unsupported", "unsupported_command",
       "command type \"logs.read\" is not implemented by this agent build", "completed"},
      {"container.stop", "rejected", "invalid_payload",
       "build container.stop: invalid_payload: containerName: required", "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto env = MakeEnvelope(CommandID(++n), c.type);
    auto out = RunCmd(env);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->Result.has_value());
    EXPECT_EQ(out->Result->Status, c.status);
    EXPECT_EQ(out->Result->Error->Code, c.code);
    EXPECT_EQ(out->Result->Error->Message, c.message);
    EXPECT_FALSE(out->Result->Error->Retryable);
    EXPECT_EQ(out->Result->Result, base::Json::object());
    EXPECT_EQ(EntryState(env.CommandID), c.state);
  }
}

// Runs one script through timeout, cancellation and a plain error, and checks the status, code and
// retry flag of each. A timeout may be retried, while a cancellation may not.
TEST_F(ExecutorTest, ErrorsAreClassified) {
  struct Case {
    std::string name;
    int64_t timeout_seconds;
    bool cancel;
    base::Error returned;  // nil: return the context's error
    std::string status, code, message;
    bool retryable;
    // Ends with a result that has no status and no error once its context ended, as a
    // deploy does when the agent stops under it.
    bool bare_result = false;
  } cases[] = {
      {"timeout", 1, false, base::Error(), "aborted", "timeout",
       "command exceeded its timeoutSeconds", true},
      {"cancel", 60, true, base::Error(), "aborted", "cancelled", "command was cancelled", false},
      {"other", 60, false, base::Error::New("socket closed"), "failed", "internal_error",
       "socket closed", true},
      {"bare result after timeout", 1, false, base::Error(), "aborted", "timeout",
       "command exceeded its timeoutSeconds", true, true},
      {"bare result after cancel", 60, true, base::Error(), "aborted", "cancelled",
       "command was cancelled", false, true},
  };
  auto s = std::make_shared<Script>();
  // The script is registered once and reads its behaviour through this pointer, so the loop has to
  // set it before each RunCmd.
  const Case* current = nullptr;
  std::optional<base::Duration> cleanup_budget;
  // Starts as true so that the check after the first run fails if clean-up was never called.
  bool cleanup_ctx_done = true;
  s->execute = [&](const base::Context& ctx, Handle&) -> base::Result<Outcome> {
    if (current->returned) return current->returned;
    // Blocks until the command's context ends, either by its one-second timeout or by the
    // canceller thread. The 60-second limit in the cancel cases leaves ample time for Cancel to
    // come first.
    ctx.Wait();
    // An Outcome with neither status nor error must still be reported as aborted, so here the
    // reason has to come from the ended context and not from the returned value.
    if (current->bare_result) return Outcome{};
    return ctx.Err();
  };
  s->cleanup = [&](const base::Context& ctx, Handle&) -> base::Error {
    cleanup_ctx_done = ctx.Done();
    if (ctx.Deadline()) cleanup_budget = *ctx.Deadline() - std::chrono::steady_clock::now();
    return base::Error::New("left a container behind");
  };
  registry_.Register("container.stop", ScriptFactory(s));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto env = MakeEnvelope(CommandID(++n));
    env.TimeoutSeconds = c.timeout_seconds;
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // The counter runs on across the cases, so the value n means that the n-th command has
        // started. Cancel has to wait for this because a command that is not running yet cannot be
        // cancelled.
        ASSERT_TRUE(Eventually([&] { return s->started.load() == n; }));
        EXPECT_TRUE(executor_->Cancel(env.CommandID));
      });
    }
    auto out = RunCmd(env);
    // The thread must be joined before the ASSERT lines below, since they can return early and
    // destroying a joinable thread ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->Result->Status, c.status);
    ASSERT_TRUE(out->Result->Error.has_value());
    EXPECT_EQ(out->Result->Error->Code, c.code);
    EXPECT_EQ(out->Result->Error->Message, c.message);
    EXPECT_EQ(out->Result->Error->Retryable, c.retryable);
    EXPECT_EQ(EntryState(env.CommandID), c.status == "aborted" ? "aborted" : "failed");
    // Clean-up ran on a live context of its own, with its full budget.
    EXPECT_FALSE(cleanup_ctx_done);
    ASSERT_TRUE(cleanup_budget.has_value());
    // More than 50 seconds must remain even where the command's own limit was one second, so the
    // budget cannot be what is left of that limit.
    EXPECT_GT(*cleanup_budget, std::chrono::seconds(50));
    EXPECT_FALSE(executor_->Cancel(env.CommandID));  // finished: nothing to cancel
  }
  // Every case's clean-up returns an error. That is logged once per command and does not replace
  // the status or error checked above.
  EXPECT_EQ(logs_.Find("command cleanup failed").size(), std::size(cases));
  EXPECT_EQ(logs_.Find("command cleanup failed")[0].Attr("error"), "left a container behind");
}

// The context passed in is still live, so the codes here can come only from the error, which must
// be recognised through its wrapping. The result payload is an empty object, not null.
TEST(ClassifyErrorTest, WrappedContextErrorsAndEmptyStatus) {
  const auto ctx = base::Context::Background();
  EXPECT_EQ(ClassifyError(ctx, base::Wrap(base::kDeadlineExceeded, "pull image")).Error->Code,
            "timeout");
  EXPECT_EQ(ClassifyError(ctx, base::Wrap(base::kCanceled, "pull image")).Error->Code, "cancelled");
  EXPECT_EQ(ClassifyError(ctx, base::Wrap(base::kCanceled, "x")).Result, base::Json::object());
}

TEST_F(ExecutorTest, EmptyStatusIsFailedAndStepsComeFromTheHandle) {
  auto s = std::make_shared<Script>();
  // Sets no status and records its steps only through the handle, which shows that the executor
  // fills in "failed" and takes the steps from there.
  s->execute = [](const base::Context&, Handle& h) -> base::Result<Outcome> {
    h.CompleteStep("a", "succeeded");
    h.CompleteStep("b", "failed");
    Outcome r;
    r.Result = base::Json();  // null becomes {}
    return r;
  };
  registry_.Register("container.stop", ScriptFactory(s));
  auto out = RunCmd(MakeEnvelope(CommandID(1)));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Result->Status, "failed");
  EXPECT_EQ(out->Result->Result, base::Json::object());
  ASSERT_EQ(out->Result->Steps.size(), 2u);
  EXPECT_EQ(out->Result->Steps[1].Step, "b");
}

// Breaks file creation at each of the three journal writes of a run in turn: receipt, "running"
// and result. Before the command has run, a failed write means an error and no result. Afterwards
// the result must survive the failure.
TEST_F(ExecutorTest, JournalFailures) {
  testutil::FaultFs fs(fsutil::RealFileSystem(), dir_.Join("commands"));
  // Set before Reopen so that the newly opened journal works through the file system that injects
  // the faults.
  fs_ = &fs;
  Reopen();
  auto s = std::make_shared<Script>();
  registry_.Register("container.stop", ScriptFactory(s));

  // The creation fails: no result at all.
  fs.FailNth(testutil::FaultFs::kCreate, 1, EIO);
  auto out = RunCmd(MakeEnvelope(CommandID(1)));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::HasPrefix(out.error().Message(), "journal receive " + CommandID(1) + ": "));

  // Marking it running fails: no result, the entry stays "received" for a redelivery.
  fs.FailNth(testutil::FaultFs::kCreate, 2, EIO);
  // Creation 1 is the receipt and succeeds, creation 2 marks the command running and fails. The
  // entry is therefore on record but the command has not been started.
  out = RunCmd(MakeEnvelope(CommandID(2)));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::HasPrefix(out.error().Message(), "mark running " + CommandID(2) + ": "));
  EXPECT_EQ(EntryState(CommandID(2)), "received");
  EXPECT_EQ(s->executions.load(), 0);
  EXPECT_TRUE(executor_->Acquire("app_1", "someone-else"));  // the resource was released
  // The probe has to give the key back, or the next delivery, which uses the same key, would be
  // refused as busy.
  executor_->Release("app_1", "someone-else");
  EXPECT_EQ(executor_->FreeSlots(), 2);

  // Storing the result fails: logged, and the result is still returned. The command is not
  // left "running": a redelivery replays the result instead of running it again or calling
  // it "already running", and a later journal pass writes the entry.
  fs.FailNth(testutil::FaultFs::kCreate, 2, EIO);
  // The number is again 2 but it hits a later write. This command already has its "received"
  // entry, so creation 1 now marks it running and creation 2 stores the result.
  out = RunCmd(MakeEnvelope(CommandID(2)));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->Result->Status, "succeeded");
  EXPECT_EQ(logs_.Find("could not write command result to journal").size(), 1u);
  EXPECT_EQ(EntryState(CommandID(2)), "completed");
  EXPECT_TRUE(journal_->RunningCommandIDs().empty());
  auto replay = RunCmd(MakeEnvelope(CommandID(2)));
  ASSERT_TRUE(replay.ok()) << replay.error().Message();
  EXPECT_TRUE(replay->Duplicate);
  ASSERT_TRUE(replay->Result);
  EXPECT_EQ(replay->Result->Status, "succeeded");
  EXPECT_EQ(s->executions.load(), 1);
  ASSERT_OK(journal_->GC().second);
  // Reads the file directly, because the journal already answered "completed" above while the
  // write had failed. Only the file shows that the GC pass has saved it.
  auto on_disk =
      base::ParseJson(testutil::ReadFileOrEmpty(dir_.Join("commands/" + CommandID(2) + ".json")));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ((*on_disk)["state"], "completed");
}

// A result is marked journalled (its queued copy needs no flush of its own) only while the
// journal keeps it on disk: not a rejection the journal never sees, not one whose write or
// directory flush failed.
TEST_F(ExecutorTest, ResultJournalledOnlyWhileTheJournalKeepsIt) {
  testutil::FaultFs fs(fsutil::RealFileSystem(), dir_.Join("commands"));
  fs_ = &fs;
  Reopen();
  auto s = std::make_shared<Script>();
  registry_.Register("container.stop", ScriptFactory(s));

  auto ran = RunCmd(MakeEnvelope(CommandID(1)));
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_TRUE(ran->ResultJournalled);
  auto replay = RunCmd(MakeEnvelope(CommandID(1)));
  ASSERT_TRUE(replay.ok()) << replay.error().Message();
  EXPECT_TRUE(replay->Duplicate);
  // The replayed result comes from an entry that was stored successfully, so the flag holds for
  // the duplicate as well.
  EXPECT_TRUE(replay->ResultJournalled);

  auto expired = MakeEnvelope(CommandID(2));
  expired.ExpiresAt = "2026-01-01T00:00:00.000Z";
  auto rejected = RunCmd(expired);
  ASSERT_TRUE(rejected.ok()) << rejected.error().Message();
  ASSERT_TRUE(rejected->Result);
  EXPECT_FALSE(rejected->ResultJournalled);

  fs.FailNth(testutil::FaultFs::kSyncDir, 2, EIO);  // the result's, after "running"
  auto unflushed = RunCmd(MakeEnvelope(CommandID(3)));
  ASSERT_TRUE(unflushed.ok()) << unflushed.error().Message();
  ASSERT_TRUE(unflushed->Result);
  // The result is still returned to the caller. Only the flag changes, because without the
  // directory flush the entry cannot be relied on to survive a crash.
  EXPECT_FALSE(unflushed->ResultJournalled);

  fs.FailNth(testutil::FaultFs::kCreate, 3, EIO);  // the result's, after receipt and "running"
  auto unsaved = RunCmd(MakeEnvelope(CommandID(4)));
  ASSERT_TRUE(unsaved.ok()) << unsaved.error().Message();
  ASSERT_TRUE(unsaved->Result);
  EXPECT_FALSE(unsaved->ResultJournalled);
  // Commands 1, 3 and 4 ran once each. The replay of command 1 and the expired command 2 add
  // nothing to the count.
  EXPECT_EQ(s->executions.load(), 3);
}

}  // namespace
}  // namespace dovevav::dispatch
