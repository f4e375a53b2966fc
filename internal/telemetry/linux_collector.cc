/*
 * Gathers host figures from files under the configured roots, from file-system calls and from the
 * process's own processor set. Collect clears the record, runs the readers one after another and
 * keeps the first error, while Host derives its facts from a full Collect. Two things survive
 * between calls, both guarded by mu_: the last CPU sample, from which the next call computes
 * usage, and the disk reads that have not answered yet. Disk reads run on detached threads that
 * share only a probe with the collector.
 */
#include "internal/telemetry/linux_collector.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>
#include <thread>

#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::telemetry {

namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr size_t kMaxStatLine = size_t{64} * 1024;

// Reads /proc/stat only as far as the aggregate "cpu " line (normally the first), so a
// host with thousands of interrupt counters does not make every sample read them all.
base::Result<CPUTicks> ReadCPUTicks(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::ErrnoError(errno), "read /proc/stat: open {}", path);
  std::string buf;
  char chunk[4096];
  size_t scanned = 0;  // bytes of `buf` known to hold no line feed
  bool eof = false;
  // Stands for every exit that found no matching line, including an over-long line and an empty
  // file.
  base::Result<CPUTicks> result = Error::New("parse /proc/stat: no cpu line");
  for (;;) {
    const size_t nl = buf.find('\n', scanned);
    // At end of file a last line without a line feed is still examined.
    if (nl != std::string::npos || (eof && !buf.empty())) {
      const size_t end = nl == std::string::npos ? buf.size() : nl;
      if (end > kMaxStatLine) break;  // an over-long line ends the scan
      std::string_view line(buf.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The space in the prefix matters: it rejects the per-processor lines such as "cpu0".
      if (base::HasPrefix(line, "cpu ")) {
        result = ParseCPULine(line.substr(4));
        break;
      }
      // Drops the examined line and searches again from the start, because one chunk can hold
      // several lines.
      buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
      scanned = 0;
      continue;
    }
    if (eof) break;
    scanned = buf.size();
    // Bounds the buffer when the input carries no line feed at all.
    if (scanned > kMaxStatLine) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Wrap(base::ErrnoError(errno), "read /proc/stat: read {}", path);
      break;
    }
    if (n == 0) {
      eof = true;
    } else {
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

// Saturating unsigned-to-signed conversion for byte counts: a file system that reports
// nonsense must not turn into a negative count (which would fail the snapshot's validation
// and hold back the whole snapshot).
int64_t ToInt64(unsigned __int128 v) {
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > kMax ? kMax : v);
}

std::string SystemHostname() {
  char buf[256] = {};
  // The zeroed buffer and the byte held back guarantee a terminator, which gethostname need not
  // write when it truncates a name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::SystemTime ModTime(const struct stat& st) {
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The cores figure is fixed at start-up, like the processor count a Go runtime reports.
const int64_t kProcessCoresAtStart = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, so one pinned to 2 of 8 reports 2. The online
  // count below is the fallback, for instance when the kernel's mask does not fit into cpu_set_t.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<int64_t>(n);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int64_t>(n > 0 ? n : 1);
}();

}  // namespace

const std::vector<std::string> kDefaultMountpoints = {"/", "/var/lib/harbrix", "/var/lib/do-vevav"};

// Members are initialised in declaration order, opts_ first. The clock and the cores are read from
// opts_ because the parameter has been moved from by then.
LinuxCollector::LinuxCollector(LinuxCollectorOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::RealClock()),
      cores_(opts_.cores > 0 ? opts_.cores : ProcessCores()) {}

int64_t LinuxCollector::ProcessCores() { return kProcessCoresAtStart; }

// Decided at compile time: a 32-bit x86 build on a 64-bit host still answers "386".
const char* LinuxCollector::Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

Error LinuxCollector::ReadUptime(protocol::SystemTelemetry* out) const {
  auto text = fsutil::Real().ReadFile(Proc("/uptime"));
  if (!text.ok()) return base::Wrap(text.error(), "read /proc/uptime");
  auto secs = ParseUptime(*text);
  if (!secs.ok()) return secs.error();
  out->UptimeSeconds = *secs;
  return {};
}

Error LinuxCollector::ReadLoadAverage(protocol::SystemTelemetry* out) const {
  auto text = fsutil::Real().ReadFile(Proc("/loadavg"));
  if (!text.ok()) return base::Wrap(text.error(), "read /proc/loadavg");
  std::array<double, 3> la{};
  Error err = ParseLoadAverage(*text, &la);
  // Stored even when parsing failed; entries the parser did not set stay 0.
  out->LoadAverage = la;
  return err;
}

// The kernel's tick counters are cumulative, so usage needs two samples. The percentage covers the
// time since the previous call by any caller, Host included, and the first call leaves it at its
// default. The core count is set before the read so that it survives a failure.
Error LinuxCollector::ReadCPU(protocol::SystemTelemetry* out) {
  out->CPU.Cores = cores_;
  auto ticks = ReadCPUTicks(Proc("/stat"));
  if (!ticks.ok()) return ticks.error();
  const CPUSample cur{*ticks, clock_.Now()};
  CPUSample prev;
  bool had_prev;
  {
    // Fetching the old sample and storing the new one under a single lock gives concurrent callers
    // different predecessors. The file read stays outside the lock.
    base::MutexLock lock(mu_);
    prev = last_cpu_;
    had_prev = have_cpu_;
    last_cpu_ = cur;
    have_cpu_ = true;
  }
  if (had_prev) out->CPU.UsagePercent = CPUUsagePercent(prev.ticks, cur.ticks);
  return {};
}

Error LinuxCollector::ReadMemory(protocol::SystemTelemetry* out) const {
  auto text = fsutil::Real().ReadFile(Proc("/meminfo"));
  if (!text.ok()) return base::Wrap(text.error(), "read /proc/meminfo");
  const MemoryFigures m = ParseMeminfo(*text);
  out->Memory.TotalBytes = m.total;
  out->Memory.AvailableBytes = m.available;
  out->Memory.UsedBytes = m.used;
  out->Memory.SwapUsedBytes = m.swap_used;
  return {};
}

base::Error StatDisk(const std::string& path, DiskStat* out) {
  struct statfs fs;
  struct stat st;
  if (::statfs(path.c_str(), &fs) != 0)
    return base::Wrap(base::ErrnoError(errno), "statfs {}", path);
  if (::stat(path.c_str(), &st) != 0) return base::Wrap(base::ErrnoError(errno), "stat {}", path);
  // The device number is what ReadDisks uses to recognise two paths on the same file system.
  out->device = static_cast<uint64_t>(st.st_dev);
  out->block_size = static_cast<uint64_t>(fs.f_bsize);
  out->blocks = fs.f_blocks;
  out->blocks_free = fs.f_bfree;
  // Free blocks include those reserved for privileged processes, available blocks do not, so used
  // plus available can be less than the total.
  out->blocks_available = fs.f_bavail;
  out->files = fs.f_files;
  out->files_free = fs.f_ffree;
  return {};
}

// Owned jointly by the helper thread and the collector through a shared_ptr, so whichever lets go
// last frees it and a sample can abandon a blocked read.
struct LinuxCollector::DiskProbe {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  base::Error err GUARDED_BY(mu);
  DiskStat stat GUARDED_BY(mu);
};

// Works in two passes: the first starts the reads, the second collects the answers in mount point
// order. A null entry in `probes` marks a path skipped because its earlier read is still blocked.
void LinuxCollector::ReadDisks(const base::Context& ctx, protocol::SystemTelemetry* out) {
  // Start one read per mount point, except where an earlier read is still blocked.
  std::vector<std::shared_ptr<DiskProbe>> probes(opts_.mountpoints.size());
  {
    base::MutexLock lock(mu_);
    for (size_t i = 0; i < opts_.mountpoints.size(); i++) {
      const std::string& path = opts_.mountpoints[i];
      if (auto it = blocked_disks_.find(path); it != blocked_disks_.end()) {
        bool done;
        {
          // The lock order is mu_ before a probe's mutex. The second pass keeps to it by releasing
          // the probe before it takes mu_.
          base::MutexLock probe_lock(it->second->mu);
          done = it->second->done;
        }
        if (!done) continue;
        // A late answer is discarded as stale, and a new read starts below.
        blocked_disks_.erase(it);  // may free the probe: its mutex is no longer held
      }
      auto probe = std::make_shared<DiskProbe>();
      probes[i] = probe;
      // Everything is captured by value, and not `this`, because the detached thread may outlive
      // the collector.
      std::thread([probe, path, stat = opts_.stat_disk ? opts_.stat_disk : DiskStatter(StatDisk)] {
        DiskStat figures;
        // Runs without the probe's mutex; holding it through a blocked read would also block the
        // waiting side past its deadline.
        base::Error err = stat(path, &figures);
        base::MutexLock probe_lock(probe->mu);
        probe->stat = figures;
        probe->err = std::move(err);
        probe->done = true;
        probe->cv.NotifyAll();
      }).detach();
    }
  }
  // Wait for them together, up to the timeout or the end of the context.
  base::SteadyTime deadline = std::chrono::steady_clock::now() + opts_.disk_timeout;
  // All mount points share one deadline: with the default of 5 seconds, three hung ones cost 5
  // seconds together, not 15.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::set<uint64_t> seen;
  for (size_t i = 0; i < probes.size(); i++) {
    if (!probes[i]) continue;
    DiskProbe& probe = *probes[i];
    const std::string& path = opts_.mountpoints[i];
    bool done;
    bool failed;
    DiskStat fs;
    {
      base::MutexLock probe_lock(probe.mu);
      // An answer that is already there is taken even when the deadline has passed. The end of the
      // context does not signal this condition variable, so the wait is cut into slices of 50 ms
      // to notice it.
      while (!probe.done && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
        probe.cv.WaitUntil(probe.mu, std::min(deadline, std::chrono::steady_clock::now() + 50ms));
      }
      done = probe.done;
      failed = static_cast<bool>(probe.err);
      fs = probe.stat;
    }
    if (!done) {
      base::MutexLock lock(mu_);
      // Remembered so that later samples skip this path until the read returns.
      blocked_disks_[path] = probes[i];
      continue;
    }
    if (failed) continue;
    // The root is reported even when its device was seen before; any other path on a known device
    // is dropped. With /var/lib/harbrix on the root disk, only "/" appears. Failed reads never
    // reach the set, so they cannot hide a later path.
    if (path != "/" && seen.count(fs.device) != 0) continue;
    seen.insert(fs.device);
    using U = unsigned __int128;
    // Widened before multiplying: 4096 * 2^52 blocks is 2^64, which would wrap to 0 in 64 bits but
    // here reaches ToInt64 and is clamped.
    const U bsize = fs.block_size;
    protocol::DiskUsage d;
    d.Mountpoint = path;
    d.TotalBytes = ToInt64(bsize * fs.blocks);
    d.AvailableBytes = ToInt64(bsize * fs.blocks_available);
    // More free blocks than blocks would wrap the unsigned subtraction, so that case reports 0.
    // Otherwise 1000 blocks with 300 free count as 700 used.
    d.UsedBytes = ToInt64(fs.blocks_free > fs.blocks ? 0 : bsize * (fs.blocks - fs.blocks_free));
    // Some file systems report no inode total; the percentage then stays unset and the division by
    // zero is avoided. With 1000 inodes and 250 free the result is 75.
    if (fs.files != 0) {
      const double files = static_cast<double>(fs.files);
      const double ffree = static_cast<double>(fs.files_free);
      d.InodesUsedPercent = (files - ffree) / files * 100;
    }
    out->Disk.push_back(std::move(d));
  }
}

Error LinuxCollector::ReadNetwork(protocol::SystemTelemetry* out) const {
  auto text = fsutil::Real().ReadFile(Proc("/net/dev"));
  if (!text.ok()) return base::Wrap(text.error(), "read /proc/net/dev");
  const NetworkTotals n = ParseNetDev(*text);
  out->Network.RxBytesTotal = n.rx_bytes;
  out->Network.TxBytesTotal = n.tx_bytes;
  return {};
}

void LinuxCollector::ReadOS(protocol::SystemTelemetry* out) const {
  out->OS.Name = "Linux";
  if (auto text = fsutil::Real().ReadFile(Abs("/etc/os-release")); text.ok()) {
    // Indexing the map yields an empty string for an absent key, so absent and empty values are
    // handled alike below.
    auto kv = ParseOSRelease(*text);
    if (!kv["NAME"].empty()) out->OS.Name = kv["NAME"];
    out->OS.Version = !kv["VERSION"].empty() ? kv["VERSION"] : kv["VERSION_ID"];
  }
  if (auto text = fsutil::Real().ReadFile(Proc("/sys/kernel/osrelease")); text.ok()) {
    out->OS.Kernel = std::string(base::TrimSpace(*text));
  }
}

// The order of the readers decides which error is returned: if both uptime and meminfo fail, the
// caller sees the uptime error. Disk and OS readings that fail show only as absent or default
// figures.
Error LinuxCollector::Collect(const base::Context& ctx, protocol::SystemTelemetry* out) {
  *out = protocol::SystemTelemetry{};
  Error first;
  auto note = [&first](Error e) {
    if (e && !first) first = std::move(e);
  };
  note(ReadUptime(out));
  note(ReadLoadAverage(out));
  note(ReadCPU(out));
  note(ReadMemory(out));
  ReadDisks(ctx, out);
  note(ReadNetwork(out));
  ReadOS(out);
  return first;
}

// Calling Collect has its side effects here too: it replaces the stored CPU sample and may wait
// for slow disks.
Error LinuxCollector::Host(const base::Context& ctx, protocol::HostFact* out) {
  protocol::SystemTelemetry sys;
  (void)Collect(ctx, &sys);  // best effort: whatever was read is reported
  *out = protocol::HostFact{};
  out->Hostname = opts_.hostname ? opts_.hostname() : SystemHostname();
  // Trimming removes the trailing space left when the version is empty.
  out->OS = std::string(base::TrimSpace(sys.OS.Name + " " + sys.OS.Version));
  out->Kernel = sys.OS.Kernel;
  out->Arch = Arch();
  out->CPUCores = sys.CPU.Cores;
  out->MemoryTotalBytes = sys.Memory.TotalBytes;
  for (const auto& d : sys.Disk) {
    // When the root did not answer in time or is not among the mount points, the total keeps its
    // default.
    if (d.Mountpoint == "/") {
      out->DiskTotalBytes = d.TotalBytes;
      break;
    }
  }
  const PrimaryAddresses addrs = ChoosePrimaryAddresses(opts_.interfaces);
  out->PrimaryIPv4 = addrs.ipv4;
  out->PrimaryIPv6 = addrs.ipv6;
  return {};
}

Error LinuxCollector::Updates(const base::Context& ctx, protocol::UpdatesTelemetry* out) {
  *out = protocol::UpdatesTelemetry{};
  struct stat st;
  // The file's existence is the flag, and its modification time serves as the start of the pending
  // reboot.
  if (::stat(Abs("/var/run/reboot-required").c_str(), &st) == 0) {
    out->RebootRequired = true;
    out->RebootRequiredSince = protocol::FormatTime(ModTime(st));
  }
  const std::string notifier = Abs("/var/lib/update-notifier/updates-available");
  if (auto text = fsutil::Real().ReadFile(notifier); text.ok()) {
    const UpdateCounts c = ParseUpdatesAvailable(*text);
    out->AvailableCount = c.available;
    out->SecurityCount = c.security;
    // The time of the last check is taken from the modification time of the notifier's file, not
    // from the moment of this call.
    if (::stat(notifier.c_str(), &st) == 0) out->CheckedAt = protocol::FormatTime(ModTime(st));
  }
  return {};
}

base::Result<std::string> LinuxCollector::MachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = fsutil::Real().ReadFile(Abs(path));
    if (!text.ok()) continue;
    const std::string_view id = base::TrimSpace(*text);
    // A file that is empty or holds only white space counts as missing, so the second path is
    // tried.
    if (!id.empty()) return std::string(id);
  }
  return Error::New("read machine-id: not found");
}

base::Result<std::string> LinuxCollector::BootID() {
  auto text = fsutil::Real().ReadFile(Proc("/sys/kernel/random/boot_id"));
  if (!text.ok()) return base::Wrap(text.error(), "read boot_id");
  return std::string(base::TrimSpace(*text));
}

}  // namespace dovevav::telemetry
