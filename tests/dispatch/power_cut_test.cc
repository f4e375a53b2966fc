// A command's round trip over a file layer that models what a power cut keeps, cut after
// every single file operation in turn.
#include <gtest/gtest.h>

#include <random>

#include "internal/dispatch/executor.h"
#include "internal/protocol/catalog.h"
#include "internal/spool/spool.h"
#include "tests/dispatch/dispatch_fixtures.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::dispatch {
namespace {

using command::Handle;
using command::Outcome;
using fixtures::CommandID;
using fixtures::MakeEnvelope;
using fixtures::Script;
using fixtures::ScriptFactory;
using testutil::FaultFs;

const std::string kJournalDir = "/state/commands";
const std::string kLaneDir = "/state/spool/control";
constexpr unsigned kImagesPerCut = 8;

base::FakeClock& Clock() {
  static base::FakeClock clock{protocol::ParseTime("2026-03-01T10:00:00.000Z").value()};
  return clock;
}

spool::Policy Lane() {
  spool::Policy p;
  p.lane = "control";
  p.dir = kLaneDir;
  return p;
}

// Queues as the agent does: progress without a flush of its own, a result without one only
// when the journal keeps it.
command::Deps DepsOver(spool::Spool* lane) {
  command::Deps deps;
  deps.NewEnvelopeFn = [](std::string_view type, const base::OrderedJson& payload) {
    return protocol::NewEnvelope(type, "agt_1", "", payload, Clock());
  };
  deps.EmitFn = [lane](const protocol::Envelope& env) {
    return lane->Append(env, spool::Sync::kDeferred);
  };
  return deps;
}

std::string Text(const protocol::ResultPayload& r) { return protocol::ToJson(r).dump(); }

// When, counted in file operations, the round trip reached each point.
struct Marks {
  int64_t started = -1;  // the command began to execute
  int64_t result = -1;   // the executor handed back the (journalled) result
  int64_t done = -1;     // the result was queued, delivered and acknowledged
  protocol::ResultPayload payload;
};

// One round trip on a fresh file system; right after operation `cut`, crash images of it go
// to `images`.
void RoundTrip(int64_t cut, std::vector<std::shared_ptr<FaultFs>>* images, Marks* m) {
  auto fs = std::make_shared<FaultFs>();
  FaultFs* raw = fs.get();
  fs->after_op = [=](int64_t n) {
    if (n != cut) return;
    for (unsigned seed = 0; seed < kImagesPerCut; ++seed) {
      std::mt19937 rng(seed * 7919 + static_cast<unsigned>(n));
      images->push_back(raw->Crash(rng));
    }
  };
  auto j = journal::Journal::Open(kJournalDir, {&Clock(), raw});
  ASSERT_TRUE(j.ok()) << j.error().Message();
  auto lane = spool::Spool::Open(Lane(), nullptr, {&Clock(), raw});
  ASSERT_TRUE(lane.ok()) << lane.error().Message();
  command::Registry registry;
  auto script = std::make_shared<Script>();
  script->execute = [=](const base::Context&, Handle& h) -> base::Result<Outcome> {
    m->started = raw->ops();
    if (base::Error err = h.Progress("work", 1, 1, "working")) return err;
    h.CompleteStep("work", "succeeded");
    return command::Succeeded({{"done", true}});
  };
  registry.Register("container.stop", ScriptFactory(script));
  const command::Deps deps = DepsOver(lane->get());
  Executor ex(j->get(), deps, 1, ExecutorOptions{&Clock(), &registry});

  auto out = ex.Run(base::Context::Background(), "signed", MakeEnvelope(CommandID(1)));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_TRUE(out->Result);
  m->result = raw->ops();
  m->payload = *out->Result;
  auto env = deps.NewEnvelopeFn(protocol::kMsgCommandResult, protocol::ToJson(*out->Result));
  ASSERT_TRUE(env.ok());
  ASSERT_OK(
      (*lane)->Append(*env, out->ResultJournalled ? spool::Sync::kDeferred : spool::Sync::kNow));
  // The control plane accepts the message, then acknowledges the result.
  ASSERT_OK((*lane)->Ack({env->ID}));
  ASSERT_OK((*j)->MarkAcknowledged(CommandID(1)));
  m->done = raw->ops();
}

// Whatever a power cut kept, after the restart (interrupted commands settled, then the same
// delivery again): a command that had started does not run again, a result the executor had
// handed back is still the one the journal replays and re-sends, a started command's entry
// is never damaged, and the control lane holds nothing damaged.
TEST(PowerCutTest, CommandRoundTripCutAfterEveryOperation) {
  int64_t total = 0;
  {
    std::vector<std::shared_ptr<FaultFs>> none;
    Marks m;
    RoundTrip(-1, &none, &m);
    ASSERT_GT(m.started, 0);
    total = m.done;
  }
  for (int64_t cut = 1; cut <= total; ++cut) {
    std::vector<std::shared_ptr<FaultFs>> images;
    Marks m;
    RoundTrip(cut, &images, &m);
    const bool started = m.started >= 0 && m.started <= cut;
    const bool had_result = m.result >= 0 && m.result <= cut;
    for (size_t v = 0; v < images.size(); ++v) {
      SCOPED_TRACE("cut after operation " + std::to_string(cut) + ", outcome " + std::to_string(v));
      FaultFs* image = images[v].get();
      auto j = journal::Journal::Open(kJournalDir, {&Clock(), image});
      ASSERT_TRUE(j.ok()) << j.error().Message();
      if (started) {
        EXPECT_TRUE((*j)->QuarantinedAtOpen().empty());
      }
      auto lane = spool::Spool::Open(Lane(), nullptr, {&Clock(), image});
      ASSERT_TRUE(lane.ok()) << lane.error().Message();
      for (const auto& [name, _] : image->Files()) {
        if (name.rfind(kLaneDir, 0) == 0) {
          EXPECT_EQ(name.find(".corrupt"), std::string::npos) << name;
        }
      }
      if (had_result) {
        auto e = (*j)->Get(CommandID(1));
        ASSERT_TRUE(e.ok()) << e.error().Message();
        ASSERT_TRUE(e->Result) << e->State;
        EXPECT_EQ(Text(*e->Result), Text(m.payload));
      }

      command::Registry registry;
      auto again = std::make_shared<Script>();
      registry.Register("container.stop", ScriptFactory(again));
      Executor ex(j->get(), DepsOver(lane->get()), 1, ExecutorOptions{&Clock(), &registry});
      (void)ex.RecoverAll(base::Context::Background());
      auto out = ex.Run(base::Context::Background(), "signed", MakeEnvelope(CommandID(1)));
      ASSERT_TRUE(out.ok()) << out.error().Message();
      if (started) {
        EXPECT_EQ(again->executions.load(), 0) << "a command that had started ran again";
      }
      if (had_result) {
        ASSERT_TRUE(out->Result);
        EXPECT_EQ(Text(*out->Result), Text(m.payload));
      }
    }
  }
}

}  // namespace
}  // namespace dovevav::dispatch
