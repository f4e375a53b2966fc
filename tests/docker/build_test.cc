// Image builds: the query, the streamed context, and the build stream reader's rules (log
// cap, last id and error, line limit, truncated streams).
#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/strings.h"
#include "internal/docker/build_stream.h"
#include "internal/docker/client.h"
#include "tests/docker/docker_fixtures.h"
#include "tests/testutil/fake_engine.h"
#include "tests/testutil/testutil.h"

namespace dovevav::docker {
namespace {

using namespace std::chrono_literals;
using testutil::EngineConn;
using testutil::EngineRequest;
using testutil::FakeEngine;

using fixtures::ImageOnly;
using fixtures::kBg;
using fixtures::Named;
using fixtures::StringReader;
using fixtures::Tagged;

std::unique_ptr<Client> NewClient(const std::string& socket) {
  ClientOptions o;
  o.socket = socket;
  return std::move(*Client::New(o));
}

// Answers a build with the given chunks (each sent as one HTTP chunk).
void StreamBuild(FakeEngine& engine, std::vector<std::string> chunks) {
  // The handler runs when a request arrives, after StreamBuild has returned, so it must own a copy
  // of the chunks; a reference to the parameter would dangle.
  engine.Handle("POST", "/build", [chunks](const EngineRequest&, EngineConn& c) {
    c.BeginChunked(200);
    // The element boundaries of the list become the chunk boundaries on the wire. A test can
    // therefore cut a JSON line in two by splitting it over two elements.
    for (const auto& ch : chunks) c.Chunk(ch);
    c.EndChunked();
  });
}

// The chunks do not line up with the JSON lines: the second one ends inside the text of step 2 and
// the third completes it, so the reader has to join lines across chunks. The unparsable line and
// the empty line after it are passed over without failing the build, and a line ending in CR LF
// still counts. Of the two aux ids the later one is the result.
TEST(Build, QueryBodyAndResult) {
  FakeEngine engine;
  StreamBuild(engine, {R"({"stream":"Step 1/2 : FROM base\n"})"
                       "\n",
                       R"({"aux":{"ID":"sha256:first"}})"
                       "\n"
                       R"({"stream":"Step 2/2)",
                       R"( : COPY\n"})"
                       "\n"
                       "garbage line\n\n",
                       R"({"aux":{"ID":"sha256:second"}})"
                       "\r\n"});
  auto client = NewClient(engine.socket());
  BuildOptions o;
  o.tag = "hx-app:d1";
  o.dockerfile = "Dockerfile.do-vevav";
  o.target = "run";
  // Given as B then A, yet expected as A then B in the query, so the request text does not depend
  // on the order used here.
  o.build_args = {{"B", "2"}, {"A", "1"}};
  o.labels = {{"hx.managed", "true"}};
  o.no_cache = true;
  // 1 << 30 is the 1073741824 expected as the memory value in the query.
  o.memory = 1 << 30;
  const std::string tar(100000, 't');
  auto res = client->BuildImage(kBg, StringReader(tar, 4096), o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->ImageID, "sha256:second");
  EXPECT_EQ(res->Log, "Step 1/2 : FROM base\nStep 2/2 : COPY\n");
  const auto req = engine.Requests().back();
  // The keys come in alphabetical order, and the maps travel as percent-encoded JSON objects.
  // forcerm=1 and rm=1 are sent although no option here asks for them.
  EXPECT_EQ(req.target,
            "/v1.43/build?buildargs=%7B%22A%22%3A%221%22%2C%22B%22%3A%222%22%7D"
            "&dockerfile=Dockerfile.do-vevav&forcerm=1"
            "&labels=%7B%22hx.managed%22%3A%22true%22%7D&memory=1073741824&nocache=1&rm=1"
            "&t=hx-app%3Ad1&target=run");
  EXPECT_EQ(req.headers.at("content-type"), "application/x-tar");
  EXPECT_EQ(req.body, tar);
}

// With no chunks the engine answers 200 with an empty stream. That is still a success, with an
// empty image id rather than an error. Options left unset add no key to the query, so only the two
// removal flags and the tag remain.
TEST(Build, MinimalQuery) {
  FakeEngine engine;
  StreamBuild(engine, {});
  auto client = NewClient(engine.socket());
  BuildOptions o;
  o.tag = "t";
  auto res = client->BuildImage(kBg, StringReader(""), o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->ImageID, "");
  EXPECT_EQ(engine.Requests().back().target, "/v1.43/build?forcerm=1&rm=1&t=t");
}

// A build can fail after the 200 status has been sent, so the failure arrives as a line in the
// stream. errorDetail.message supplies the text when it stands alone; when the line also has a
// top-level error, that one wins, as the second case shows with "first".
TEST(Build, EngineReportedFailure) {
  struct Case {
    std::string last;
    std::string want;
  };
  for (const Case& tc :
       {Case{R"({"errorDetail":{"message":"COPY failed: no such file"}})",
             "COPY failed: no such file"},
        Case{R"({"error":"first","errorDetail":{"message":"second"}})", "first"}}) {
    FakeEngine engine;
    StreamBuild(engine, {R"({"stream":"Step 1/1\n"})"
                         "\n",
                         tc.last + "\n"});
    auto client = NewClient(engine.socket());
    // A failed call returns an error and no result, so the log gathered up to the failure comes
    // back through this out parameter.
    BuildResult partial;
    auto res = client->BuildImage(kBg, StringReader("x"), Tagged("t"), &partial);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), "image build failed: " + tc.want);
    EXPECT_EQ(partial.Log, "Step 1/1\n");
  }
}

TEST(Build, HttpRefusalsAndUnavailable) {
  FakeEngine engine;
  engine.Reply("POST", "/build", 500, R"({"message":"no space left"})");
  auto client = NewClient(engine.socket());
  auto res = client->BuildImage(kBg, StringReader("x"), Tagged("t"));
  ASSERT_FALSE(res.ok());
  // For a refused build the message gives the bare path, without the version prefix and the query
  // that other operations put in theirs.
  EXPECT_EQ(res.error().Message(), "docker POST /build: HTTP 500: no space left");

  // A socket that cannot be reached must be told apart from an engine that refuses, so here the
  // error condition is checked instead of an HTTP text.
  auto gone = NewClient("/nonexistent-dir/docker.sock");
  auto r2 = gone->BuildImage(kBg, StringReader("x"), Tagged("t"));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(base::Is(r2.error(), kErrUnavailable));
}

// An image id arrives before the connection is lost, and it must not be returned: a stream that
// does not reach its final chunk may have lost a later error line.
TEST(Build, TruncatedStreamGivesNoResult) {
  FakeEngine engine;
  engine.Handle("POST", "/build", [](const EngineRequest&, EngineConn& c) {
    c.BeginChunked(200);
    c.Chunk(R"({"aux":{"ID":"sha256:x"}})"
            "\n");
    // The size 40 is hexadecimal, so 64 bytes are announced and only ten follow. Raw is used
    // because Chunk would write a matching size.
    c.Raw("40\r\n{\"stream\":");  // a chunk cut short, then the connection closes
  });
  auto client = NewClient(engine.socket());
  auto res = client->BuildImage(kBg, StringReader("x"), Tagged("t"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::HasPrefix(res.error().Message(), "read build stream: "))
      << res.error().Message();
}

TEST(Build, OverlongLineEndsTheRead) {
  FakeEngine engine;
  engine.Handle("POST", "/build", [](const EngineRequest&, EngineConn& c) {
    c.BeginChunked(200);
    c.Chunk(R"({"stream":")");
    // 20 pieces of 65536 bytes make 1310720, past the 1048576 bytes a line may take, and no line
    // feed comes before the end. The reader therefore has to give up in the middle of the line.
    for (int i = 0; i < 20; ++i) c.Chunk(std::string(64 * 1024, 'a'));
    c.Chunk("\"}\n");
    c.EndChunked();
  });
  auto client = NewClient(engine.socket());
  auto res = client->BuildImage(kBg, StringReader("x"), Tagged("t"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "read build stream: token too long");
  // The message gains a prefix on its way up, yet the original condition must still be found
  // inside the error.
  EXPECT_TRUE(base::Is(res.error(), kErrLineTooLong));
}

// The first line is complete and the engine then goes silent, so the deadline strikes while the
// client waits for more of the stream. The error is then a read error, not the "daemon is
// unavailable" text given when a request gets no answer.
TEST(Build, CancellingAStreamingBuild) {
  FakeEngine engine;
  engine.Handle("POST", "/build", [](const EngineRequest&, EngineConn& c) {
    c.BeginChunked(200);
    c.Chunk(R"({"stream":"Step 1\n"})"
            "\n");
    c.Hang();
  });
  auto client = NewClient(engine.socket());
  auto [ctx, cancel] = base::WithTimeout(kBg, 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto res = client->BuildImage(ctx, StringReader("x"), Tagged("t"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "read build stream: context deadline exceeded");
  // The deadline is 200 ms; the wide margin lets a slow machine pass while still failing if the
  // deadline is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// ---- The reader on its own ----

std::string StreamLine(const std::string& text) { return R"({"stream":")" + text + "\"}\n"; }

// The wrapper around the text takes 14 bytes: 11 before it, then a quote, a brace and the line
// feed. A text of 1048576 - 14 = 1048562 bytes thus fills the limit exactly.
TEST(BuildStream, LineLimitBoundary) {
  // A line and its line feed fit in 1 MiB; one byte more does not.
  const size_t overhead = StreamLine("").size();
  {
    BuildStreamReader r;
    const std::string line = StreamLine(std::string(BuildStreamReader::kMaxLine - overhead, 'a'));
    ASSERT_EQ(line.size(), BuildStreamReader::kMaxLine);
    EXPECT_OK(r.Feed(line));
    EXPECT_OK(r.Finish());
    // The line was taken; the log keeps its last kLogCap bytes.
    EXPECT_EQ(r.Result().Log, std::string(BuildStreamReader::kLogCap, 'a'));
  }
  {
    BuildStreamReader r;
    const std::string line =
        StreamLine(std::string(BuildStreamReader::kMaxLine - overhead + 1, 'a'));
    // Feeding 1000 bytes at a time shows that the limit applies to the line gathered over many
    // calls, not to one piece. The loop may stop at a failed Feed, and Finish must then still
    // report that error.
    for (size_t i = 0; i < line.size(); i += 1000) {
      if (!r.Feed(std::string_view(line).substr(i, 1000)).ok()) break;
    }
    EXPECT_TRUE(base::Is(r.Finish(), kErrLineTooLong));
  }
  {
    // Without a line feed at the end the limit is the same buffer.
    BuildStreamReader r;
    // These kMaxLine bytes hold no line feed, so the line could only end beyond the limit. Feed
    // refuses at once, without waiting for Finish.
    EXPECT_TRUE(base::Is(r.Feed(std::string(BuildStreamReader::kMaxLine, 'a')), kErrLineTooLong));
  }
}

// 500 texts of 1000 bytes are far more than the cap. The bounds let the log exceed kLogCap by less
// than one text, so trimming need not cut to the exact byte, but it must not drop below the cap
// either.
TEST(BuildStream, LogIsCappedAtAboutSixtyFourKiB) {
  BuildStreamReader r;
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 500; ++i) ASSERT_OK(r.Feed(StreamLine(chunk)));
  ASSERT_OK(r.Finish());
  EXPECT_GE(r.Result().Log.size(), BuildStreamReader::kLogCap);
  EXPECT_LT(r.Result().Log.size(), BuildStreamReader::kLogCap + chunk.size());
}

// Feed only sees an unfinished line here. Finish has to handle what is left over, otherwise the id
// would be lost, so the result is read after it.
TEST(BuildStream, LastLineWithoutLineFeed) {
  BuildStreamReader r;
  ASSERT_OK(r.Feed(R"({"aux":{"ID":"sha256:a"}})"));
  ASSERT_OK(r.Finish());
  EXPECT_EQ(r.Result().ImageID, "sha256:a");
}

}  // namespace
}  // namespace dovevav::docker
