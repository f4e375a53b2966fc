#include "internal/source/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace dovevav::source {
namespace {

namespace fs = std::filesystem;

// Each case runs through openat2 and through the component walk kept for kernels without it.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::ForceComponentWalk(GetParam());
    root_ = tmp_.Join("root");
    fs::create_directories(root_ + "/d");
    fs::create_directories(root_ + "/p");
    testutil::WriteFile(root_ + "/d/f", "f");
    testutil::WriteFile(tmp_.Join("outside"), "secret");
    fs::create_symlink("d", root_ + "/l");
    fs::create_symlink("..", root_ + "/up");
    fs::create_symlink("..", root_ + "/p/x");
    fs::create_symlink("x/..", root_ + "/p/l1");
    fs::create_symlink("/etc", root_ + "/abs");
    fs::create_symlink("loop", root_ + "/loop");
    fs::create_symlink("nowhere/../../..", root_ + "/dangling");
    fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd_.get(), 0);
  }
  void TearDown() override { internal::ForceComponentWalk(false); }

  testutil::TempDir tmp_;
  std::string root_;
  Fd fd_;
};

TEST_P(BeneathTest, OpenBeneathRefusesLinksAndEscapes) {
  struct Case {
    std::string rel;
    int flags;
    int want;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"d", O_RDONLY | O_DIRECTORY, 0},
      {"d/f", O_RDONLY, 0},
      {"d/../d/f", O_PATH, 0},
      {"l", O_RDONLY | O_DIRECTORY, ELOOP},
      {"l/f", O_RDONLY, ELOOP},
      {"up", O_PATH, ELOOP},
      {"p/x/outside", O_RDONLY, ELOOP},
      {"../outside", O_RDONLY, EXDEV},
      {"d/../../outside", O_PATH, EXDEV},
      {"missing", O_RDONLY, ENOENT},
      {"d/f/x", O_RDONLY, ENOTDIR},
  };
  for (const auto& c : cases) {
    auto got = OpenBeneath(fd_.get(), c.rel, c.flags);
    if (c.want == 0) {
      EXPECT_TRUE(got.ok()) << c.rel << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.rel;
      EXPECT_TRUE(base::IsErrno(got.error(), c.want)) << c.rel << ": " << got.error().Message();
    }
  }
}

TEST_P(BeneathTest, StaysBeneathFollowsLinksAsTheKernelDoes) {
  struct Case {
    std::string rel;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"d/f", true},      {"l/f", true},     {"p/x", true},   {"p/x/d/f", true},
      {"dangling", true}, {"missing", true}, {"up", false},   {"p/l1", false},
      {"p/x/up", false},  {"abs", false},    {"loop", false}, {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StaysBeneath(fd_.get(), c.rel), c.stays) << c.rel;
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace dovevav::source
