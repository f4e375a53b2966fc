// Package telemetry: the host collector and the snapshot collector.
//
// LinuxCollector reads the host's state from /proc, a few well-known files (os-release,
// machine-id, the update-notifier files) and file-system statistics, and fills the wire
// records of the protocol package. It runs no commands and needs no privileges beyond reading
// those files. Every reading is best effort: a missing or malformed file leaves its figures
// at zero, the first such error is returned beside the partly filled record, and the rest of
// the collection goes on.
//
// Every file location is injectable (LinuxCollectorOptions) so tests run against fixture
// trees: files under /proc follow `proc_root`, the other absolute files are looked up under
// `root`.
//
// File-system statistics can block for ever (a hung network mount): each mount point is
// read on a helper thread of its own, and Collect waits for them at most `disk_timeout` (less
// when the context ends first). A mount point that did not answer is left out of that sample;
// while its read is still blocked, later samples leave it out at once instead of starting
// another read, so a hung mount costs one wait, not one thread per sample.
//
// Thread-safe: Collect may run from several threads at once (heartbeat and telemetry); only
// the previous CPU sample is shared, and it is exchanged under a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/protocol/messages.h"
#include "internal/telemetry/addresses.h"
#include "internal/telemetry/parse.h"

namespace dovevav::telemetry {

// How the rest of the agent sees a host collector.
class SystemCollector {
 public:
  virtual ~SystemCollector() = default;

  // The kernel's boot id, or "read boot_id: <cause>".
  virtual base::Result<std::string> BootID() = 0;
  // Fills `out` as far as possible and returns the first error met (nil when none).
  virtual base::Error Collect(const base::Context& ctx, protocol::SystemTelemetry* out) = 0;
  // Host facts for enrollment; fills `out` as far as possible.
  virtual base::Error Host(const base::Context& ctx, protocol::HostFact* out) = 0;
  // The machine id, or "read machine-id: not found".
  virtual base::Result<std::string> MachineID() = 0;
  // Pending package updates and the reboot flag; on error `out` is to be left unused.
  virtual base::Error Updates(const base::Context& ctx, protocol::UpdatesTelemetry* out) = 0;
};

// The file systems reported by the agent, in order.
extern const std::vector<std::string> kDefaultMountpoints;  // "/", "/var/lib/harbrix", ...

// What the disk figures are made of; statfs(2) and stat(2) of one path.
struct DiskStat {
  uint64_t device = 0;
  uint64_t block_size = 0;
  uint64_t blocks = 0;
  uint64_t blocks_free = 0;
  uint64_t blocks_available = 0;
  uint64_t files = 0;
  uint64_t files_free = 0;
};
// Reads one path's figures; may block. Called on a helper thread that can outlive the
// collector, so it must not refer to the collector.
using DiskStatter = std::function<base::Error(const std::string& path, DiskStat* out)>;
// statfs(2) and stat(2).
base::Error StatDisk(const std::string& path, DiskStat* out);

struct LinuxCollectorOptions {
  std::string proc_root = "/proc";
  // Prefix of the absolute files (/etc/os-release, /etc/machine-id,
  // /var/lib/dbus/machine-id, /var/run/reboot-required,
  // /var/lib/update-notifier/updates-available). Empty on a real host.
  std::string root;
  // Paths whose file systems are reported; device duplicates after the first are dropped.
  std::vector<std::string> mountpoints = kDefaultMountpoints;
  base::Clock* clock = nullptr;  // RealClock() when null
  InterfaceLister interfaces = SystemInterfaces;
  // The kernel's host name; gethostname(2) when empty.
  std::function<std::string()> hostname;
  // Logical processors; 0 means those available to this process when it started.
  int64_t cores = 0;
  // Reads a mount point's figures (StatDisk when empty) and how long a sample waits for it.
  DiskStatter stat_disk;
  base::Duration disk_timeout = std::chrono::seconds(5);
};

class LinuxCollector : public SystemCollector {
 public:
  explicit LinuxCollector(LinuxCollectorOptions opts = {});

  base::Result<std::string> BootID() override;
  base::Error Collect(const base::Context& ctx, protocol::SystemTelemetry* out) override;
  base::Error Host(const base::Context& ctx, protocol::HostFact* out) override;
  base::Result<std::string> MachineID() override;
  base::Error Updates(const base::Context& ctx, protocol::UpdatesTelemetry* out) override;

  // The processor architecture the agent was built for, in the short form ("amd64").
  static const char* Arch();
  // Logical processors available to this process when it started (at least 1).
  static int64_t ProcessCores();

 private:
  std::string Proc(const char* rel) const { return opts_.proc_root + rel; }
  std::string Abs(const char* path) const { return opts_.root + path; }

  base::Error ReadUptime(protocol::SystemTelemetry* out) const;
  base::Error ReadLoadAverage(protocol::SystemTelemetry* out) const;
  base::Error ReadCPU(protocol::SystemTelemetry* out);
  base::Error ReadMemory(protocol::SystemTelemetry* out) const;
  void ReadDisks(const base::Context& ctx, protocol::SystemTelemetry* out);
  base::Error ReadNetwork(protocol::SystemTelemetry* out) const;
  void ReadOS(protocol::SystemTelemetry* out) const;

  struct CPUSample {
    CPUTicks ticks;
    base::SystemTime at;
  };

  const LinuxCollectorOptions opts_;
  base::Clock& clock_;
  const int64_t cores_;

  struct DiskProbe;  // one read on a helper thread, shared with that thread

  base::Mutex mu_;
  CPUSample last_cpu_ GUARDED_BY(mu_);
  bool have_cpu_ GUARDED_BY(mu_) = false;
  // Reads that did not answer in time, by mount point.
  std::map<std::string, std::shared_ptr<DiskProbe>> blocked_disks_ GUARDED_BY(mu_);
};

}  // namespace dovevav::telemetry
