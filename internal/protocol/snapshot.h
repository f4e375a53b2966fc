// The telemetry snapshot ("telemetry.snapshot") and its parts, and its validation before it
// leaves the agent.
//
// Writers emit members in the documented order; optional values absent are written as null
// except where a member is documented as omitted when absent (clockOffsetSeconds,
// inodesUsedPercent, applicationId, deploymentId); lists are always written as lists ([]).
//
// Thread-safe: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace dovevav::protocol {

// The list types below do not enforce this cap: Containers is a plain vector and takes a 201st
// entry without complaint, so code that fills it has to count for itself.
inline constexpr size_t kMaxSnapshotContainers = 200;
inline constexpr size_t kMaxSnapshotPackages = 500;

// The 0..100 range is a convention on the field, not something the type checks. Assigning 250
// compiles and stays there, and of these structs only SnapshotPayload declares a Validate.
struct CPUInfo {
  double UsagePercent = 0;  // 0..100
  int64_t Cores = 0;
  // Equality is member by member and compares the double exactly, with no tolerance. A NaN is
  // unequal to itself, so a snapshot holding one here does not even equal its own copy.
  bool operator==(const CPUInfo&) const = default;
};

struct MemoryInfo {
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t AvailableBytes = 0;
  int64_t SwapUsedBytes = 0;
  bool operator==(const MemoryInfo&) const = default;
};

struct DiskUsage {
  std::string Mountpoint;
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t AvailableBytes = 0;
  // An empty optional and 0.0 mean different things: the first says there is no figure, the second
  // says no inodes are used. The two also compare unequal.
  std::optional<double> InodesUsedPercent;  // omitted when absent
  bool operator==(const DiskUsage&) const = default;
};

struct NetworkInfo {
  int64_t RxBytesTotal = 0;
  int64_t TxBytesTotal = 0;
  bool operator==(const NetworkInfo&) const = default;
};

struct OSInfo {
  std::string Name;
  std::string Version;
  std::string Kernel;
  bool operator==(const OSInfo&) const = default;
};

struct SystemTelemetry {
  int64_t UptimeSeconds = 0;
  // The braces matter: a std::array of doubles without them would hold indeterminate values in a
  // default-constructed SystemTelemetry, while with them all three averages start at 0.
  std::array<double, 3> LoadAverage{};  // 1, 5 and 15 minutes
  CPUInfo CPU;
  MemoryInfo Memory;
  std::vector<DiskUsage> Disk;
  NetworkInfo Network;
  OSInfo OS;
  // An offset of 0.0 is a real value, a clock that agrees exactly, so absence needs the optional
  // and must not be written as zero.
  std::optional<double> ClockOffsetSeconds;  // omitted when absent
  bool operator==(const SystemTelemetry&) const = default;
};

struct AgentTelemetry {
  std::string Version;
  int64_t AgentUptimeSeconds = 0;
  int64_t OutboxDepth = 0;
  int64_t TelemetrySpoolDepth = 0;
  int64_t LogSpoolBytes = 0;
  bool operator==(const AgentTelemetry&) const = default;
};

struct PackageUpdate {
  std::string Name;
  std::string CurrentVersion;
  std::string AvailableVersion;
  bool Security = false;
  bool operator==(const PackageUpdate&) const = default;
};

struct UpdatesTelemetry {
  std::optional<std::string> CheckedAt;  // timestamp; null when absent
  // Kept apart from Packages because the list is capped: with 620 updates pending this can say 620
  // while the list holds 500. Do not derive it from Packages.size().
  int64_t AvailableCount = 0;
  int64_t SecurityCount = 0;
  bool RebootRequired = false;
  // Separate from RebootRequired, and the type does not tie the two together: the flag can be true
  // while this is empty, so read the flag to learn whether a reboot is needed.
  std::optional<std::string> RebootRequiredSince;  // timestamp; null when absent
  std::vector<PackageUpdate> Packages;             // at most 500
  bool operator==(const UpdatesTelemetry&) const = default;
};

struct ContainerTelemetry {
  std::string Name;
  // A plain string, so the empty string is the only way to say there is no application. Elsewhere
  // in this struct absence is an empty optional, and there a present but empty or zero value is a
  // different state.
  std::string ApplicationID;  // omitted when empty
  std::string DeploymentID;   // omitted when empty
  std::string Role;
  std::string Image;
  std::string State;
  std::string Health;
  std::optional<std::string> StartedAt;
  int64_t RestartCount = 0;
  // Zero is the exit code of a successful run, so a container with no exit code must leave this
  // empty; a 0 would read as a clean exit.
  std::optional<int64_t> ExitCode;
  std::optional<double> CPUPercent;
  std::optional<int64_t> MemoryUsedBytes;
  std::optional<int64_t> MemoryLimitBytes;
  bool operator==(const ContainerTelemetry&) const = default;
};

struct PostgresConnections {
  int64_t Active = 0;
  int64_t Idle = 0;
  int64_t Max = 0;
  bool operator==(const PostgresConnections&) const = default;
};

struct PostgresTelemetry {
  std::string DatabaseID;
  std::string State;
  std::string Health;
  std::optional<std::string> Version;
  int64_t DataDirBytes = 0;
  // Held by value, so the three counts are present even when nothing was measured, and then read
  // 0, 0 and 0. Unlike Version or ReplicationLagSeconds, they cannot express an unknown.
  PostgresConnections Connections;
  std::optional<std::string> LastBackupAt;
  // Empty means no lag figure; 0.0 means a replica that is fully caught up. Keep the two apart
  // when filling this.
  std::optional<double> ReplicationLagSeconds;
  bool operator==(const PostgresTelemetry&) const = default;
};

struct BucketTelemetry {
  std::string BucketID;
  std::string Name;
  std::string Visibility;
  int64_t ObjectCount = 0;
  int64_t UsedBytes = 0;
  bool operator==(const BucketTelemetry&) const = default;
};

struct StorageTelemetry {
  std::string State;
  std::string Health;
  std::string Endpoint;
  int64_t UsedBytes = 0;
  std::vector<BucketTelemetry> Buckets;
  bool operator==(const StorageTelemetry&) const = default;
};

struct Certificate {
  std::string Hostname;
  std::string Issuer;
  // Held as text, so equality compares spelling: the same instant written with "Z" and with
  // "+00:00" makes two certificates differ.
  std::string NotAfter;
  bool Valid = false;
  bool operator==(const Certificate&) const = default;
};

struct ProxyTelemetry {
  std::string State;
  std::string Health;
  std::string ConfigHash;
  std::vector<Certificate> Certificates;
  bool operator==(const ProxyTelemetry&) const = default;
};

// Owns all its parts by value, so a copy is deep and shares nothing with its source. Equality
// descends through the parts and respects list order: the same two containers listed the other way
// round make two unequal snapshots.
struct SnapshotPayload {
  std::string CollectedAt;
  int64_t IntervalSeconds = 0;
  SystemTelemetry System;
  AgentTelemetry Agent;
  UpdatesTelemetry Updates;
  std::vector<ContainerTelemetry> Containers;  // at most 200
  std::vector<PostgresTelemetry> Postgres;
  std::vector<StorageTelemetry> Storage;
  // A single object rather than a list or an optional, so there is no way to leave it out: a
  // default one has empty strings and no certificates.
  ProxyTelemetry Proxy;

  // The snapshot rules in their fixed order; the first failure is returned.
  base::Error Validate() const;

  bool operator==(const SnapshotPayload&) const = default;
};

// A float in its shortest exact form as values are printed in messages ("100.5", "1e+21",
// "1e-05", "NaN", "+Inf").
std::string FormatFloatV(double v);

// The result type is the ordered JSON because the documented member order has to survive;
// base::Json would sort the members by name. The overload is chosen by the argument's static type,
// so a new part needs its own pair of ToJson and FromJson.
base::OrderedJson ToJson(const CPUInfo& v);
base::OrderedJson ToJson(const MemoryInfo& v);
base::OrderedJson ToJson(const DiskUsage& v);
base::OrderedJson ToJson(const NetworkInfo& v);
base::OrderedJson ToJson(const OSInfo& v);
base::OrderedJson ToJson(const SystemTelemetry& v);
base::OrderedJson ToJson(const AgentTelemetry& v);
base::OrderedJson ToJson(const PackageUpdate& v);
base::OrderedJson ToJson(const UpdatesTelemetry& v);
base::OrderedJson ToJson(const ContainerTelemetry& v);
base::OrderedJson ToJson(const PostgresConnections& v);
base::OrderedJson ToJson(const PostgresTelemetry& v);
base::OrderedJson ToJson(const BucketTelemetry& v);
base::OrderedJson ToJson(const StorageTelemetry& v);
base::OrderedJson ToJson(const Certificate& v);
base::OrderedJson ToJson(const ProxyTelemetry& v);
base::OrderedJson ToJson(const SnapshotPayload& v);

// The value comes back through `out` and the return carries only the error, so check the error
// before using `out`. The input is base::Json, whose members are sorted, so a reader cannot depend
// on the order in which the sender wrote them.
base::Error FromJson(const base::Json& j, CPUInfo& out);
base::Error FromJson(const base::Json& j, MemoryInfo& out);
base::Error FromJson(const base::Json& j, DiskUsage& out);
base::Error FromJson(const base::Json& j, NetworkInfo& out);
base::Error FromJson(const base::Json& j, OSInfo& out);
base::Error FromJson(const base::Json& j, SystemTelemetry& out);
base::Error FromJson(const base::Json& j, AgentTelemetry& out);
base::Error FromJson(const base::Json& j, PackageUpdate& out);
base::Error FromJson(const base::Json& j, UpdatesTelemetry& out);
base::Error FromJson(const base::Json& j, ContainerTelemetry& out);
base::Error FromJson(const base::Json& j, PostgresConnections& out);
base::Error FromJson(const base::Json& j, PostgresTelemetry& out);
base::Error FromJson(const base::Json& j, BucketTelemetry& out);
base::Error FromJson(const base::Json& j, StorageTelemetry& out);
base::Error FromJson(const base::Json& j, Certificate& out);
base::Error FromJson(const base::Json& j, ProxyTelemetry& out);
base::Error FromJson(const base::Json& j, SnapshotPayload& out);

}  // namespace dovevav::protocol
