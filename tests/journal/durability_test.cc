// Power-loss and I/O-failure behaviour of the journal, on a file layer that models what a
// power cut would leave and can fail any single call.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <random>
#include <tuple>

#include "internal/base/strings.h"
#include "internal/journal/journal.h"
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

// A journal over a fault file system in a fresh directory, and the file of one command's
// entry.
struct FaultJournal {
  explicit FaultJournal(int command, std::function<void(const base::Error&)> warn = nullptr)
      : j(std::move(Journal::Open(tmp.path(), {nullptr, &fs, std::move(warn)}).value())),
        id(CommandID(command)),
        path(tmp.path() + "/" + id + ".json") {}

  TempDir tmp;
  FaultFs fs{fsutil::RealFileSystem(), tmp.path()};
  std::unique_ptr<Journal> j;
  const std::string id;
  const std::string path;
};

// Each write keeps what a power cut must not take back. A received entry may be lost: its
// command has not started. From "running" on, every state survives exactly as written, so a
// started command never looks unstarted and a stored result stays; an acknowledgement may
// fall back to the state before it, but never tears the entry.
TEST(JournalDurabilityTest, EachWriteIsAsDurableAsItsStateNeeds) {
  FaultJournal f(1);

  enum Keeps { kNothing, kExactly, kOldOrNew };
  const std::vector<std::tuple<std::string, std::function<base::Error()>, Keeps>> ops = {
      {"receive", [&] { return f.j->Receive("h", MakeEnvelope(f.id)).error(); }, kNothing},
      {"mark running", [&] { return f.j->MarkRunning(f.id).error(); }, kExactly},
      {"step started", [&] { return f.j->AppendStep(f.id, "build", "started"); }, kExactly},
      {"step done", [&] { return f.j->AppendStep(f.id, "build", "succeeded"); }, kExactly},
      {"complete", [&] { return f.j->Complete(f.id, MakeResult(f.id)).error(); }, kExactly},
      {"acknowledge", [&] { return f.j->MarkAcknowledged(f.id); }, kOldOrNew},
  };
  for (const auto& [name, op, keeps] : ops) {
    SCOPED_TRACE(name);
    const std::string before = ReadFileOrEmpty(f.path);
    const int64_t syncs = f.fs.syncs();
    ASSERT_OK(op());
    const std::string now = ReadFileOrEmpty(f.path);
    if (keeps == kNothing) {
      EXPECT_EQ(f.fs.syncs(), syncs);
      continue;
    }
    for (unsigned seed = 0; seed < 8; ++seed) {
      std::mt19937 rng(seed);
      auto image = f.fs.Crash(rng);
      auto kept = image->ReadFile(f.path);
      ASSERT_TRUE(kept.ok()) << kept.error().Message();
      if (keeps == kExactly) {
        EXPECT_EQ(*kept, now);
      } else {
        EXPECT_TRUE(*kept == before || *kept == now) << *kept;
      }
    }
  }
  // Marked running and completed: the file's bytes, then the directory holding its new name;
  // the acknowledgement flushes its bytes only; receipt and step records flush nothing of
  // their own (step records ride on the next write).
  EXPECT_EQ(f.fs.Count(FaultFs::kSync), 3);
  EXPECT_EQ(f.fs.Count(FaultFs::kSyncDir), 2);
}

// Step records cost no write of their own: readers see them at once, the entry's next write
// carries them to disk, and a restart before it finds the entry as it was last written.
TEST(JournalDurabilityTest, StepRecordsRideOnTheNextWrite) {
  FaultJournal f(1);
  ASSERT_TRUE(f.j->Receive("h", MakeEnvelope(f.id)).ok());
  ASSERT_TRUE(f.j->MarkRunning(f.id).ok());
  const std::string running = ReadFileOrEmpty(f.path);
  const int writes = f.fs.Count(FaultFs::kCreate);

  ASSERT_OK(f.j->AppendStep(f.id, "build", "started"));
  ASSERT_OK(f.j->AppendStep(f.id, "build", "succeeded"));
  EXPECT_EQ(f.fs.Count(FaultFs::kCreate), writes);
  EXPECT_EQ(ReadFileOrEmpty(f.path), running);
  auto seen = f.j->Get(f.id);
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->Journal.size(), 2u);
  EXPECT_EQ(seen->Journal[1].Status, "succeeded");
  auto restarted = Journal::Open(f.tmp.path(), {nullptr, &f.fs});
  ASSERT_TRUE(restarted.ok());
  auto before = (*restarted)->Get(f.id);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->Journal.empty());
  EXPECT_EQ(before->State, "running");

  ASSERT_TRUE(f.j->Complete(f.id, MakeResult(f.id)).ok());
  EXPECT_EQ(f.fs.AfterPowerLoss(f.path), ReadFileOrEmpty(f.path));
  auto after = Journal::Open(f.tmp.path(), {nullptr, &f.fs});
  ASSERT_TRUE(after.ok());
  auto done = (*after)->Get(f.id);
  ASSERT_TRUE(done.ok());
  ASSERT_EQ(done->Journal.size(), 2u);
  EXPECT_EQ(done->Journal[0].Status, "started");
  auto more = f.j->Get(f.id);  // written once: not added again by a later read
  ASSERT_TRUE(more.ok());
  EXPECT_EQ(more->Journal.size(), 2u);

  base::Error unknown = f.j->AppendStep(CommandID(9), "build", "started");
  EXPECT_TRUE(base::IsErrno(unknown, ENOENT)) << unknown.Message();
}

// A failure at any file operation before the rename is reported, leaves the entry as it was
// before the call (or absent, for a creation), and leaves no temporary file behind.
TEST(JournalDurabilityTest, FailedWriteIsReportedAndLeavesOldState) {
  struct Case {
    FaultFs::Op op;
    bool creation;  // fail the creation (Receive) rather than an update (MarkRunning)
    std::string error_prefix;
  } cases[] = {
      {FaultFs::kCreate, true, "create journal entry "},
      {FaultFs::kWrite, true, "write journal entry "},
      {FaultFs::kClose, true, "close journal entry "},
      {FaultFs::kRename, true, "rename journal entry "},
      {FaultFs::kCreate, false, "update journal entry "},
      {FaultFs::kWrite, false, "update journal entry "},
      {FaultFs::kSync, false, "update journal entry "},
      {FaultFs::kClose, false, "update journal entry "},
      {FaultFs::kRename, false, "update journal entry "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << (c.creation ? " create" : " update"));
    FaultJournal f(2);
    if (!c.creation) {
      ASSERT_TRUE(f.j->Receive("h", MakeEnvelope(f.id)).ok());
    }
    const std::string before = ReadFileOrEmpty(f.path);

    f.fs.FailNth(c.op, 1, EIO);
    base::Error err =
        c.creation ? f.j->Receive("h", MakeEnvelope(f.id)).error() : f.j->MarkRunning(f.id).error();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.error_prefix)) << err.Message();
    EXPECT_TRUE(base::IsErrno(err, EIO));
    EXPECT_FALSE(Exists(f.path + ".new"));
    EXPECT_FALSE(Exists(f.path + ".tmp"));
    EXPECT_EQ(ReadFileOrEmpty(f.path), before);
    EXPECT_EQ(f.j->RunningCommandIDs().empty(), true);
    // Whatever happened, the journal keeps working for this command afterwards.
    auto again = f.j->Receive("h", MakeEnvelope(f.id));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    ASSERT_TRUE(f.j->MarkRunning(f.id).ok());
  }
}

// Once the entry is renamed into place every reader sees its new state, so a failed
// directory flush must not report the operation as failed: the caller and the journal see
// the new state, the failure is a warning, and the next operation flushes the directory.
TEST(JournalDurabilityTest, FailedDirectoryFlushAfterTheRenameIsAWarning) {
  std::vector<std::string> warnings;
  FaultJournal f(2, [&](const base::Error& e) { warnings.push_back(e.Message()); });
  ASSERT_TRUE(f.j->Receive("h", MakeEnvelope(f.id)).ok());

  f.fs.FailNth(FaultFs::kSyncDir, 1, EIO);
  auto r = f.j->MarkRunning(f.id);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->State, kStateRunning);
  EXPECT_EQ(f.j->RunningCommandIDs(), std::vector<std::string>{f.id});
  EXPECT_EQ(f.j->Get(f.id).value().State, "running");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "update journal entry " + f.id + ": fsync directory " + f.tmp.path() +
                             ": input/output error");
  // Not durable yet; the next operation flushes the directory first.
  EXPECT_NE(f.fs.AfterPowerLoss(f.path), ReadFileOrEmpty(f.path));
  ASSERT_OK(f.j->GC().second);
  EXPECT_EQ(f.fs.AfterPowerLoss(f.path), ReadFileOrEmpty(f.path));
  EXPECT_EQ(warnings.size(), 1u);
}

// A finished command whose result cannot be written (a full disk) is not left "running":
// the result is kept, replayed, re-sent, and written as soon as the disk allows.
TEST(JournalDurabilityTest, CompleteThatCannotBeWrittenKeepsTheResult) {
  for (const int err_no : {ENOSPC, EIO}) {
    FaultJournal f(5);
    ASSERT_TRUE(f.j->Receive("h", MakeEnvelope(f.id)).ok());
    ASSERT_TRUE(f.j->MarkRunning(f.id).ok());

    f.fs.FailNth(FaultFs::kWrite, 1, err_no);
    auto done = f.j->Complete(f.id, MakeResult(f.id));
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(base::IsErrno(done.error(), err_no));
    EXPECT_NE(ReadFileOrEmpty(f.path).find("\"running\""), std::string::npos);

    EXPECT_TRUE(f.j->RunningCommandIDs().empty());
    auto again = f.j->Receive("h", MakeEnvelope(f.id));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->second, DispositionFinished);
    ASSERT_TRUE(again->first.Result);
    EXPECT_EQ(again->first.Result->Status, "succeeded");
    auto unacked = f.j->UnacknowledgedResults();
    ASSERT_EQ(unacked.size(), 1u);
    EXPECT_EQ(unacked[0].CommandID, f.id);

    // Still failing: kept. Then the disk has room again: written.
    f.fs.FailNth(FaultFs::kWrite, 1, err_no);
    EXPECT_OK(f.j->GC().second);
    EXPECT_EQ(f.j->Get(f.id).value().State, kStateCompleted);
    ASSERT_OK(f.j->GC().second);
    auto on_disk = base::ParseJson(ReadFileOrEmpty(f.path));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ((*on_disk)["state"], "completed");
    EXPECT_EQ(f.fs.AfterPowerLoss(f.path), ReadFileOrEmpty(f.path));

    // A restart finds it finished.
    f.j.reset();
    auto reopened = std::move(Journal::Open(f.tmp.path()).value());
    EXPECT_TRUE(reopened->RunningCommandIDs().empty());
    EXPECT_EQ(reopened->Get(f.id).value().State, kStateCompleted);
  }
}

}  // namespace
}  // namespace dovevav::journal
