#include "internal/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/strings.h"

#include "tests/testutil/testutil.h"

namespace dovevav::fsutil {
namespace {

using testutil::FileMode;
using testutil::ReadFileOrEmpty;

class UmaskTest : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { old_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(old_); }
  mode_t old_ = 0;
};

TEST_P(UmaskTest, ModesAreExact) {
  testutil::TempDir dir;
  const std::string f = dir.Join("a.json");
  ASSERT_FALSE(WriteAtomic(f, "old", 0640));
  EXPECT_EQ(FileMode(f), 0640);
  ASSERT_FALSE(WriteJSONAtomic(f, base::Json{{"b", 1}, {"a", 2}}, 0600));
  EXPECT_EQ(FileMode(f), 0600);
  EXPECT_EQ(ReadFileOrEmpty(f), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  EXPECT_FALSE(testutil::Exists(f + ".tmp"));

  const std::string d = dir.Join("x/y/z");
  ASSERT_FALSE(EnsureDir(d, 0750));
  EXPECT_EQ(FileMode(d), 0750);
  ::chmod(d.c_str(), 0755);
  ASSERT_FALSE(EnsureDir(d, 0700));
  EXPECT_EQ(FileMode(d), 0700);
}

INSTANTIATE_TEST_SUITE_P(Umasks, UmaskTest, ::testing::Values(077, 022));

TEST(WriteAtomicTest, FailureLeavesOldFileAndNoTemp) {
  testutil::TempDir dir;
  const std::string f = dir.Join("target");
  ASSERT_FALSE(WriteAtomic(f, "old", 0600));
  // Renaming a file over a non-empty directory fails after the temporary file was written.
  const std::string blocked = dir.Join("blocked");
  ASSERT_FALSE(EnsureDir(blocked + "/inner", 0750));
  base::Error err = WriteAtomic(blocked, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Message(), "rename " + blocked + ".tmp -> " + blocked + ": "))
      << err.Message();
  EXPECT_FALSE(testutil::Exists(blocked + ".tmp"));
  EXPECT_EQ(ReadFileOrEmpty(f), "old");
  // A missing directory fails at open.
  err = WriteAtomic(dir.Join("missing/f"), "x", 0600);
  EXPECT_EQ(err.Message(), "open " + dir.Join("missing/f") + ".tmp: no such file or directory");
}

TEST(ReadFileTest, ReportsErrnoLikeGo) {
  auto r = ReadFile("/nonexistent/file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open /nonexistent/file: no such file or directory");
  EXPECT_TRUE(base::IsErrno(r.error(), ENOENT));
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

}  // namespace
}  // namespace dovevav::fsutil
