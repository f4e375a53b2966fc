#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::fsutil {
namespace {

using testutil::FileMode;
using testutil::ReadFileOrEmpty;

class UmaskTest : public testutil::UmaskTest {};

TEST_P(UmaskTest, ModesAreExact) {
  testutil::TempDir dir;
  const std::string f = dir.Join("a.json");
  ASSERT_OK(Real().WriteAtomic(f, "old", 0640));
  EXPECT_EQ(FileMode(f), 0640);
  ASSERT_OK(Real().WriteJsonAtomic(f, base::Json{{"b", 1}, {"a", 2}}, 0600));
  EXPECT_EQ(FileMode(f), 0600);
  EXPECT_EQ(ReadFileOrEmpty(f), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  EXPECT_FALSE(testutil::Exists(f + ".tmp"));

  const std::string d = dir.Join("x/y/z");
  ASSERT_OK(Real().EnsureDir(d, 0750));
  EXPECT_EQ(FileMode(d), 0750);
  ::chmod(d.c_str(), 0755);
  ASSERT_OK(Real().EnsureDir(d, 0700));
  EXPECT_EQ(FileMode(d), 0700);
}

INSTANTIATE_TEST_SUITE_P(Umasks, UmaskTest, ::testing::Values(077, 022));

TEST(WriteAtomicTest, FailureLeavesOldFileAndNoTemp) {
  testutil::TempDir dir;
  const std::string f = dir.Join("target");
  ASSERT_OK(Real().WriteAtomic(f, "old", 0600));
  // Renaming a file over a non-empty directory fails after the temporary file was written.
  const std::string blocked = dir.Join("blocked");
  ASSERT_OK(Real().EnsureDir(blocked + "/inner", 0750));
  base::Error err = Real().WriteAtomic(blocked, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Message(), "rename " + blocked + ".tmp -> " + blocked + ": "))
      << err.Message();
  EXPECT_FALSE(testutil::Exists(blocked + ".tmp"));
  EXPECT_EQ(ReadFileOrEmpty(f), "old");
  // A missing directory fails at open.
  err = Real().WriteAtomic(dir.Join("missing/f"), "x", 0600);
  EXPECT_EQ(err.Message(), "open " + dir.Join("missing/f") + ".tmp: no such file or directory");
}

// The temporary name is in a directory that others may write: whatever sits there is
// removed, never followed, and a leftover file's wider mode never reaches the new content.
TEST(WriteAtomicTest, NeverWritesThroughOrReusesTheTemporaryName) {
  testutil::TempDir dir;
  const std::string victim = dir.Join("victim");
  testutil::WriteFile(victim, "precious", 0644);
  const std::string f = dir.Join("update.json");

  ASSERT_EQ(::symlink(victim.c_str(), (f + ".tmp").c_str()), 0);
  ASSERT_OK(Real().WriteAtomic(f, "secret", 0600));
  EXPECT_EQ(ReadFileOrEmpty(victim), "precious");
  EXPECT_EQ(FileMode(victim), 0644);
  EXPECT_EQ(ReadFileOrEmpty(f), "secret");
  EXPECT_EQ(FileMode(f), 0600);
  struct stat st {};
  EXPECT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(testutil::Exists(f + ".tmp"));

  // A stale temporary file with a wide mode: the secret is never readable by others, not
  // even while it is being written (the new file is a different one).
  testutil::WriteFile(f + ".tmp", "stale", 0666);
  ASSERT_EQ(::chmod((f + ".tmp").c_str(), 0666), 0);
  const int stale = ::open((f + ".tmp").c_str(), O_RDONLY | O_CLOEXEC);  // held: not reused
  ASSERT_GE(stale, 0);
  ASSERT_OK(Real().WriteAtomic(f, "secret 2", 0600));
  EXPECT_EQ(ReadFileOrEmpty(f), "secret 2");
  EXPECT_EQ(FileMode(f), 0600);
  struct stat old {};
  ASSERT_EQ(::fstat(stale, &old), 0);
  EXPECT_EQ(old.st_nlink, 0u);  // unlinked, not reused
  char buf[16] = {};
  EXPECT_EQ(::pread(stale, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf), "stale");
  ::close(stale);
}

// Each step of the replacement goes through the file layer; the mode is set on the new file
// before its first byte, and a failed directory flush after the rename is told apart.
TEST(WriteAtomicTest, StepsThroughTheFileLayer) {
  testutil::FaultFs fs;
  ASSERT_OK(fs.MkdirAll("/d", 0750));
  std::vector<std::string> seen;
  fs.fault = [&](testutil::FaultFs::Op op, const std::string& path) {
    seen.push_back(std::to_string(op) + " " + path);
    return testutil::FaultFs::Fault{};
  };
  ASSERT_OK(fs.WriteAtomic("/d/f", "x", 0600));
  using F = testutil::FaultFs;
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                std::to_string(F::kRemove) + " /d/f.tmp", std::to_string(F::kCreate) + " /d/f.tmp",
                std::to_string(F::kWrite) + " /d/f.tmp", std::to_string(F::kSync) + " /d/f.tmp",
                std::to_string(F::kClose) + " /d/f.tmp", std::to_string(F::kRename) + " /d/f.tmp",
                std::to_string(F::kSyncDir) + " /d"}));
  fs.fault = nullptr;

  fs.FailNth(F::kSyncDir, 1, EIO);
  base::Error err = fs.WriteAtomic("/d/f", "y", 0600);
  EXPECT_EQ(err.Message(), "fsync directory /d: input/output error");
  EXPECT_TRUE(IsDirSyncError(err));
  EXPECT_TRUE(base::IsErrno(err, EIO));
  EXPECT_EQ(fs.Files().at("/d/f"), "y");

  fs.FailNth(F::kRename, 1, EIO);
  err = fs.WriteAtomic("/d/f", "z", 0600);
  EXPECT_FALSE(IsDirSyncError(err));
  EXPECT_EQ(fs.Files().at("/d/f"), "y");
  EXPECT_EQ(fs.Files().count("/d/f.tmp"), 0u);
}

// A replacement that keeps only its content durable flushes no directory, and a power cut
// then leaves the old content or the new, never a torn file.
TEST(WriteAtomicTest, ContentOnlyIsOldOrNewAfterAPowerCut) {
  testutil::FaultFs fs;
  ASSERT_OK(fs.MkdirAll("/d", 0750));
  ASSERT_OK(fs.WriteAtomic("/d/f", "old content", 0600));
  const int dir_syncs = fs.Count(testutil::FaultFs::kSyncDir);
  ASSERT_OK(fs.WriteAtomic("/d/f", "new content", 0600, Durability::kContentOnly));
  EXPECT_EQ(fs.Count(testutil::FaultFs::kSyncDir), dir_syncs);
  EXPECT_EQ(fs.Files().at("/d/f"), "new content");
  std::set<std::string> seen;
  for (unsigned seed = 0; seed < 16; ++seed) {
    std::mt19937 rng(seed);
    auto image = fs.Crash(rng);
    auto got = image->ReadFile("/d/f");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    seen.insert(*got);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"old content", "new content"}));
}

TEST(ReadFileTest, ReportsErrnoLikeGo) {
  auto r = Real().ReadFile("/nonexistent/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open /nonexistent/file: no such file or directory");
  EXPECT_TRUE(base::IsErrno(r.error(), ENOENT));
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

}  // namespace
}  // namespace dovevav::fsutil
