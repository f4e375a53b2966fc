// The session on its own: scripted answers to its stream opens, a real journal and control
// lane in a temporary directory, and a clock whose sleeps pass at once, so that a whole run
// of sessions plays out on the test's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/agentd/session.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "internal/spool/envelope_codec.h"
#include "internal/transport/http_error.h"
#include "tests/journal/journal_fixtures.h"
#include "tests/testutil/testutil.h"

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;
using journal::fixtures::CommandID;
using journal::fixtures::MakeEnvelope;
using journal::fixtures::MakeResult;

// Every sleep passes at once and moves the time on by its length.
class JumpClock : public base::Clock {
 public:
  base::SystemTime Now() const override { return inner.Now(); }
  base::SteadyTime SteadyNow() const override { return inner.SteadyNow(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    if (ctx.Done()) return ctx.Err();
    if (d > base::Duration(0)) inner.Advance(d);
    return base::Error();
  }
  base::FakeClock inner;
};

transport::Response Body(std::string text) {
  transport::Response r;
  r.status = 200;
  r.body = std::make_shared<transport::StringBody>(std::move(text));
  return r;
}

std::string SSE(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

std::string HelloAck(const std::string& server_time) {
  return R"({"type":"hello.ack","protocolVersion":"1.0","serverTime":")" + server_time +
         R"(","config":{},"pendingCommandCount":0})";
}

struct Harness {
  testutil::TempDir dir;
  config::Config cfg = config::Default();
  config::State state;
  redact::Redactor redactor;
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<spool::Spool> control;
  JumpClock clock;
  // The backoff's random draws, in order (zero once they run out): each is a delay in
  // nanoseconds while it stays below the backoff's ceiling.
  std::vector<base::Duration> draws;
  size_t drawn = 0;
  std::unique_ptr<transport::Backoff> backoff;
  base::TaskGroup tasks;

  // The answers to the session's opens, in order; after the last one the run is cancelled.
  std::vector<std::function<base::Result<transport::Response>()>> opens;
  std::vector<bool> long_polls;              // the mode of each open
  std::vector<base::SteadyTime> open_times;  // when each open was made
  std::string refreshed_token = "tok_refreshed";

  std::mutex mu;
  std::vector<base::Json> hellos;       // the payloads of the "agent.hello"s sent
  std::vector<std::string> requeued;    // command ids of the results emitted
  std::vector<std::string> commands;    // the data of the command frames handed over
  std::vector<base::Duration> offline;  // OfflineFor() as each command frame came
  std::vector<std::string> cancelled;   // the command ids asked to cancel
  std::vector<std::string> events;      // the dedupe keys of the events raised
  int connects = 0;
  int refreshes = 0;
  std::atomic<int> flushes{0};

  base::CancelFunc cancel;
  std::unique_ptr<Session> session;

  // The delays of `backoff` are the backoff's, in seconds. `fill_lane`, when given, writes
  // into the control lane's directory before the lane is opened on it.
  explicit Harness(std::string transport = "sse", config::Backoff b = {64, 64, 3600},
                   const std::function<void(const std::string& dir)>& fill_lane = nullptr) {
    cfg.Transport = std::move(transport);
    state.SetPath(dir.Join("state.json"));
    auto j = journal::Journal::Open(dir.Join("commands"));
    EXPECT_TRUE(j.ok());
    journal = std::move(*j);
    if (fill_lane) {
      std::filesystem::create_directories(dir.Join("outbox"));
      fill_lane(dir.Join("outbox"));
    }
    auto s = spool::Spool::Open({.lane = "control", .dir = dir.Join("outbox")}, nullptr);
    EXPECT_TRUE(s.ok());
    control = std::move(*s);
    backoff = std::make_unique<transport::Backoff>(
        std::chrono::seconds(b.BaseSeconds), std::chrono::seconds(b.MaxSeconds),
        std::chrono::seconds(b.ResetAfterStableSeconds), clock, [this] {
          return static_cast<uint64_t>(drawn < draws.size() ? draws[drawn++].count() : 0);
        });

    Session::Deps d;
    d.cfg = &cfg;
    d.state = &state;
    d.redactor = &redactor;
    d.journal = journal.get();
    d.control = control.get();
    d.backoff = backoff.get();
    d.clock = &clock;
    d.tasks = &tasks;
    d.started_at = clock.Now() - 1h;
    d.boot_id = "boot-1";
    d.open_stream = [this](const base::Context&,
                           bool long_poll) -> base::Result<transport::Response> {
      const size_t i = long_polls.size();
      long_polls.push_back(long_poll);
      open_times.push_back(clock.SteadyNow());
      if (i < opens.size()) return opens[i]();
      cancel();
      return base::Errorf("script ended");
    };
    d.send_messages =
        [this](const base::Context&,
               const std::vector<protocol::Envelope>& b) -> base::Result<protocol::BatchResponse> {
      std::lock_guard lock(mu);
      for (const auto& env : b) {
        if (env.Type == protocol::kMsgAgentHello) hellos.push_back(*base::ParseJson(env.Payload));
      }
      return protocol::BatchResponse{};
    };
    d.refresh_token = [this](const base::Context&) -> base::Result<protocol::TokenRefreshResponse> {
      std::lock_guard lock(mu);
      refreshes++;
      return protocol::TokenRefreshResponse{protocol::Secret(refreshed_token),
                                            "2030-01-01T00:00:00Z"};
    };
    d.new_envelope = [](std::string_view type, const base::OrderedJson& payload) {
      return protocol::NewEnvelopeRaw(type, "agt_1", "", payload.dump());
    };
    d.emit_control = [this](const protocol::Envelope& env) {
      std::lock_guard lock(mu);
      requeued.push_back((*base::ParseJson(env.Payload))["commandId"].get<std::string>());
      return base::Error();
    };
    d.raise_event = [this](std::string_view, std::string_view, const std::string& key, base::Json) {
      std::lock_guard lock(mu);
      events.push_back(key);
    };
    d.on_command = [this](const base::Context&, const transport::Frame& f) {
      std::lock_guard lock(mu);
      commands.push_back(f.Data);
      offline.push_back(session->OfflineFor());
    };
    d.cancel_command = [this](const std::string& id) {
      std::lock_guard lock(mu);
      cancelled.push_back(id);
      return true;
    };
    d.on_connected = [this](base::SystemTime) {
      std::lock_guard lock(mu);
      connects++;
    };
    d.flush = [this](const base::Context&) { flushes++; };
    session = std::make_unique<Session>(std::move(d));
  }

  // Sessions until the script of opens ends; then waits for the tasks they started.
  void Run() {
    auto [ctx, c] = base::WithCancel(base::Context::Background());
    cancel = c;
    session->Run(ctx);
    tasks.Wait();
  }

  // A command the journal shows completed and not yet acknowledged.
  void Completed(const std::string& id) {
    ASSERT_TRUE(journal->Receive("h", MakeEnvelope(id)).ok());
    ASSERT_TRUE(journal->MarkRunning(id).ok());
    ASSERT_TRUE(journal->Complete(id, MakeResult(id)).ok());
  }

  std::vector<std::string> Unacknowledged() {
    std::vector<std::string> ids;
    for (const journal::Entry& e : journal->UnacknowledgedResults()) ids.push_back(e.CommandID);
    return ids;
  }
};

base::Error HTTP(int status) {
  transport::HTTPError h;
  h.StatusCode = status;
  h.Code = "x";
  h.Message = "refused";
  return h.ToError();
}

// The acknowledgement connects the agent: the hello tells the control plane where the agent
// stands, and results the journal holds unacknowledged go out again unless the lane still
// has them.
TEST(SessionUnitTest, TheFirstAcknowledgementSaysHelloAndRequeuesWhatTheLaneLacks) {
  Harness h;
  const std::string queued = CommandID(1), lost = CommandID(2);
  h.Completed(queued);
  h.Completed(lost);
  ASSERT_OK(h.control->Append(protocol::NewEnvelopeRaw(
      protocol::kMsgCommandResult, "agt_1", "", protocol::ToJson(MakeResult(queued)).dump())));
  h.session->SetLastAcked("msg_last");
  const std::string now = protocol::FormatTime(h.clock.Now());
  h.opens = {[&] {
    return Body(SSE("control", HelloAck(now)) +
                SSE("control", R"({"type":"command.result_ack","commandId":")" + lost + R"("})"));
  }};
  h.Run();

  ASSERT_EQ(h.hellos.size(), 1u);
  const base::Json& hello = h.hellos[0];
  EXPECT_EQ(hello["reconnectReason"], "process_start");
  EXPECT_EQ(hello["bootId"], "boot-1");
  EXPECT_EQ(hello["startedAt"], protocol::FormatTime(h.clock.Now() - 1h));
  EXPECT_EQ(hello["pendingOutboxCount"], 1);
  EXPECT_EQ(hello["lastAcknowledgedMessageId"], "msg_last");
  EXPECT_EQ(h.requeued, std::vector<std::string>{lost});
  // The acknowledgement that followed settled the re-queued one in the journal.
  EXPECT_EQ(h.Unacknowledged(), std::vector<std::string>{queued});
  EXPECT_EQ(h.connects, 1);
  EXPECT_EQ(h.flushes.load(), 1);
  // The stream ended normally: no longer connected, and the next hello says why.
  EXPECT_FALSE(h.session->Connected());
  EXPECT_EQ(h.session->ReconnectReason(), "network_error");
}

// A result queued for a command that is not the journal's (a rejection of a delivery the
// journal never accepted) does not stand for the journal's result: that one is queued again,
// so the acknowledgement the rejection gets does not settle a result that was never sent.
TEST(SessionUnitTest, OnlyTheJournalsOwnResultInTheLaneKeepsItFromBeingRequeued) {
  Harness h;
  const std::string id = CommandID(1);
  h.Completed(id);
  protocol::ResultPayload rejection = MakeResult(id, "rejected");
  rejection.Error->Code = "command_expired";
  ASSERT_OK(h.control->Append(protocol::NewEnvelopeRaw(protocol::kMsgCommandResult, "agt_1", "",
                                                       protocol::ToJson(rejection).dump())));
  const std::string now = protocol::FormatTime(h.clock.Now());
  h.opens = {[&] {
    return Body(SSE("control", HelloAck(now)) +
                SSE("control", R"({"type":"command.result_ack","commandId":")" + id + R"("})"));
  }};
  h.Run();
  EXPECT_EQ(h.requeued, std::vector<std::string>{id});
}

// VmHWM and VmRSS of this process, in KiB.
struct Memory {
  int64_t peak_kib = 0;
  int64_t resident_kib = 0;
};
Memory ReadMemory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kib = std::stoll(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) m.resident_kib = std::stoll(line.substr(6));
  }
  return m;
}

// Reconnecting with a full control lane costs memory for the lane's index, not for its
// messages: ten thousand queued results of 6 KiB each (60 MiB) raise the peak resident set
// by far less than their size. The lane is written straight to a segment file (ten thousand
// appends would each wait for the disk) and read back when the lane opens; one of the
// results is the journal's own, recognised there without reading it back.
TEST(SessionUnitTest, AReconnectWithAFullLaneLeavesThePeakMemoryFlat) {
  constexpr int kResults = 10000;
  const std::string own = CommandID(0);
  Harness h("sse", {64, 64, 3600}, [&](const std::string& outbox) {
    std::ofstream seg(outbox + "/" + protocol::NewULID() + ".log", std::ios::binary);
    const std::string filler(6 * 1024, 'x');
    for (int i = 0; i < kResults; ++i) {
      const std::string payload = i == 0 ? protocol::ToJson(MakeResult(own)).dump()
                                         : R"({"commandId":")" + CommandID(i) +
                                               R"(","status":"completed","output":")" + filler +
                                               R"("})";
      const std::string body = spool::EncodeEnvelope(
          protocol::NewEnvelopeRaw(protocol::kMsgCommandResult, "agt_1", "", payload));
      seg << spool::RecordHeader(static_cast<uint32_t>(body.size())) << body;
    }
  });
  ASSERT_EQ(h.control->Depth(), kResults);
  h.Completed(own);
  const std::string now = protocol::FormatTime(h.clock.Now());
  h.opens = {[&] { return Body(SSE("control", HelloAck(now))); }};

  // From here on the peak counts from what is resident now.
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    ASSERT_TRUE(clear.good()) << "cannot reset the peak resident set";
  }
  const Memory before = ReadMemory();
  ASSERT_LE(before.peak_kib, before.resident_kib + 1024);
  h.Run();
  const Memory after = ReadMemory();
  ::testing::Test::RecordProperty("vmHwmBeforeKiB", std::to_string(before.peak_kib));
  ::testing::Test::RecordProperty("vmHwmAfterKiB", std::to_string(after.peak_kib));

  EXPECT_EQ(h.hellos.size(), 1u);
  EXPECT_EQ(h.requeued, std::vector<std::string>{});
  EXPECT_LT(after.peak_kib - before.peak_kib, 16 * 1024)
      << "VmHWM " << before.peak_kib << " -> " << after.peak_kib << " KiB";
}

// On a stream every acknowledgement is answered in full: hello, re-queue and flush again.
TEST(SessionUnitTest, EveryAcknowledgementOnAStreamSaysHelloAgain) {
  Harness h;
  const std::string id = CommandID(1);
  h.Completed(id);
  const std::string now = protocol::FormatTime(h.clock.Now());
  h.opens = {[&] { return Body(SSE("control", HelloAck(now)) + SSE("control", HelloAck(now))); }};
  h.Run();
  EXPECT_EQ(h.hellos.size(), 2u);
  EXPECT_EQ(h.requeued, std::vector<std::string>({id, id}));
  EXPECT_EQ(h.connects, 2);
  EXPECT_EQ(h.flushes.load(), 2);
}

TEST(SessionUnitTest, TheAcknowledgementsServerTimeGivesTheClockOffset) {
  struct Case {
    const char* name;
    base::Duration server_behind;  // how far the server's clock is behind the local one
    bool readable;
    double offset;
    bool skew_event;
  };
  const std::vector<Case> cases = {
      {"server behind", 45s, true, 45.0, true},
      {"server ahead, within the limit", -10s, true, -10.0, false},
      {"server ahead beyond the limit", -31s, true, -31.0, true},
      {"unreadable server time", 0s, false, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string server_time =
        c.readable ? protocol::FormatTime(h.clock.Now() - c.server_behind) : "yesterday";
    h.opens = {[&] { return Body(SSE("control", HelloAck(server_time))); }};
    h.Run();
    EXPECT_EQ(h.connects, 1);
    EXPECT_DOUBLE_EQ(h.session->ClockOffset(), c.offset);
    EXPECT_EQ(h.events,
              c.skew_event ? std::vector<std::string>{"clock_skew"} : std::vector<std::string>{});
  }
}

// Successful polls are one connection: one hello, however many polls are acknowledged. A
// poll that comes later than the idle timeout after the last good one ends the connection
// without being sent, and the next acknowledgement starts a new one.
TEST(SessionUnitTest, LongPollsAreOneConnectionUntilNoneSucceedsWithinTheIdleTimeout) {
  Harness h("longpoll");
  const base::Duration idle = h.cfg.StreamIdleTimeout();
  const std::string poll = "[{\"data\":" + HelloAck(protocol::FormatTime(h.clock.Now())) + "}]";
  auto answer = [&] { return Body(poll); };
  // The waits after each poll: a short one, one past the idle timeout, then short ones.
  h.draws = {1s, idle + 1s, 1s, 1s};
  h.opens = {answer, answer, answer};
  h.Run();

  EXPECT_EQ(h.long_polls, std::vector<bool>({true, true, true, true}));
  ASSERT_EQ(h.hellos.size(), 2u);
  EXPECT_EQ(h.hellos[0]["reconnectReason"], "process_start");
  EXPECT_EQ(h.hellos[1]["reconnectReason"], "stream_timeout");
  EXPECT_EQ(h.connects, 2);
  EXPECT_EQ(h.flushes.load(), 2);
}

// Successful polls follow one another within the base delay, with the shipped backoff and
// idle timeout, however long the connection lasts: only failures back off. Every random
// draw is as long as the backoff's ceiling lets it be.
TEST(SessionUnitTest, SuccessfulLongPollsKeepTheBasePace) {
  const config::Config shipped = config::Default();
  Harness h("longpoll", shipped.Backoff);
  ASSERT_EQ(h.cfg.StreamIdleTimeout(), 45s);
  const base::Duration base = std::chrono::seconds(shipped.Backoff.BaseSeconds);
  h.draws.assign(400, std::chrono::seconds(shipped.Backoff.MaxSeconds) - 1s);
  h.opens.assign(240, [&] {
    return Body("[{\"data\":" + HelloAck(protocol::FormatTime(h.clock.Now())) + "}]");
  });
  h.Run();

  ASSERT_GE(h.open_times.size(), 2u);
  EXPECT_GE(h.open_times[h.opens.size() - 1] - h.open_times.front(), 3min);
  for (size_t i = 1; i < h.opens.size(); ++i) {
    ASSERT_LE(h.open_times[i] - h.open_times[i - 1], base) << "poll " << i;
  }
  EXPECT_EQ(h.hellos.size(), 1u);
  EXPECT_EQ(h.connects, 1);
}

// Frames go where they belong until the control plane closes the stream; nothing after the
// close is acted on.
TEST(SessionUnitTest, FramesReachTheirHandlersUntilTheStreamCloses) {
  Harness h;
  h.opens = {[&] {
    return Body(
        SSE("command", "signed-1") +
        SSE("control", R"({"type":"command.cancel","targetCommandId":"cmd_x"})") +
        SSE("control", R"({"type":"ping"})") + SSE("control", R"({"type":"token.expiring"})") +
        SSE("control", R"({"type":"something.new"})") + SSE("other", "{}") +
        SSE("control",
            R"({"type":"stream.close","reason":"maintenance","reconnectAfterSeconds":10})") +
        SSE("command", "signed-2"));
  }};
  h.Run();
  EXPECT_EQ(h.commands, std::vector<std::string>{"signed-1"});
  EXPECT_EQ(h.cancelled, std::vector<std::string>{"cmd_x"});
  EXPECT_EQ(h.refreshes, 1);
  EXPECT_EQ(h.state.Token(), "tok_refreshed");
  EXPECT_TRUE(h.hellos.empty());
  EXPECT_EQ(h.session->ReconnectReason(), "server_close");
}

// A 401 on opening refreshes the token at once (the redactor learns it before it is stored),
// and the next hello says the session was opened again for that.
TEST(SessionUnitTest, AnUnauthorizedOpenRefreshesTheToken) {
  Harness h;
  h.opens = {[] { return base::Result<transport::Response>(HTTP(401)); },
             [&] { return Body(SSE("control", HelloAck(protocol::FormatTime(h.clock.Now())))); }};
  h.Run();
  EXPECT_EQ(h.refreshes, 1);
  EXPECT_EQ(h.state.Token(), "tok_refreshed");
  EXPECT_EQ(h.redactor.Line("tok_refreshed").find("tok_refreshed"), std::string::npos);
  ASSERT_EQ(h.hellos.size(), 1u);
  EXPECT_EQ(h.hellos[0]["reconnectReason"], "token_refresh");
}

// The time without a connection counts from the start, is zero while connected, and counts
// again from the end of the connection.
TEST(SessionUnitTest, OfflineTimeCountsFromTheStartAndFromEachDisconnection) {
  Harness h;
  EXPECT_EQ(h.session->OfflineFor(), 0s);
  h.session->MarkOffline();
  h.clock.inner.Advance(2h);
  EXPECT_EQ(h.session->OfflineFor(), 2h);
  h.opens = {[&] {
    return Body(SSE("control", HelloAck(protocol::FormatTime(h.clock.Now()))) +
                SSE("command", "while connected"));
  }};
  h.draws = {5s};  // the wait after the stream ends
  h.Run();
  EXPECT_EQ(h.offline, std::vector<base::Duration>{0s});
  EXPECT_EQ(h.session->OfflineFor(), 5s);
}

}  // namespace
}  // namespace dovevav::agentd
