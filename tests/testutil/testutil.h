// Helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace dovevav::testutil {

// A parameterised test run under each umask it is instantiated with; the process's umask
// is put back after each run.
class UmaskTest : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { old_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(old_); }
  mode_t old_ = 0;
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a file (creating it), aborting the test on failure.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// Reads a whole file; "" when it does not exist.
std::string ReadFileOrEmpty(const std::string& path);
// The permission bits of a path, or -1 when it does not exist.
int FileMode(const std::string& path);
bool Exists(const std::string& path);
// The path of a file under tests/testdata.
std::string TestData(const std::string& name);

// For ASSERT_OK / EXPECT_OK: success for a nil Error or a Result holding a value; otherwise a
// failure that prints the error's text.
inline ::testing::AssertionResult IsOk(const char* expr, const base::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}
template <typename T>
::testing::AssertionResult IsOk(const char* expr, const base::Result<T>& r) {
  return IsOk(expr, r.error());
}

}  // namespace dovevav::testutil

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::dovevav::testutil::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::dovevav::testutil::IsOk, expr)
