// Flushing the outbound lanes: batches, the reaction to each kind of refusal, dead letters,
// and full or overflowing lanes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/protocol/catalog.h"
#include "tests/agentd/fixture.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;
using fixtures::AgentEnv;
using fixtures::EnvOptions;
using fixtures::Eventually;

std::function<bool(const base::Json&)> With(std::string key, base::Json value) {
  return [key, value](const base::Json& j) { return j.contains(key) && j[key] == value; };
}

// An event envelope to queue; its id is what tests follow.
protocol::Envelope Event(Agent& a, int n) {
  protocol::EventPayload ev;
  ev.EventID = "evt_01J00000000000000000000000";
  ev.Kind = "disk_pressure";
  ev.Severity = "warning";
  ev.ObservedAt = "2026-01-01T00:00:00.000Z";
  ev.DedupeKey = "test:" + std::to_string(n);
  auto env = a.NewEnvelope(protocol::kMsgEventRaised, protocol::ToJson(ev));
  EXPECT_TRUE(env.ok());
  return *env;
}

bool Arrived(const AgentEnv& env, const std::string& id) {
  for (const auto& m : env.server->Messages("event.raised")) {
    if (m.envelope.ID == id) return true;
  }
  return false;
}

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.StartConnected(); }

  // Stops flushing (the control plane refuses a first message with 403) so that what is
  // queued next goes out as one batch after Resume. The refused message stays queued.
  protocol::Envelope Hold() {
    env_.server->FailNext(devplane::Endpoint::kMessages, 1, 403);
    const protocol::Envelope first = Event(*env_.agent, 100 + holds_);
    EXPECT_OK(env_.agent->EmitControl(first));
    EXPECT_TRUE(env_.logs.Wait("flush refused: agent is revoked", 30s, {}, ++holds_));
    EXPECT_FALSE(env_.agent->Connected());
    return first;
  }
  std::vector<protocol::Envelope> Queue(int n) {
    std::vector<protocol::Envelope> out;
    for (int i = 0; i < n; i++) {
      out.push_back(Event(*env_.agent, i));
      EXPECT_OK(env_.agent->EmitControl(out.back()));
    }
    return out;
  }
  // A new acknowledgement: the agent sends its hello (one request to the messages endpoint),
  // then flushes everything held.
  void Resume() {
    env_.server->PushControl(env_.AgentID(), "hello.ack", {{"protocolVersion", "1.0"}});
  }

  AgentEnv env_;
  size_t holds_ = 0;
};

TEST_F(FlushTest, DeliversAndRecordsTheLastAcknowledgedId) {
  const protocol::Envelope e = Event(*env_.agent, 1);
  ASSERT_OK(env_.agent->EmitControl(e));
  ASSERT_TRUE(Eventually([&] { return Arrived(env_, e.ID); }));
  EXPECT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() == 0; }));
  EXPECT_EQ(env_.agent->LastAckedMessageID(), e.ID);
  // The next hello reports it.
  ASSERT_TRUE(env_.server->CloseStream(env_.AgentID(), "x", 1));
  auto hello = env_.server->WaitMessage("agent.hello", 1, 30s);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(base::ParseJson(hello->envelope.Payload)->at("lastAcknowledgedMessageId"), e.ID);
}

TEST_F(FlushTest, PermanentRejectionMovesTheBatchToDeadLetters) {
  env_.server->FailNext(devplane::Endpoint::kMessages, 1, 400,
                        R"({"error":{"code":"invalid_batch","message":"no"}})");
  const protocol::Envelope e = Event(*env_.agent, 1);
  ASSERT_OK(env_.agent->EmitControl(e));
  const std::string path = env_.cfg->DeadLetterDir() + "/" + e.ID + ".json";
  ASSERT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() == 0; }));
  ASSERT_TRUE(testutil::Exists(path));
  EXPECT_EQ(
      env_.logs.Find("batch permanently rejected, moved to dead-letter", With("count", 1)).size(),
      1u);
  EXPECT_EQ(testutil::FileMode(path), 0600);
  EXPECT_EQ(testutil::FileMode(env_.cfg->DeadLetterDir()), 0750);
  auto record = base::ParseOrderedJson(testutil::ReadFileOrEmpty(path));
  ASSERT_TRUE(record.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "deadAt", "envelope", "reason"}));
  EXPECT_EQ((*record)["agentId"], env_.AgentID());
  EXPECT_EQ((*record)["reason"], "invalid_batch: no");
  EXPECT_EQ((*record)["envelope"]["id"], e.ID);
  EXPECT_EQ((*record)["envelope"]["type"], "event.raised");
  EXPECT_EQ(env_.agent->ControlLane().Depth(), 0);
  EXPECT_EQ(env_.logs.Find("message moved to dead-letter", With("messageId", e.ID)).size(), 1u);
  EXPECT_FALSE(Arrived(env_, e.ID));
}

// The dead letters stay within their age and their total size: past either, the oldest go
// first when a new one is written.
TEST(FlushDeadLetterTest, DeadLettersAreBoundedByAgeAndSizeOldestFirst) {
  AgentEnv env({.configure = [](config::Config& c) {
    c.Limits.DeadLetterMaxSeconds = 3600;
    c.Limits.DeadLetterMaxBytes = 3000;
  }});
  const std::string dir = env.cfg->DeadLetterDir();
  std::filesystem::create_directories(dir);
  const auto now = std::filesystem::file_time_type::clock::now();
  const struct {
    std::string name;
    size_t size;
    std::chrono::minutes age;
  } seeded[] = {{"old.json", 10, 120min},
                {"a.json", 1000, 30min},
                {"b.json", 1000, 20min},
                {"c.unreadable", 1000, 10min}};
  for (const auto& f : seeded) {
    testutil::WriteFile(dir + "/" + f.name, std::string(f.size, 'x'), 0600);
    std::filesystem::last_write_time(dir + "/" + f.name, now - f.age);
  }
  env.StartConnected();
  env.server->FailNext(devplane::Endpoint::kMessages, 1, 400,
                       R"({"error":{"code":"invalid_batch","message":"no"}})");
  const protocol::Envelope e = Event(*env.agent, 1);
  ASSERT_OK(env.agent->EmitControl(e));
  ASSERT_TRUE(env.logs.Wait("dead letters pruned", 30s));
  EXPECT_FALSE(testutil::Exists(dir + "/old.json"));
  EXPECT_FALSE(testutil::Exists(dir + "/a.json"));
  EXPECT_TRUE(testutil::Exists(dir + "/b.json"));
  EXPECT_TRUE(testutil::Exists(dir + "/c.unreadable"));
  EXPECT_TRUE(testutil::Exists(dir + "/" + e.ID + ".json"));
  EXPECT_EQ(env.logs.Find("dead letters pruned", With("removed", 2)).size(), 1u);
}

TEST(FlushDeadLetterTest, ADeadLetterThatCannotBeWrittenKeepsTheMessageQueued) {
  AgentEnv env;
  auto fs = testutil::FaultFs::OverReal(env.Join(""));
  std::atomic<bool> full{true};
  const std::string dead_dir = env.cfg->DeadLetterDir();
  fs->fault = [&](testutil::FaultFs::Op op, const std::string& path) {
    testutil::FaultFs::Fault f;
    if (full.load() && op == testutil::FaultFs::kCreate && path.rfind(dead_dir, 0) == 0) {
      f.err = base::ErrnoError(ENOSPC);
    }
    return f;
  };
  TestSeams seams;
  seams.dead_letter_fs = fs.get();
  env.StartConnected(true, seams);
  env.server->FailNext(devplane::Endpoint::kMessages, 1000000, 400,
                       R"({"error":{"code":"invalid_batch","message":"no"}})");
  const protocol::Envelope e = Event(*env.agent, 1);
  ASSERT_OK(env.agent->EmitControl(e));
  // Refused for good, but the record cannot be written: the message stays, and the next
  // passes try again.
  ASSERT_TRUE(env.logs.Wait("could not write dead-letter record", 30s, With("messageId", e.ID), 2));
  EXPECT_EQ(env.agent->ControlLane().Depth(), 1);
  const std::string path = dead_dir + "/" + e.ID + ".json";
  EXPECT_FALSE(std::filesystem::exists(path));
  // Space again: the record is written and the message leaves the lane.
  full.store(false);
  ASSERT_TRUE(Eventually([&] { return env.agent->ControlLane().Depth() == 0; }));
  auto record = base::ParseJson(testutil::ReadFileOrEmpty(path));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["envelope"]["id"], e.ID);
}

TEST_F(FlushTest, AMessageThatCannotBeReadBackIsReportedAndStaysQueued) {
  const protocol::Envelope held = Hold();
  const protocol::Envelope lost = Event(*env_.agent, 7);
  ASSERT_OK(env_.agent->EmitControl(lost));
  // The newest record is cut short behind the lane's back.
  int cut = 0;
  for (const auto& f : std::filesystem::directory_iterator(env_.cfg->OutboxDir())) {
    if (f.path().extension() != ".log") continue;
    const std::string bytes = testutil::ReadFileOrEmpty(f.path());
    if (bytes.find(lost.ID) == std::string::npos) continue;
    std::filesystem::resize_file(f.path(), bytes.size() - 3);
    ++cut;
  }
  ASSERT_EQ(cut, 1);
  Resume();
  // What could be read goes out; the damaged message is reported and kept, not dropped.
  ASSERT_TRUE(Eventually([&] { return Arrived(env_, held.ID); }));
  ASSERT_TRUE(env_.logs.Wait("could not read a queued message back", 30s, With("lane", "control")));
  EXPECT_FALSE(Arrived(env_, lost.ID));
  // The held message leaves the lane once its answer is applied, a moment after it arrived.
  ASSERT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() <= 1; }));
  EXPECT_EQ(env_.agent->ControlLane().Depth(), 1);
}

TEST_F(FlushTest, TransientFailuresKeepTheBatch) {
  struct Case {
    int status;
    int retry_after;
    std::string log;
    std::function<bool(const base::Json&)> pred;
  };
  const std::vector<Case> cases = {
      {503, -1, "flush failed", With("status", 503)},
      {429, 1, "rate limited by control plane", With("retryAfter", "1s")},
      {401, -1, "", nullptr},
      {302, -1, "flush failed", With("status", 302)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string token = env_.state->Token();
    env_.server->FailNext(devplane::Endpoint::kMessages, 1, c.status, "", c.retry_after);
    const protocol::Envelope e = Event(*env_.agent, n++);
    ASSERT_OK(env_.agent->EmitControl(e));
    if (!c.log.empty()) {
      ASSERT_TRUE(env_.logs.Wait(c.log, 30s, c.pred)) << env_.logs.All();
    }
    ASSERT_TRUE(Eventually([&] { return Arrived(env_, e.ID); })) << env_.logs.All();
    if (c.status == 401) {
      EXPECT_NE(env_.state->Token(), token);  // refreshed, then sent with the new token
    }
  }
  EXPECT_EQ(env_.logs.Count("message moved to dead-letter"), 0u);
}

TEST_F(FlushTest, RevocationStopsFlushingUntilTheNextAcknowledgement) {
  const protocol::Envelope first = Hold();
  EXPECT_EQ(env_.agent->ControlLane().Depth(), 1);
  const protocol::Envelope later = Event(*env_.agent, 1);
  ASSERT_OK(env_.agent->EmitControl(later));
  // The stream stays open; a new acknowledgement resumes flushing.
  EXPECT_EQ(env_.server->StreamsOpened(), 1);
  EXPECT_FALSE(Arrived(env_, first.ID));
  Resume();
  ASSERT_TRUE(Eventually([&] { return Arrived(env_, first.ID) && Arrived(env_, later.ID); }))
      << env_.logs.All();
}

TEST_F(FlushTest, OversizedBatchesShrinkAndASingleOversizedMessageIsDeadLettered) {
  Hold();
  const auto held = Queue(3);
  // The first 413 meets the hello, the second the batch of four.
  env_.server->FailNext(devplane::Endpoint::kMessages, 2, 413);
  Resume();
  ASSERT_TRUE(env_.logs.Wait("batch too large, retrying with a smaller batch"));
  for (const auto& e : held) {
    EXPECT_TRUE(Eventually([&] { return Arrived(env_, e.ID); })) << env_.logs.All();
  }
  EXPECT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() == 0; }));
  EXPECT_EQ(env_.logs.Count("message moved to dead-letter"), 0u);

  env_.server->FailNext(devplane::Endpoint::kMessages, 1, 413,
                        R"({"error":{"code":"batch_too_large","message":"too big"}})");
  const protocol::Envelope lone = Event(*env_.agent, 9);
  ASSERT_OK(env_.agent->EmitControl(lone));
  auto dead = env_.logs.Wait("message moved to dead-letter", 30s, With("messageId", lone.ID));
  ASSERT_TRUE(dead);
  EXPECT_EQ((*dead)["reason"], "batch_too_large: too big");
  // The record is written and logged first, then the message leaves the lane.
  EXPECT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() == 0; }));
}

TEST_F(FlushTest, BatchResponsesOnlyActOnTheirOwnMessages) {
  const protocol::Envelope first = Hold();
  // One batch takes 100 messages: the first and 99 of these; the last and the outsider wait.
  const auto held = Queue(100);
  const protocol::Envelope outsider = Event(*env_.agent, 700);
  ASSERT_OK(env_.agent->EmitControl(outsider));
  // Accepts two of the batch and an id nobody sent, rejects for good the queued message that
  // was not in the batch, and says nothing about the rest.
  const std::string body =
      fmt::format(R"({{"accepted":["{}","{}","msg_01J00000000000000000000000"],)"
                  R"("rejected":[{{"id":"{}","code":"x","message":"y","permanent":true}}]}})",
                  held[0].ID, held[1].ID, outsider.ID);
  env_.server->FailNext(devplane::Endpoint::kMessages, 2, 200, body);
  Resume();
  ASSERT_TRUE(Eventually([&] {
    return Arrived(env_, first.ID) && Arrived(env_, held[2].ID) && Arrived(env_, held[99].ID) &&
           Arrived(env_, outsider.ID);
  })) << env_.logs.All();
  EXPECT_FALSE(Arrived(env_, held[0].ID));
  EXPECT_FALSE(Arrived(env_, held[1].ID));
  EXPECT_EQ(env_.logs.Count("message moved to dead-letter"), 0u);
  EXPECT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() == 0; }));
}

TEST_F(FlushTest, PermanentRejectionOfOneMessage) {
  Hold();
  const auto held = Queue(2);
  env_.server->FailNext(
      devplane::Endpoint::kMessages, 2, 200,
      fmt::format(R"({{"accepted":["{}"],"rejected":[{{"id":"{}","code":"invalid_envelope",)"
                  R"("message":"bad","permanent":true}}]}})",
                  held[0].ID, held[1].ID));
  Resume();
  ASSERT_TRUE(Eventually([&] { return env_.agent->ControlLane().Depth() == 0; }))
      << env_.logs.All();
  auto record = base::ParseJson(
      testutil::ReadFileOrEmpty(env_.cfg->DeadLetterDir() + "/" + held[1].ID + ".json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["reason"], "invalid_envelope: bad");
  EXPECT_FALSE(testutil::Exists(env_.cfg->DeadLetterDir() + "/" + held[0].ID + ".json"));
}

TEST_F(FlushTest, ResponsesThatAreNotBatchResponsesKeepEverything) {
  const std::vector<std::string> bodies = {"not json", std::string(300000, ' ') + "[1]",
                                           R"({"accepted":"all"})"};
  int n = 0;
  for (const std::string& body : bodies) {
    env_.server->FailNext(devplane::Endpoint::kMessages, 1, 200, body);
    const protocol::Envelope e = Event(*env_.agent, n++);
    ASSERT_OK(env_.agent->EmitControl(e));
    ASSERT_TRUE(env_.logs.Wait("flush failed, keeping batch spooled", 30s, {}, n));
    ASSERT_TRUE(Eventually([&] { return Arrived(env_, e.ID); })) << env_.logs.All();
  }
}

// Pacing on a clock that stands still unless the test moves it: a message queued while a
// batch was on its way goes at once, while one the control plane kept back waits for the
// throttle.
TEST(FlushPacingTest, OnlyBacklogsAndKeptBackMessagesWaitForTheThrottle) {
  base::FakeClock clock(std::chrono::system_clock::now());
  std::mutex mu;
  Agent* agent = nullptr;
  std::string trigger;
  std::optional<protocol::Envelope> follow;
  EnvOptions opts;
  opts.server.on_batch = [&](const std::vector<protocol::Envelope>& batch) {
    std::lock_guard lock(mu);
    for (const auto& e : batch) {
      if (e.ID == trigger && follow) {
        EXPECT_OK(agent->EmitControl(*follow));
      }
    }
  };
  AgentEnv env(opts);
  env.StartConnected(true, TestSeams{.clock = &clock});
  const protocol::Envelope first = Event(*env.agent, 1);
  {
    std::lock_guard lock(mu);
    agent = env.agent.get();
    trigger = first.ID;
    follow = Event(*env.agent, 2);
  }
  ASSERT_OK(env.agent->EmitControl(first));
  EXPECT_TRUE(Eventually([&] { return Arrived(env, follow->ID); })) << env.logs.All();

  // Kept back by id rather than by failing the next request: a heartbeat that happens to go
  // first must not take the refusal meant for this message. With the clock standing still no
  // pass of the flusher's own sends it again (a wake of the background loop for something
  // else may, once); a retry without the throttle would send it over and over.
  const protocol::Envelope kept = Event(*env.agent, 3);
  env.server->KeepBack(kept.ID);
  ASSERT_OK(env.agent->EmitControl(kept));
  ASSERT_TRUE(Eventually([&] { return env.server->TimesKeptBack(kept.ID) >= 1; }))
      << env.logs.All();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(env.server->TimesKeptBack(kept.ID), 2) << env.logs.All();
  env.server->Release(kept.ID);
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return Arrived(env, kept.ID); })) << env.logs.All();
  env.Stop();
}

TEST(LogsLaneTest, ServerErrorsEmptyAFullLogsLane) {
  AgentEnv env(EnvOptions{.configure = [](config::Config& c) { c.Limits.LogSpoolMaxBytes = 300; }});
  env.StartConnected();
  Agent& a = *env.agent;
  // Below the limit a server error changes nothing: the message is kept and delivered later.
  env.server->FailNext(devplane::Endpoint::kLogs, 1, 503);
  const auto small = protocol::NewEnvelopeRaw("log.lines", env.AgentID(), "", "1");
  ASSERT_OK(a.EmitLogs(small));
  const auto delivered = [&](const std::string& id) {
    for (const auto& m : env.server->Messages("log.lines")) {
      if (m.envelope.ID == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return delivered(small.ID); })) << env.logs.All();
  // The control plane records the batch before it answers; the lane lets go on the answer.
  EXPECT_TRUE(Eventually([&] { return a.LogsLane().Depth() == 0; })) << env.logs.All();
  EXPECT_TRUE(env.server->Messages("event.raised").empty());

  // At the limit, the lane is emptied and one warning event says how much went.
  env.server->FailNext(devplane::Endpoint::kLogs, 1, 503);
  const auto big =
      protocol::NewEnvelopeRaw("log.lines", env.AgentID(), "", "\"" + std::string(400, 'x') + "\"");
  ASSERT_OK(a.EmitLogs(big));
  auto ev = env.server->WaitMessage("event.raised", 0, 30s);
  ASSERT_TRUE(ev.ok()) << env.logs.All();
  const base::Json p = base::ParseJson(ev->envelope.Payload).value_or(base::Json());
  EXPECT_EQ(p["kind"], "spool_overflow");
  EXPECT_EQ(p["severity"], "warning");
  EXPECT_EQ(p["dedupeKey"], "spool_overflow:logs");
  EXPECT_EQ(p["data"]["droppedMessages"], 1);
  EXPECT_GT(p["data"]["droppedBytes"].get<int64_t>(), 400);
  EXPECT_EQ(a.LogsLane().Depth(), 0);
  for (const auto& m : env.server->Messages("log.lines")) EXPECT_NE(m.envelope.ID, big.ID);
}

}  // namespace
}  // namespace dovevav::agentd
