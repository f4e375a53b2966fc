/*
 * Checks a telemetry snapshot and converts it, with the records nested in it, to and from JSON.
 * Every record type has one constexpr table pairing JSON keys with member pointers, and its ToJson
 * and FromJson only forward to that table. Decoding and checking are separate steps: FromJson
 * fills a SnapshotPayload, and Validate then tests it and stops at the first broken rule.
 * FormatFloatV supplies the number text for one of Validate's messages.
 */
#include "internal/protocol/snapshot.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/protocol/jsonutil.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::protocol {

// Formats v with the fewest digits that still read back as the same double. It first writes the
// scientific form just to learn the decimal exponent, then either keeps that text or formats v
// again without an exponent. NaN and the infinities must return early, because their to_chars text
// has no exponent to parse.
std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars writes no terminating zero, so the string is built from the returned end pointer. The
  // text after 'e' carries a sign and at least two digits, such as "1e-05" or "2.505e+02", which
  // atoi reads as -5 and 2.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // Exponent form only for very small or very large magnitudes, as values are printed.
  const size_t e = s.find('e');
  // NOLINTNEXTLINE(cert-err34-c): the text is to_chars's own, always a well-formed exponent.
  const int exp = std::atoi(s.c_str() + e + 1);
  // Both bounds are exact: 0.0001 has exponent -4 and prints as "0.0001", while 0.00001 stays
  // "1e-05"; 1e20 prints as 21 digits, while 1e21 stays "1e+21". The range also keeps the fixed
  // form well inside the 64-byte buffer; a wider one could need hundreds of characters, and the
  // result of to_chars is not checked for overflow.
  if (exp < -4 || exp >= 21) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// The checks run in a fixed order and the first failure is returned, so a payload with several
// faults reports just one. Nothing is modified. The agent, postgres, storage and proxy sections
// are not examined.
base::Error SnapshotPayload::Validate() const {
  // Only whether the text parses matters here: the parsed time is dropped and CollectedAt keeps
  // its original text.
  if (auto t = ParseTime(CollectedAt); !t.ok()) {
    return base::Wrap(t.error(), "snapshot collectedAt");
  }
  if (IntervalSeconds < 1) {
    return base::Errorf("snapshot intervalSeconds {}: must be positive", IntervalSeconds);
  }
  const double usage = System.CPU.UsagePercent;
  // Written as a negated range test so that NaN is rejected: every comparison with NaN is false,
  // so the negation is true. The form "usage < 0 || usage > 100" would let it through. Exactly 0
  // and 100 pass; 100.5 fails and is shown as "100.5".
  if (!(usage >= 0 && usage <= 100)) {
    return base::Errorf("snapshot cpu.usagePercent {}: out of range 0..100", FormatFloatV(usage));
  }
  if (System.CPU.Cores < 1) {
    return base::Errorf("snapshot cpu.cores {}: must be positive", System.CPU.Cores);
  }
  if (System.UptimeSeconds < 0) {
    return base::Errorf("snapshot uptimeSeconds {}: must be non-negative", System.UptimeSeconds);
  }
  // A list of exactly the limit passes. The message spells out 200 instead of formatting
  // kMaxSnapshotContainers, so the constant and the text must be changed together.
  if (Containers.size() > kMaxSnapshotContainers) {
    return base::Errorf("snapshot containers: {} exceeds the limit of 200", Containers.size());
  }
  // The same pairing holds here between kMaxSnapshotPackages and the 500 in the text.
  if (Updates.Packages.size() > kMaxSnapshotPackages) {
    return base::Errorf("snapshot updates.packages: {} exceeds the limit of 500",
                        Updates.Packages.size());
  }
  // Reports the first bad disk by its zero-based index and its quoted mountpoint. Zero counts
  // pass, and used and available bytes are not compared with the total.
  for (size_t i = 0; i < System.Disk.size(); ++i) {
    const DiskUsage& d = System.Disk[i];
    if (d.TotalBytes < 0 || d.UsedBytes < 0 || d.AvailableBytes < 0) {
      return base::Errorf("snapshot disk[{}] {}: negative byte count", i,
                          base::Quote(d.Mountpoint));
    }
  }
  return {};
}

// ---- field tables: each key once, for the reader and the writer ----

namespace {

using base::Field;
using base::JsonRecord;
using base::Omit;

// In this and the following tables the string is the key in the JSON and the pointer names the
// member that holds it. Renaming a member therefore leaves the format alone, while changing a
// string changes what is both read and written.
constexpr auto kCPUInfo =
    JsonRecord<CPUInfo>("protocol.CPUInfo", Field("usagePercent", &CPUInfo::UsagePercent),
                        Field("cores", &CPUInfo::Cores));

// Validate tests the sign of disk byte counts but not of these.
constexpr auto kMemoryInfo =
    JsonRecord<MemoryInfo>("protocol.MemoryInfo", Field("totalBytes", &MemoryInfo::TotalBytes),
                           Field("usedBytes", &MemoryInfo::UsedBytes),
                           Field("availableBytes", &MemoryInfo::AvailableBytes),
                           Field("swapUsedBytes", &MemoryInfo::SwapUsedBytes));

// The inode percentage is the one disk field marked Omit::kEmpty, and Validate does not
// range-check it.
constexpr auto kDiskUsage = JsonRecord<DiskUsage>(
    "protocol.DiskUsage", Field("mountpoint", &DiskUsage::Mountpoint),
    Field("totalBytes", &DiskUsage::TotalBytes), Field("usedBytes", &DiskUsage::UsedBytes),
    Field("availableBytes", &DiskUsage::AvailableBytes),
    Field("inodesUsedPercent", &DiskUsage::InodesUsedPercent, Omit::kEmpty));

constexpr auto kNetworkInfo = JsonRecord<NetworkInfo>(
    "protocol.NetworkInfo", Field("rxBytesTotal", &NetworkInfo::RxBytesTotal),
    Field("txBytesTotal", &NetworkInfo::TxBytesTotal));

constexpr auto kOSInfo =
    JsonRecord<OSInfo>("protocol.OSInfo", Field("name", &OSInfo::Name),
                       Field("version", &OSInfo::Version), Field("kernel", &OSInfo::Kernel));

// The cpu, memory, disk, network and os members are records with tables of their own above, so a
// change to their keys belongs there. Of this record, Validate looks at the uptime, the cpu values
// and the disks.
constexpr auto kSystemTelemetry = JsonRecord<SystemTelemetry>(
    "protocol.SystemTelemetry", Field("uptimeSeconds", &SystemTelemetry::UptimeSeconds),
    Field("loadAverage", &SystemTelemetry::LoadAverage), Field("cpu", &SystemTelemetry::CPU),
    Field("memory", &SystemTelemetry::Memory), Field("disk", &SystemTelemetry::Disk),
    Field("network", &SystemTelemetry::Network), Field("os", &SystemTelemetry::OS),
    Field("clockOffsetSeconds", &SystemTelemetry::ClockOffsetSeconds, Omit::kEmpty));

constexpr auto kAgentTelemetry = JsonRecord<AgentTelemetry>(
    "protocol.AgentTelemetry", Field("version", &AgentTelemetry::Version),
    Field("agentUptimeSeconds", &AgentTelemetry::AgentUptimeSeconds),
    Field("outboxDepth", &AgentTelemetry::OutboxDepth),
    Field("telemetrySpoolDepth", &AgentTelemetry::TelemetrySpoolDepth),
    Field("logSpoolBytes", &AgentTelemetry::LogSpoolBytes));

constexpr auto kPackageUpdate =
    JsonRecord<PackageUpdate>("protocol.PackageUpdate", Field("name", &PackageUpdate::Name),
                              Field("currentVersion", &PackageUpdate::CurrentVersion),
                              Field("availableVersion", &PackageUpdate::AvailableVersion),
                              Field("security", &PackageUpdate::Security));

// The two counts are fields in their own right: nothing here derives them from packages, and
// Validate limits the length of the list without comparing it with them.
constexpr auto kUpdatesTelemetry = JsonRecord<UpdatesTelemetry>(
    "protocol.UpdatesTelemetry", Field("checkedAt", &UpdatesTelemetry::CheckedAt),
    Field("availableCount", &UpdatesTelemetry::AvailableCount),
    Field("securityCount", &UpdatesTelemetry::SecurityCount),
    Field("rebootRequired", &UpdatesTelemetry::RebootRequired),
    Field("rebootRequiredSince", &UpdatesTelemetry::RebootRequiredSince),
    Field("packages", &UpdatesTelemetry::Packages));

// The application and deployment ids are the only container fields marked Omit::kEmpty; the
// others, exitCode and startedAt included, use the default.
constexpr auto kContainerTelemetry = JsonRecord<ContainerTelemetry>(
    "protocol.ContainerTelemetry", Field("name", &ContainerTelemetry::Name),
    Field("applicationId", &ContainerTelemetry::ApplicationID, Omit::kEmpty),
    Field("deploymentId", &ContainerTelemetry::DeploymentID, Omit::kEmpty),
    Field("role", &ContainerTelemetry::Role), Field("image", &ContainerTelemetry::Image),
    Field("state", &ContainerTelemetry::State), Field("health", &ContainerTelemetry::Health),
    Field("startedAt", &ContainerTelemetry::StartedAt),
    Field("restartCount", &ContainerTelemetry::RestartCount),
    Field("exitCode", &ContainerTelemetry::ExitCode),
    Field("cpuPercent", &ContainerTelemetry::CPUPercent),
    Field("memoryUsedBytes", &ContainerTelemetry::MemoryUsedBytes),
    Field("memoryLimitBytes", &ContainerTelemetry::MemoryLimitBytes));

constexpr auto kPostgresConnections = JsonRecord<PostgresConnections>(
    "protocol.PostgresConnections", Field("active", &PostgresConnections::Active),
    Field("idle", &PostgresConnections::Idle), Field("max", &PostgresConnections::Max));

constexpr auto kPostgresTelemetry = JsonRecord<PostgresTelemetry>(
    "protocol.PostgresTelemetry", Field("databaseId", &PostgresTelemetry::DatabaseID),
    Field("state", &PostgresTelemetry::State), Field("health", &PostgresTelemetry::Health),
    Field("version", &PostgresTelemetry::Version),
    Field("dataDirBytes", &PostgresTelemetry::DataDirBytes),
    Field("connections", &PostgresTelemetry::Connections),
    Field("lastBackupAt", &PostgresTelemetry::LastBackupAt),
    Field("replicationLagSeconds", &PostgresTelemetry::ReplicationLagSeconds));

constexpr auto kBucketTelemetry = JsonRecord<BucketTelemetry>(
    "protocol.BucketTelemetry", Field("bucketId", &BucketTelemetry::BucketID),
    Field("name", &BucketTelemetry::Name), Field("visibility", &BucketTelemetry::Visibility),
    Field("objectCount", &BucketTelemetry::ObjectCount),
    Field("usedBytes", &BucketTelemetry::UsedBytes));

// The storage total and the usedBytes of each bucket travel independently; no code here adds up
// the buckets.
constexpr auto kStorageTelemetry = JsonRecord<StorageTelemetry>(
    "protocol.StorageTelemetry", Field("state", &StorageTelemetry::State),
    Field("health", &StorageTelemetry::Health), Field("endpoint", &StorageTelemetry::Endpoint),
    Field("usedBytes", &StorageTelemetry::UsedBytes), Field("buckets", &StorageTelemetry::Buckets));

// The valid flag is carried as given and is not worked out from notAfter.
constexpr auto kCertificate = JsonRecord<Certificate>(
    "protocol.Certificate", Field("hostname", &Certificate::Hostname),
    Field("issuer", &Certificate::Issuer), Field("notAfter", &Certificate::NotAfter),
    Field("valid", &Certificate::Valid));

constexpr auto kProxyTelemetry = JsonRecord<ProxyTelemetry>(
    "protocol.ProxyTelemetry", Field("state", &ProxyTelemetry::State),
    Field("health", &ProxyTelemetry::Health), Field("configHash", &ProxyTelemetry::ConfigHash),
    Field("certificates", &ProxyTelemetry::Certificates));

// The root table: its system, agent, updates, containers, postgres, storage and proxy members lead
// to the tables above.
constexpr auto kSnapshotPayload = JsonRecord<SnapshotPayload>(
    "protocol.SnapshotPayload", Field("collectedAt", &SnapshotPayload::CollectedAt),
    Field("intervalSeconds", &SnapshotPayload::IntervalSeconds),
    Field("system", &SnapshotPayload::System), Field("agent", &SnapshotPayload::Agent),
    Field("updates", &SnapshotPayload::Updates), Field("containers", &SnapshotPayload::Containers),
    Field("postgres", &SnapshotPayload::Postgres), Field("storage", &SnapshotPayload::Storage),
    Field("proxy", &SnapshotPayload::Proxy));

}  // namespace

// From here on each record has the same pair of overloads, chosen by argument type. A new record
// needs its table and both functions, and FromJson hands back the error from Read unchanged.
base::OrderedJson ToJson(const CPUInfo& v) { return kCPUInfo.Write(v); }
base::Error FromJson(const base::Json& j, CPUInfo& out) { return kCPUInfo.Read(j, out); }

base::OrderedJson ToJson(const MemoryInfo& v) { return kMemoryInfo.Write(v); }
base::Error FromJson(const base::Json& j, MemoryInfo& out) { return kMemoryInfo.Read(j, out); }

base::OrderedJson ToJson(const DiskUsage& v) { return kDiskUsage.Write(v); }
base::Error FromJson(const base::Json& j, DiskUsage& out) { return kDiskUsage.Read(j, out); }

base::OrderedJson ToJson(const NetworkInfo& v) { return kNetworkInfo.Write(v); }
base::Error FromJson(const base::Json& j, NetworkInfo& out) { return kNetworkInfo.Read(j, out); }

base::OrderedJson ToJson(const OSInfo& v) { return kOSInfo.Write(v); }
base::Error FromJson(const base::Json& j, OSInfo& out) { return kOSInfo.Read(j, out); }

base::OrderedJson ToJson(const SystemTelemetry& v) { return kSystemTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, SystemTelemetry& out) {
  return kSystemTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const AgentTelemetry& v) { return kAgentTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, AgentTelemetry& out) {
  return kAgentTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const PackageUpdate& v) { return kPackageUpdate.Write(v); }
base::Error FromJson(const base::Json& j, PackageUpdate& out) {
  return kPackageUpdate.Read(j, out);
}

base::OrderedJson ToJson(const UpdatesTelemetry& v) { return kUpdatesTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, UpdatesTelemetry& out) {
  return kUpdatesTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const ContainerTelemetry& v) { return kContainerTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, ContainerTelemetry& out) {
  return kContainerTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const PostgresConnections& v) { return kPostgresConnections.Write(v); }
base::Error FromJson(const base::Json& j, PostgresConnections& out) {
  return kPostgresConnections.Read(j, out);
}

base::OrderedJson ToJson(const PostgresTelemetry& v) { return kPostgresTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, PostgresTelemetry& out) {
  return kPostgresTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const BucketTelemetry& v) { return kBucketTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, BucketTelemetry& out) {
  return kBucketTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const StorageTelemetry& v) { return kStorageTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, StorageTelemetry& out) {
  return kStorageTelemetry.Read(j, out);
}

base::OrderedJson ToJson(const Certificate& v) { return kCertificate.Write(v); }
base::Error FromJson(const base::Json& j, Certificate& out) { return kCertificate.Read(j, out); }

base::OrderedJson ToJson(const ProxyTelemetry& v) { return kProxyTelemetry.Write(v); }
base::Error FromJson(const base::Json& j, ProxyTelemetry& out) {
  return kProxyTelemetry.Read(j, out);
}

// Neither of these calls Validate, so a payload that breaks its limits can still be passed to the
// writer, and a caller that reads one must run the check itself.
base::OrderedJson ToJson(const SnapshotPayload& v) { return kSnapshotPayload.Write(v); }
base::Error FromJson(const base::Json& j, SnapshotPayload& out) {
  return kSnapshotPayload.Read(j, out);
}

}  // namespace dovevav::protocol
