/*
 * Loads, checks, changes and saves the agent's JSON configuration and derives the directories it
 * uses. Load reads the file, internal::LoadBytes decodes it over the defaults, refills blanks and
 * validates, and Load then compares the host port range with the kernel's. Later,
 * SetNegotiatedIntervals and ApplyConfigUpdate between them change the intervals, thresholds,
 * policy and revision under mu_, and the getters for those values read them under the same lock.
 * save_mu_ makes saves run one at a time and is taken before mu_. The path helpers at the end work
 * on text alone.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/config/config_internal.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/limits.h"

namespace dovevav::config {

using base::Error;
using base::Errorf;
using base::Json;
using base::OrderedJson;
using base::Quote;
using base::Wrap;

// Cause of the error ApplyLocked returns for an update that is not newer, so callers can tell it
// from a failed save.
const Error kErrStaleRevision = Error::Sentinel("stale_revision");

namespace {

// Octal permission bits: 0640 lets the owner write and the group read, 0750 lets the group list
// and enter a directory, and 0700 gives group and others nothing.
constexpr mode_t kConfigFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr mode_t kPrivateDirMode = 0700;

// Seconds as a duration; values too large for the duration type saturate instead of
// wrapping around into a negative interval.
base::Duration Seconds(int64_t s) {
  // Largest whole number of seconds whose nanosecond count still fits: 9223372036 for a 64-bit
  // count. The tests below must come before the conversion, which would otherwise multiply out of
  // range.
  constexpr int64_t kMax = std::numeric_limits<base::Duration::rep>::max() / 1000000000;
  if (s > kMax) return base::Duration::max();
  if (s < -kMax) return base::Duration::min();
  return std::chrono::seconds(s);
}

using base::Field;
using base::JsonRecord;
using base::Omit;

// Each record ties JSON member names to struct fields and serves both reading and writing, so
// renaming a member here changes how existing files are read.
constexpr auto kIntervals = JsonRecord<Intervals>(
    "config.Intervals", Field("heartbeatSeconds", &Intervals::HeartbeatSeconds),
    Field("telemetrySeconds", &Intervals::TelemetrySeconds),
    Field("logFlushSeconds", &Intervals::LogFlushSeconds),
    Field("streamIdleTimeoutSeconds", &Intervals::StreamIdleTimeoutSeconds));

constexpr auto kBackoff =
    JsonRecord<Backoff>("config.Backoff", Field("baseSeconds", &Backoff::BaseSeconds),
                        Field("maxSeconds", &Backoff::MaxSeconds),
                        Field("resetAfterStableSeconds", &Backoff::ResetAfterStableSeconds));

constexpr auto kLimits = JsonRecord<Limits>(
    "config.Limits", Field("maxConcurrentCommands", &Limits::MaxConcurrentCommands),
    Field("outboxMaxMessages", &Limits::OutboxMaxMessages),
    Field("outboxMaxBytes", &Limits::OutboxMaxBytes),
    Field("telemetrySpoolMaxSeconds", &Limits::TelemetrySpoolMaxSeconds),
    Field("telemetrySpoolMaxBytes", &Limits::TelemetrySpoolMaxBytes),
    Field("logSpoolMaxSeconds", &Limits::LogSpoolMaxSeconds),
    Field("logSpoolMaxBytes", &Limits::LogSpoolMaxBytes),
    Field("deadLetterMaxSeconds", &Limits::DeadLetterMaxSeconds),
    Field("deadLetterMaxBytes", &Limits::DeadLetterMaxBytes),
    Field("hostPortMin", &Limits::HostPortMin), Field("hostPortMax", &Limits::HostPortMax));

void DefaultText(std::string& v, const std::string& def) {
  if (v.empty()) v = def;
}

// Treats zero and negatives alike as unset: 0 or -5 becomes def, while 1 is kept.
void DefaultInt(int64_t& v, int64_t def) {
  if (v < 1) v = def;
}

// Empty texts and non-positive counters take their defaults; identifiers, the address,
// thresholds, policy and revision are left as the file has them (an explicit 0 threshold
// is meaningful).
void ApplyDefaults(ConfigFields& c) {
  // A default-constructed record is the one source of defaults. Members missing from the file
  // already hold them, because LoadBytes decodes over Default(); this pass is for members written
  // as "" or as a number below 1.
  const ConfigFields d;
  DefaultText(c.ProtocolVersion, d.ProtocolVersion);
  DefaultText(c.Transport, d.Transport);
  DefaultText(c.SigningKeyPath, d.SigningKeyPath);
  DefaultText(c.EncryptionKeyPath, d.EncryptionKeyPath);
  DefaultText(c.StateDir, d.StateDir);
  DefaultText(c.RuntimeDir, d.RuntimeDir);
  DefaultText(c.DataDir, d.DataDir);
  DefaultText(c.LogPath, d.LogPath);
  DefaultText(c.LogLevel, d.LogLevel);

  DefaultInt(c.Intervals.HeartbeatSeconds, d.Intervals.HeartbeatSeconds);
  DefaultInt(c.Intervals.TelemetrySeconds, d.Intervals.TelemetrySeconds);
  DefaultInt(c.Intervals.LogFlushSeconds, d.Intervals.LogFlushSeconds);
  DefaultInt(c.Intervals.StreamIdleTimeoutSeconds, d.Intervals.StreamIdleTimeoutSeconds);

  DefaultInt(c.Backoff.BaseSeconds, d.Backoff.BaseSeconds);
  DefaultInt(c.Backoff.MaxSeconds, d.Backoff.MaxSeconds);
  DefaultInt(c.Backoff.ResetAfterStableSeconds, d.Backoff.ResetAfterStableSeconds);

  DefaultInt(c.Limits.MaxConcurrentCommands, d.Limits.MaxConcurrentCommands);
  DefaultInt(c.Limits.OutboxMaxMessages, d.Limits.OutboxMaxMessages);
  DefaultInt(c.Limits.OutboxMaxBytes, d.Limits.OutboxMaxBytes);
  DefaultInt(c.Limits.TelemetrySpoolMaxSeconds, d.Limits.TelemetrySpoolMaxSeconds);
  DefaultInt(c.Limits.TelemetrySpoolMaxBytes, d.Limits.TelemetrySpoolMaxBytes);
  DefaultInt(c.Limits.LogSpoolMaxSeconds, d.Limits.LogSpoolMaxSeconds);
  DefaultInt(c.Limits.LogSpoolMaxBytes, d.Limits.LogSpoolMaxBytes);
  DefaultInt(c.Limits.DeadLetterMaxSeconds, d.Limits.DeadLetterMaxSeconds);
  DefaultInt(c.Limits.DeadLetterMaxBytes, d.Limits.DeadLetterMaxBytes);
  // Only values below 1 are replaced; a configured minimum of 80 stays as it is and is then
  // refused by Validate.
  DefaultInt(c.Limits.HostPortMin, d.Limits.HostPortMin);
  DefaultInt(c.Limits.HostPortMax, d.Limits.HostPortMax);
}

// The kernel's ephemeral port range; nullopt when the file is missing or unreadable (a
// host without procfs keeps whatever range is configured).
std::optional<std::pair<int64_t, int64_t>> EphemeralRange(fsutil::FileSystem& fs) {
  auto data = fs.ReadFile(kEphemeralRangePath);
  if (!data.ok()) return std::nullopt;
  std::istringstream in(*data);
  int64_t low = 0;
  int64_t high = 0;
  // The file holds two numbers, such as "32768 60999". Unreadable numbers or a reversed pair count
  // as no range, and ValidateHostPorts then accepts the configured ports.
  if (!(in >> low >> high) || low > high) return std::nullopt;
  return std::make_pair(low, high);
}

// Called from Load and not from Validate, since the answer depends on the host and not on the
// config alone; saving does not repeat it.
Error ValidateHostPorts(const Limits& l, fsutil::FileSystem& fs) {
  auto eph = EphemeralRange(fs);
  // Two inclusive ranges overlap when each starts no later than the other ends. Against
  // 32768..60999, ports 20000..32768 are refused for sharing one port, while 20000..32767 pass.
  if (eph && l.HostPortMin <= eph->second && eph->first <= l.HostPortMax) {
    return Errorf(
        "limits.hostPortMin {} .. limits.hostPortMax {}: overlaps the kernel's ephemeral port "
        "range {}..{} ({})",
        l.HostPortMin, l.HostPortMax, eph->first, eph->second, kEphemeralRangePath);
  }
  return Error();
}

Error ValidateControlPlaneURL(const std::string& raw) {
  if (raw.empty()) return Errorf("controlPlaneUrl: required");
  auto u = base::ParseURL(raw);
  if (!u.ok()) return Wrap(u.error(), "controlPlaneUrl {}", Quote(raw));
  // Plain http is refused here, unlike in caddyAdminUrl, which must be http on a loopback address.
  if (u->scheme != "https") {
    return Errorf("controlPlaneUrl {}: scheme must be https, got {}", Quote(raw), Quote(u->scheme));
  }
  if (u->host.empty()) return Errorf("controlPlaneUrl {}: missing host", Quote(raw));
  return Error();
}

Error ValidatePath(std::string_view key, const std::string& value) {
  if (!base::HasPrefix(value, "/")) {
    return Errorf("{} {}: must be an absolute path", key, Quote(value));
  }
  // Looks for the two dots anywhere in the text, not only as a whole path element, so "/srv/a..b"
  // is refused as well as "/srv/../b".
  if (value.find("..") != std::string::npos) {
    return Errorf("{} {}: must not contain {}", key, Quote(value), Quote(".."));
  }
  return Error();
}

// An engine network mode name.
bool ValidNetworkMode(const std::string& v) {
  // Capitals and ":" are outside the set below, so "bridge" passes but "container:web" does not.
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "127.x.y.z:<port>" or "localhost:<port>" with a port of 1..65535. The admin endpoint and
// the listener named here answer anyone who can connect, so they stay on loopback.
bool LoopbackHostPort(std::string_view v) {
  // Splits at the last colon, so "localhost:8080" gives "localhost" and "8080". A bracketed IPv6
  // address such as "[::1]:80" splits too, but its host part fails the checks below.
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = v.substr(0, colon);
  const std::string_view port = v.substr(colon + 1);
  // Five digits at most keep n at or below 99999, so the sum cannot overflow; 65536 to 99999 are
  // then refused by the range test.
  if (port.empty() || port.size() > 5) return false;
  int64_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  if (host == "localhost") return true;
  if (!base::HasPrefix(host, "127.")) return false;
  // The prefix alone would let a host name such as "127.0.0.example" through, so the rest may hold
  // only digits and dots. Exactly three dots are required, which refuses the short form "127.1".
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

OrderedJson ToJson(const Intervals& v) { return kIntervals.Write(v); }
Error FromJson(const Json& j, Intervals& out) { return kIntervals.Read(j, out); }
OrderedJson ToJson(const Backoff& v) { return kBackoff.Write(v); }
Error FromJson(const Json& j, Backoff& out) { return kBackoff.Read(j, out); }
OrderedJson ToJson(const Limits& v) { return kLimits.Write(v); }
Error FromJson(const Json& j, Limits& out) { return kLimits.Read(j, out); }

namespace {

// The file's members, in the order they are written. The engine and Caddy locations are
// optional and left out when empty; a revision of 0 is left out too.
constexpr auto kConfig = JsonRecord<ConfigFields>(
    "config.Config", Field("agentId", &ConfigFields::AgentID),
    Field("harbrixId", &ConfigFields::HarbrixID),
    Field("organizationId", &ConfigFields::OrganizationID),
    Field("controlPlaneUrl", &ConfigFields::ControlPlaneURL),
    Field("protocolVersion", &ConfigFields::ProtocolVersion),
    Field("transport", &ConfigFields::Transport),
    Field("signingKeyPath", &ConfigFields::SigningKeyPath),
    Field("encryptionKeyPath", &ConfigFields::EncryptionKeyPath),
    Field("stateDir", &ConfigFields::StateDir), Field("runtimeDir", &ConfigFields::RuntimeDir),
    Field("dataDir", &ConfigFields::DataDir), Field("logPath", &ConfigFields::LogPath),
    Field("logLevel", &ConfigFields::LogLevel),
    Field("dockerSocket", &ConfigFields::DockerSocket, Omit::kEmpty),
    Field("containerNetworkMode", &ConfigFields::ContainerNetworkMode, Omit::kEmpty),
    Field("caddyAdminUrl", &ConfigFields::CaddyAdminURL, Omit::kEmpty),
    Field("caddyListen", &ConfigFields::CaddyListen, Omit::kEmpty),
    Field("intervals", &ConfigFields::Intervals), Field("backoff", &ConfigFields::Backoff),
    Field("limits", &ConfigFields::Limits),
    Field("eventThresholds", &ConfigFields::EventThresholds),
    Field("maintenancePolicy", &ConfigFields::MaintenancePolicy),
    Field("configRevision", &ConfigFields::ConfigRevision, Omit::kEmpty));

}  // namespace

// Takes the fields as one snapshot under the other object's lock. The locks themselves are not
// copied: the new object starts with its own.
Config::Config(const Config& other)
    : ConfigFields(other.LockedCopy()), path_(other.path_), fs_(other.fs_) {}

Config& Config::operator=(const Config& other) {
  if (this == &other) return *this;
  // The snapshot is taken, and the other object's lock released, before this object's lock is
  // acquired. Holding both at once could deadlock two threads that assign a = b and b = a.
  ConfigFields fields = other.LockedCopy();
  base::WriterLock lock(mu_);
  static_cast<ConfigFields&>(*this) = std::move(fields);
  path_ = other.path_;
  fs_ = other.fs_;
  return *this;
}

// Copies only the ConfigFields part, under the reader lock, so the result cannot mix values from
// before and after an update.
ConfigFields Config::LockedCopy() const {
  base::ReaderLock lock(mu_);
  return static_cast<const ConfigFields&>(*this);
}

Config Default() { return Config(); }

// Decodes over what `c` already holds: members the file leaves out or sets to null keep
// their values.
Error DecodeInto(const Json& doc, ConfigFields& c) {
  // A document that is just null counts as one that leaves out every member, so c stays untouched.
  if (doc.is_null()) return Error();
  return kConfig.Read(doc, c);
}

base::Result<Config> Load(const std::string& path, fsutil::FileSystem* fs) {
  auto data = fsutil::OrReal(fs).ReadFile(path);
  if (!data.ok()) return Wrap(data.error(), "read config {}", path);
  auto cfg = internal::LoadBytes(*data, path);
  if (!cfg.ok()) return cfg;
  // Comes after LoadBytes, so the ports compared are already defaulted and within 1024..65535.
  if (Error err = ValidateHostPorts(cfg->Limits, fsutil::OrReal(fs))) {
    return Wrap(err, "validate config {}", path);
  }
  // Remembered so that later calls to Save and EnsureDirs go through the same file system that the
  // config was read from.
  cfg->SetFileSystem(fs);
  return cfg;
}

// The order matters: decoding runs over the defaults, blanks are refilled next, and validation
// comes last. A file with "transport": "" therefore gets the default transport instead of an error
// about an empty one.
base::Result<Config> internal::LoadBytes(std::string_view data, const std::string& path) {
  Config cfg = Default();
  auto doc = base::ParseJson(data);
  if (!doc.ok()) return Wrap(doc.error(), "parse config {}", path);
  if (Error err = DecodeInto(*doc, cfg)) return Wrap(err, "parse config {}", path);
  cfg.SetPath(path);
  ApplyDefaults(cfg);
  if (Error err = cfg.Validate()) return Wrap(err, "validate config {}", path);
  return cfg;
}

// Stops at the first problem and returns its error. It takes no lock, and the fields it reads are
// not among those SetNegotiatedIntervals or ApplyLocked change; a new check on an interval,
// threshold, policy or revision would need the reader lock.
Error Config::Validate() const {
  if (Error err = ValidateControlPlaneURL(ControlPlaneURL)) return err;
  if (Transport != "sse" && Transport != "longpoll") {
    return Errorf("transport {}: must be {} or {}", Quote(Transport), Quote("sse"),
                  Quote("longpoll"));
  }
  // The three identifiers may be empty. One that is set must be valid for its own prefix, so an
  // agent identifier is not accepted as an organization's.
  if (!AgentID.empty()) {
    if (Error err = protocol::ValidateID(protocol::kPrefixAgent, AgentID)) {
      return Wrap(err, "agentId");
    }
  }
  if (!HarbrixID.empty()) {
    if (Error err = protocol::ValidateID(protocol::kPrefixHost, HarbrixID)) {
      return Wrap(err, "harbrixId");
    }
  }
  if (!OrganizationID.empty()) {
    if (Error err = protocol::ValidateID(protocol::kPrefixOrganization, OrganizationID)) {
      return Wrap(err, "organizationId");
    }
  }
  // These paths are required: an empty one fails ValidatePath because it lacks the leading "/".
  // The Docker socket further down is optional and is checked only when set.
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"signingKeyPath", &SigningKeyPath},
      {"encryptionKeyPath", &EncryptionKeyPath},
      {"stateDir", &StateDir},
      {"runtimeDir", &RuntimeDir},
      {"dataDir", &DataDir},
      {"logPath", &LogPath},
  };
  for (const auto& [key, value] : paths) {
    if (Error err = ValidatePath(key, *value)) return err;
  }
  if (LogLevel != "debug" && LogLevel != "info" && LogLevel != "warn" && LogLevel != "error") {
    return Errorf("logLevel {}: must be debug, info, warn or error", Quote(LogLevel));
  }
  if (!DockerSocket.empty()) {
    if (Error err = ValidatePath("dockerSocket", DockerSocket)) return err;
  }
  if (!ContainerNetworkMode.empty() && !ValidNetworkMode(ContainerNetworkMode)) {
    return Errorf("containerNetworkMode {}: must be 1 to 64 of a-z, 0-9, \".\", \"_\" and \"-\"",
                  Quote(ContainerNetworkMode));
  }
  if (!CaddyAdminURL.empty()) {
    auto u = base::ParseURL(CaddyAdminURL);
    if (!u.ok() || u->scheme != "http" || !LoopbackHostPort(u->host) || u->has_user ||
        !(u->path.empty() || u->path == "/") || !u->raw_query.empty()) {
      return Errorf("caddyAdminUrl {}: must be http://<loopback address>:<port>",
                    Quote(CaddyAdminURL));
    }
  }
  if (!CaddyListen.empty() && !LoopbackHostPort(CaddyListen)) {
    return Errorf("caddyListen {}: must be <loopback address>:<port>", Quote(CaddyListen));
  }
  // Equal bounds are allowed and give a range of one port. With the minimum at least 1024 and not
  // above the maximum, both ends lie within 1024..65535.
  if (Limits.HostPortMin < 1024 || Limits.HostPortMax > 65535 ||
      Limits.HostPortMin > Limits.HostPortMax) {
    return Errorf("limits.hostPortMin {} .. limits.hostPortMax {}: must be a range in 1024..65535",
                  Limits.HostPortMin, Limits.HostPortMax);
  }
  return Error();
}

OrderedJson Config::ToJson() const {
  base::ReaderLock lock(mu_);
  return kConfig.Write(static_cast<const ConfigFields&>(*this));
}

// The save lock is held through validation and writing, so two saves of this object cannot overlap
// and leave the older content in place.
Error Config::Save() const {
  base::MutexLock save_lock(save_mu_);
  return SaveHoldingSaveLock();
}

// The caller must hold the save lock of the config that owns the file. In ApplyConfigUpdateAndSave
// that is the live object's lock, although the method runs on a private copy. An invalid config is
// refused before the existing file is touched.
Error Config::SaveHoldingSaveLock() const {
  if (Error err = Validate()) return Wrap(err, "refusing to save invalid config");
  // ToJson holds the reader lock while it copies the record out.
  return fsutil::OrReal(fs_).WriteJsonAtomic(Path(), ToJson(), kConfigFileMode);
}

// Stops at the first failure and leaves the directories made so far. "state" is listed before the
// apps directory inside it, and the secrets and work directories get the owner-only mode. The env
// and proxy directories lie under RuntimeDir and DataDir and are not created here.
Error Config::EnsureDirs() const {
  const std::pair<std::string, mode_t> dirs[] = {
      {CleanPath(StateDir), kDirMode}, {JoinPath({StateDir, "state"}), kDirMode},
      {AppsStateDir(), kDirMode},      {CommandsDir(), kDirMode},
      {OutboxDir(), kDirMode},         {TelemetrySpoolDir(), kDirMode},
      {LogSpoolDir(), kDirMode},       {DeadLetterDir(), kDirMode},
      {SecretsDir(), kPrivateDirMode}, {WorkDir(), kPrivateDirMode},
      {UpdatesDir(), kDirMode},        {RollbackDir(), kDirMode},
  };
  for (const auto& [dir, mode] : dirs) {
    if (Error err = fsutil::OrReal(fs_).EnsureDir(dir, mode)) return err;
  }
  return Error();
}

// A value of 0 or less means no change, so (30, 0, 0) touches only the heartbeat. The change is
// made in memory and leaves the revision alone, but a later save writes the new intervals out,
// since ToJson includes them.
void Config::SetNegotiatedIntervals(int64_t heartbeat_seconds, int64_t telemetry_seconds,
                                    int64_t log_flush_seconds) {
  base::WriterLock lock(mu_);
  if (heartbeat_seconds > 0) {
    Intervals.HeartbeatSeconds = protocol::CapPeerInterval(heartbeat_seconds);
  }
  if (telemetry_seconds > 0) {
    Intervals.TelemetrySeconds = protocol::CapPeerInterval(telemetry_seconds);
  }
  if (log_flush_seconds > 0) {
    Intervals.LogFlushSeconds = protocol::CapPeerInterval(log_flush_seconds);
  }
}

Error Config::ApplyConfigUpdate(const protocol::ConfigUpdatePayload& update) {
  base::WriterLock lock(mu_);
  return ApplyLocked(update);
}

// Tries the update on a copy and saves that copy before the live object changes. With the live
// revision at 4 and an update to 5, a failed write leaves the live object at 4, so the same update
// can be sent again; after a good write it moves to 5. The save lock spans all the steps, so two
// such calls cannot interleave.
Error Config::ApplyConfigUpdateAndSave(const protocol::ConfigUpdatePayload& update) {
  base::MutexLock save_lock(save_mu_);
  // The copy also carries the path and file system, so it saves to the same file as the live
  // object.
  Config next(*this);
  if (Error err = next.ApplyConfigUpdate(update)) return err;
  if (Error err = next.SaveHoldingSaveLock()) return err;
  // The same update again, here: intervals negotiated meanwhile are kept.
  return ApplyConfigUpdate(update);
}

// Expects the caller to hold mu_ for writing, as ApplyConfigUpdate does.
Error Config::ApplyLocked(const protocol::ConfigUpdatePayload& update) {
  // Checked before any field changes, so a refused update leaves the config as it was. An equal
  // revision is refused too: at revision 5, a repeated 5 is stale and 6 is accepted.
  if (update.Revision <= ConfigRevision) {
    return Error::WithCause(
        fmt::format("{}: config.update revision {} is not newer than {}",
                    kErrStaleRevision.Message(), update.Revision, ConfigRevision),
        kErrStaleRevision);
  }
  if (update.HeartbeatIntervalSeconds > 0) {
    Intervals.HeartbeatSeconds = protocol::CapPeerInterval(update.HeartbeatIntervalSeconds);
  }
  if (update.TelemetryIntervalSeconds > 0) {
    Intervals.TelemetrySeconds = protocol::CapPeerInterval(update.TelemetryIntervalSeconds);
  }
  if (update.LogFlushIntervalSeconds > 0) {
    Intervals.LogFlushSeconds = protocol::CapPeerInterval(update.LogFlushIntervalSeconds);
  }
  // Thresholds and policy are replaced whole when present, not merged member by member; when
  // absent, the current ones stay.
  if (update.EventThresholds) EventThresholds = *update.EventThresholds;
  if (update.MaintenancePolicy) MaintenancePolicy = *update.MaintenancePolicy;
  ConfigRevision = update.Revision;
  return Error();
}

// The duration getters read their field under the lock on each call, so a caller that asks again
// sees renegotiated or updated intervals.
base::Duration Config::HeartbeatInterval() const {
  base::ReaderLock lock(mu_);
  return Seconds(Intervals.HeartbeatSeconds);
}

base::Duration Config::TelemetryInterval() const {
  base::ReaderLock lock(mu_);
  return Seconds(Intervals.TelemetrySeconds);
}

base::Duration Config::LogFlushInterval() const {
  base::ReaderLock lock(mu_);
  return Seconds(Intervals.LogFlushSeconds);
}

base::Duration Config::StreamIdleTimeout() const {
  base::ReaderLock lock(mu_);
  return Seconds(Intervals.StreamIdleTimeoutSeconds);
}

int64_t Config::TelemetrySeconds() const {
  base::ReaderLock lock(mu_);
  return Intervals.TelemetrySeconds;
}

// Returned by value, so the caller can go on using the thresholds after the lock is released and a
// later update does not alter them midway.
protocol::EventThresholds Config::Thresholds() const {
  base::ReaderLock lock(mu_);
  return EventThresholds;
}

protocol::MaintenancePolicy Config::Policy() const {
  base::ReaderLock lock(mu_);
  return MaintenancePolicy;
}

int64_t Config::Revision() const {
  base::ReaderLock lock(mu_);
  return ConfigRevision;
}

// A config that was not loaded from a file has no path of its own, so saving it writes to the
// default location.
std::string Config::Path() const { return path_.empty() ? kDefaultConfigPath : path_; }

// The path getters take no lock: StateDir, RuntimeDir and DataDir are not changed by negotiated
// intervals or config updates. They only compute text and create nothing.
std::string Config::AgentStatePath() const { return JoinPath({StateDir, "state", "agent.json"}); }
std::string Config::UpdateStatePath() const { return JoinPath({StateDir, "state", "update.json"}); }
std::string Config::AppsStateDir() const { return JoinPath({StateDir, "state", "apps"}); }
std::string Config::CommandsDir() const { return JoinPath({StateDir, "commands"}); }
std::string Config::OutboxDir() const { return JoinPath({StateDir, "outbox"}); }
std::string Config::TelemetrySpoolDir() const { return JoinPath({StateDir, "spool", "telemetry"}); }
std::string Config::LogSpoolDir() const { return JoinPath({StateDir, "spool", "logs"}); }
std::string Config::DeadLetterDir() const { return JoinPath({StateDir, "deadletter"}); }
std::string Config::SecretsDir() const { return JoinPath({StateDir, "secrets"}); }
std::string Config::WorkDir() const { return JoinPath({StateDir, "work"}); }
std::string Config::UpdatesDir() const { return JoinPath({StateDir, "updates"}); }
std::string Config::RollbackDir() const { return JoinPath({StateDir, "rollback"}); }
std::string Config::EnvDir() const { return JoinPath({RuntimeDir, "env"}); }
std::string Config::ProxyDir() const { return JoinPath({DataDir, "caddy"}); }

// The values are matched to Layout by position, so their order here must follow the order Layout
// declares.
Layout Config::DiskLayout() const {
  return Layout{StateDir,    RuntimeDir,          DataDir,       AppsStateDir(),  CommandsDir(),
                OutboxDir(), TelemetrySpoolDir(), LogSpoolDir(), DeadLetterDir(), SecretsDir(),
                WorkDir(),   UpdatesDir(),        RollbackDir(), EnvDir(),        ProxyDir()};
}

// Empty elements are skipped, and if nothing is left the result is "" and not the "." that
// CleanPath gives for empty text. A leading slash in a later element does not restart the path:
// {"/a", "/b"} becomes "/a//b" and is cleaned to "/a/b".
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// Shortens a path by its text alone, without looking at the disk or following symbolic links.
// "/a/./b//../c" collects a and b, drops b at the "..", adds c and yields "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The test is <= so that the empty piece after a final slash is visited and skipped. The last
  // piece sets start to size() + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it, so "../../x" stays as it is, while a rooted path drops
      // it, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached when a relative path cancels out, as "a/.." does; a rooted one still has its "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace dovevav::config
