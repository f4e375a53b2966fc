// Package watchdog: rolls back a self-update that missed its confirmation deadline.
//
// The installer records an update in update.json ("pending", a confirmation deadline and the
// path of a saved copy of the previous executable). Run, invoked once per `do-vevav
// watchdog` as root, finds nothing to do or performs one rollback: it puts the saved
// executable back in place without ever exposing a partly written file, marks the record
// "rolled_back" and restarts the agent's service. It never writes a pending record and
// never confirms one.
//
// Because the record and the saved executable decide what root installs as the agent's
// executable, both must be regular files (not symbolic links) owned by root (or by the user
// running the watchdog), writable by nobody else, in directories owned by root (or that
// user); anything else is refused. Files are written through a temporary name that is
// removed and created afresh, never followed.
//
// Not safe for concurrent runs against the same files (the service manager runs one).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/logging/logger.h"

namespace dovevav::watchdog {

inline constexpr std::string_view kDefaultStatePath = "/var/lib/do-vevav/state/update.json";
inline constexpr std::string_view kDefaultBinaryPath = "/usr/local/bin/do-vevav";

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateRolledBack = "rolled_back";
inline constexpr std::string_view kReasonDeadline = "confirm_deadline_exceeded";

// The update record (update.json).
struct UpdateState {
  std::string state;         // "pending" awaits confirmation
  std::string command_id;    // kept, not interpreted
  std::string from_version;  // the version a rollback restores
  std::string to_version;
  std::string rollback_binary;   // the saved previous executable
  std::string started_at;        // kept, not interpreted
  std::string confirm_deadline;  // wire timestamp
  int64_t attempt = 0;           // kept, not interpreted
  std::string reason;            // omitted when empty
  std::string rolled_back_at;    // wire timestamp, omitted when empty
};

// Lenient reading: unknown members ignored, member names matched without regard to case.
base::Result<UpdateState> ParseUpdateState(std::string_view text);
// The record's members in file order.
base::OrderedJson ToJson(const UpdateState& s);

using RestartFunc = std::function<base::Error()>;

struct Options {
  std::string state_path{kDefaultStatePath};
  std::string binary_path{kDefaultBinaryPath};
  bool dry_run = false;
  // Absent: JSON lines at info level on standard error.
  std::optional<logging::Logger> logger;
  // Absent: the real clock. Must outlive Run.
  base::Clock* clock = nullptr;
  // Absent: systemctlRestart.
  RestartFunc restart;
  // Where the executable is installed and the record written: the real file system when
  // null. Must outlive Run. (The record and the saved executable are read through their
  // descriptors, whose owner and mode are checked on the opened file.)
  fsutil::FileSystem* fs = nullptr;
};

// One watchdog pass (see the package comment). Failures leave the record "pending" unless
// the restart is what failed, in which case the record already says "rolled_back".
base::Error Run(const Options& opts);

// Copies `source` over `target` through target + ".tmp" (copy, fsync, chmod 0755, rename,
// directory sync): `target` is either untouched or completely replaced, and no temporary
// file is left behind on failure. The source stays where it is. `fs`: the real file system
// when null.
base::Error installBinary(const std::string& source, const std::string& target,
                          fsutil::FileSystem* file_system = nullptr);

// Runs "/usr/bin/systemctl restart do-vevav".
base::Error systemctlRestart();
// The same with another program in place of systemctl (tests).
base::Error RestartWith(const std::string& systemctl);

}  // namespace dovevav::watchdog
