// A real process appending to a lane, killed with SIGKILL at random moments, again and again.
// After every kill the lane on disk must hold every append that had returned success, byte
// for byte and in order, plus at most the one append that was in flight; a torn tail is
// never taken for a damaged segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "internal/spool/record.h"
#include "internal/spool/spool.h"
#include "tests/testutil/testutil.h"

namespace dovevav::spool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The records reported on the pipe so far; a partial report stays in `pending`.
struct Reports {
  std::string pending;
  std::vector<std::string> bodies;

  // Reads what is there (waiting at most `wait`); false at end of file.
  bool Read(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[1 << 16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EINTR;
    pending.append(buf, static_cast<size_t>(n));
    while (pending.size() >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(pending.data());
      const size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
      if (pending.size() < 4 + len) break;
      bodies.push_back(pending.substr(4, len));
      pending.erase(0, 4 + len);
    }
    return true;
  }
};

// Every record in the lane's segment files, in name order; fails the test on any damage
// other than a torn tail.
std::vector<std::string> RecordsOnDisk(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return {};  // killed before the lane was made
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    EXPECT_EQ(name.find(".corrupt"), std::string::npos) << "segment set aside: " << name;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    const std::string data = testutil::ReadFileOrEmpty(path);
    SegmentRecords r = ReadRecords(data, path);
    EXPECT_FALSE(r.err) << r.err.Message();
    for (const auto& rec : r.records) out.emplace_back(rec.body);
  }
  return out;
}

TEST(CrashTest, KilledAppenderLosesNoAcceptedAppend) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("control");
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  std::vector<std::string> expected;  // the lane's records as of the last check
  size_t expected_bytes = 0;
  std::set<std::string> full;  // segments seen filled to the roll size
  constexpr int kKills = 220;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const bool big = kill % 16 == 15;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    const std::string child_seed = std::to_string(rng());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      const char* argv[] = {SPOOL_CRASH_DRIVER, dir.c_str(), child_seed.c_str(),
                            big ? "big" : nullptr, nullptr};
      ::execv(SPOOL_CRASH_DRIVER, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);

    // Sometimes right away (while the lane is still being opened); mostly once appends are
    // under way; in runs of large records, once a segment is close to its roll size.
    Reports reports;
    Clock::time_point kill_at;
    if (!big && rng() % 4 == 0) {
      kill_at = Clock::now() + std::chrono::microseconds(rng() % 4000);
    } else {
      const size_t wait_for = big ? (6u << 20) : 1;
      size_t reported = 0;
      const auto give_up = Clock::now() + std::chrono::seconds(30);
      while (reported < wait_for && Clock::now() < give_up) {
        if (!reports.Read(fds[0], std::chrono::milliseconds(50))) break;
        reported = 0;
        for (const auto& b : reports.bodies) reported += b.size();
      }
      ASSERT_GE(reported, wait_for) << "the driver did not get far enough";
      kill_at = Clock::now() + std::chrono::microseconds(rng() % (big ? 100000 : 8000));
    }
    while (Clock::now() < kill_at) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now());
      if (!reports.Read(fds[0], std::max(left, std::chrono::milliseconds(0)))) break;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the driver stopped by itself, status " << status;
    while (reports.Read(fds[0], std::chrono::milliseconds(1000))) {
    }
    ::close(fds[0]);

    // What was there before, then every reported append, then at most the one in flight.
    const std::vector<std::string> got = RecordsOnDisk(dir);
    std::vector<std::string> want = expected;
    want.insert(want.end(), reports.bodies.begin(), reports.bodies.end());
    ASSERT_GE(got.size(), want.size()) << "accepted appends lost";
    ASSERT_LE(got.size(), want.size() + 1) << "records that were never appended";
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "record " << i << " differs";
    }

    // The lane opens on it and would send exactly these bytes again.
    Policy policy;
    policy.lane = "control";
    policy.dir = dir;
    auto s = Spool::Open(policy, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const auto envs = (*s)->Peek(1 << 30, int64_t{1} << 60);
    ASSERT_EQ(envs.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(envs[i].Marshal(), got[i]) << i;

    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.file_size() >= static_cast<uintmax_t>(kRollBytes)) full.insert(e.path().filename());
    }

    expected = got;
    expected_bytes = 0;
    for (const auto& b : expected) expected_bytes += b.size();
    if (expected_bytes > (4u << 20)) {
      std::vector<std::string> ids;
      for (const auto& e : envs) ids.push_back(e.ID);
      ASSERT_OK((*s)->Ack(ids));
      EXPECT_EQ((*s)->Depth(), 0);
      expected.clear();
      EXPECT_TRUE(RecordsOnDisk(dir).empty());
    }
  }
  // A note, not an assertion: how many segments filled up and rolled under the kills.
  std::printf("segments filled to the roll size: %zu\n", full.size());
}

}  // namespace
}  // namespace dovevav::spool
