// Package config: the agent's configuration file (config.json) and the on-disk layout derived
// from it. The installer writes the file; the agent rewrites it after enrollment and after a
// configuration update from the control plane. Every key the file leaves out keeps its
// default, also inside nested records.
//
// Thread-safety: a Config is shared by the agent's tasks. Intervals, thresholds, the
// maintenance policy and the revision change at run time and must then be read through the
// locked accessors (HeartbeatInterval, Thresholds, ...) and changed only through
// SetNegotiatedIntervals and ApplyConfigUpdate (which take the writer lock). Identifiers,
// addresses, paths and limits are set before the tasks start and are read directly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/config_update.h"

namespace dovevav::config {

// The configuration file's location when none is given.
inline constexpr const char* kDefaultConfigPath = "/etc/do-vevav/config.json";

// Identity of the error ApplyConfigUpdate returns for a revision that is not newer than the
// applied one; its text is "stale_revision".
extern const base::Error kErrStaleRevision;

// Seconds; a value below 1 is replaced by the default when loading.
struct Intervals {
  int64_t HeartbeatSeconds = 30;
  int64_t TelemetrySeconds = 60;
  int64_t LogFlushSeconds = 5;
  int64_t StreamIdleTimeoutSeconds = 45;
  bool operator==(const Intervals&) const = default;
};

// Reconnect backoff, seconds; below 1 means default.
struct Backoff {
  int64_t BaseSeconds = 1;
  int64_t MaxSeconds = 60;
  int64_t ResetAfterStableSeconds = 60;
  bool operator==(const Backoff&) const = default;
};

// Below 1 means default.
struct Limits {
  int64_t MaxConcurrentCommands = 4;
  int64_t OutboxMaxMessages = 10000;
  int64_t OutboxMaxBytes = 64LL << 20;
  int64_t TelemetrySpoolMaxSeconds = 86400;
  int64_t TelemetrySpoolMaxBytes = 64LL << 20;
  int64_t LogSpoolMaxSeconds = 1800;
  int64_t LogSpoolMaxBytes = 32LL << 20;
  // Dead letters (and messages set aside as unreadable) older than this, or beyond this
  // many bytes in all, are removed, oldest first.
  int64_t DeadLetterMaxSeconds = 2592000;  // 30 days
  int64_t DeadLetterMaxBytes = 64LL << 20;
  // The loopback ports the agent gives application containers, inclusive. They must lie
  // outside the kernel's ephemeral range, or an outgoing connection could hold a colour's
  // port when it starts.
  int64_t HostPortMin = 20000;
  int64_t HostPortMax = 29999;
  bool operator==(const Limits&) const = default;
};

// The nested records of the file.
base::OrderedJson ToJson(const Intervals& v);
base::Error FromJson(const base::Json& j, Intervals& out);
base::OrderedJson ToJson(const Backoff& v);
base::Error FromJson(const base::Json& j, Backoff& out);
base::OrderedJson ToJson(const Limits& v);
base::Error FromJson(const base::Json& j, Limits& out);

// The persisted fields, in the order the file is written. Default-constructed, it holds
// every default except the required controlPlaneUrl.
struct ConfigFields {
  std::string AgentID;
  std::string HarbrixID;
  std::string OrganizationID;
  std::string ControlPlaneURL;
  std::string ProtocolVersion = "1.0";
  std::string Transport = "sse";
  std::string SigningKeyPath = "/etc/do-vevav/agent.key";
  std::string EncryptionKeyPath = "/etc/do-vevav/agent.enc.key";
  std::string StateDir = "/var/lib/do-vevav";
  std::string RuntimeDir = "/run/do-vevav";
  std::string DataDir = "/var/lib/harbrix";
  std::string LogPath = "/var/log/do-vevav/agent.log";
  std::string LogLevel = "info";
  // Where the container engine and Caddy are on a host that does not run them at their usual
  // places (a rootless engine, a Caddy beside another web server). Each is optional and left
  // out of the file when empty.
  std::string DockerSocket;          // "dockerSocket": absolute; "" is /var/run/docker.sock
  std::string ContainerNetworkMode;  // "containerNetworkMode": e.g. "slirp4netns"; "" the engine's
  std::string CaddyAdminURL;         // "caddyAdminUrl": http on a loopback address
  std::string CaddyListen;           // "caddyListen": "<loopback ip>:<port>", Caddy's HTTP only
  config::Intervals Intervals;
  config::Backoff Backoff;
  config::Limits Limits;
  protocol::EventThresholds EventThresholds;
  protocol::MaintenancePolicy MaintenancePolicy;
  int64_t ConfigRevision = 0;  // left out of the file when 0

  bool operator==(const ConfigFields&) const = default;
};

// The on-disk directories, derived from the three configured roots (see Config's path
// accessors). A default-constructed Layout names no directory at all.
struct Layout {
  std::string StateDir;           // root of durable state
  std::string RuntimeDir;         // root of volatile files
  std::string DataDir;            // root of data shared with hosted services
  std::string AppsStateDir;       // <stateDir>/state/apps
  std::string CommandsDir;        // <stateDir>/commands
  std::string OutboxDir;          // <stateDir>/outbox
  std::string TelemetrySpoolDir;  // <stateDir>/spool/telemetry
  std::string LogSpoolDir;        // <stateDir>/spool/logs
  std::string DeadLetterDir;      // <stateDir>/deadletter
  std::string SecretsDir;         // <stateDir>/secrets
  std::string WorkDir;            // <stateDir>/work
  std::string UpdatesDir;         // <stateDir>/updates
  std::string RollbackDir;        // <stateDir>/rollback
  std::string EnvDir;             // <runtimeDir>/env
  std::string ProxyDir;           // <dataDir>/caddy

  bool operator==(const Layout&) const = default;
};

class Config : public ConfigFields {
 public:
  Config() = default;
  // Copies take the source's reader lock; the copy has its own lock.
  Config(const Config& other);
  Config& operator=(const Config& other);

  // Checks the fields in a fixed order and returns the first failure.
  base::Error Validate() const;
  // Validates, then writes the whole record to Path() (mode 0640). An invalid configuration
  // is never written.
  base::Error Save() const;
  // Creates the state directory tree, root first, each directory with its exact mode.
  base::Error EnsureDirs() const;

  // Each value above 0 replaces the heartbeat, telemetry and log-flush interval respectively.
  // Nothing is saved; the caller saves.
  void SetNegotiatedIntervals(int64_t heartbeat_seconds, int64_t telemetry_seconds,
                              int64_t log_flush_seconds);
  // Applies a newer revision pushed by the control plane; a revision that is not newer
  // fails with "stale_revision: config.update revision N is not newer than M" (Is
  // kErrStaleRevision) and changes nothing. Nothing is saved; the caller saves.
  base::Error ApplyConfigUpdate(const protocol::ConfigUpdatePayload& update);
  // Applies the update to a copy, saves the copy, and only then applies it here: when the
  // update is refused or the save fails, nothing changed in memory. Errors: those of
  // ApplyConfigUpdate, then those of Save.
  base::Error ApplyConfigUpdateAndSave(const protocol::ConfigUpdatePayload& update);

  // Locked reads of what may change at run time.
  base::Duration HeartbeatInterval() const;
  base::Duration TelemetryInterval() const;
  base::Duration LogFlushInterval() const;
  base::Duration StreamIdleTimeout() const;
  int64_t TelemetrySeconds() const;
  protocol::EventThresholds Thresholds() const;
  protocol::MaintenancePolicy Policy() const;
  int64_t Revision() const;

  // The file the configuration was loaded from, or kDefaultConfigPath.
  std::string Path() const;
  void SetPath(std::string path) { path_ = std::move(path); }
  // The file system Save and EnsureDirs go through (the real one when null); set before the
  // tasks start, like the path, and must outlive the configuration and its copies.
  void SetFileSystem(fsutil::FileSystem* fs) { fs_ = fs; }

  // The on-disk layout (paths are joined and cleaned).
  std::string AgentStatePath() const;     // <stateDir>/state/agent.json
  std::string UpdateStatePath() const;    // <stateDir>/state/update.json (the watchdog's)
  std::string AppsStateDir() const;       // <stateDir>/state/apps
  std::string CommandsDir() const;        // <stateDir>/commands
  std::string OutboxDir() const;          // <stateDir>/outbox
  std::string TelemetrySpoolDir() const;  // <stateDir>/spool/telemetry
  std::string LogSpoolDir() const;        // <stateDir>/spool/logs
  std::string DeadLetterDir() const;      // <stateDir>/deadletter
  std::string SecretsDir() const;         // <stateDir>/secrets
  std::string WorkDir() const;            // <stateDir>/work
  std::string UpdatesDir() const;         // <stateDir>/updates
  std::string RollbackDir() const;        // <stateDir>/rollback
  std::string EnvDir() const;             // <runtimeDir>/env
  std::string ProxyDir() const;           // <dataDir>/caddy
  // Every directory above as one value.
  config::Layout DiskLayout() const;

  // The record as written to the file (members in file order).
  base::OrderedJson ToJson() const;

 private:
  ConfigFields LockedCopy() const EXCLUDES(mu_);
  base::Error ApplyLocked(const protocol::ConfigUpdatePayload& update) REQUIRES(mu_);
  // Save's work, with save_mu_ held by the caller: that of the Config whose file it is,
  // which for ApplyConfigUpdateAndSave's copy is the original's (so no REQUIRES).
  base::Error SaveHoldingSaveLock() const;

  // Guards the fields of the ConfigFields base once the value is shared; being a base's
  // members they carry no GUARDED_BY, so the analysis checks the helpers' contracts only.
  mutable base::SharedMutex mu_;
  // Saves share one temporary file name, so two of them must not overlap; also held from the
  // copy to the swap of ApplyConfigUpdateAndSave.
  mutable base::Mutex save_mu_;
  std::string path_;
  fsutil::FileSystem* fs_ = nullptr;
};

// A configuration holding every default (and no controlPlaneUrl).
Config Default();

// Reads, decodes over the defaults, re-defaults empty texts and non-positive intervals,
// backoff and limits, and validates, also the host port range against the kernel's
// ephemeral range read from kEphemeralRangePath (skipped when that cannot be read). Errors:
// "read config <path>: ...", "parse config <path>: ...", "validate config <path>: ...".
// The configuration keeps `fs`
// (the real file system when null) for Save and EnsureDirs.
base::Result<Config> Load(const std::string& path, fsutil::FileSystem* fs = nullptr);

// Where the kernel names its ephemeral port range ("<low>\t<high>").
inline constexpr const char* kEphemeralRangePath = "/proc/sys/net/ipv4/ip_local_port_range";

// Decodes a configuration document over `cfg` (members left out keep their values).
base::Error DecodeInto(const base::Json& doc, ConfigFields& cfg);

// Joins path elements with "/" and cleans the result as Go's path.Clean does (no "//",
// no "." elements, ".." resolved lexically, no trailing slash).
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string CleanPath(std::string_view path);

}  // namespace dovevav::config
