/*
 * Exercises a lane's on-disk message queue against real temporary directories, mixing calls on the
 * spool with direct reads and edits of its files. Append writes a length-prefixed envelope to the
 * active segment, Peek returns the oldest pending envelopes without consuming them, and Ack marks
 * ids as delivered so that drained segments can be deleted. Close seals the active segment, which
 * is how the tests get several segments without writing megabytes. Opening a spool on the same
 * directory again stands in for a restart: the lane is rebuilt from the segment files, and
 * acknowledgements are not among what comes back. The helpers at the top build envelopes of known
 * size, list segment files and open lanes.
 */
#include "internal/spool/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"
#include "internal/spool/envelope_codec.h"
#include "tests/testutil/testutil.h"

namespace dovevav::spool {
namespace {

namespace fs = std::filesystem;
using protocol::Envelope;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;

const std::string kAgent = "agt_01HZX3Q7R8S9T0V1W2X3Y4Z5A6";

Envelope Env(std::string payload) {
  return protocol::NewEnvelopeRaw("agent.event", kAgent, "", std::move(payload));
}

// An envelope whose record body is exactly `size` bytes.
Envelope EnvOfSize(size_t size) {
  // Starts from an empty JSON string, so `base` already counts the two quotes and each 'x' adds
  // exactly one encoded byte. If the empty form encodes to 150 bytes, a size of 500 gets 350
  // letters. `size` must be at least `base`, or the unsigned subtraction wraps.
  Envelope e = Env("\"\"");
  const size_t base = EncodeEnvelope(e).size();
  e.Payload = "\"" + std::string(size - base, 'x') + "\"";
  return e;
}

// Sorted because directory_iterator gives no order, while the tests compare whole lists and index
// into them.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Matches on the ending alone, so "x.log.corrupt" is left out. The result keeps the sorted order
// of Names, so for segments with ULID names index 0 is the oldest.
std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (n.size() > 4 && n.substr(n.size() - 4) == ".log") out.push_back(dir + "/" + n);
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<Envelope>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.ID);
  return out;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a function that
// returns a value. A failed open is recorded and yields null.
std::unique_ptr<Spool> MustOpen(Policy p, DropFunc drop = nullptr, Options o = {}) {
  auto s = Spool::Open(std::move(p), std::move(drop), std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Sets just the lane and its directory and leaves the other limits at the Policy defaults; tests
// that need a limit change the returned copy before opening.
Policy Control(const std::string& dir) {
  Policy p;
  p.lane = "control";
  p.dir = dir;
  return p;
}

TEST(SpoolTest, RecordsOnDiskAreLengthAndExactEnvelopeBytes) {
  TempDir tmp;
  const std::string dir = tmp.Join("lanes/control");
  auto s = MustOpen(Control(dir));
  EXPECT_EQ(testutil::FileMode(dir), 0750);
  EXPECT_TRUE(Segments(dir).empty());  // no segment until the first append

  const Envelope a = Env(R"({"k": [1, "\u00e9<>"]})");
  const Envelope b = Env("{}");
  ASSERT_OK(s->Append(a));
  ASSERT_OK(s->Append(b));
  const auto segs = Segments(dir);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(testutil::FileMode(segs[0]), 0600);
  const std::string name = fs::path(segs[0]).filename();
  // 26 characters of ULID plus the 4 of ".log".
  EXPECT_EQ(name.size(), 30u);
  EXPECT_TRUE(protocol::IsULIDBody(name.substr(0, 26))) << name;

  const std::string ab = a.Marshal(), bb = b.Marshal();
  // Compares the whole file, so padding, a trailer or a re-encoded payload would show up here. The
  // header takes 4 bytes, which is where the 8 in the byte count below comes from: two records,
  // two headers.
  EXPECT_EQ(ReadFileOrEmpty(segs[0]), RecordHeader(ab.size()) + ab + RecordHeader(bb.size()) + bb);
  EXPECT_EQ(s->Depth(), 2);
  EXPECT_EQ(s->Bytes(), static_cast<int64_t>(8 + ab.size() + bb.size()));
  EXPECT_EQ(s->Lane(), "control");
}

TEST(SpoolTest, ResentBytesAreIdenticalAfterRestart) {
  TempDir tmp;
  const std::vector<std::string> payloads = {
      R"({"a":1})", R"( {"spaces" : [ 1 , 2 ] } )", R"("quote \" and \u2028")",
      "null",       "\"\xC3\xA9t\xC3\xA9\"",        R"({"html":"<&>"})",
      "12.50e+3"};
  // Lives outside the inner block because the first spool must be destroyed before the second one
  // reads the directory, while the sent envelopes are still needed for the comparison.
  std::vector<Envelope> sent;
  {
    auto s = MustOpen(Control(tmp.path()));
    for (const auto& p : payloads) {
      sent.push_back(Env(p));
      ASSERT_OK(s->Append(sent.back()));
    }
  }
  auto s = MustOpen(Control(tmp.path()));
  const auto got = s->Peek(100, 1 << 20);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Only white space around the payload is not kept; inside it every byte is.
    Envelope want = sent[i];
    // The second payload has a space at each end that the stored form lacks; its inner spacing,
    // like the escapes and the number format of the others, has to survive unchanged.
    want.Payload = std::string(protocol::TrimJsonSpace(want.Payload));
    EXPECT_EQ(got[i], want) << i;
    EXPECT_EQ(got[i].Marshal(), EncodeEnvelope(sent[i])) << i;
  }
}

TEST(SpoolTest, RecordLimitIsExact) {
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  const Envelope too_big = EnvOfSize(kMaxRecord + 1);
  base::Error err = s->Append(too_big);
  EXPECT_EQ(err.Message(), "append to control spool: envelope " + too_big.ID +
                               ": 8388609 bytes exceeds the 8388608 byte record limit");
  // The size is checked before a segment is created, so a refused envelope leaves neither a file
  // nor a pending message.
  EXPECT_TRUE(Segments(tmp.path()).empty());
  EXPECT_EQ(s->Depth(), 0);

  const Envelope largest = EnvOfSize(kMaxRecord);
  ASSERT_OK(s->Append(largest));
  // A second spool on the same directory has to read the record from disk, which shows that the
  // reader accepts the same maximum as the writer. A limit one byte lower on the reading side
  // would lose a record that Append had accepted.
  auto again = MustOpen(Control(tmp.path()));
  // A budget of 0 still yields one message, so even the largest record can be fetched.
  const auto got = again->Peek(1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Marshal().size(), kMaxRecord);
}

TEST(SpoolTest, PayloadThatIsNotJsonIsRefusedBeforeTouchingDisk) {
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  const Envelope e = Env("{oops");
  // The payload is parsed while the envelope is being encoded, ahead of any file work, so the
  // parser's message comes back behind the lane and envelope id.
  EXPECT_EQ(s->Append(e).Message(), "append to control spool: marshal envelope " + e.ID +
                                        ": invalid character 'o' looking for beginning of "
                                        "object key string");
  EXPECT_TRUE(Segments(tmp.path()).empty());
}

TEST(SpoolTest, SegmentRollsOnceItHoldsTheRollSize) {
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  // Three records of 3 MiB fill the first segment past 8 MiB; the fourth starts a second.
  for (int i = 0; i < 3; ++i) ASSERT_OK(s->Append(EnvOfSize(3 << 20)));
  // The roll is decided by what the segment holds before the append. Each record takes 3145728 + 4
  // bytes, so two make 6291464, still under 8388608, and the third goes in and brings the file to
  // 9437196. The next append finds it past the limit, however small its own record is.
  EXPECT_EQ(Segments(tmp.path()).size(), 1u);
  ASSERT_OK(s->Append(EnvOfSize(300)));
  const auto segs = Segments(tmp.path());
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(fs::file_size(segs[0]), 3u * ((3 << 20) + 4));
  // Close seals the active segment; the next append starts another.
  ASSERT_OK(s->Close());
  ASSERT_OK(s->Append(EnvOfSize(300)));
  EXPECT_EQ(Segments(tmp.path()).size(), 3u);
  EXPECT_EQ(s->Depth(), 5);
}

// Each row gives a file's content, its name after Open and the records recovered from it. Files
// too short for one 4-byte header are deleted. Files whose first record is already bad (zero
// length, or a body that is no envelope) are renamed to ".corrupt". If good records come first,
// the file keeps its name and yields just those: reading stops at the first bad record, so row 8
// gives 2 records although two more good ones follow the garbage. The length in row 4 is 8388609,
// one above the record limit.
TEST(SpoolTest, OpenKeepsGoodRecordsAndSetsDamagedSegmentsAside) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const std::string r1 = Env(R"({"n":1})").Marshal(), r2 = Env(R"({"n":2})").Marshal();
  const std::string good = RecordHeader(r1.size()) + r1 + RecordHeader(r2.size()) + r2;
  // Names sort in this order, which is the order records come back in.
  const struct {
    std::string name;
    std::string content;
    std::string after;  // the name left on disk, "" when deleted
    int records;
  } cases[] = {
      {"01J0000000AAAAAAAAAAAAAAA1.log", "", "", 0},
      {"01J0000000AAAAAAAAAAAAAAA2.log", std::string("\x00\x00\x01", 3), "", 0},
      {"01J0000000AAAAAAAAAAAAAAA3.log", std::string(4, '\0') + r1,
       "01J0000000AAAAAAAAAAAAAAA3.log.corrupt", 0},
      {"01J0000000AAAAAAAAAAAAAAA4.log", good + std::string("\x00\x80\x00\x01", 4) + r1,
       "01J0000000AAAAAAAAAAAAAAA4.log", 2},
      {"01J0000000AAAAAAAAAAAAAAA5.log", good + (RecordHeader(r1.size()) + r1).substr(0, 20),
       "01J0000000AAAAAAAAAAAAAAA5.log", 2},
      {"01J0000000AAAAAAAAAAAAAAA6.log", good + std::string("\x00\x00", 2),
       "01J0000000AAAAAAAAAAAAAAA6.log", 2},
      {"01J0000000AAAAAAAAAAAAAAA7.log", RecordHeader(9) + "garbage!!" + good,
       "01J0000000AAAAAAAAAAAAAAA7.log.corrupt", 0},
      {"01J0000000AAAAAAAAAAAAAAA8.log", good + RecordHeader(9) + "garbage!!" + good,
       "01J0000000AAAAAAAAAAAAAAA8.log", 2},
      {"01J0000000AAAAAAAAAAAAAAA9.log", RecordHeader(3) + "[1]",
       "01J0000000AAAAAAAAAAAAAAA9.log.corrupt", 0},
      {"not-a-ulid.log", good, "not-a-ulid.log", 2},
      {"notes.txt", "{}", "notes.txt", 0},
      {"old.log.corrupt", good, "old.log.corrupt", 0},
  };
  // The files must exist before Open, since that is when the directory is scanned and the damaged
  // ones are renamed or deleted.
  for (const auto& c : cases) testutil::WriteFile(dir + "/" + c.name, c.content, 0600);
  // A directory named like a segment is not a segment.
  fs::create_directory(dir + "/01J0000000AAAAAAAAAAAAAAB0.log");

  auto s = MustOpen(Control(dir));
  std::vector<std::string> want_names = {"01J0000000AAAAAAAAAAAAAAB0.log"};
  int want_records = 0;
  for (const auto& c : cases) {
    if (!c.after.empty()) want_names.push_back(c.after);
    want_records += c.records;
  }
  std::sort(want_names.begin(), want_names.end());
  // Checks the complete listing, so files that are not segments, such as "notes.txt" and an
  // earlier ".corrupt" file, must also still be there under their own names.
  EXPECT_EQ(Names(dir), want_names);
  EXPECT_EQ(s->Depth(), want_records);
  const auto got = s->Peek(100, 1 << 20);
  ASSERT_EQ(got.size(), static_cast<size_t>(want_records));
  // Each file that yields records yields r1 then r2, so across the 10 records the even positions
  // are r1 and the odd ones r2. A record lost or swapped in one file would shift the pattern for
  // those after it.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Marshal(), i % 2 ? r2 : r1);
  // A damaged file counts with its full size until it is deleted.
  int64_t bytes = 0;
  for (const auto& c : cases) {
    // Files renamed to ".corrupt" yield no records and do not count towards the lane's bytes.
    if (c.records > 0) bytes += static_cast<int64_t>(c.content.size());
  }
  EXPECT_EQ(s->Bytes(), bytes);

  // New appends never go into an old segment, damaged or not.
  ASSERT_OK(s->Append(Env("3")));
  // Index 4 is the file ending in A5, whose last record is cut off after 20 bytes. A record
  // appended there would sit behind the torn one, where a later open would never reach it.
  EXPECT_EQ(ReadFileOrEmpty(dir + "/01J0000000AAAAAAAAAAAAAAA5.log"), cases[4].content);
  // Once their records are acknowledged, damaged segments go like any other.
  ASSERT_OK(s->Ack(Ids(got)));
  // The one message left is the "3" appended above, which went to a segment of its own.
  EXPECT_EQ(s->Depth(), 1);
  for (const auto& c : cases) {
    if (c.records > 0) {
      EXPECT_FALSE(testutil::Exists(dir + "/" + c.name)) << c.name;
    }
  }
}

TEST(SpoolTest, ControlLaneRefusesWhenFull) {
  TempDir tmp;
  Policy p = Control(tmp.path());
  p.max_messages = 2;
  auto s = MustOpen(p);
  const Envelope a = Env("1"), b = Env("2");
  ASSERT_OK(s->Append(a));
  ASSERT_OK(s->Append(b));
  const int64_t bytes = s->Bytes();
  // The lane holds 2 messages and the limit is 2, so the check refuses at the limit, not one past
  // it.
  base::Error err = s->Append(Env("3"));
  EXPECT_TRUE(base::Is(err, kErrSpoolFull));
  EXPECT_EQ(err.Message(), "control spool is full: lane control at 2 messages / " +
                               std::to_string(bytes) + " bytes");
  EXPECT_EQ(s->Bytes(), bytes);  // nothing written
  // Both records sit in the active segment, which stays on disk, yet the acknowledged one no
  // longer counts towards the message limit, so the next append fits.
  ASSERT_OK(s->Ack({a.ID}));
  EXPECT_OK(s->Append(Env("3")));

  // A byte limit refuses once the lane holds that many bytes.
  TempDir tmp2;
  Policy q = Control(tmp2.path());
  q.lane = "telemetry";
  // The first append goes through although its record is far larger than 1 byte, because the limit
  // is compared with what the lane held before it. The second finds the lane over the limit.
  q.max_bytes = 1;
  auto t = MustOpen(q);
  ASSERT_OK(t->Append(Env("1")));
  err = t->Append(Env("2"));
  EXPECT_TRUE(base::Is(err, kErrSpoolFull));
  // rfind with position 0 tests for a prefix; the byte count that follows is left open. The
  // leading "control spool is full" is the text of the error itself and stays the same for a lane
  // with another name.
  EXPECT_EQ(err.Message().rfind("control spool is full: lane telemetry at 1 messages / ", 0), 0u)
      << err.Message();
}

// Records each drop report as lane, messages and bytes. The function it hands out points back at
// this object, so the log must outlive the spool; the tests declare it first for that reason.
struct DropLog {
  std::vector<std::tuple<std::string, int64_t, int64_t>> calls;
  DropFunc Func() {
    return
        [this](const std::string& lane, int64_t m, int64_t b) { calls.emplace_back(lane, m, b); };
  }
};

TEST(SpoolTest, DropOldestKeepsTheNewestSegmentAndReportsUnacknowledgedDrops) {
  TempDir tmp;
  Policy p = Control(tmp.path());
  p.lane = "telemetry";
  p.drop_oldest = true;
  p.max_bytes = 1 << 20;
  DropLog log;
  auto s = MustOpen(p, log.Func());
  std::vector<Envelope> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(EnvOfSize(3 << 20));
    ASSERT_OK(s->Append(first.back()));
  }
  // Over the limit, but a lane's only segment is never dropped.
  EXPECT_EQ(s->Depth(), 3);
  EXPECT_TRUE(log.calls.empty());
  // Acknowledging one of the three makes the later report tell pending messages from stored
  // records: it must say 2 messages, but still the bytes of the whole segment.
  ASSERT_OK(s->Ack({first[0].ID}));
  const auto old_segment = Segments(tmp.path()).at(0);
  const int64_t old_bytes = s->Bytes();

  // The segment already holds over 9 MiB, past the roll size, so this small record opens a new
  // one. The old segment is then no longer the lane's only one and can be dropped to get back
  // under 1 MiB.
  ASSERT_OK(s->Append(Env("1")));  // rolls: now the older segment can go
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], std::make_tuple(std::string("telemetry"), int64_t{2}, old_bytes));
  EXPECT_FALSE(testutil::Exists(old_segment));
  EXPECT_EQ(s->Depth(), 1);
  EXPECT_EQ(s->Peek(100, 1 << 20).size(), 1u);
}

TEST(SpoolTest, DropOldestByAgeAndByCount) {
  TempDir tmp;
  base::FakeClock clock(base::RealClock().Now());
  Policy p = Control(tmp.path());
  p.lane = "logs";
  p.drop_oldest = true;
  p.max_age = std::chrono::hours(1);
  DropLog log;
  auto s = MustOpen(p, log.Func(), Options{&clock, nullptr});
  const Envelope old = Env("1");
  ASSERT_OK(s->Append(old));
  ASSERT_OK(s->Close());
  const Envelope young = Env("2");
  ASSERT_OK(s->Append(young));  // a second segment, created now
  EXPECT_TRUE(log.calls.empty());
  clock.Advance(std::chrono::minutes(61));
  // By now both segments are older than the hour, but only the sealed one goes. The active one,
  // holding "2", stays and takes "3", which gives the depth of 2.
  ASSERT_OK(s->Append(Env("3")));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(std::get<1>(log.calls[0]), 1);
  EXPECT_EQ(s->Depth(), 2);
  // A count limit drops old segments too.
  ASSERT_OK(s->Close());
  // The first spool is let go before another opens the same directory.
  s.reset();
  Policy q = p;
  // Takes the age limit away, so the next drop is down to the message count.
  q.max_age = base::Duration::zero();
  q.max_messages = 1;
  auto t = MustOpen(q, log.Func(), Options{&clock, nullptr});
  // Opening over the limit (2 messages, limit 1) drops nothing; the limit is applied at the next
  // append.
  EXPECT_EQ(t->Depth(), 2);
  ASSERT_OK(t->Append(Env("4")));
  ASSERT_EQ(log.calls.size(), 2u);
  // Dropping works by whole segments. Going from 3 messages to the limit of 1 removes the sealed
  // segment with both of its records in a single report.
  EXPECT_EQ(std::get<1>(log.calls[1]), 2);
  EXPECT_EQ(t->Depth(), 1);
}

TEST(SpoolTest, CreationTimeOfAnOddlyNamedSegmentIsItsModificationTime) {
  const auto now = base::RealClock().Now();
  // Runs once with a file from two hours ago and once with one from now, against a limit of one
  // hour, so the file's age alone decides whether it is dropped.
  for (const bool stale : {true, false}) {
    TempDir tmp;
    const std::string r = Env("1").Marshal();
    const std::string path = tmp.Join("segment-from-elsewhere.log");
    testutil::WriteFile(path, RecordHeader(r.size()) + r, 0600);
    const auto mtime = stale ? now - std::chrono::hours(2) : now;
    // The first entry leaves the access time as it is; the second sets the modification time in
    // whole seconds. The name holds no ULID, so this is the time that the lane goes by.
    const timespec ts[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);

    base::FakeClock clock(now);
    Policy p = Control(tmp.path());
    p.drop_oldest = true;
    p.max_age = std::chrono::hours(1);
    DropLog log;
    auto s = MustOpen(p, log.Func(), Options{&clock, nullptr});
    ASSERT_OK(s->Append(Env("2")));
    EXPECT_EQ(log.calls.size(), stale ? 1u : 0u) << stale;
    EXPECT_EQ(testutil::Exists(path), !stale);
  }
}

TEST(SpoolTest, PeekTakesTheOldestWithinCountAndBudget) {
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const Envelope e = Env(std::to_string(i));
    ids.push_back(e.ID);
    ASSERT_OK(s->Append(e));
  }
  auto batch = s->Peek(100, 1048576);
  EXPECT_EQ(Ids(batch), std::vector<std::string>(ids.begin(), ids.begin() + 100));
  EXPECT_EQ(Ids(s->Peek(100, 1048576)), Ids(batch));  // Peek changes nothing
  EXPECT_EQ(s->Depth(), 300);
  // Each message counts its payload + 256 bytes against the budget.
  EXPECT_EQ(s->Peek(100, 3 * (1 + 256)).size(), 3u);
  EXPECT_EQ(s->Peek(100, 3 * (1 + 256) - 1).size(), 2u);
  // At least one, whatever the count or the budget.
  EXPECT_EQ(Ids(s->Peek(0, 0)), std::vector<std::string>{ids[0]});
  // Acknowledged messages are skipped, wherever they are.
  ASSERT_OK(s->Ack({ids[0], ids[2], ids[150]}));
  batch = s->Peek(3, 1 << 20);
  EXPECT_EQ(Ids(batch), (std::vector<std::string>{ids[1], ids[3], ids[4]}));

  TempDir tmp2;
  auto t = MustOpen(Control(tmp2.path()));
  const Envelope big = Env("\"" + std::string(2 << 20, 'x') + "\"");
  ASSERT_OK(t->Append(big));
  ASSERT_OK(t->Append(Env("1")));
  // The first payload is over 2 MiB against a budget of 1 MiB. It is returned because a batch
  // holds at least one message, and the small one behind it is not added once the budget is spent.
  EXPECT_EQ(Ids(t->Peek(100, 1048576)), std::vector<std::string>{big.ID});
  EXPECT_TRUE(MustOpen(Control(tmp.Join("empty")))->Peek(100, 1 << 20).empty());
}

TEST(SpoolTest, AckDeletesSealedSegmentsAndRestartMakesEverythingPendingAgain) {
  TempDir tmp;
  std::vector<std::string> ids;
  auto s = MustOpen(Control(tmp.path()));
  for (int i = 0; i < 4; ++i) {
    const Envelope e = Env(std::to_string(i));
    ids.push_back(e.ID);
    ASSERT_OK(s->Append(e));
    // Sealing after the second append puts ids 0 and 1 in the first segment and leaves 2 and 3 in
    // the active one.
    if (i == 1) {  // two segments of two
      ASSERT_OK(s->Close());
    }
  }
  const auto segs = Segments(tmp.path());
  ASSERT_EQ(segs.size(), 2u);
  const int64_t bytes = s->Bytes();

  // An unknown id changes nothing.
  ASSERT_OK(s->Ack({"msg_unknown"}));
  EXPECT_EQ(s->Depth(), 4);
  // The fully acknowledged active segment stays while it is active.
  ASSERT_OK(s->Ack({ids[2], ids[3]}));
  EXPECT_TRUE(testutil::Exists(segs[1]));
  // Ack lowers the depth at once, but the byte count follows the files and falls only when a
  // segment is deleted.
  EXPECT_EQ(s->Bytes(), bytes);
  // A fully acknowledged sealed segment goes.
  ASSERT_OK(s->Ack({ids[0], ids[1]}));
  EXPECT_FALSE(testutil::Exists(segs[0]));
  EXPECT_EQ(s->Depth(), 0);

  // Once sealed, it goes at the next Ack.
  ASSERT_OK(s->Close());
  ASSERT_OK(s->Ack({}));
  EXPECT_FALSE(testutil::Exists(segs[1]));
  EXPECT_EQ(s->Bytes(), 0);

  // Acknowledgements are not stored: a partly acknowledged segment comes back whole.
  const Envelope x = Env("5"), y = Env("6");
  ASSERT_OK(s->Append(x));
  ASSERT_OK(s->Append(y));
  ASSERT_OK(s->Ack({x.ID}));
  EXPECT_EQ(s->Depth(), 1);
  // Destroying the spool discards the only trace of the acknowledgement of x. Receivers must
  // therefore expect to see a message again after a restart.
  s.reset();
  auto again = MustOpen(Control(tmp.path()));
  EXPECT_EQ(Ids(again->Peek(100, 1 << 20)), (std::vector<std::string>{x.ID, y.ID}));
}

TEST(SpoolTest, DeliveredRecordsOfTheActiveSegmentDoNotFillTheLaneOrComeBack) {
  TempDir tmp;
  // A byte limit well below the roll size: delivered records must not count against it.
  Policy p = Control(tmp.path());
  p.max_bytes = 4096;
  auto s = MustOpen(p);
  // Each record takes 504 bytes on disk. If delivered ones kept counting, nine of them would make
  // 4536, over the limit of 4096, and the tenth append would be refused.
  for (int i = 0; i < 200; ++i) {
    const Envelope e = EnvOfSize(500);
    ASSERT_OK(s->Append(e)) << i;
    ASSERT_OK(s->Ack({e.ID}));
  }
  EXPECT_LT(s->Bytes(), 4096);

  // Without a limit, a drained segment goes once it holds kActiveReapBytes.
  TempDir tmp2;
  auto t = MustOpen(Control(tmp2.path()));
  std::vector<std::string> ids;
  while (t->Bytes() < kActiveReapBytes) {
    const Envelope e = EnvOfSize(1000);
    ids.push_back(e.ID);
    ASSERT_OK(t->Append(e));
  }
  ASSERT_EQ(Segments(tmp2.path()).size(), 1u);
  // The ids are held back until the segment has reached the threshold and are then acknowledged in
  // one call, so this Ack both drains the active segment and removes it, with no Close in between.
  ASSERT_OK(t->Ack(ids));
  EXPECT_TRUE(Segments(tmp2.path()).empty());
  EXPECT_EQ(t->Bytes(), 0);

  // A small drained segment goes at Close: nothing delivered is sent again after a restart.
  const Envelope last = Env("1");
  ASSERT_OK(t->Append(last));
  ASSERT_OK(t->Ack({last.ID}));
  ASSERT_OK(t->Close());
  EXPECT_TRUE(Segments(tmp2.path()).empty());
  t.reset();
  EXPECT_TRUE(MustOpen(Control(tmp2.path()))->Peek(100, 1 << 20).empty());
}

TEST(SpoolTest, OneIdTwiceInASegmentIsOneMessage) {
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  const Envelope e = Env("1");
  ASSERT_OK(s->Append(e));
  ASSERT_OK(s->Append(Env("2")));
  ASSERT_OK(s->Ack({e.ID}));
  // The id comes back: every record carrying it is pending again, in file order.
  ASSERT_OK(s->Append(e));
  // Depth counts distinct pending ids, here e and "2", while Peek below returns records and so
  // gives three. One Ack of the id then clears both of its records.
  EXPECT_EQ(s->Depth(), 2);
  auto got = s->Peek(100, 1 << 20);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, e.ID);
  EXPECT_EQ(got[2].ID, e.ID);
  ASSERT_OK(s->Ack({e.ID}));
  EXPECT_EQ(s->Depth(), 1);
  EXPECT_EQ(s->Peek(100, 1 << 20).size(), 1u);
}

// Bodies are read back from the segment file and checked against what was indexed there: a
// file changed behind the lane's back is reported as damage, never sent as something else,
// and its message stays queued.
TEST(SpoolTest, RecordChangedOnDiskIsReportedAndStaysQueued) {
  const Envelope first = Env("1"), second = Env("2");
  const std::string b1 = EncodeEnvelope(first), b2 = EncodeEnvelope(second);
  // The first record takes a 4-byte header plus its body, so the second one's header starts here.
  // Offsets in the error messages are counted from the start of the file.
  const size_t at = 4 + b1.size();  // the second record's offset
  const std::string prefix = "peek control spool: corrupt spool segment: ";
  const struct {
    std::string name;
    std::function<std::string(std::string)> change;
    std::string want;  // after "<path>: record at offset <at>: "
  } cases[] = {
      {"cut short", [&](std::string d) { return d.substr(0, d.size() - 3); },
       fmt::format("file ends after {} of {} bytes", 4 + b2.size() - 3, 4 + b2.size())},
      {"another length",
       [&](std::string d) { return d.replace(at, 4, RecordHeader(b2.size() - 1)); },
       fmt::format("record length {}, indexed as {}", b2.size() - 1, b2.size())},
      {"not an envelope any more", [&](std::string d) { return d.replace(at + 4, 1, "["); },
       "invalid character ':' after array element"},
      {"another message",
       [&](std::string d) {
         // Replaces the id with one of the same length, so the length header still fits and the
         // body still parses. Nothing but the comparison with the indexed id can notice the
         // change.
         const size_t id = d.find(second.ID);
         return d.replace(id, first.ID.size(), first.ID);
       },
       fmt::format("message {}, indexed as {}", first.ID, second.ID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = MustOpen(Control(tmp.path()));
    ASSERT_OK(s->Append(first));
    ASSERT_OK(s->Append(second));
    const auto segs = Segments(tmp.path());
    ASSERT_EQ(segs.size(), 1u);
    {
      // The content must be read before the stream below opens, because opening with trunc empties
      // the file. The inner block closes the stream, so the new bytes are in the file before the
      // spool reads it.
      const std::string changed = c.change(ReadFileOrEmpty(segs[0]));
      std::ofstream out(segs[0], std::ios::binary | std::ios::trunc);
      out << changed;
    }
    const Spool::Batch batch = s->PeekBatch(100, 1 << 20);
    // Damage in the second record does not hold back the first: the batch carries the good
    // envelope and the error side by side.
    ASSERT_EQ(batch.envelopes.size(), 1u);
    EXPECT_EQ(batch.envelopes[0].Marshal(), b1);
    EXPECT_TRUE(base::Is(batch.err, kErrCorruptSegment));
    EXPECT_EQ(batch.err.Message(),
              prefix + segs[0] + fmt::format(": record at offset {}: ", at) + c.want);
    EXPECT_EQ(s->Depth(), 2);
  }
}

// Reading bodies back holds one descriptor per lane besides the active segment's, and lets go
// of a segment's file once the segment is deleted.
// The index knows the pending command results (command id and payload digest) as they are
// appended and as the lane is read back, and forgets them once they are acknowledged or set
// aside; other messages, and a result without a text command id, are not results.
TEST(SpoolTest, QueuedResultsComeFromTheIndex) {
  TempDir tmp;
  const std::string dir = tmp.Join("control");
  auto result = [](const std::string& payload) {
    return protocol::NewEnvelopeRaw("command.result", kAgent, "", payload);
  };
  const std::string first = R"({"commandId":"cmd_1","status":"completed"})";
  const std::string second = R"({"status":"failed","commandId":"cmd_\u0032"})";
  const Envelope acked = result(R"({"commandId":"cmd_3"})");
  const Envelope aside = result(R"({"commandId":"cmd_4"})");
  using Got = std::vector<std::pair<std::string, uint64_t>>;
  auto got = [](const Spool& s) {
    Got out;
    for (const QueuedResult& q : s.QueuedResults())
      out.emplace_back(q.command_id, q.payload_digest);
    return out;
  };
  const Got want = {{"cmd_1", PayloadDigest(first)}, {"cmd_2", PayloadDigest(second)}};
  {
    auto s = MustOpen(Control(dir));
    // Besides the two wanted results this appends an event that carries a command id, a result
    // whose id is a number, and two results that are removed below. Just the first two may remain
    // in the index.
    for (const Envelope& e : {result(first), Env(R"({"commandId":"cmd_9"})"), acked,
                              result(R"({"commandId":7})"), result(second), aside}) {
      ASSERT_OK(s->Append(e));
    }
    ASSERT_OK(s->Ack({acked.ID}));
    (void)s->SetAside(aside.ID);
    EXPECT_EQ(got(*s), want);
  }
  auto reopened = MustOpen(Control(dir));
  // Neither the Ack nor the SetAside outlives the reopening, so cmd_3 and cmd_4 are back, in the
  // order in which they were appended. The event and the numeric id are still left out when the
  // index is rebuilt from disk.
  EXPECT_EQ(got(*reopened), (Got{{"cmd_1", PayloadDigest(first)},
                                 {"cmd_3", PayloadDigest(acked.Payload)},
                                 {"cmd_2", PayloadDigest(second)},
                                 {"cmd_4", PayloadDigest(aside.Payload)}}));
  EXPECT_NE(PayloadDigest(first), PayloadDigest(second));
  // White space around a payload is not stored, so the digest has to ignore it; otherwise a result
  // would have one digest when appended and another after a restart.
  EXPECT_EQ(PayloadDigest(" " + first + "\n"), PayloadDigest(first));
}

TEST(SpoolTest, ReadingBackKeepsDescriptorsBounded) {
  // Counts the entries of /proc/self/fd, so it needs Linux. Listing the directory takes a
  // descriptor too, but it is part of each reading and cancels out in the comparison.
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const Envelope e = Env(std::to_string(i));
    ids.push_back(e.ID);
    ASSERT_OK(s->Append(e));
    // Sealing after each append gives 20 segments and leaves none active, so the descriptor
    // allowed after Peek can only be the one for reading back.
    ASSERT_OK(s->Close());
  }
  ASSERT_EQ(Segments(tmp.path()).size(), 20u);
  const auto before = open_fds();
  EXPECT_EQ(Ids(s->Peek(100, 1 << 20)), ids);
  EXPECT_LE(open_fds(), before + 1);
  ASSERT_OK(s->Ack(ids));
  EXPECT_TRUE(Segments(tmp.path()).empty());
  EXPECT_EQ(open_fds(), before);
}

TEST(SpoolTest, DropAllEmptiesTheLaneWhichStaysUsable) {
  TempDir tmp;
  auto s = MustOpen(Control(tmp.path()));
  for (int i = 0; i < 3; ++i) ASSERT_OK(s->Append(Env("1")));
  // Leaves three messages in a sealed segment and the next one in the active segment, so DropAll
  // has to deal with both kinds.
  ASSERT_OK(s->Close());
  ASSERT_OK(s->Append(Env("2")));
  const int64_t bytes = s->Bytes();
  const Dropped d = s->DropAll();
  EXPECT_EQ(d.messages, 4);
  EXPECT_EQ(d.bytes, bytes);
  EXPECT_TRUE(Segments(tmp.path()).empty());
  EXPECT_EQ(s->Depth(), 0);
  EXPECT_EQ(s->Bytes(), 0);
  // Dropping the active segment must not leave the lane writing to a deleted file; this append has
  // to start a new one.
  ASSERT_OK(s->Append(Env("3")));
  EXPECT_EQ(s->Depth(), 1);
  EXPECT_EQ(Segments(tmp.path()).size(), 1u);
}

TEST(SpoolTest, ProducersAndAFlusherShareTheLane) {
  TempDir tmp;
  Policy p = Control(tmp.path());
  p.lane = "telemetry";
  p.drop_oldest = true;
  // Atomic because the drop callback can run on whichever producer thread is appending. The policy
  // drops oldest but is given no limit, so the count must end at 0.
  std::atomic<int64_t> dropped{0};
  auto s = MustOpen(p, [&](const std::string&, int64_t m, int64_t) { dropped += m; });
  constexpr int kProducers = 3, kEach = 40;
  std::atomic<int> done{0};
  std::set<std::string> delivered;
  std::thread flusher([&] {
    for (;;) {
      // Must be read before Peek. If it were read after an empty Peek, the last producer could
      // append and finish in between, and the loop would end with messages still queued.
      const bool last = done.load() == kProducers;
      const auto batch = s->Peek(7, 1 << 20);
      std::vector<std::string> ids;
      for (const auto& e : batch) {
        // The set is touched by this thread alone until it is joined. Since each batch is
        // acknowledged before the next Peek, an id seen twice means that Ack did not take effect.
        EXPECT_TRUE(delivered.insert(e.ID).second) << "delivered twice: " << e.ID;
        ids.push_back(e.ID);
      }
      EXPECT_OK(s->Ack(ids));
      if (batch.empty() && last) return;
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_OK(s->Append(Env(std::to_string(t * 1000 + i))));
        // Each producer seals whatever segment is active after every tenth append, four times in
        // its 40, so segments are sealed, drained and deleted while other threads use the lane.
        if (i % 10 == 9) {
          EXPECT_OK(s->Close());
        }
      }
      // Counted after the producer's last append, which lets the flusher take an empty batch as
      // the end once it has seen all three.
      ++done;
    });
  }
  for (auto& t : producers) t.join();
  flusher.join();
  EXPECT_EQ(static_cast<int64_t>(delivered.size()), kProducers * kEach);
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_EQ(s->Depth(), 0);
}

TEST(SpoolTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  // A regular file stands where the lane needs a parent directory, so creating "file/lane" fails
  // with "not a directory". Open has to return that error with the path and not a spool that fails
  // later.
  testutil::WriteFile(tmp.Join("file"), "x");
  auto s = Spool::Open(Control(tmp.Join("file/lane")), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "create spool directory " + tmp.Join("file/lane") + ": not a directory");
}

}  // namespace
}  // namespace dovevav::spool
