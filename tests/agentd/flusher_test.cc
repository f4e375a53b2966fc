// The flusher on its own: fake sends, real lanes in a temporary directory, a fake clock.
#include "internal/agentd/flusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/transport/http_error.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;

struct Lanes {
  testutil::TempDir dir;
  std::unique_ptr<spool::Spool> control, telemetry, logs;

  Lanes() {
    control = Open("control");
    telemetry = Open("telemetry");
    logs = Open("logs");
  }
  std::unique_ptr<spool::Spool> Open(const std::string& name) {
    auto s = spool::Spool::Open({.lane = name, .dir = dir.Join(name)}, nullptr);
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  }
  protocol::Envelope Queue(spool::Spool& lane, const std::string& type = "event.raised") {
    protocol::Envelope env = protocol::NewEnvelopeRaw(type, "agt_1", "", "{}");
    EXPECT_OK(lane.Append(env));
    return env;
  }
};

// The parts of a flusher a test follows: what was sent, acknowledged and dead-lettered.
struct Harness {
  Lanes lanes;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::vector<protocol::Envelope>> sent;
  std::vector<std::string> dead;
  std::vector<std::string> acked;
  std::vector<std::pair<std::string, std::string>> set_aside;  // message id, bytes kept
  std::function<base::Result<protocol::BatchResponse>(const std::vector<protocol::Envelope>&)>
      answer;
  std::atomic<bool> connected{true};
  std::unique_ptr<Flusher> flusher;

  Harness() {
    Flusher::Deps d;
    d.control = lanes.control.get();
    d.telemetry = lanes.telemetry.get();
    d.logs = lanes.logs.get();
    d.clock = &clock;
    d.send_messages = [this](const base::Context&, const std::vector<protocol::Envelope>& b) {
      std::lock_guard lock(mu);
      sent.push_back(b);
      return answer(b);
    };
    d.send_logs = [this](const base::Context&, const std::vector<protocol::Envelope>& b) {
      std::lock_guard lock(mu);
      sent.push_back(b);
      return base::Error();
    };
    d.connected = [this] { return connected.load(); };
    d.on_acked = [this](const std::string& id) { acked.push_back(id); };
    d.dead_letter = [this](const std::string& reason, const protocol::Envelope& env) {
      dead.push_back(env.ID + " " + reason);
      return base::Error();
    };
    d.set_aside = [this](const std::string&, const std::string& id, const std::string& bytes) {
      set_aside.emplace_back(id, bytes);
    };
    answer = [](const std::vector<protocol::Envelope>& b) {
      protocol::BatchResponse r;
      for (const auto& e : b) r.Accepted.push_back(e.ID);
      return r;
    };
    flusher = std::make_unique<Flusher>(std::move(d));
  }
};

// One pass, with the fake clock moved past each throttle wait, bounded.
void Pass(Harness& h) {
  auto pass =
      std::async(std::launch::async, [&] { h.flusher->FlushAll(base::Context::Background()); });
  for (int i = 0; i < 1000 && pass.wait_for(10ms) != std::future_status::ready; i++) {
    if (h.clock.Sleepers() > 0) h.clock.Advance(h.flusher->Throttle());
  }
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
}

base::Error HTTPStatus(int status) {
  transport::HTTPError h;
  h.StatusCode = status;
  h.Code = "code" + std::to_string(status);
  h.Message = "refused";
  return h.ToError();
}

TEST(FlusherTest, BatchResponsesSettleOnlyTheirOwnMessages) {
  struct Case {
    const char* name;
    // Given the batch's two ids, the response.
    std::function<protocol::BatchResponse(const std::string&, const std::string&)> response;
    std::vector<int> left;  // indexes of the messages still queued
    std::vector<int> dead;  // indexes dead-lettered
    int acked;              // index of the id recorded as the last acknowledged
  };
  const std::vector<Case> cases = {
      {"all accepted",
       [](auto a, auto b) {
         return protocol::BatchResponse{{a, b}, {}, ""};
       },
       {},
       {},
       1},
      {"a foreign id takes nothing out",
       [](auto a, auto) {
         return protocol::BatchResponse{{a, "msg_foreign"}, {}, ""};
       },
       {1},
       {},
       0},
      {"permanent rejection dead-letters one",
       [](auto a, auto b) {
         return protocol::BatchResponse{{a}, {{b, "invalid", "bad", true}}, ""};
       },
       {},
       {1},
       0},
      {"a passing rejection keeps it",
       [](auto a, auto b) {
         return protocol::BatchResponse{{a}, {{b, "busy", "later", false}}, ""};
       },
       {1},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const protocol::Envelope m[2] = {h.lanes.Queue(*h.lanes.control),
                                     h.lanes.Queue(*h.lanes.control)};
    bool first = true;
    h.answer =
        [&](const std::vector<protocol::Envelope>& b) -> base::Result<protocol::BatchResponse> {
      if (!first) return protocol::BatchResponse{};  // retries settle nothing
      first = false;
      EXPECT_EQ(b.size(), 2u);
      return c.response(m[0].ID, m[1].ID);
    };
    Pass(h);
    std::vector<protocol::Envelope> left = h.lanes.control->Peek(10, kBatchMaxBytes);
    ASSERT_EQ(left.size(), c.left.size());
    for (size_t i = 0; i < left.size(); i++) EXPECT_EQ(left[i].ID, m[c.left[i]].ID);
    ASSERT_EQ(h.dead.size(), c.dead.size());
    for (size_t i = 0; i < h.dead.size(); i++) {
      EXPECT_EQ(h.dead[i].substr(0, m[c.dead[i]].ID.size()), m[c.dead[i]].ID);
    }
    EXPECT_EQ(h.acked, std::vector<std::string>{m[c.acked].ID});
  }
}

// One message the control plane keeps back for ever ends the pass instead of holding it:
// the other lanes still go, and the pass returns without the clock moving.
TEST(FlusherTest, AMessageKeptBackForEverEndsThePass) {
  Harness h;
  const protocol::Envelope kept = h.lanes.Queue(*h.lanes.control);
  h.answer =
      [&](const std::vector<protocol::Envelope>& b) -> base::Result<protocol::BatchResponse> {
    protocol::BatchResponse r;
    for (const auto& e : b) {
      if (e.ID != kept.ID) r.Accepted.push_back(e.ID);
    }
    return r;
  };
  h.lanes.Queue(*h.lanes.telemetry, "telemetry.snapshot");
  h.lanes.Queue(*h.lanes.logs, "log.lines");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pass = std::async(std::launch::async, [&, c = ctx] { h.flusher->FlushAll(c); });
  const bool ended = pass.wait_for(10s) == std::future_status::ready;
  cancel();  // frees a pass that is still held, so that the test fails rather than hangs
  pass.wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(h.lanes.control->Depth(), 1);
  EXPECT_EQ(h.lanes.telemetry->Depth(), 0);
  EXPECT_EQ(h.lanes.logs->Depth(), 0);
  // The next pass sends it again.
  h.flusher->FlushAll(base::Context::Background());
  std::lock_guard lock(h.mu);
  int kept_sends = 0;
  for (const auto& b : h.sent) kept_sends += b.front().ID == kept.ID ? 1 : 0;
  EXPECT_EQ(kept_sends, 2);
}

TEST(FlusherTest, OversizedBatchesHalveAndASingleOversizedMessageIsDeadLettered) {
  Harness h;
  for (int i = 0; i < 4; i++) h.lanes.Queue(*h.lanes.control);
  h.answer = [](const std::vector<protocol::Envelope>&) -> base::Result<protocol::BatchResponse> {
    return HTTPStatus(413);
  };
  h.flusher->FlushAll(base::Context::Background());
  EXPECT_EQ(h.flusher->BatchLimit(Flusher::Lane::kControl), 2);
  h.flusher->FlushAll(base::Context::Background());
  EXPECT_EQ(h.flusher->BatchLimit(Flusher::Lane::kControl), 1);
  EXPECT_TRUE(h.dead.empty());
  h.flusher->FlushAll(base::Context::Background());
  EXPECT_EQ(h.dead.size(), 1u);
  EXPECT_EQ(h.lanes.control->Depth(), 3);
  // Once the lane is empty the limit is back to the full batch.
  h.answer = [](const std::vector<protocol::Envelope>& b) -> base::Result<protocol::BatchResponse> {
    protocol::BatchResponse r;
    for (const auto& e : b) r.Accepted.push_back(e.ID);
    return r;
  };
  Pass(h);
  EXPECT_EQ(h.lanes.control->Depth(), 0);
  EXPECT_EQ(h.flusher->BatchLimit(Flusher::Lane::kControl), kBatchMaxMessages);
}

// A message whose record can no longer be read back holds the lane only for a few reads:
// then it is set aside, with what is left of its bytes, and the messages behind it go.
TEST(FlusherTest, AnUnreadableMessageIsSetAsideAndTheLaneGoesOn) {
  Harness h;
  const protocol::Envelope stuck = h.lanes.Queue(*h.lanes.control);
  const protocol::Envelope next = h.lanes.Queue(*h.lanes.control);
  // The first record's length prefix no longer matches what the lane indexed.
  std::string damaged;
  for (const auto& entry : std::filesystem::directory_iterator(h.lanes.dir.Join("control"))) {
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('\x7f');
    f.close();
    std::ifstream in(entry.path(), std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(in), {});
  }
  damaged.resize(4 + stuck.Marshal().size());

  for (int i = 1; i < kUnreadableReads; ++i) {
    Pass(h);
    EXPECT_TRUE(h.sent.empty()) << "pass " << i;
    EXPECT_TRUE(h.set_aside.empty()) << "pass " << i;
  }
  Pass(h);
  ASSERT_EQ(h.set_aside.size(), 1u);
  EXPECT_EQ(h.set_aside[0].first, stuck.ID);
  EXPECT_EQ(h.set_aside[0].second, damaged);
  ASSERT_EQ(h.sent.size(), 1u);
  ASSERT_EQ(h.sent[0].size(), 1u);
  EXPECT_EQ(h.sent[0][0].ID, next.ID);
  EXPECT_EQ(h.lanes.control->Depth(), 0);
}

TEST(FlusherTest, NothingIsSentWhileDisconnected) {
  Harness h;
  h.connected = false;
  h.lanes.Queue(*h.lanes.control);
  h.flusher->FlushAll(base::Context::Background());
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.lanes.control->Depth(), 1);
}

TEST(FlusherTest, AKickWakesTheSleeperAndIsIgnoredWhileDisconnected) {
  Harness h;
  const base::Context bg = base::Context::Background();
  // A kick before the wait is kept for it.
  h.flusher->Kick();
  EXPECT_TRUE(h.flusher->SleepUntilKicked(bg, h.clock.SteadyNow() + 1h));
  // A kick during the wait ends it.
  auto waiting = std::async(std::launch::async, [&] {
    return h.flusher->SleepUntilKicked(bg, h.clock.SteadyNow() + 1h);
  });
  h.clock.WaitForSleepers(1);
  h.flusher->Kick();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  // Disconnected, the kick is dropped and the wait lasts until its time.
  h.connected = false;
  h.flusher->Kick();
  auto timed = std::async(std::launch::async, [&] {
    return h.flusher->SleepUntilKicked(bg, h.clock.SteadyNow() + 1s);
  });
  h.clock.WaitForSleepers(1);
  h.clock.Advance(1s);
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(timed.get());
}

TEST(FlusherTest, TheThrottleIsWiderInTheFirstMinuteOfAConnection) {
  Harness h;
  EXPECT_EQ(h.flusher->Throttle(), 500ms);
  h.flusher->MarkConnected(h.clock.Now());
  EXPECT_EQ(h.flusher->Throttle(), 2s);
  h.clock.Advance(60s);
  EXPECT_EQ(h.flusher->Throttle(), 500ms);
}

}  // namespace
}  // namespace dovevav::agentd
