/*
 * Runs commands through the journal's life cycle and checks both what the calls return and what
 * the entry files then hold. Each test works in a temporary directory of its own. Some bring the
 * entries about by calling the journal; the collection and open tests mostly plant files first and
 * open the journal on them afterwards. Where file operations matter, a counting or racing file
 * system is passed in through the options. Clocks are faked where ages or written times are
 * compared.
 */
#include "internal/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/timestamp.h"
#include "tests/journal/journal_fixtures.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::journal {
namespace {

using fixtures::CommandID;
using fixtures::MakeEnvelope;
using fixtures::MakeResult;
using testutil::Exists;
using testutil::FaultFs;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFile;

// A failed open is recorded as a test failure but does not stop the test: the caller gets null and
// must not go on to use it. The options hold plain pointers to the clock and file system, so
// declare those before the journal, which then goes first.
std::unique_ptr<Journal> MustOpen(const std::string& dir, Options opts = {}) {
  auto j = Journal::Open(dir, opts);
  EXPECT_TRUE(j.ok()) << j.error().Message();
  return j.ok() ? std::move(*j) : nullptr;
}

TEST(JournalTest, LifecycleAndFileForm) {
  TempDir tmp;
  const std::string dir = tmp.Join("state/commands");
  base::FakeClock clock(protocol::ParseTime("2026-03-01T10:00:00.000Z").value());
  auto j = MustOpen(dir, {&clock, nullptr});
  ASSERT_TRUE(j);
  // Neither "state" nor "commands" exists beforehand, so this also shows that opening creates the
  // missing directories.
  EXPECT_EQ(testutil::FileMode(dir), 0750);
  const std::string id = CommandID(1);
  const auto env = MakeEnvelope(id);

  auto r = j->Receive(std::string(64, 'a'), env);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->second, DispositionNew);
  EXPECT_EQ(r->first.State, "received");
  EXPECT_EQ(testutil::FileMode(dir + "/" + id + ".json"), 0600);

  r = j->Receive(std::string(64, 'b'), env);  // the stored hash is not compared
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second, DispositionPending);
  EXPECT_EQ(r->first.EnvelopeSHA256, std::string(64, 'a'));

  // Moves the clock so that "startedAt" and the step times (10:00:01.500) can be told from
  // "receivedAt" (10:00:00.000). "finishedAt" does not come from this clock: 10:00:02.000 is the
  // time inside MakeResult.
  clock.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(j->MarkRunning(id).ok());
  EXPECT_EQ(j->RunningCommandIDs(), std::vector<std::string>{id});
  r = j->Receive(std::string(64, 'a'), env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second, DispositionRunning);

  ASSERT_OK(j->AppendStep(id, "pull", "started"));
  ASSERT_OK(j->AppendStep(id, "pull", "succeeded"));
  // Step records wait in memory for the entry's next write, so it is this call that brings both
  // "pull" steps into the file compared below.
  auto done = j->Complete(id, MakeResult(id, "succeeded"));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(j->RunningCommandIDs().empty());
  r = j->Receive(std::string(64, 'a'), env);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second, DispositionFinished);
  ASSERT_TRUE(r->first.Result.has_value());
  EXPECT_EQ(protocol::ToJson(*r->first.Result), protocol::ToJson(MakeResult(id, "succeeded")));

  // Pins the exact text of the file: key order, indentation and time format. It stops at the
  // "result" key, whose value was already compared above in its JSON form, so a new result field
  // does not break this string, while a new or moved key before it does.
  const std::string want = R"({
  "commandId": ")" + id + R"(",
  "type": "container.stop",
  "state": "completed",
  "receivedAt": "2026-03-01T10:00:00.000Z",
  "startedAt": "2026-03-01T10:00:01.500Z",
  "finishedAt": "2026-03-01T10:00:02.000Z",
  "expiresAt": "2030-01-01T00:00:00.000Z",
  "resourceKey": "app_1",
  "envelopeSha256": ")" + std::string(64, 'a') +
                           R"(",
  "journal": [
    {
      "step": "pull",
      "status": "started",
      "at": "2026-03-01T10:00:01.500Z"
    },
    {
      "step": "pull",
      "status": "succeeded",
      "at": "2026-03-01T10:00:01.500Z"
    }
  ],
  "result": )";
  const std::string text = ReadFileOrEmpty(dir + "/" + id + ".json");
  EXPECT_EQ(text.substr(0, want.size()), want);
  // The acknowledgement flag has to be the last key, and the file has to end in a newline.
  EXPECT_TRUE(base::HasSuffix(text, "  \"resultAcknowledged\": false\n}\n")) << text;
  EXPECT_FALSE(Exists(dir + "/" + id + ".json.new"));
  EXPECT_FALSE(Exists(dir + "/" + id + ".json.tmp"));
}

TEST(JournalTest, CompleteMapsStatusToState) {
  // Three statuses end as "completed", although "partial" and "unsupported" also carry an error.
  // An empty status counts as a failure instead of being refused.
  struct Case {
    std::string status, state;
  } cases[] = {{"succeeded", "completed"},
               {"partial", "completed"},
               {"unsupported", "completed"},
               {"aborted", "aborted"},
               {"failed", "failed"},
               {"rejected", "failed"},
               {"", "failed"}};
  TempDir tmp;
  auto j = MustOpen(tmp.path());
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = CommandID(++n);
    ASSERT_TRUE(j->Receive("h", MakeEnvelope(id)).ok());
    auto res = MakeResult(id, c.status);
    res.FinishedAt.clear();  // "finishedAt" then falls back to the journal's clock
    // The command was never marked running: Complete also accepts an entry that is still
    // "received".
    auto e = j->Complete(id, res);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->State, c.state) << c.status;
    EXPECT_FALSE(e->FinishedAt.empty());
    EXPECT_EQ(IsTerminal(e->State), true);
  }
}

TEST(JournalTest, AcknowledgeWritesOnceAndIgnoresUnknownIds) {
  TempDir tmp;
  FaultFs fs(fsutil::RealFileSystem(), tmp.path());
  auto j = MustOpen(tmp.path(), {nullptr, &fs});
  const std::string id = CommandID(7);
  ASSERT_TRUE(j->Receive("h", MakeEnvelope(id)).ok());
  ASSERT_TRUE(j->Complete(id, MakeResult(id, "failed")).ok());
  ASSERT_EQ(j->UnacknowledgedResults().size(), 1u);

  // Each write of an entry ends in one rename, so the rename count tells whether a call wrote. The
  // first acknowledgement adds one, the repeated one adds none, yet both succeed.
  const int renames = fs.Count(FaultFs::kRename);
  EXPECT_OK(j->MarkAcknowledged(id));
  EXPECT_EQ(fs.Count(FaultFs::kRename), renames + 1);
  EXPECT_OK(j->MarkAcknowledged(id));
  EXPECT_EQ(fs.Count(FaultFs::kRename), renames + 1);
  EXPECT_TRUE(j->UnacknowledgedResults().empty());

  // Acknowledgements come from unsigned control frames: ids that are not entry names in
  // this directory change nothing and write nothing.
  for (const std::string& bad : {CommandID(8), std::string("../outside"), std::string(".."),
                                 std::string(""), std::string("a/b")}) {
    // The first id is well formed but has no entry; the others are not plain names, and would lead
    // out of the directory or into another one if they were pasted into a path.
    EXPECT_OK(j->MarkAcknowledged(bad)) << bad;
  }
  EXPECT_EQ(fs.Count(FaultFs::kCreate), 3);  // create + complete + one acknowledgement
  EXPECT_FALSE(Exists(tmp.Join("../outside.json")));
  // Reading is stricter than acknowledging: the same id that is silently ignored there is an error
  // here.
  EXPECT_FALSE(j->Get("../outside").ok());
}

// Listing the unacknowledged results reads only the entries that can hold one: not those
// still running or received, nor those already acknowledged, also after reopening.
TEST(JournalTest, UnacknowledgedResultsReadOnlyTheEntriesThatCanHoldOne) {
  TempDir tmp;
  FaultFs fs(fsutil::RealFileSystem(), tmp.path());
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened" : "as written");
    auto j = MustOpen(tmp.path(), {nullptr, &fs});
    // The second pass opens the directory the first one left, so only the first fills it: entry 1
    // running, 2 to 4 acknowledged, 5 completed and not acknowledged.
    if (!reopen) {
      for (int i = 1; i <= 5; i++) ASSERT_TRUE(j->Receive("h", MakeEnvelope(CommandID(i))).ok());
      ASSERT_TRUE(j->MarkRunning(CommandID(1)).ok());
      for (int i = 2; i <= 5; i++) {
        ASSERT_TRUE(j->Complete(CommandID(i), MakeResult(CommandID(i))).ok());
      }
      for (int i = 2; i <= 4; i++) ASSERT_OK(j->MarkAcknowledged(CommandID(i)));
    }
    // Taken after the open, so whatever opening reads is not counted. The one read allowed below
    // is that of entry 5.
    const int reads = fs.Count(FaultFs::kRead);
    auto unacked = j->UnacknowledgedResults();
    ASSERT_EQ(unacked.size(), 1u);
    EXPECT_EQ(unacked[0].CommandID, CommandID(5));
    EXPECT_EQ(fs.Count(FaultFs::kRead), reads + 1);
  }
}

// The caller must be able to tell a missing entry from an unreadable one, so ENOENT has to survive
// whatever context the journal adds to the error.
TEST(JournalTest, GetKeepsNotExist) {
  TempDir tmp;
  auto j = MustOpen(tmp.path());
  auto e = j->Get(CommandID(1));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::IsErrno(e.error(), ENOENT)) << e.error().Message();
}

TEST(JournalTest, ListsRunningAndUnacknowledgedInIdOrder) {
  TempDir tmp;
  auto j = MustOpen(tmp.path());
  // Received and started out of order, so that a list in order of arrival would fail the
  // comparison.
  for (int i : {5, 3, 4, 1, 2}) ASSERT_TRUE(j->Receive("h", MakeEnvelope(CommandID(i))).ok());
  for (int i : {5, 3, 1}) ASSERT_TRUE(j->MarkRunning(CommandID(i)).ok());
  EXPECT_EQ(j->RunningCommandIDs(),
            (std::vector<std::string>{CommandID(1), CommandID(3), CommandID(5)}));
  // Takes 1 from "running" and 4 and 2 straight from "received". Still running are 3 and 5; once 2
  // is acknowledged, the results left to send are 1 and 4.
  for (int i : {4, 2, 1}) ASSERT_TRUE(j->Complete(CommandID(i), MakeResult(CommandID(i))).ok());
  ASSERT_OK(j->MarkAcknowledged(CommandID(2)));
  std::vector<std::string> ids;
  for (const auto& e : j->UnacknowledgedResults()) ids.push_back(e.CommandID);
  EXPECT_EQ(ids, (std::vector<std::string>{CommandID(1), CommandID(4)}));

  // A reopened journal sees the same.
  j.reset();
  j = MustOpen(tmp.path());
  EXPECT_EQ(j->RunningCommandIDs(), (std::vector<std::string>{CommandID(3), CommandID(5)}));
}

// Writes an entry file directly (no flushes: GC fixtures need thousands).
void Plant(const std::string& dir, const std::string& id, const std::string& state, bool acked,
           const std::string& received_at) {
  // Nothing checks the combination of fields, so a test can plant entries the life cycle would not
  // produce, such as a running one that is acknowledged. The result of a terminal entry is the
  // "succeeded" one even where the state is "failed" or "aborted".
  Entry e;
  e.CommandID = id;
  e.Type = "container.stop";
  e.State = state;
  e.ReceivedAt = received_at;
  e.ResultAcknowledged = acked;
  if (IsTerminal(state)) e.Result = MakeResult(id);
  WriteFile(dir + "/" + id + ".json", base::DumpIndented(ToJson(e)).value(), 0600);
}

// Unacknowledged entries count towards the budget but may not be removed, so the next oldest go in
// their place. With the three oldest unacknowledged, 3, 4 and 5 are removed instead of 0, 1 and 2.
TEST(JournalGCTest, CountBudgetRemovesOldestEligible) {
  struct Case {
    std::string name;
    int unacked_oldest;  // the first N entries are not acknowledged
    std::vector<int> want_removed;
  } cases[] = {{"all eligible", 0, {0, 1, 2}}, {"oldest unacknowledged", 3, {3, 4, 5}}};
  for (const auto& c : cases) {
    TempDir tmp;
    base::FakeClock clock(protocol::ParseTime("2026-03-01T00:00:00Z").value());
    // Three entries over the budget, so exactly three must go.
    const int total = kMaxEntries + 3;
    for (int i = 0; i < total; ++i) {
      // All entries have the same receive time, one day before the clock, which is too recent for
      // removal by age. Which of them counts as oldest is therefore decided by the id.
      Plant(tmp.path(), CommandID(i), "completed", i >= c.unacked_oldest,
            "2026-02-28T00:00:00.000Z");
    }
    auto j = MustOpen(tmp.path(), {&clock, nullptr});
    auto [removed, err] = j->GC();
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(removed, 3) << c.name;
    // Looking at the first eight is enough: the count says three were removed, and all three are
    // found among these.
    for (int i = 0; i < 8; ++i) {
      const bool gone =
          std::find(c.want_removed.begin(), c.want_removed.end(), i) != c.want_removed.end();
      EXPECT_EQ(Exists(tmp.path() + "/" + CommandID(i) + ".json"), !gone) << c.name << " " << i;
    }
  }
}

TEST(JournalGCTest, AgeRemovesOnlyAcknowledgedTerminalEntries) {
  TempDir tmp;
  base::FakeClock clock(protocol::ParseTime("2026-03-01T00:00:00Z").value());
  // Measured from the clock, this is 28 days back and the next one 9; the age limit lies between
  // them. An entry whose receive time cannot be parsed has no age and is kept.
  const std::string old = "2026-02-01T00:00:00.000Z";
  const std::string young = "2026-02-20T00:00:00.000Z";
  struct Case {
    std::string state;
    bool acked;
    std::string received;
    bool removed;
  } cases[] = {
      {"completed", true, old, true},   {"failed", true, old, true},
      {"aborted", true, old, true},     {"completed", true, young, false},
      {"completed", false, old, false}, {"running", true, old, false},
      {"received", false, old, false},  {"completed", true, "not a time", false},
  };
  int i = 0;
  // The position in the table becomes the id, so the running case, sixth in the list, is
  // CommandID(5) in the last check.
  for (const auto& c : cases) Plant(tmp.path(), CommandID(i++), c.state, c.acked, c.received);
  auto j = MustOpen(tmp.path(), {&clock, nullptr});
  auto [removed, err] = j->GC();
  EXPECT_FALSE(err);
  EXPECT_EQ(removed, 3);
  i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Exists(tmp.path() + "/" + CommandID(i++) + ".json"), !c.removed)
        << c.state << " " << c.acked << " " << c.received;
  }
  EXPECT_EQ(j->RunningCommandIDs(), std::vector<std::string>{CommandID(5)});
}

TEST(JournalOpenTest, QuarantinesUnreadableEntriesAndIgnoresOtherNames) {
  TempDir tmp;
  const std::string d = tmp.path();
  Plant(d, CommandID(1), "running", false, "2026-02-01T00:00:00.000Z");
  struct Bad {
    // The error is matched as a prefix, because what follows it is often the JSON parser's own
    // wording. It names the entry without ".json", while the quarantine list uses the full file
    // name.
    std::string name, content, error;
  } bad[] = {
      {"x.json", "{not json", "parse journal entry x: "},
      {"y.json", R"({"type":"container.stop","state":"running"})",
       "parse journal entry y: missing commandId"},
      {"z.json", "[1,2]", "parse journal entry z: "},
      {"w.json", R"({"commandId":"w","state":7})", "parse journal entry w: "},
      {"v.json", "", "parse journal entry v: "},
  };
  for (const auto& b : bad) WriteFile(d + "/" + b.name, b.content, 0600);
  WriteFile(d + "/notes.txt", "hello", 0600);
  WriteFile(d + "/" + CommandID(2) + ".json.tmp", "{partial", 0600);
  // A directory with a matching name is not an entry: it must be neither read nor quarantined,
  // which the count of quarantined names below confirms.
  ASSERT_EQ(::mkdir((d + "/dir.json").c_str(), 0700), 0);

  auto j = MustOpen(d);
  EXPECT_EQ(j->RunningCommandIDs(), std::vector<std::string>{CommandID(1)});
  ASSERT_EQ(j->QuarantinedAtOpen().size(), std::size(bad));
  for (const auto& b : bad) {
    EXPECT_FALSE(Exists(d + "/" + b.name)) << b.name;
    EXPECT_EQ(ReadFileOrEmpty(d + "/" + b.name + ".corrupt"), b.content) << b.name;
    auto it = std::find_if(j->QuarantinedAtOpen().begin(), j->QuarantinedAtOpen().end(),
                           [&](const Quarantined& q) { return q.name == b.name; });
    ASSERT_NE(it, j->QuarantinedAtOpen().end()) << b.name;
    EXPECT_TRUE(base::HasPrefix(it->error.Message(), b.error)) << it->error.Message();
  }
  EXPECT_TRUE(Exists(d + "/notes.txt"));
  EXPECT_TRUE(Exists(d + "/" + CommandID(2) + ".json.tmp"));

  // An entry that turns unreadable after open fails every operation on it, loudly.
  WriteFile(d + "/" + CommandID(1) + ".json", "{\"commandId\": ", 0600);
  // Quarantine happens at open only. From here on the damaged file stays under its name and each
  // call puts its own context before the parse error; Receive in particular must not take the
  // entry for a new command.
  auto g = j->Get(CommandID(1));
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(base::HasPrefix(g.error().Message(), "parse journal entry " + CommandID(1)));
  auto r = j->Receive("h", MakeEnvelope(CommandID(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().Message(),
                              "read journal entry " + CommandID(1) + ": parse journal entry"));
  EXPECT_TRUE(base::HasPrefix(j->MarkRunning(CommandID(1)).error().Message(), "mark running "));
  EXPECT_TRUE(base::HasPrefix(j->MarkAcknowledged(CommandID(1)).Message(), "acknowledge "));
}

// Every torn or hostile entry file is either read or set aside with its bytes intact.
TEST(JournalOpenTest, AnyBytesAreReadOrQuarantinedNeverLost) {
  TempDir src;
  Plant(src.path(), CommandID(1), "completed", false, "2026-02-01T00:00:00.000Z");
  const std::string full = ReadFileOrEmpty(src.path() + "/" + CommandID(1) + ".json");
  std::vector<std::string> inputs;
  // Cuts the entry after 0, 7, 14 and so on bytes, starting with an empty file, as a torn write
  // might.
  for (size_t n = 0; n <= full.size(); n += 7) inputs.push_back(full.substr(0, n));
  // Nesting this deep could exhaust the stack of a parser that recurses without a limit. The next
  // two inputs are valid JSON with the wrong type inside a field, and the last is not valid UTF-8.
  inputs.push_back(std::string(100000, '[') + std::string(100000, ']'));
  inputs.push_back("{\"commandId\": \"x\", \"journal\": [1, 2]}");
  inputs.push_back("{\"commandId\": \"x\", \"result\": \"done\"}");
  inputs.push_back(std::string("\xff\xfe{}", 4));
  for (const auto& in : inputs) {
    TempDir tmp;
    const std::string path = tmp.path() + "/" + CommandID(1) + ".json";
    WriteFile(path, in, 0600);
    auto j = MustOpen(tmp.path());
    ASSERT_TRUE(j);
    // The test does not say which inputs are readable. It asks only that an accepted entry can
    // also be fetched and is left unchanged, and that a refused one is moved whole to ".corrupt".
    if (j->QuarantinedAtOpen().empty()) {
      EXPECT_TRUE(j->Get(CommandID(1)).ok()) << in;
      EXPECT_EQ(ReadFileOrEmpty(path), in);
    } else {
      EXPECT_FALSE(Exists(path));
      EXPECT_EQ(ReadFileOrEmpty(path + ".corrupt"), in);
    }
  }
}

TEST(JournalOpenTest, StaleCreationFileDoesNotBlockRedelivery) {
  TempDir tmp;
  const std::string id = CommandID(9);
  // What a crash between the exclusive create and the rename leaves behind.
  WriteFile(tmp.path() + "/" + id + ".json.new", "{\"commandId\": \"" + id, 0600);
  // Opening removes the leftover and reports its name. If it stayed, the exclusive create in
  // Receive would find the file already there.
  auto j = MustOpen(tmp.path());
  EXPECT_EQ(j->StaleRemovedAtOpen(), std::vector<std::string>{id + ".json.new"});
  EXPECT_FALSE(Exists(tmp.path() + "/" + id + ".json.new"));
  auto r = j->Receive("h", MakeEnvelope(id));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->second, DispositionNew);
  EXPECT_TRUE(j->MarkRunning(id).ok());
}

// A file system on which another writer finishes creating the entry just before our
// exclusive create, as a second process sharing the directory would.
class RacingFs : public FaultFs {
 public:
  RacingFs(const std::string& dir, std::string state)
      : FaultFs(fsutil::RealFileSystem(), dir), state_(state) {}
  // Only exclusive creates are raced, so the journal's other writes pass straight through. The
  // planted files are written directly and not through this class, so they do not come back here.
  base::Result<std::unique_ptr<fsutil::WritableFile>> CreateFile(const std::string& path,
                                                                 mode_t mode,
                                                                 fsutil::Create how) override {
    if (how == fsutil::Create::kExclusive) {
      // Drops the four characters of ".new" to get the entry's path; the five of ".json" come off
      // further down, leaving the bare command id.
      const std::string final_path = path.substr(0, path.size() - 4);
      const std::string id = final_path.substr(final_path.rfind('/') + 1);
      // With an empty state no entry is planted: the other writer has taken the creation file but
      // not finished.
      if (!state_.empty()) {
        Plant(fsutil::Dir(path), id.substr(0, id.size() - 5), state_, false, "x");
      }
      // The creation file now exists, so the exclusive create below fails as it would after losing
      // the race.
      WriteFile(path, "", 0600);
    }
    return FaultFs::CreateFile(path, mode, how);
  }

 private:
  std::string state_;
};

// After losing the race, Receive answers from the entry the other writer left. "received" comes
// back as running here, not as pending as it does for a repeat within one journal, so the caller
// is not told to start it. With no entry to read, the race itself is the error and keeps its
// ENOENT.
TEST(JournalReceiveTest, ConcurrentCreationByAnotherWriter) {
  struct Case {
    std::string other_state;
    std::optional<Disposition> want;
    std::string error_prefix;
  } cases[] = {{"received", DispositionRunning, ""},
               {"running", DispositionRunning, ""},
               {"completed", DispositionFinished, ""},
               {"", std::nullopt, "journal race on " + CommandID(3) + ": open "}};
  for (const auto& c : cases) {
    TempDir tmp;
    RacingFs fs(tmp.path(), c.other_state);
    auto j = MustOpen(tmp.path(), {nullptr, &fs});
    auto r = j->Receive("h", MakeEnvelope(CommandID(3)));
    // No expected disposition means that Receive has to fail.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->second, *c.want) << c.other_state;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::HasPrefix(r.error().Message(), c.error_prefix)) << r.error().Message();
      EXPECT_TRUE(base::IsErrno(r.error(), ENOENT));
    }
  }
}

TEST(JournalReceiveTest, SimultaneousDeliveriesCreateOnce) {
  TempDir tmp;
  auto j = MustOpen(tmp.path());
  const auto env = MakeEnvelope(CommandID(4));
  // The threads only count; the expectations are checked on the main thread. Eight deliveries of
  // one command must give one new and seven pending, since nothing marks it running.
  std::atomic<int> fresh{0}, pending{0}, failed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto r = j->Receive("h", env);
      if (!r.ok()) {
        ++failed;
      } else if (r->second == DispositionNew) {
        ++fresh;
      } else if (r->second == DispositionPending) {
        ++pending;
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final before they are read.
  threads.clear();
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(pending.load(), 7);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace dovevav::journal
