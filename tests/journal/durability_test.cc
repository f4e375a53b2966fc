// Power-loss and I/O-failure behaviour of the journal, on a file layer that models what a
// power cut would leave and can fail any single call.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "internal/base/strings.h"
#include "internal/journal/journal.h"
#include "tests/journal/journal_fixtures.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::journal {
namespace {

using testing::CommandID;
using testing::MakeEnvelope;
using testing::MakeResult;
using testutil::FaultFs;
using testutil::Exists;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;

// Every operation that reports success must leave, after a power cut at that instant, the
// entry exactly as it now reads.
TEST(JournalDurabilityTest, EverySuccessIsDurable) {
  TempDir tmp;
  FaultFs fs(fsutil::RealFileSystem(), tmp.path());
  auto opened = Journal::Open(tmp.path(), {nullptr, &fs});
  ASSERT_TRUE(opened.ok());
  Journal& j = **opened;
  const std::string id = CommandID(1);
  const std::string path = tmp.path() + "/" + id + ".json";

  const std::vector<std::pair<std::string, std::function<base::Error()>>> ops = {
      {"receive", [&] { return j.Receive("h", MakeEnvelope(id)).error(); }},
      {"mark running", [&] { return j.MarkRunning(id).error(); }},
      {"step started", [&] { return j.AppendStep(id, "build", "started"); }},
      {"step done", [&] { return j.AppendStep(id, "build", "succeeded"); }},
      {"complete", [&] { return j.Complete(id, MakeResult(id)).error(); }},
      {"acknowledge", [&] { return j.MarkAcknowledged(id); }},
  };
  for (const auto& [name, op] : ops) {
    ASSERT_FALSE(op()) << name;
    EXPECT_EQ(fs.AfterPowerLoss(path), ReadFileOrEmpty(path)) << name;
  }
  // Two flushes per write: the file's bytes, then the directory holding its new name.
  EXPECT_EQ(fs.Count(FaultFs::kSync), 6);
  EXPECT_EQ(fs.Count(FaultFs::kSyncDir), 6);
}

// A failure at any file operation is reported, leaves the entry as it was before the call
// (or absent, for a creation), and leaves no temporary file behind.
TEST(JournalDurabilityTest, FailedWriteIsReportedAndLeavesOldState) {
  struct Case {
    FaultFs::Op op;
    bool creation;  // fail the creation (Receive) rather than an update (MarkRunning)
    std::string error_prefix;
  } cases[] = {
      {FaultFs::kCreate, true, "create journal entry "},
      {FaultFs::kWrite, true, "write journal entry "},
      {FaultFs::kSync, true, "fsync journal entry "},
      {FaultFs::kClose, true, "close journal entry "},
      {FaultFs::kRename, true, "rename journal entry "},
      {FaultFs::kSyncDir, true, ""},
      {FaultFs::kCreate, false, "update journal entry "},
      {FaultFs::kWrite, false, "update journal entry "},
      {FaultFs::kSync, false, "update journal entry "},
      {FaultFs::kClose, false, "update journal entry "},
      {FaultFs::kRename, false, "update journal entry "},
      {FaultFs::kSyncDir, false, "update journal entry "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << c.op << (c.creation ? " create" : " update"));
    TempDir tmp;
    FaultFs fs(fsutil::RealFileSystem(), tmp.path());
    auto j = std::move(Journal::Open(tmp.path(), {nullptr, &fs}).value());
    const std::string id = CommandID(2);
    const std::string path = tmp.path() + "/" + id + ".json";
    if (!c.creation) {
      ASSERT_TRUE(j->Receive("h", MakeEnvelope(id)).ok());
    }
    const std::string before = ReadFileOrEmpty(path);

    fs.FailNth(c.op, 1, EIO);
    base::Error err =
        c.creation ? j->Receive("h", MakeEnvelope(id)).error() : j->MarkRunning(id).error();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Message(), c.error_prefix)) << err.Message();
    EXPECT_TRUE(base::IsErrno(err, EIO));
    EXPECT_FALSE(Exists(path + ".new"));
    EXPECT_FALSE(Exists(path + ".tmp"));
    if (c.op != FaultFs::kSyncDir) {
      EXPECT_EQ(ReadFileOrEmpty(path), before);
      EXPECT_EQ(j->RunningCommandIDs().empty(), true);
    }
    // Whatever happened, the journal keeps working for this command afterwards.
    auto again = j->Receive("h", MakeEnvelope(id));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    ASSERT_TRUE(j->MarkRunning(id).ok());
  }
}

}  // namespace
}  // namespace dovevav::journal
