// Resource exclusion, the exclusive "system" key and the concurrency limit.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "internal/dispatch/executor.h"
#include "tests/dispatch/dispatch_fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::dispatch {
namespace {

using command::Handle;
using command::Outcome;
using command::Succeeded;
using fixtures::CommandID;
using fixtures::Eventually;
using fixtures::Gate;
using fixtures::MakeEnvelope;
using fixtures::Script;
using fixtures::ScriptFactory;

class ExclusionTest : public fixtures::ExecutorFixture {};

TEST_F(ExclusionTest, AcquireRules) {
  struct Step {
    bool acquire;  // false: release
    std::string key, id;
    bool want;
  };
  const std::vector<std::vector<Step>> scenarios = {
      // Same key, other command: refused; the holder may take it again.
      {{true, "app_1", "a", true},
       {true, "app_1", "b", false},
       {true, "app_1", "a", true},
       {false, "app_1", "b", false},
       {true, "app_1", "b", false},
       {false, "app_1", "a", false},
       {true, "app_1", "b", true}},
      // "system" while anything is held (even by itself): refused.
      {{true, "app_1", "a", true},
       {true, "system", "b", false},
       {true, "system", "a", false},
       {false, "app_1", "a", false},
       {true, "system", "b", true}},
      // While "system" is held nothing else is granted, except to its holder.
      {{true, "system", "s", true},
       {true, "app_2", "x", false},
       {true, "system", "x", false},
       {true, "app_2", "s", true},
       {false, "system", "s", false},
       {false, "app_2", "s", false},
       {true, "app_2", "x", true}},
      // The holder of "system" giving back another key it holds still holds "system".
      {{true, "system", "s", true},
       {true, "app:1", "s", true},
       {false, "app:1", "s", false},
       {true, "app_3", "x", false}},
  };
  for (size_t i = 0; i < scenarios.size(); ++i) {
    Reopen();
    for (size_t k = 0; k < scenarios[i].size(); ++k) {
      const auto& s = scenarios[i][k];
      if (s.acquire) {
        EXPECT_EQ(executor_->Acquire(s.key, s.id), s.want) << "scenario " << i << " step " << k;
      } else {
        executor_->Release(s.key, s.id);
      }
    }
  }
}

TEST_F(ExclusionTest, BusyResourceIsRefusedAtOnce) {
  std::unique_ptr<Gate> gate;
  auto s = std::make_shared<Script>();
  s->execute = [&](const base::Context&, Handle&) -> base::Result<Outcome> {
    gate->Wait();
    return Succeeded();
  };
  registry_.Register("container.stop", ScriptFactory(s));
  registry_.Register("health.check", ScriptFactory(s));
  struct Case {
    std::string first_key, second_key;
    std::string message;
  } cases[] = {
      {"app_1", "app_1", "resource app_1 is busy with another command"},
      {"system", "app_2", "resource app_2 is busy with another command"},
      {"app_3", "system", "resource system is busy with another command"},
  };
  int n = 0;
  for (const auto& c : cases) {
    gate = std::make_unique<Gate>();
    const auto first = MakeEnvelope(CommandID(++n), "container.stop", c.first_key);
    std::thread t([&] { (void)RunCmd(first); });
    ASSERT_TRUE(Eventually([&] { return s->started.load() == n; }));
    const auto second = MakeEnvelope(CommandID(100 + n), "health.check", c.second_key);
    auto out = RunCmd(second);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->Result->Status, "rejected");
    EXPECT_EQ(out->Result->Error->Code, "resource_busy");
    EXPECT_EQ(out->Result->Error->Message, c.message);
    EXPECT_EQ(EntryState(second.CommandID), "failed");
    gate->Open();
    t.join();
  }
  EXPECT_EQ(s->executions.load(), 3);
}

// Whatever keys the envelopes carry, two commands naming one application never overlap: the
// second is refused for the application's own key; another application is not held up.
TEST_F(ExclusionTest, CommandsOnOneApplicationExcludeEachOtherWhateverTheirKeys) {
  Reopen(/*slots=*/4);
  Gate gate;
  auto s = std::make_shared<Script>();
  s->execute = [&](const base::Context&, Handle& h) -> base::Result<Outcome> {
    if (h.CommandID == CommandID(1)) gate.Wait();  // the deploy in flight
    return Succeeded();
  };
  auto quick = std::make_shared<Script>();
  for (const char* type : {"application.deploy", "container.remove", "application.restart"}) {
    registry_.Register(type, ScriptFactory(s));
  }
  registry_.Register("health.check", ScriptFactory(quick));
  auto on = [](protocol::CommandEnvelope env, const std::string& app) {
    env.Payload = R"({"applicationId":")" + app + R"(","deploymentId":"dep_1"})";
    return env;
  };
  const std::string busy = "resource app:app_1 is busy with another command";
  std::thread deploy([&] {
    (void)RunCmd(on(MakeEnvelope(CommandID(1), "application.deploy", "deploy-key-1"), "app_1"));
  });
  ASSERT_TRUE(Eventually([&] { return s->started.load() == 1; }));
  struct Case {
    std::string type, key, app, message;  // message "": it runs
  } cases[] = {
      {"application.deploy", "deploy-key-2", "app_1", busy},
      {"container.remove", "container.remove", "app_1", busy},
      {"application.restart", "app:app_1", "app_1", busy},
      {"health.check", "health.check", "app_2", ""},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.key);
    auto out = RunCmd(on(MakeEnvelope(CommandID(++n), c.type, c.key), c.app));
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(out->Result);
    if (c.message.empty()) {
      EXPECT_EQ(out->Result->Status, "succeeded");
      continue;
    }
    EXPECT_EQ(out->Result->Status, "rejected");
    EXPECT_EQ(out->Result->Error->Code, "resource_busy");
    EXPECT_EQ(out->Result->Error->Message, c.message);
  }
  // A refusal gave back the envelope key it had taken.
  EXPECT_TRUE(executor_->Acquire("deploy-key-2", "probe"));
  executor_->Release("deploy-key-2", "probe");
  gate.Open();
  deploy.join();
  EXPECT_EQ(s->executions.load(), 1);
  // Once the deploy is over the application is free again.
  auto after = RunCmd(on(MakeEnvelope(CommandID(30), "container.remove", "k"), "app_1"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Result->Status, "succeeded");
}

TEST_F(ExclusionTest, WaitingForASlotEndsWithTheCallersContext) {
  Reopen(/*slots=*/1);
  Gate gate;
  auto s = std::make_shared<Script>();
  s->execute = [&](const base::Context&, Handle&) -> base::Result<Outcome> {
    gate.Wait();
    return Succeeded();
  };
  registry_.Register("container.stop", ScriptFactory(s));
  std::thread holder([&] { (void)RunCmd(MakeEnvelope(CommandID(1), "container.stop", "a")); });
  ASSERT_TRUE(Eventually([&] { return s->started.load() == 1; }));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto waiting = MakeEnvelope(CommandID(2), "container.stop", "b");
  std::optional<base::Result<RunOutcome>> out;
  std::thread waiter([&, ctx = ctx] { out = RunCmd(waiting, ctx); });
  // It journals the entry, takes its key, then waits for the slot.
  ASSERT_TRUE(Eventually([&] { return executor_->WaitingForSlot() == 1; }));
  EXPECT_EQ(EntryState(waiting.CommandID), "received");
  EXPECT_FALSE(executor_->Cancel(waiting.CommandID));     // not running yet: not cancellable
  EXPECT_FALSE(executor_->Acquire("b", "someone-else"));  // it holds its key while it waits
  cancel();
  waiter.join();
  ASSERT_TRUE(out->ok());
  EXPECT_EQ((*out)->Result->Status, "rejected");
  EXPECT_EQ((*out)->Result->Error->Code, "resource_busy");
  EXPECT_EQ((*out)->Result->Error->Message, "agent is at its concurrency limit");
  EXPECT_TRUE(executor_->Acquire("b", "someone-else"));  // released on the way out
  gate.Open();
  holder.join();
  EXPECT_EQ(s->executions.load(), 1);
  EXPECT_EQ(executor_->FreeSlots(), 1);
}

// Many commands at once over a few keys, "system" among them: whatever the interleaving, no
// two commands with the same key overlap, a "system" command overlaps nothing, the number
// running never exceeds the slots, and every command gets exactly one result.
TEST_F(ExclusionTest, InvariantsHoldUnderConcurrency) {
  const int slots = 3;
  Reopen(slots);
  std::mutex mu;
  std::map<std::string, int> active_keys;
  int active = 0, max_active = 0, violations = 0;
  auto s = std::make_shared<Script>();
  s->execute = [&](const base::Context&, Handle& h) -> base::Result<Outcome> {
    {
      std::lock_guard l(mu);
      if (active_keys[h.ResourceKey]++ > 0) ++violations;
      if (h.ResourceKey == "system" && active > 0) ++violations;
      if (active_keys["system"] > 0 && h.ResourceKey != "system") ++violations;
      max_active = std::max(max_active, ++active);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      std::lock_guard l(mu);
      --active_keys[h.ResourceKey];
      --active;
    }
    return Succeeded();
  };
  registry_.Register("container.stop", ScriptFactory(s));
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "system"};
  std::atomic<int> results{0}, busy{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 12; ++i) {
        const auto env =
            MakeEnvelope(CommandID(t * 100 + i), "container.stop", keys[rng() % keys.size()]);
        auto out = RunCmd(env);
        if (!out.ok() || !out->Result) {
          ++other;
          continue;
        }
        ++results;
        if (out->Result->Status == "rejected") {
          ++busy;
        } else if (out->Result->Status != "succeeded") {
          ++other;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_LE(max_active, slots);
  EXPECT_EQ(results.load(), 96);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(s->executions.load() + busy.load(), 96);
  EXPECT_EQ(executor_->FreeSlots(), slots);
  for (const auto& k : keys) {  // every key was given back
    EXPECT_TRUE(executor_->Acquire(k, "after")) << k;
    executor_->Release(k, "after");
  }
}

TEST(SemaphoreTest, AlreadyEndedContextStillTakesAFreeSlot) {
  Semaphore sem(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_OK(sem.Acquire(ctx));
  EXPECT_TRUE(base::Is(sem.Acquire(ctx), base::kCanceled));
  sem.Release();
  EXPECT_EQ(sem.Free(), 1);
}

}  // namespace
}  // namespace dovevav::dispatch
