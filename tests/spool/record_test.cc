#include "internal/spool/record.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/protocol/rawjson.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::spool {
namespace {

std::string Framed(std::string_view body) { return RecordHeader(body.size()) + std::string(body); }

constexpr std::string_view kEnvelope =
    R"({"id":"msg_01HZX3Q7R8S9T0V1W2X3Y4Z5A6","type":"agent.event","version":"1.0",)"
    R"("timestamp":"2026-01-02T03:04:05.000Z","agentId":"agt_01HZX3Q7R8S9T0V1W2X3Y4Z5A6",)"
    R"("payload":{"a": [1, 2.5e3, "x\"y"], "b": null}})";

TEST(RecordTest, HeaderIsBigEndianLength) {
  EXPECT_EQ(RecordHeader(42), std::string("\x00\x00\x00\x2A", 4));
  EXPECT_EQ(RecordHeader(kMaxRecord), std::string("\x00\x80\x00\x00", 4));
}

TEST(RecordTest, ScanFindsMembersAsExactSpans) {
  EnvelopeFields f;
  ASSERT_OK(ScanEnvelope(kEnvelope, f));
  EXPECT_EQ(f.id.raw, "msg_01HZX3Q7R8S9T0V1W2X3Y4Z5A6");
  EXPECT_FALSE(f.id.escaped);
  EXPECT_EQ(f.type.raw, "agent.event");
  EXPECT_EQ(f.version.raw, "1.0");
  EXPECT_EQ(f.timestamp.raw, "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(f.agent_id.raw, "agt_01HZX3Q7R8S9T0V1W2X3Y4Z5A6");
  EXPECT_EQ(f.harbrix_id.raw, "");
  EXPECT_EQ(f.payload, R"({"a": [1, 2.5e3, "x\"y"], "b": null})");
}

TEST(RecordTest, ScanFollowsDecoderRules) {
  EnvelopeFields f;
  // Names match without regard to case; the last of two wins; escapes are resolved; a null
  // leaves a member alone; unknown members are skipped.
  ASSERT_OK(ScanEnvelope(
      R"( {"ID":"a","id":"m\u0073g_1","Type":"t","type":null,"x":{"id":"no"},"PAYLOAD":null} )",
      f));
  EXPECT_TRUE(f.id.escaped);
  EXPECT_EQ(DecodeField(f.id), "msg_1");
  EXPECT_EQ(DecodeField(f.type), "t");
  EXPECT_EQ(f.payload, "null");
  // An escaped member name counts as its decoded text.
  ASSERT_OK(ScanEnvelope(R"({"\u0069d":"z"})", f));
  EXPECT_EQ(f.id.raw, "z");
  // A lone surrogate decodes to U+FFFD.
  ASSERT_OK(ScanEnvelope(R"({"id":"a\ud800b"})", f));
  EXPECT_EQ(DecodeField(f.id),
            "a\xEF\xBF\xBD"
            "b");
  // A record that is JSON null is an envelope with nothing set.
  ASSERT_OK(ScanEnvelope("null", f));
  EXPECT_EQ(f.id.raw, "");
}

TEST(RecordTest, ScanRejectsWithDecoderMessages) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"id":"abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"id":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id" "a"})", "invalid character '\"' after object key"},
      {R"({"id":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"payload":[1 2]})", "invalid character '2' after array element"},
      {R"({"payload":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"payload":-})", "invalid character '}' in numeric literal"},
      {R"({"payload":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"payload":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"payload":01})", "invalid character '1' after object key:value pair"},
      {"{\"id\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"id":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"id":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"[]", "json: cannot unmarshal array into Go value of type protocol.Envelope"},
      {"7", "json: cannot unmarshal number into Go value of type protocol.Envelope"},
      {R"({"id":5})", "json: cannot unmarshal number into field Envelope.id of type string"},
      {R"({"agentid":{}})",
       "json: cannot unmarshal object into field Envelope.agentId of type string"},
      // A syntax error anywhere wins over a type error before it.
      {R"({"id":true,"x":})", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    EnvelopeFields f;
    base::Error err = ScanEnvelope(c.in, f);
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
}

TEST(RecordTest, NestingIsLimitedNotRecursive) {
  EnvelopeFields f;
  // The envelope itself is the first level.
  const std::string ok = R"({"payload":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  EXPECT_OK(ScanEnvelope(ok, f));
  const std::string deep =
      R"({"payload":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(ScanEnvelope(deep, f).Message(), "exceeded max depth");
  // Far deeper than any stack would take, cut short: still just an error.
  EXPECT_TRUE(ScanEnvelope(std::string(1 << 20, '['), f));
}

// The scanner's syntax verdict and wording agree with the package-wide JSON validator on
// many damaged variants of a real record.
TEST(RecordTest, SyntaxAgreesWithValidatorOnMutations) {
  const std::string base(kEnvelope);
  // Bytes of 0x80 and above too: outside a string they are quoted as Latin-1 characters.
  const std::string alphabet =
      std::string("{}[]\":,.-+eE0123456789 \\/utnfalsr\x01xa") + "\x80\xA0\xAD\xC3\xA9\xFF";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (pos < s.size()) s.erase(pos, 1 + rng() % 3);
          break;
        case 1:
          s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (pos < s.size()) s[pos] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    EnvelopeFields f;
    const base::Error err = ScanEnvelope(s, f);
    const base::Error want = protocol::CheckJson(s);
    if (want) {
      ASSERT_EQ(err.Message(), want.Message()) << s;
    } else if (err) {
      ASSERT_TRUE(err.Message().rfind("json: cannot unmarshal ", 0) == 0)
          << s << ": " << err.Message();
    }
  }
}

TEST(RecordTest, ReadRecordsStopsAsDamageRequires) {
  const std::string good = Framed(kEnvelope);
  const std::string path = "/lane/01HZX3Q7R8S9T0V1W2X3Y4Z5A6.log";
  const struct {
    std::string name;
    std::string data;
    size_t records;
    std::string err;  // "" for a clean end
    size_t good_bytes;
  } cases[] = {
      {"empty", "", 0, "", 0},
      {"three stray bytes", std::string("\x00\x00\x01", 3), 0, "", 0},
      {"zero length first", std::string(4, '\0') + "{}", 0, "record length 0", 0},
      {"two then oversized length", good + good + std::string("\x00\x80\x00\x01", 4), 2,
       "record length 8388609", 2 * good.size()},
      {"two then torn body", good + good + good.substr(0, good.size() - 5), 2, "", 2 * good.size()},
      {"two then torn length", good + good + good.substr(0, 2), 2, "", 2 * good.size()},
      {"garbage body", good + Framed("not json"), 1,
       "invalid character 'o' in literal null (expecting 'u')", good.size()},
      {"envelope of wrong shape", Framed("[1]"), 0,
       "json: cannot unmarshal array into Go value of type protocol.Envelope", 0},
  };
  for (const auto& c : cases) {
    SegmentRecords r = ReadRecords(c.data, path);
    EXPECT_EQ(r.records.size(), c.records) << c.name;
    EXPECT_EQ(r.good_bytes, c.good_bytes) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message(), "corrupt spool segment: " + path + ": " + c.err) << c.name;
      EXPECT_TRUE(base::Is(r.err, kErrCorruptSegment)) << c.name;
    }
    for (const RecordInfo& rec : r.records) {
      EXPECT_EQ(rec.body, kEnvelope);
      EXPECT_EQ(rec.id.raw, "msg_01HZX3Q7R8S9T0V1W2X3Y4Z5A6");
      EXPECT_EQ(rec.payload_size, 36u);
    }
  }
}

// An envelope record body of exactly `size` bytes (at least the bare envelope's), id `n`.
std::string BodyOfSize(size_t size, int n) {
  std::string head = R"({"id":"msg_)" + std::to_string(n) + R"(","payload":")";
  const std::string tail = "\"}";
  head.append(size - head.size() - tail.size(), 'x');
  return head + tail;
}

// Reading a segment file through its window gives what reading all its bytes at once gives:
// records whose lengths and headers fall across window boundaries, records wider than the
// window, and every kind of end.
TEST(RecordTest, ReadingAFileAgreesWithReadingAllItsBytes) {
  std::string many;  // small records across several windows
  for (int i = 0; many.size() < (size_t{5} << 19); ++i) many += Framed(BodyOfSize(700 + i % 97, i));
  const std::string huge = Framed(BodyOfSize(3 << 20, -1));  // three windows wide
  const std::string path = "/lane/01HZX3Q7R8S9T0V1W2X3Y4Z5A6.log";
  const struct {
    std::string name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"small records", many},
      {"wide record between small ones", many + huge + many},
      {"wide record last", many + huge},
      {"torn wide record", many + huge.substr(0, huge.size() - 1)},
      {"torn length after a window", many + huge.substr(0, 2)},
      {"bad length after a window", many + std::string("\x00\x80\x00\x01", 4) + many},
      {"garbage after a window", many + Framed("not json") + many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = std::make_shared<testutil::MemFs>();
    fs->PutDir("/lane");
    fs->PutFile(path, c.data);
    auto file = fs->OpenRead(path);
    ASSERT_TRUE(file.ok());
    std::vector<std::pair<std::string, int64_t>> got, want;
    const ReadResult r = ForEachRecordIn(**file, path, [&](const RecordInfo& rec) {
      got.emplace_back(std::string(rec.body), rec.offset);
    });
    const ReadResult w = ForEachRecord(c.data, path, [&](const RecordInfo& rec) {
      want.emplace_back(std::string(rec.body), rec.offset);
    });
    EXPECT_EQ(r.records, w.records);
    EXPECT_EQ(r.good_bytes, w.good_bytes);
    EXPECT_EQ(r.err.Message(), w.err.Message());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << i;
      ASSERT_EQ(c.data.substr(static_cast<size_t>(got[i].second) + 4, got[i].first.size()),
                got[i].first);
    }
  }
}

TEST(RecordTest, ReadingAFileStopsAtAReadErrorWithTheRecordsBefore) {
  std::string data;
  for (int i = 0; data.size() < (size_t{3} << 20); ++i) data += Framed(BodyOfSize(1000, i));
  const std::string path = "/lane/01HZX3Q7R8S9T0V1W2X3Y4Z5A6.log";
  auto mem = std::make_shared<testutil::MemFs>();
  mem->PutDir("/lane");
  mem->PutFile(path, data);
  auto fs = std::make_shared<testutil::FaultFs>(mem, "/lane");
  auto file = fs->OpenRead(path);
  ASSERT_TRUE(file.ok());
  fs->FailNth(testutil::FaultFs::kRead, 2, EIO);  // the second window
  size_t records = 0;
  const ReadResult r = ForEachRecordIn(**file, path, [&](const RecordInfo&) { ++records; });
  EXPECT_EQ(r.err.Message(), "read segment " + path + ": input/output error");
  EXPECT_FALSE(base::Is(r.err, kErrCorruptSegment));
  EXPECT_GT(records, 0u);
  EXPECT_EQ(r.records, records);
  EXPECT_LT(r.good_bytes, size_t{1} << 20);
}

TEST(RecordTest, CreationTimeComesFromTheUlidPrefix) {
  // 01ARZ3NDEK read as ten base-32 digits: 1469922850259 ms (2016-07-30).
  auto t = TimeFromSegmentName("01ARZ3NDEKTSV4RRFFQ69G5FAV.log");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
            1469922850259);
  EXPECT_FALSE(TimeFromSegmentName("01arz3ndektsv4rrffq69g5fav.log"));  // lower case
  EXPECT_FALSE(TimeFromSegmentName("01ARZ3NDEKTSV4RRFFQ69G5FA.log"));   // 25 characters
  EXPECT_FALSE(TimeFromSegmentName("01ARZ3NDEUTSV4RRFFQ69G5FAV.log"));  // U in the time part
  EXPECT_FALSE(TimeFromSegmentName("segment.log"));
  // Only the time part must be Crockford; the rest is not looked at.
  EXPECT_TRUE(TimeFromSegmentName("01ARZ3NDEK________________.log"));
  // Beyond what the clock type holds: the far future, not a wrapped-around past.
  EXPECT_EQ(TimeFromSegmentName("ZZZZZZZZZZ0000000000000000.log"), base::SystemTime::max());
}

TEST(RecordTest, NameAfterCountsOnInBase32) {
  EXPECT_EQ(SegmentNameAfter("01ARZ3NDEKTSV4RRFFQ69G5FAV.log"), "01ARZ3NDEKTSV4RRFFQ69G5FAW.log");
  EXPECT_EQ(SegmentNameAfter("01ARZ3NDEKTSV4RRFFQ69G5FZZ.log"), "01ARZ3NDEKTSV4RRFFQ69G5G00.log");
  EXPECT_EQ(SegmentNameAfter("ZZZZZZZZZZZZZZZZZZZZZZZZZZ.log"), "");
  EXPECT_EQ(SegmentNameAfter("01ARZ3NDEKTSV4RRFFQ69G5FAu.log"), "");
  EXPECT_EQ(SegmentNameAfter("segment.log"), "");
}

}  // namespace
}  // namespace dovevav::spool
