/*
 * Checks LinuxCollector against a fake host whose proc and root trees are small text files in a
 * temporary directory, so the expected figures are known exactly. A test typically builds a
 * Fixture, changes or removes some files, passes Options() to a collector, then compares the
 * filled record and the error text. The collector carries the previous CPU counters and any
 * still-blocked disk read from one Collect to the next, so the order of calls within a test
 * matters. Disk tests use the real root file system or a statter that blocks on a gate.
 */
#include "internal/telemetry/linux_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "internal/protocol/timestamp.h"
#include "tests/testutil/testutil.h"

namespace dovevav::telemetry {
namespace {

using testutil::WriteFile;
using namespace std::chrono_literals;

// The aggregate line adds up to 900 ticks with 350 + 50 = 400 idle, and kStat2 adds up to 1000
// with 450 idle. Going from one to the other is 50 busy ticks in 100, so the two strings must be
// changed together.
constexpr char kStat1[] =
    "cpu  300 0 200 350 50 0 0 0 0 0\n"
    "cpu0 150 0 100 175 25 0 0 0 0 0\n"
    "intr 12345 0 0\n";
// Δtotal 100, Δidle (idle + iowait) 50.
constexpr char kStat2[] =
    "cpu  330 0 220 390 60 0 0 0 0 0\n"
    "cpu0 165 0 110 195 30 0 0 0 0 0\n";

// The expected totals come from eth0 and ens3: 1000 + 30 = 1030 bytes received, 2000 + 40 = 2040
// sent. The loopback, docker, bridge and veth rows hold nonzero numbers, so counting one of them
// by mistake would change the sums.
constexpr char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo: 900 9 0 0 0 0 0 0 900 9 0 0 0 0 0 0\n"
    "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "  ens3: 30 1 0 0 0 0 0 0 40 2 0 0 0 0 0 0\n"
    "docker0: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
    "br-1a2b: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
    " veth9: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";

// A fixture host: /proc under <dir>/proc, the absolute files under <dir>/root.
class Fixture {
 public:
  // Writes a complete healthy host, so a test touches just the files it is about. Later Proc and
  // Root calls replace these defaults.
  Fixture() {
    Proc("uptime", "12345.67 40000.00\n");
    Proc("loadavg", "0.50 1.25 2.00 3/456 7890\n");
    Proc("stat", kStat1);
    Proc("meminfo",
         "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n"
         "SwapTotal:        400 kB\nSwapFree:         300 kB\n");
    Proc("net/dev", kNetDev);
    Proc("sys/kernel/osrelease", "6.8.0-45-generic\n");
    // The spaces and the newline around the id have to be trimmed; the BootID check expects the
    // bare value.
    Proc("sys/kernel/random/boot_id", "  9d3c7f0e-1111-2222-3333-444455556666\n");
    // VERSION and VERSION_ID are both present: the collector must prefer VERSION, and falls back
    // to VERSION_ID when there is none.
    Root("etc/os-release",
         "PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n"
         "VERSION=\"24.04.1 LTS (Noble Numbat)\"\n");
  }
  void Proc(const std::string& rel, const std::string& text) { Put("proc/" + rel, text); }
  void Root(const std::string& rel, const std::string& text) { Put("root/" + rel, text); }
  std::string ProcPath(const std::string& rel) const { return dir_.Join("proc/" + rel); }
  std::string RootPath(const std::string& rel) const { return dir_.Join("root/" + rel); }
  // The path is relative to the temporary directory, so callers include the proc/ or root/ prefix
  // themselves, unlike with Proc and Root. Removing something that does not exist is not an error.
  void Remove(const std::string& rel) { std::filesystem::remove_all(dir_.Join(rel)); }

  LinuxCollectorOptions Options() const {
    LinuxCollectorOptions o;
    o.proc_root = dir_.Join("proc");
    o.root = dir_.Join("root");
    // No disks by default, because their figures would come from the machine running the test.
    // Disk tests set their own list.
    o.mountpoints = {};
    o.cores = 4;
    o.hostname = [] { return std::string("web-1"); };
    o.interfaces = [] {
      NetInterface eth0;
      eth0.name = "eth0";
      eth0.up = true;
      IPAddress a, b;
      IPAddress::Parse("fe80::1", &a);
      IPAddress::Parse("203.0.113.10", &b);
      eth0.addresses = {a, b};
      return base::Result<std::vector<NetInterface>>(std::vector<NetInterface>{eth0});
    };
    return o;
  }

 private:
  // Parent directories are made first, since names such as net/dev and sys/kernel/random/boot_id
  // are nested.
  void Put(const std::string& rel, const std::string& text) {
    const std::string path = dir_.Join(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text);
  }
  testutil::TempDir dir_;
};

TEST(LinuxCollector, CollectsFixtureFigures) {
  Fixture fx;
  LinuxCollector c(fx.Options());
  protocol::SystemTelemetry s;
  ASSERT_OK(c.Collect(base::Context::Background(), &s));
  // The fraction is cut off, not rounded: 12345.67 gives 12345.
  EXPECT_EQ(s.UptimeSeconds, 12345);
  EXPECT_EQ(s.LoadAverage[0], 0.5);
  EXPECT_EQ(s.LoadAverage[1], 1.25);
  EXPECT_EQ(s.LoadAverage[2], 2.0);
  EXPECT_EQ(s.CPU.Cores, 4);
  EXPECT_EQ(s.CPU.UsagePercent, 0);  // no previous sample yet
  // A kB in meminfo is 1024 bytes, so 1000 kB is 1024000. Used is total minus MemAvailable,
  // 1024000 - 256000 = 768000, and MemFree plays no part. Used swap is (400 - 300) * 1024 =
  // 102400.
  EXPECT_EQ(s.Memory.TotalBytes, 1024000);
  EXPECT_EQ(s.Memory.AvailableBytes, 256000);
  EXPECT_EQ(s.Memory.UsedBytes, 768000);
  EXPECT_EQ(s.Memory.SwapUsedBytes, 102400);
  EXPECT_EQ(s.Network.RxBytesTotal, 1030);
  EXPECT_EQ(s.Network.TxBytesTotal, 2040);
  EXPECT_EQ(s.OS.Name, "Ubuntu");
  EXPECT_EQ(s.OS.Version, "24.04.1 LTS (Noble Numbat)");
  EXPECT_EQ(s.OS.Kernel, "6.8.0-45-generic");
  EXPECT_TRUE(s.Disk.empty());
  EXPECT_FALSE(s.ClockOffsetSeconds.has_value());

  // Usage needs the counters kept from the first call, so this has to be the same collector; a new
  // one would report 0 again.
  fx.Proc("stat", kStat2);
  ASSERT_OK(c.Collect(base::Context::Background(), &s));
  EXPECT_DOUBLE_EQ(s.CPU.UsagePercent, 50);
  // No time passed in the counters: the next sample reports 0, not a stale figure.
  ASSERT_OK(c.Collect(base::Context::Background(), &s));
  EXPECT_EQ(s.CPU.UsagePercent, 0);

  // A record reused for a later collection keeps nothing from the earlier one.
  fx.Remove("proc/uptime");
  fx.Remove("proc/meminfo");
  // An Error converts to true when it holds a failure. The load average is still read although two
  // other files are gone.
  EXPECT_TRUE(c.Collect(base::Context::Background(), &s));
  EXPECT_EQ(s.UptimeSeconds, 0);
  EXPECT_EQ(s.Memory.TotalBytes, 0);
  EXPECT_EQ(s.LoadAverage[2], 2.0);
}

TEST(LinuxCollector, OSReleaseVariants) {
  // The name falls back to Linux when it is missing or empty. Surrounding double quotes are
  // stripped however many there are, so three before the 1 and one after it leave 1, while single
  // quotes stay part of the value.
  struct Case {
    const char* os_release;  // nullptr: no file
    const char* name;
    const char* version;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux", "12"},
      {"NAME=Alpine\nVERSION_ID=3.20.1\n", "Alpine", "3.20.1"},
      {"NAME='Odd'\nVERSION=\"\"\"1\"\n", "'Odd'", "1"},
      {"NAME=\"\"\nVERSION_ID=\n", "Linux", ""},
      {nullptr, "Linux", ""},
  };
  for (const auto& k : cases) {
    Fixture fx;
    if (k.os_release) {
      fx.Root("etc/os-release", k.os_release);
    } else {
      fx.Remove("root/etc/os-release");
    }
    LinuxCollector c(fx.Options());
    protocol::SystemTelemetry s;
    EXPECT_OK(c.Collect(base::Context::Background(), &s));
    EXPECT_EQ(s.OS.Name, k.name) << (k.os_release ? k.os_release : "(none)");
    EXPECT_EQ(s.OS.Version, k.version) << (k.os_release ? k.os_release : "(none)");
  }
}

TEST(LinuxCollector, FirstErrorIsReportedAndTheRestIsStillRead) {
  // Each row breaks one file of an otherwise healthy host. Messages name the file as /proc/...
  // whatever proc_root is, while the nested open error shows the real path, written here as
  // {proc}. The loadavg field number counts from 0, so a bad second value is field 1.
  struct Case {
    std::string file;
    const char* content;  // nullptr: remove the file
    std::string want;
  } cases[] = {
      {"uptime", "", "read /proc/uptime: empty"},
      {"uptime", "soon 1", "parse /proc/uptime: parsing \"soon\": invalid syntax"},
      {"loadavg", "0.1 0.2\n", "parse /proc/loadavg: expected 3 values, got 2"},
      {"loadavg", "0.1 bad 0.3\n", "parse /proc/loadavg field 1: parsing \"bad\": invalid syntax"},
      {"stat", "cpu0 1 2 3 4 5\nintr 1\n", "parse /proc/stat: no cpu line"},
      {"stat", "", "parse /proc/stat: no cpu line"},
      {"stat", nullptr, "read /proc/stat: open {proc}/stat: no such file or directory"},
      {"meminfo", nullptr, "read /proc/meminfo: open {proc}/meminfo: no such file or directory"},
      {"net/dev", nullptr, "read /proc/net/dev: open {proc}/net/dev: no such file or directory"},
  };
  for (const auto& k : cases) {
    Fixture fx;
    if (k.content) {
      fx.Proc(k.file, k.content);
    } else {
      fx.Remove("proc/" + k.file);
    }
    LinuxCollector c(fx.Options());
    protocol::SystemTelemetry s;
    const base::Error err = c.Collect(base::Context::Background(), &s);
    std::string want = k.want;
    if (auto p = want.find("{proc}"); p != std::string::npos) {
      // Swaps the 6 characters of {proc} for the fixture's proc directory. ProcPath("") ends in a
      // slash, which substr drops because the expected text brings its own.
      want.replace(p, 6, fx.ProcPath("").substr(0, fx.ProcPath("").size() - 1));
    }
    EXPECT_EQ(err.Message(), want) << k.file;
    // Unaffected readings are still filled in.
    if (k.file != "meminfo") {
      EXPECT_EQ(s.Memory.TotalBytes, 1024000) << k.file;
    }
    if (k.file != "net/dev") {
      EXPECT_EQ(s.Network.TxBytesTotal, 2040) << k.file;
    }
    EXPECT_EQ(s.OS.Name, "Ubuntu");
    // Cores come from the options and not from /proc/stat, so the broken stat rows leave them at
    // 4.
    EXPECT_EQ(s.CPU.Cores, 4);
  }
}

// With both roots missing several reads fail, yet the error returned is the one for uptime. Its
// place ahead of the others is part of what this test fixes.
TEST(LinuxCollector, EmptyProcRootGivesZerosAndTheUptimeError) {
  Fixture fx;
  LinuxCollectorOptions o = fx.Options();
  o.proc_root = fx.ProcPath("missing");
  o.root = fx.RootPath("missing");
  // Zero asks for the default, which must equal ProcessCores() and be at least 1.
  o.cores = 0;
  LinuxCollector c(o);
  protocol::SystemTelemetry s;
  const base::Error err = c.Collect(base::Context::Background(), &s);
  EXPECT_EQ(err.Message(), "read /proc/uptime: open " + fx.ProcPath("missing") +
                               "/uptime: no such file or directory");
  EXPECT_EQ(s.UptimeSeconds, 0);
  EXPECT_EQ(s.Memory.TotalBytes, 0);
  EXPECT_EQ(s.OS.Name, "Linux");
  EXPECT_EQ(s.OS.Kernel, "");
  EXPECT_GE(s.CPU.Cores, 1);
  EXPECT_EQ(s.CPU.Cores, LinuxCollector::ProcessCores());
}

TEST(LinuxCollector, OverlongStatLineEndsTheScan) {
  Fixture fx;
  // The first line is 5 + 70 * 1024 = 71685 bytes, longer than the scan accepts, so reading stops
  // there and the valid cpu line after it is not reached. If the accepted length ever grows past
  // that, this input must grow too.
  fx.Proc("stat", "intr " + std::string(70 * 1024, '1') + "\ncpu  1 2 3 4 5\n");
  LinuxCollector c(fx.Options());
  protocol::SystemTelemetry s;
  EXPECT_EQ(c.Collect(base::Context::Background(), &s).Message(), "parse /proc/stat: no cpu line");
  // A long line after the aggregate line is never read.
  fx.Proc("stat", "cpu  1 2 3 4 5\nintr " + std::string(70 * 1024, '1') + "\n");
  EXPECT_OK(c.Collect(base::Context::Background(), &s));
}

// A directory on the same file system as "/", when the test host has one.
std::string DirOnRootDevice() {
  // Returns an empty string when / cannot be examined or no candidate shares its device number,
  // for instance because they are separate mounts. The caller must handle that case.
  struct stat root;
  if (::stat("/", &root) != 0) return "";
  for (const char* p : {"/etc", "/usr", "/var", "/opt", "/home"}) {
    struct stat st;
    if (::stat(p, &st) == 0 && st.st_dev == root.st_dev) return p;
  }
  return "";
}

TEST(LinuxCollector, DisksAreDeduplicatedByDevice) {
  Fixture fx;
  const std::string same = DirOnRootDevice();
  if (same.empty()) GTEST_SKIP() << "no directory shares the root file system";
  LinuxCollectorOptions o = fx.Options();
  // The second path has the device already reported for /, so it is dropped, and the missing path
  // gives neither an entry nor an error. One disk is left of three mount points.
  o.mountpoints = {"/", same, fx.RootPath("does-not-exist")};
  LinuxCollector c(o);
  protocol::SystemTelemetry s;
  ASSERT_OK(c.Collect(base::Context::Background(), &s));
  ASSERT_EQ(s.Disk.size(), 1u);
  const auto& d = s.Disk[0];
  EXPECT_EQ(d.Mountpoint, "/");
  struct statfs fs;
  ASSERT_EQ(::statfs("/", &fs), 0);
  EXPECT_EQ(d.TotalBytes, static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_blocks));
  // Used and available space can change between Collect and the statfs call above, so they get
  // bounds instead of exact values.
  EXPECT_GE(d.UsedBytes, 0);
  EXPECT_GE(d.AvailableBytes, 0);
  EXPECT_LE(d.AvailableBytes, d.TotalBytes);
  // A file system that reports no inode total leaves the percentage unset.
  EXPECT_EQ(d.InodesUsedPercent.has_value(), fs.f_files != 0);
  if (d.InodesUsedPercent) {
    EXPECT_GE(*d.InodesUsedPercent, 0);
    EXPECT_LE(*d.InodesUsedPercent, 100);
  }

  // "/" itself is never dropped, even when listed again.
  o.mountpoints = {same, "/", "/"};
  LinuxCollector again(o);
  ASSERT_OK(again.Collect(base::Context::Background(), &s));
  // The directory survives this time because it comes before /, when its device has not been seen
  // yet. The count is 3 and not 4, so the reused record lost the disk left by the first collector.
  ASSERT_EQ(s.Disk.size(), 3u);
  EXPECT_EQ(s.Disk[0].Mountpoint, same);
  EXPECT_EQ(s.Disk[1].Mountpoint, "/");
  EXPECT_EQ(s.Disk[2].Mountpoint, "/");
}

// A mount point whose statistics never come until the test opens the gate.
struct HungMount {
  // mu guards both open and calls. Opening is one-way: nothing sets open back to false, so later
  // reads pass straight through.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  // The function returned by Statter holds its own reference, so the gate stays alive as long as a
  // copy of that function does, even after this object is gone.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  DiskStatter Statter() const {
    return [gate = gate](const std::string& path, DiskStat* out) {
      // Other paths go to the real StatDisk, so / can be listed beside /hung in one collector.
      if (path != "/hung") return StatDisk(path, out);
      std::unique_lock lock(gate->mu);
      // Counted before the wait, so Calls() includes reads that are still blocked.
      gate->calls++;
      // Waiting releases mu, which is what lets Calls() and Open() run while a read is blocked.
      // The predicate covers spurious wakeups and a gate that was opened before the wait began.
      gate->cv.wait(lock, [&] { return gate->open; });
      *out = DiskStat{};
      // Has to differ from the device of /, or the entry would be dropped as a duplicate.
      out->device = 99;
      // 4096 bytes times 10 blocks gives the 40960 total bytes expected once the mount answers.
      out->block_size = 4096;
      out->blocks = 10;
      out->blocks_free = 5;
      out->blocks_available = 4;
      return base::Error();
    };
  }
  int Calls() const {
    std::lock_guard lock(gate->mu);
    return gate->calls;
  }
  void Open() const {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
};

std::vector<std::string> Mounts(const protocol::SystemTelemetry& s) {
  std::vector<std::string> out;
  for (const auto& d : s.Disk) out.push_back(d.Mountpoint);
  return out;
}

TEST(LinuxCollector, HungMountCostsOneSampleNotTheCollection) {
  Fixture fx;
  HungMount hung;
  LinuxCollectorOptions o = fx.Options();
  o.mountpoints = {"/", "/hung"};
  o.stat_disk = hung.Statter();
  // Bounds the first Collect, which starts the read of /hung and then gives up on it. Running into
  // this limit costs the disk entry but is not an error.
  o.disk_timeout = 100ms;
  LinuxCollector c(o);
  protocol::SystemTelemetry s;
  // The first sample waits for it up to the timeout and reports the rest.
  EXPECT_OK(c.Collect(base::Context::Background(), &s));
  EXPECT_EQ(Mounts(s), std::vector<std::string>{"/"});
  EXPECT_EQ(s.UptimeSeconds, 12345);
  // Later samples leave it out without a further read while it is still blocked.
  EXPECT_OK(c.Collect(base::Context::Background(), &s));
  EXPECT_EQ(Mounts(s), std::vector<std::string>{"/"});
  EXPECT_EQ(hung.Calls(), 1);
  // Once it answers, it is read again.
  hung.Open();
  // The blocked read finishes some time after Open(), so the test polls: up to 300 tries with 10
  // ms sleeps, about 3 seconds plus the collections. Stopping at the first sample with both disks
  // keeps the call count below exact.
  for (int i = 0; i < 300 && Mounts(s).size() < 2; i++) {
    std::this_thread::sleep_for(10ms);
    (void)c.Collect(base::Context::Background(), &s);
  }
  ASSERT_EQ(Mounts(s), (std::vector<std::string>{"/", "/hung"}));
  // One blocked read plus one new one: the late answer of the first is not reported, and a fresh
  // read supplies the figures.
  EXPECT_EQ(hung.Calls(), 2);
  EXPECT_EQ(s.Disk[1].TotalBytes, 40960);
}

TEST(LinuxCollector, HungMountWaitsNoLongerThanTheContext) {
  Fixture fx;
  HungMount hung;
  LinuxCollectorOptions o = fx.Options();
  o.mountpoints = {"/hung"};
  o.stat_disk = hung.Statter();
  // An hour will not pass during the test, so the 100 ms deadline of the context is what has to
  // end the wait.
  o.disk_timeout = std::chrono::hours(1);
  LinuxCollector c(o);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  protocol::SystemTelemetry s;
  // Runs on another thread so that a wait that does not end can be noticed. ctx is a structured
  // binding, which a lambda could not capture directly before C++20, hence the init-capture.
  auto collected = std::async(std::launch::async, [&, ctx = ctx] { return c.Collect(ctx, &s); });
  const bool ended = collected.wait_for(30s) == std::future_status::ready;
  hung.Open();  // lets a collection that ignored the context end
  EXPECT_TRUE(ended);
  // After get() returns, the other thread's writes to s are visible and it may be read here. An
  // expired context leaves the disk out but yields no error.
  EXPECT_OK(collected.get());
  EXPECT_TRUE(s.Disk.empty());
  cancel();
}

TEST(LinuxCollector, HostFacts) {
  Fixture fx;
  LinuxCollectorOptions o = fx.Options();
  o.mountpoints = {"/"};
  LinuxCollector c(o);
  protocol::HostFact h;
  ASSERT_OK(c.Host(base::Context::Background(), &h));
  EXPECT_EQ(h.Hostname, "web-1");
  // Name and version are joined with a space; with no version, as in the Debian case below, the
  // name stands alone.
  EXPECT_EQ(h.OS, "Ubuntu 24.04.1 LTS (Noble Numbat)");
  EXPECT_EQ(h.Kernel, "6.8.0-45-generic");
#if defined(__x86_64__)
  EXPECT_EQ(h.Arch, "amd64");
#endif
  EXPECT_EQ(h.CPUCores, 4);
  EXPECT_EQ(h.MemoryTotalBytes, 1024000);
  struct statfs fs;
  ASSERT_EQ(::statfs("/", &fs), 0);
  EXPECT_EQ(h.DiskTotalBytes, static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_blocks));
  EXPECT_EQ(h.PrimaryIPv4, "203.0.113.10");
  EXPECT_EQ(h.PrimaryIPv6, "");

  // Broken /proc files and no "/" disk still give what can be read, and no error.
  fx.Proc("uptime", "");
  fx.Root("etc/os-release", "NAME=Debian\n");
  // The disk total comes from the / entry, so an empty list leaves it at 0.
  o.mountpoints = {};
  LinuxCollector bare(o);
  protocol::HostFact h2;
  ASSERT_OK(bare.Host(base::Context::Background(), &h2));
  EXPECT_EQ(h2.OS, "Debian");
  EXPECT_EQ(h2.DiskTotalBytes, 0);
  EXPECT_EQ(h2.MemoryTotalBytes, 1024000);
}

TEST(LinuxCollector, HostUsesTheRealHostnameByDefault) {
  Fixture fx;
  LinuxCollectorOptions o = fx.Options();
  // With no hostname function set, the collector takes the name from the system.
  o.hostname = nullptr;
  char want[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps the last byte 0, so the name is
  // terminated even if it was cut.
  ASSERT_EQ(::gethostname(want, sizeof want - 1), 0);
  LinuxCollector c(o);
  protocol::HostFact h;
  ASSERT_OK(c.Host(base::Context::Background(), &h));
  EXPECT_EQ(h.Hostname, want);
}

// Sets access and modification time alike. Call it after writing the file, since writing moves the
// modification time again. A failed ASSERT_EQ leaves just this helper, and the calling test goes
// on.
void SetMTime(const std::string& path, int64_t unix_seconds, long nanos) {
  const timespec ts[2] = {{unix_seconds, nanos}, {unix_seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(LinuxCollector, Updates) {
  Fixture fx;
  LinuxCollector c(fx.Options());
  protocol::UpdatesTelemetry u;
  // Neither file exists yet, which means no reboot pending and no check time, not an error.
  ASSERT_OK(c.Updates(base::Context::Background(), &u));
  EXPECT_FALSE(u.RebootRequired);
  EXPECT_FALSE(u.RebootRequiredSince.has_value());
  EXPECT_FALSE(u.CheckedAt.has_value());
  EXPECT_EQ(u.AvailableCount, 0);
  EXPECT_EQ(u.SecurityCount, 0);
  EXPECT_TRUE(u.Packages.empty());

  fx.Root("var/run/reboot-required", "*** System restart required ***\n");
  // The reported time is this modification time cut to milliseconds: 123999999 ns becomes .123,
  // not .124.
  SetMTime(fx.RootPath("var/run/reboot-required"), 1767225600, 123999999);
  fx.Root("var/lib/update-notifier/updates-available",
          "\n12 updates can be applied immediately.\n"
          "5 of these updates are standard security updates.\n"
          "To see these additional updates run: apt list --upgradable\n"
          "1 additional security update can be applied with ESM Apps.\n");
  // 3600 seconds after the reboot file, hence 01:00 in CheckedAt.
  SetMTime(fx.RootPath("var/lib/update-notifier/updates-available"), 1767229200, 0);
  ASSERT_OK(c.Updates(base::Context::Background(), &u));
  EXPECT_TRUE(u.RebootRequired);
  EXPECT_EQ(u.RebootRequiredSince, std::optional<std::string>("2026-01-01T00:00:00.123Z"));
  EXPECT_EQ(u.CheckedAt, std::optional<std::string>("2026-01-01T01:00:00.000Z"));
  EXPECT_EQ(u.AvailableCount, 12);
  // Two lines carry a security number, 5 and then 1. The later one replaces the earlier; they are
  // not added.
  EXPECT_EQ(u.SecurityCount, 1);
  EXPECT_TRUE(u.Packages.empty());
}

TEST(LinuxCollector, UpdatesFileInUnexpectedForms) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    int64_t available, security;
    // Whether CheckedAt is set. That depends on there being a file and not on its content: empty
    // and binary files count as checked, a directory does not.
    bool checked;
  } cases[] = {
      {"directory",
       [](Fixture& f) {
         std::filesystem::create_directories(
             f.RootPath("var/lib/update-notifier/updates-available"));
       },
       0, 0, false},
      {"binary",
       [](Fixture& f) {
         // The explicit length keeps the bytes after the leading NUL, five characters plus the
         // literal's terminator; without it the string would be empty. No word follows the 3, so
         // it counts towards nothing.
         f.Root("var/lib/update-notifier/updates-available", std::string("\0\xff\x01 3", 6));
       },
       0, 0, true},
      {"empty", [](Fixture& f) { f.Root("var/lib/update-notifier/updates-available", ""); }, 0, 0,
       true},
      {"crlf",
       [](Fixture& f) {
         f.Root("var/lib/update-notifier/updates-available", "4 updates\r\n2 security\r\n");
       },
       4, 2, true},
      {"huge number",
       [](Fixture& f) {
         // The first number does not fit in 64 bits, so its line is skipped and the 7 comes from
         // the next one.
         f.Root("var/lib/update-notifier/updates-available",
                "99999999999999999999 updates\n7 updates\n");
       },
       7, 0, true},
  };
  for (const auto& k : cases) {
    Fixture fx;
    k.setup(fx);
    LinuxCollector c(fx.Options());
    protocol::UpdatesTelemetry u;
    ASSERT_OK(c.Updates(base::Context::Background(), &u)) << k.name;
    EXPECT_EQ(u.AvailableCount, k.available) << k.name;
    EXPECT_EQ(u.SecurityCount, k.security) << k.name;
    EXPECT_EQ(u.CheckedAt.has_value(), k.checked) << k.name;
  }
}

TEST(LinuxCollector, MachineAndBootID) {
  // The etc file wins if anything is left after trimming; when it is blank or absent the dbus file
  // is tried. Two empty files end in the same error as two absent ones.
  struct Case {
    const char* etc;   // nullptr: absent
    const char* dbus;  // nullptr: absent
    const char* want;  // nullptr: not found
  } cases[] = {
      {"abc123\n", "other\n", "abc123"},   {"  \n", "fromdbus\n", "fromdbus"},
      {nullptr, " fromdbus ", "fromdbus"}, {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& k : cases) {
    Fixture fx;
    if (k.etc) fx.Root("etc/machine-id", k.etc);
    if (k.dbus) fx.Root("var/lib/dbus/machine-id", k.dbus);
    LinuxCollector c(fx.Options());
    auto id = c.MachineID();
    if (k.want) {
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, k.want);
    } else {
      EXPECT_EQ(id.error().Message(), "read machine-id: not found");
    }
  }

  Fixture fx;
  LinuxCollector c(fx.Options());
  EXPECT_EQ(*c.BootID(), "9d3c7f0e-1111-2222-3333-444455556666");
  // The same collector fails once the file is gone, so the id is read again on each call and not
  // kept from the first.
  fx.Remove("proc/sys/kernel/random/boot_id");
  EXPECT_EQ(c.BootID().error().Message(), "read boot_id: open " +
                                              fx.ProcPath("sys/kernel/random/boot_id") +
                                              ": no such file or directory");
}

TEST(LinuxCollector, RealHostReadsWithoutError) {
  LinuxCollectorOptions o;
  o.mountpoints = {"/"};
  LinuxCollector c(o);
  protocol::SystemTelemetry s;
  ASSERT_OK(c.Collect(base::Context::Background(), &s));
  // The second call has a previous sample, so its usage is worked out from the machine's real
  // counters and can merely be checked as a range.
  ASSERT_OK(c.Collect(base::Context::Background(), &s));
  EXPECT_GT(s.UptimeSeconds, 0);
  EXPECT_GT(s.Memory.TotalBytes, 0);
  EXPECT_GE(s.CPU.UsagePercent, 0);
  EXPECT_LE(s.CPU.UsagePercent, 100);
  ASSERT_EQ(s.Disk.size(), 1u);
  EXPECT_TRUE(c.BootID().ok());
}

TEST(LinuxCollector, ConcurrentCollectsShareOneSample) {
  Fixture fx;
  LinuxCollector c(fx.Options());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share the collector, with its previous CPU sample, while each record is local.
    // The counters stand still, so usage is 0 in any interleaving: either there is no earlier
    // sample or the total did not grow.
    threads.emplace_back([&c] {
      for (int i = 0; i < 50; ++i) {
        protocol::SystemTelemetry s;
        EXPECT_OK(c.Collect(base::Context::Background(), &s));
        EXPECT_EQ(s.CPU.UsagePercent, 0);  // the counters never move
      }
    });
  }
  // The threads use c by reference, so they must end before it goes out of scope.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace dovevav::telemetry
