/*
 * Drives a command handle against the fixture's journal and checks that progress is numbered,
 * journalled and then sent through injected functions, and that finished steps are timed on a
 * clock. Setup puts one command into the journal, because steps are recorded under that command's
 * id. The tests compare the captured envelopes with the journal entry, which shows what remains of
 * a step when only one of the two succeeds.
 */
#include "internal/command/handle.h"

#include <gtest/gtest.h>

#include "internal/protocol/timestamp.h"
#include "tests/command/command_fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::command {
namespace {

using fixtures::CommandID;
using fixtures::MakeEnvelope;

class HandleTest : public fixtures::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    ASSERT_TRUE(journal_->Receive("h", MakeEnvelope(id_)).ok());
  }
  // The lambda captures this, so the returned Deps must not outlive the test. An envelope is
  // stored before the failure is returned, so a refused emit still shows up in emitted_.
  Deps EmittingDeps() {
    Deps d;
    d.NewEnvelopeFn = [](std::string_view type,
                         const base::OrderedJson& payload) -> base::Result<protocol::Envelope> {
      return protocol::NewEnvelope(type, "", "", payload);
    };
    d.EmitFn = [this](const protocol::Envelope& env) -> base::Error {
      emitted_.push_back(env);
      return fail_emit_ ? base::Error::New("control spool is full") : base::Error();
    };
    return d;
  }

  const std::string id_ = CommandID(1);
  std::vector<protocol::Envelope> emitted_;
  bool fail_emit_ = false;
};

TEST_F(HandleTest, ProgressNumbersJournalsAndEmits) {
  Handle h(id_, "container.stop", "app_1", 1, clock_.Now(), journal_.get(), EmittingDeps());
  // 2 of 6 is 33.3 percent, which is reported as the whole number 33.
  ASSERT_OK(h.Progress("pull", 2, 6, "pulling"));
  fail_emit_ = true;
  // The caller sees the emit error, yet sequence 2 is used up and the next report gets 3. A total
  // of 0 yields 0 percent instead of a division.
  EXPECT_EQ(h.Progress("build", 0, 0, "").Message(), "control spool is full");
  fail_emit_ = false;
  ASSERT_OK(h.Progress("run", 6, 6, ""));
  ASSERT_EQ(emitted_.size(), 3u);

  struct Want {
    int64_t sequence;
    std::string step;
    int64_t percent;
    bool has_message;
  } want[] = {{1, "pull", 33, true}, {2, "build", 0, false}, {3, "run", 100, false}};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(emitted_[i].Type, "command.progress");
    auto p = base::ParseJson(emitted_[i].Payload).value();
    EXPECT_EQ(p["commandId"], id_);
    EXPECT_EQ(p["sequence"], want[i].sequence);
    EXPECT_EQ(p["step"], want[i].step);
    EXPECT_EQ(p["percent"], want[i].percent);
    EXPECT_EQ(p.contains("message"), want[i].has_message);
    EXPECT_EQ(p["startedAt"], "2026-03-01T10:00:00.000Z");
  }
  auto e = journal_->Get(id_);
  ASSERT_TRUE(e.ok());
  // The step whose emit failed is here too, so journalling does not depend on the send.
  ASSERT_EQ(e->Journal.size(), 3u);
  EXPECT_EQ(e->Journal[1].Step, "build");
  EXPECT_EQ(e->Journal[1].Status, "started");
}

TEST_F(HandleTest, ProgressWithoutEmitterOnlyJournals) {
  Handle h(id_, "container.stop", "app_1", 1, clock_.Now(), journal_.get(), Deps{});
  ASSERT_OK(h.Progress("pull", 1, 2, "x"));
  EXPECT_EQ(LastJournalledStep(journal_->Get(id_).value()), "pull");
  // A journal that cannot take the step fails the progress, and nothing is sent.
  Handle orphan(CommandID(99), "container.stop", "app_1", 1, clock_.Now(), journal_.get(),
                EmittingDeps());
  EXPECT_TRUE(orphan.Progress("pull", 1, 2, "x"));
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(HandleTest, StepsAreTimedFromThePreviousStep) {
  // This clock starts at the command's start time, so the first step lasts 1200 ms. The second
  // counts from the end of the first and lasts 300 ms, not 1500.
  base::FakeClock steps_clock(clock_.Now());
  Handle h(id_, "container.stop", "app_1", 1, clock_.Now(), journal_.get(), Deps{}, steps_clock);
  EXPECT_TRUE(h.Steps().empty());
  steps_clock.Advance(std::chrono::milliseconds(1200));
  h.CompleteStep("pull", "succeeded");
  auto held = h.Steps();
  steps_clock.Advance(std::chrono::milliseconds(300));
  h.CompleteStep("run", "failed");
  ASSERT_EQ(held.size(), 1u);  // a copy: later steps do not change it
  const auto steps = h.Steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].DurationMs, 1200);
  EXPECT_EQ(steps[1].DurationMs, 300);
  EXPECT_EQ(steps[1].Status, "failed");
  auto e = h.Entry();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(LastJournalledStep(*e), "run");
  EXPECT_EQ(e->Journal.back().Status, "failed");
}

TEST_F(HandleTest, LogCarriesTheCommand) {
  Deps d;
  d.Log = logs_.logger();
  Handle h(id_, "container.stop", "app_1", 1, clock_.Now(), journal_.get(), d);
  h.Log().Info("stopping", {{"containerName", "c1"}});
  auto recs = logs_.Find("stopping");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Attr("commandId"), id_);
  EXPECT_EQ(recs[0].Attr("commandType"), "container.stop");
  EXPECT_EQ(recs[0].Attr("containerName"), "c1");
}

}  // namespace
}  // namespace dovevav::command
