/*
 * Checks how response bodies become frames: event-stream text through StreamReader, JSON arrays
 * through ReadLongPoll, and the line scanner, control decoder and bounded JSON reader on their
 * own. Finite input comes from a StringBody, and ReadAll collects frames until the closing error.
 * The timing tests use a PipeBody and a fake clock, with Next() running on a second thread while
 * the test writes, closes or moves time. They wait for the reader's watcher to sleep on the clock
 * before advancing it, because the idle check runs in the background.
 */
#include "internal/transport/stream.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/transport/json_body.h"
#include "tests/transport/pipe_body.h"

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;

Response WithBody(std::shared_ptr<Body> body) {
  Response r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

// Every frame of a finished stream, then the error that ended it.
std::pair<std::vector<Frame>, base::Error> ReadAll(const std::string& text) {
  // Declared before the reader, whose watcher sleeps on it: locals die in reverse order, so the
  // clock outlives the reader.
  base::FakeClock clock;
  StreamReader reader(base::Context::Background(), WithBody(std::make_shared<StringBody>(text)),
                      45s, clock);
  std::vector<Frame> frames;
  for (;;) {
    auto f = reader.Next();
    if (!f.ok()) return {frames, f.error()};
    frames.push_back(*f);
  }
}

// An empty line dispatches a frame if the lines before it gave an event name or non-empty data.
// Without an event line the name is "message", and one space after the colon is dropped, so "data:
// x" yields " x". An id alone dispatches nothing but stays for the next frame: "id: 5\n\ndata:
// a\n\n" gives one frame with id 5.
TEST(StreamReaderTest, EventStreamRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Frame> frames;
  } cases[] = {
      {"event id data",
       "event: command\nid: 7\ndata: {\"a\": [1, 2]}\n\n",
       {{"command", "7", "{\"a\": [1, 2]}"}}},
      {"multi-line data", "data: x\ndata: y\n\n", {{"message", "", "x\ny"}}},
      {"space after colon",
       "data:x\n\ndata: x\n\ndata:  x\n\n",
       {{"message", "", "x"}, {"message", "", "x"}, {"message", "", " x"}}},
      {"comments and unknown fields",
       ": hello\nretry: 10\nfoo\ndata: a\n: mid\n\n",
       {{"message", "", "a"}}},
      {"crlf", "event: control\r\nid: 3\r\ndata: {}\r\n\r\n", {{"control", "3", "{}"}}},
      {"empty blocks skipped", "\n\n\ndata: a\n\n\n", {{"message", "", "a"}}},
      {"event without data", "event: ping\n\n", {{"ping", "", ""}}},
      {"id of undispatched block carries on", "id: 5\n\ndata: a\n\n", {{"message", "5", "a"}}},
      {"name and id not carried to the next frame",
       "event: command\nid: 1\ndata: a\n\ndata: b\n\n",
       {{"command", "1", "a"}, {"message", "", "b"}}},
      {"later event replaces earlier", "event: a\nevent: b\ndata: x\n\n", {{"b", "", "x"}}},
      // A data line without a value is an empty line of the data: every line after the
      // first starts with "\n", so data that begins with a line feed keeps it.
      {"data without colon", "data\ndata: z\n\n", {{"message", "", "\nz"}}},
      {"empty data lines keep their line feeds (found by stream_fuzz)",
       "event: command\ndata: \ndata: id: 7\ndata:\ndata: x\n\n",
       {{"command", "", "\nid: 7\n\nx"}}},
      {"empty data alone is not a frame", "data:\n\ndata: a\n\n", {{"message", "", "a"}}},
      {"colon in value", "data: a:b: c\n\n", {{"message", "", "a:b: c"}}},
      {"unfinished frame dropped", "data: a\n\ndata: b\n", {{"message", "", "a"}}},
      {"unterminated last line", "data: a\n\ndata: b", {{"message", "", "a"}}},
  };
  for (const auto& c : cases) {
    auto [frames, err] = ReadAll(c.stream);
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_TRUE(base::Is(err, kErrEOF)) << c.name << ": " << err.Message();
  }
}

TEST(StreamReaderTest, LineLimit) {
  // A line of 4 MiB - 1 bytes and its line feed fill the buffer exactly.
  const size_t max = LineScanner::kMaxBuffer;
  // Six bytes for "data: " and max - 7 of value make max - 1; the line feed brings the line to
  // exactly max.
  std::string fits = "data: " + std::string(max - 7, 'x') + "\n\n";
  auto [frames, err] = ReadAll(fits);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Data.size(), max - 7);
  EXPECT_TRUE(base::Is(err, kErrEOF));

  // The value is max - 5 bytes, so this line has max + 1 bytes before its line feed and cannot
  // fit. The short frame ahead of it must still be delivered.
  std::string too_long = "data: ok\n\ndata: " + std::string(max + 1 - 6, 'x') + "\n\n";
  std::tie(frames, err) = ReadAll(too_long);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(base::Is(err, kErrLineTooLong));
  EXPECT_EQ(err.Message(), "read stream: token too long");
}

TEST(StreamReaderTest, ReadFailureIsWrapped) {
  base::FakeClock clock;
  auto pipe = std::make_shared<PipeBody>();
  StreamReader reader(base::Context::Background(), WithBody(pipe), 45s, clock);
  const base::Error reset = base::Error::New("connection reset by peer");
  pipe->Write("data: a\n\n");
  pipe->Fail(reset);
  auto f = reader.Next();
  ASSERT_TRUE(f.ok());
  f = reader.Next();
  ASSERT_FALSE(f.ok());
  // The added prefix must not hide the cause: Is() still finds the original error inside the
  // wrapped one.
  EXPECT_TRUE(base::Is(f.error(), reset));
  EXPECT_EQ(f.error().Message(), "read stream: connection reset by peer");
}

// A reader over a pipe on a fake clock, with a 45 s idle timeout, whose Next() already runs
// on another thread.
struct WaitingReader {
  base::FakeClock clock;
  std::shared_ptr<PipeBody> pipe = std::make_shared<PipeBody>();
  StreamReader reader{base::Context::Background(), WithBody(pipe), 45s, clock};
  // Must stay last: members are built in order, so the thread starts when the reader is complete.
  // They are destroyed in reverse, and a future from std::async waits for its task, so Next() has
  // returned before the reader, pipe and clock go away.
  std::future<base::Result<Frame>> next =
      std::async(std::launch::async, [this] { return reader.Next(); });
};

TEST(StreamReaderTest, CloseUnblocksNext) {
  WaitingReader w;
  w.pipe->WaitDrained();
  EXPECT_TRUE(w.reader.Close().ok());
  auto f = w.next.get();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "read stream: read on closed response body");
  EXPECT_TRUE(w.pipe->closed());
}

TEST(StreamReaderTest, SilentStreamTimesOutBetweenOneAndFourThirdsOfTheTimeout) {
  WaitingReader w;
  w.clock.WaitForSleepers(1);
  w.clock.Advance(45s);
  // Waits until the watcher has woken and gone back to sleep; otherwise the check below could pass
  // just because the watcher had not run yet.
  w.clock.WaitForSleepers(1);
  EXPECT_FALSE(w.pipe->closed());
  // 45 s + 15 s = 60 s, four thirds of the timeout. At 45 s the silence equals the limit, which is
  // allowed, so the body is closed at a later check.
  w.clock.Advance(15s);
  auto f = w.next.get();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), kErrStreamIdleTimeout)) << f.error().Message();
  EXPECT_TRUE(w.pipe->closed());
}

TEST(StreamReaderTest, ExactlyTheTimeoutIsNotIdle) {
  WaitingReader w;
  w.clock.WaitForSleepers(1);
  w.clock.Advance(45s);
  w.pipe->Finish();
  auto f = w.next.get();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), kErrEOF)) << f.error().Message();
}

// A comment yields no frame but counts as activity. With one at 40 s the silence at 80 s is 40 s,
// under the limit, and Finish() gives EOF; without it the silence is 80 s and the same end is an
// idle timeout.
TEST(StreamReaderTest, CommentKeepsStreamAlive) {
  for (bool comment : {true, false}) {
    WaitingReader w;
    w.clock.WaitForSleepers(1);
    w.clock.Advance(40s);
    if (comment) {
      w.pipe->Write(": keep-alive\n");
      // The reader has to take the comment while the clock still reads 40 s; if the clock moved
      // first, the watcher could see 80 s of silence.
      w.pipe->WaitDrained();
    }
    w.clock.Advance(40s);
    w.pipe->Finish();
    auto f = w.next.get();
    ASSERT_FALSE(f.ok());
    // The watcher may or may not have closed the silent stream yet; either way it is idle.
    EXPECT_TRUE(base::Is(f.error(), comment ? kErrEOF : kErrStreamIdleTimeout))
        << comment << ": " << f.error().Message();
  }
}

TEST(StreamReaderTest, CancelledContextStopsWatcherWithoutClosing) {
  base::FakeClock clock;
  auto pipe = std::make_shared<PipeBody>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    StreamReader reader(ctx, WithBody(pipe), 45s, clock);
    // The watcher must be asleep before cancel(), or the loop below could find zero sleepers
    // before the watcher had started.
    clock.WaitForSleepers(1);
    cancel();
    while (clock.Sleepers() > 0) std::this_thread::yield();
    clock.Advance(600s);
    EXPECT_FALSE(pipe->closed());
  }
  EXPECT_TRUE(pipe->closed()) << "destroying the reader closes the body";
}

TEST(LineScannerTest, MemoryFollowsTheLongestLine) {
  std::string input;
  for (int i = 0; i < 4096; ++i) input += std::string(1000, 'a') + "\r\n";
  StringBody body(input + std::string(200000, 'b') + "\n" + "tail\r");
  LineScanner s([&](char* b, size_t n) { return body.Read(b, n); });
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(s.Scan());
    ASSERT_EQ(s.Line(), std::string(1000, 'a'));
  }
  // About 4 MB have passed through in lines of 1002 bytes, yet the buffer has its first size: the
  // space of consumed lines is reused.
  EXPECT_EQ(s.BufferCapacity(), LineScanner::kInitialBuffer);
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(s.Line().size(), 200000u);
  // With its line feed the line has 200001 bytes, too many for 128 KiB (131072) but not for 256
  // KiB (262144).
  EXPECT_EQ(s.BufferCapacity(), 256u * 1024);
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(s.Line(), "tail");
  EXPECT_FALSE(s.Scan());
  EXPECT_TRUE(s.Err().ok());
}

TEST(DecodeControlTest, Type) {
  EXPECT_EQ(*DecodeControl(R"({"type":"hello.ack","serverTime":"x","n":[1]})"), "hello.ack");
  // Keys match without regard to case; a missing type or a bare null gives an empty type, not an
  // error.
  EXPECT_EQ(*DecodeControl(R"({"TYPE":"ping"})"), "ping");
  EXPECT_EQ(*DecodeControl(R"({"other":1})"), "");
  EXPECT_EQ(*DecodeControl("null"), "");
  struct Case {
    std::string data;
    std::string error;
  } bad[] = {
      {"not json", "decode control frame: invalid character 'o' in literal null (expecting 'u')"},
      {"", "decode control frame: unexpected end of JSON input"},
      {"[1]",
       "decode control frame: json: cannot unmarshal array into Go value of type "
       "transport.controlFrame"},
      {R"({"type":5})",
       "decode control frame: json: cannot unmarshal number into Go struct "
       "field transport.controlFrame.type of type string"},
  };
  for (const auto& c : bad) {
    auto r = DecodeControl(c.data);
    ASSERT_FALSE(r.ok()) << c.data;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A missing or empty event becomes "control", unlike the "message" of event streams. Data is the
// raw JSON text with its spacing and quotes kept, so null arrives as the text null and a missing
// field as nothing. Reading stops at the end of the array, so what follows is no error.
TEST(ReadLongPollTest, Frames) {
  struct Case {
    std::string body;
    std::vector<Frame> frames;
  } cases[] = {
      {"[]", {}},
      {" null ", {}},
      {R"([{"id":"f1","data":{ "type" : "ping",  "x":[1,2] }}])",
       {{"control", "f1", R"({ "type" : "ping",  "x":[1,2] })"}}},
      {R"([{"event":"command","id":"c","data":"s"},{"EVENT":"","data":null},{}])",
       {{"command", "c", R"("s")"}, {"control", "", "null"}, {"control", "", ""}}},
      {"[{\"event\":\"control\",\"data\":{}}]\n[garbage after the value", {{"control", "", "{}"}}},
  };
  for (const auto& c : cases) {
    StringBody body(c.body);
    auto frames = ReadLongPoll(body);
    ASSERT_TRUE(frames.ok()) << c.body << ": " << frames.error().Message();
    EXPECT_EQ(*frames, c.frames) << c.body;
  }
}

TEST(ReadLongPollTest, Errors) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "decode long-poll response: EOF"},
      {"  \n", "decode long-poll response: EOF"},
      {"[{\"id\":", "decode long-poll response: unexpected EOF"},
      {"<html>",
       "decode long-poll response: invalid character '<' looking for beginning of "
       "value"},
      {"{}",
       "decode long-poll response: json: cannot unmarshal object into Go value of type "
       "array"},
      {"[1]",
       "decode long-poll response: json: cannot unmarshal number into Go value of type "
       "transport.longPollFrame"},
      {R"([{"event":1}])",
       "decode long-poll response: json: cannot unmarshal number into Go "
       "struct field transport.longPollFrame.event of type string"},
  };
  for (const auto& c : cases) {
    StringBody body(c.body);
    auto frames = ReadLongPoll(body);
    ASSERT_FALSE(frames.ok()) << c.body;
    EXPECT_EQ(frames.error().Message(), c.error);
  }
}

TEST(ReadJsonValueTest, StopsAfterTheValueAndBoundsIt) {
  struct Case {
    std::string body;
    std::string value;
  } cases[] = {
      {"{\"a\":\"}\\\"]\"}trailing", "{\"a\":\"}\\\"]\"}"},
      {"  [[1],[2]] [3]", "[[1],[2]]"},
      {"\"str\\\"ing\" x", "\"str\\\"ing\""},
      {"12 13", "12"},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    StringBody body(c.body);
    auto v = ReadJsonValue(body);
    ASSERT_TRUE(v.ok()) << c.body << ": " << v.error().Message();
    EXPECT_EQ(*v, c.value);
  }
  StringBody big("[" + std::string(100000, ' ') + "1]");
  // The value would be 1 + 100000 + 2 = 100003 bytes, nearly all blanks: whitespace inside a value
  // counts toward the limit.
  auto v = ReadJsonValue(big, 1000);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "JSON value exceeds 1000 bytes");
}

}  // namespace
}  // namespace dovevav::transport
