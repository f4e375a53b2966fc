#include "internal/protocol/snapshot.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/protocol/jsonutil.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::protocol {

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // Exponent form only for very small or very large magnitudes, as values are printed.
  const size_t e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 21) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

base::Error SnapshotPayload::Validate() const {
  if (auto t = ParseTime(CollectedAt); !t.ok()) {
    return base::Wrap(t.error(), "snapshot collectedAt");
  }
  if (IntervalSeconds < 1) {
    return base::Errorf("snapshot intervalSeconds {}: must be positive", IntervalSeconds);
  }
  const double usage = System.CPU.UsagePercent;
  if (!(usage >= 0 && usage <= 100)) {
    return base::Errorf("snapshot cpu.usagePercent {}: out of range 0..100", FormatFloatV(usage));
  }
  if (System.CPU.Cores < 1) {
    return base::Errorf("snapshot cpu.cores {}: must be positive", System.CPU.Cores);
  }
  if (System.UptimeSeconds < 0) {
    return base::Errorf("snapshot uptimeSeconds {}: must be non-negative", System.UptimeSeconds);
  }
  if (Containers.size() > kMaxSnapshotContainers) {
    return base::Errorf("snapshot containers: {} exceeds the limit of 200", Containers.size());
  }
  if (Updates.Packages.size() > kMaxSnapshotPackages) {
    return base::Errorf("snapshot updates.packages: {} exceeds the limit of 500",
                        Updates.Packages.size());
  }
  for (size_t i = 0; i < System.Disk.size(); ++i) {
    const DiskUsage& d = System.Disk[i];
    if (d.TotalBytes < 0 || d.UsedBytes < 0 || d.AvailableBytes < 0) {
      return base::Errorf("snapshot disk[{}] {}: negative byte count", i,
                          base::Quote(d.Mountpoint));
    }
  }
  return {};
}

// ---- writers ----

base::OrderedJson ToJson(const CPUInfo& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["usagePercent"] = JsonFloat(v.UsagePercent);
  j["cores"] = v.Cores;
  return j;
}

base::OrderedJson ToJson(const MemoryInfo& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["totalBytes"] = v.TotalBytes;
  j["usedBytes"] = v.UsedBytes;
  j["availableBytes"] = v.AvailableBytes;
  j["swapUsedBytes"] = v.SwapUsedBytes;
  return j;
}

base::OrderedJson ToJson(const DiskUsage& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["mountpoint"] = v.Mountpoint;
  j["totalBytes"] = v.TotalBytes;
  j["usedBytes"] = v.UsedBytes;
  j["availableBytes"] = v.AvailableBytes;
  if (v.InodesUsedPercent) j["inodesUsedPercent"] = JsonFloat(*v.InodesUsedPercent);
  return j;
}

base::OrderedJson ToJson(const NetworkInfo& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["rxBytesTotal"] = v.RxBytesTotal;
  j["txBytesTotal"] = v.TxBytesTotal;
  return j;
}

base::OrderedJson ToJson(const OSInfo& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["kernel"] = v.Kernel;
  return j;
}

base::OrderedJson ToJson(const SystemTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["uptimeSeconds"] = v.UptimeSeconds;
  base::OrderedJson load = base::OrderedJson::array();
  for (double d : v.LoadAverage) load.push_back(JsonFloat(d));
  j["loadAverage"] = std::move(load);
  j["cpu"] = ToJson(v.CPU);
  j["memory"] = ToJson(v.Memory);
  j["disk"] = ListJson(v.Disk);
  j["network"] = ToJson(v.Network);
  j["os"] = ToJson(v.OS);
  if (v.ClockOffsetSeconds) j["clockOffsetSeconds"] = JsonFloat(*v.ClockOffsetSeconds);
  return j;
}

base::OrderedJson ToJson(const AgentTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["version"] = v.Version;
  j["agentUptimeSeconds"] = v.AgentUptimeSeconds;
  j["outboxDepth"] = v.OutboxDepth;
  j["telemetrySpoolDepth"] = v.TelemetrySpoolDepth;
  j["logSpoolBytes"] = v.LogSpoolBytes;
  return j;
}

base::OrderedJson ToJson(const PackageUpdate& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  j["currentVersion"] = v.CurrentVersion;
  j["availableVersion"] = v.AvailableVersion;
  j["security"] = v.Security;
  return j;
}

base::OrderedJson ToJson(const UpdatesTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["checkedAt"] = OptJson(v.CheckedAt);
  j["availableCount"] = v.AvailableCount;
  j["securityCount"] = v.SecurityCount;
  j["rebootRequired"] = v.RebootRequired;
  j["rebootRequiredSince"] = OptJson(v.RebootRequiredSince);
  j["packages"] = ListJson(v.Packages);
  return j;
}

base::OrderedJson ToJson(const ContainerTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  if (!v.ApplicationID.empty()) j["applicationId"] = v.ApplicationID;
  if (!v.DeploymentID.empty()) j["deploymentId"] = v.DeploymentID;
  j["role"] = v.Role;
  j["image"] = v.Image;
  j["state"] = v.State;
  j["health"] = v.Health;
  j["startedAt"] = OptJson(v.StartedAt);
  j["restartCount"] = v.RestartCount;
  j["exitCode"] = OptJson(v.ExitCode);
  j["cpuPercent"] = OptJson(v.CPUPercent);
  j["memoryUsedBytes"] = OptJson(v.MemoryUsedBytes);
  j["memoryLimitBytes"] = OptJson(v.MemoryLimitBytes);
  return j;
}

base::OrderedJson ToJson(const PostgresConnections& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["active"] = v.Active;
  j["idle"] = v.Idle;
  j["max"] = v.Max;
  return j;
}

base::OrderedJson ToJson(const PostgresTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["databaseId"] = v.DatabaseID;
  j["state"] = v.State;
  j["health"] = v.Health;
  j["version"] = OptJson(v.Version);
  j["dataDirBytes"] = v.DataDirBytes;
  j["connections"] = ToJson(v.Connections);
  j["lastBackupAt"] = OptJson(v.LastBackupAt);
  j["replicationLagSeconds"] = OptJson(v.ReplicationLagSeconds);
  return j;
}

base::OrderedJson ToJson(const BucketTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["bucketId"] = v.BucketID;
  j["name"] = v.Name;
  j["visibility"] = v.Visibility;
  j["objectCount"] = v.ObjectCount;
  j["usedBytes"] = v.UsedBytes;
  return j;
}

base::OrderedJson ToJson(const StorageTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = v.State;
  j["health"] = v.Health;
  j["endpoint"] = v.Endpoint;
  j["usedBytes"] = v.UsedBytes;
  j["buckets"] = ListJson(v.Buckets);
  return j;
}

base::OrderedJson ToJson(const Certificate& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["hostname"] = v.Hostname;
  j["issuer"] = v.Issuer;
  j["notAfter"] = v.NotAfter;
  j["valid"] = v.Valid;
  return j;
}

base::OrderedJson ToJson(const ProxyTelemetry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = v.State;
  j["health"] = v.Health;
  j["configHash"] = v.ConfigHash;
  j["certificates"] = ListJson(v.Certificates);
  return j;
}

base::OrderedJson ToJson(const SnapshotPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["collectedAt"] = v.CollectedAt;
  j["intervalSeconds"] = v.IntervalSeconds;
  j["system"] = ToJson(v.System);
  j["agent"] = ToJson(v.Agent);
  j["updates"] = ToJson(v.Updates);
  j["containers"] = ListJson(v.Containers);
  j["postgres"] = ListJson(v.Postgres);
  j["storage"] = ListJson(v.Storage);
  j["proxy"] = ToJson(v.Proxy);
  return j;
}

// ---- readers ----

base::Error FromJson(const base::Json& j, CPUInfo& out) {
  if (!j.is_object()) return NotAnObject(j, "CPUInfo");
  FieldReader r(j, "CPUInfo");
  r.Get("usagePercent", out.UsagePercent).Get("cores", out.Cores);
  return r.Err();
}

base::Error FromJson(const base::Json& j, MemoryInfo& out) {
  if (!j.is_object()) return NotAnObject(j, "MemoryInfo");
  FieldReader r(j, "MemoryInfo");
  r.Get("totalBytes", out.TotalBytes)
      .Get("usedBytes", out.UsedBytes)
      .Get("availableBytes", out.AvailableBytes)
      .Get("swapUsedBytes", out.SwapUsedBytes);
  return r.Err();
}

base::Error FromJson(const base::Json& j, DiskUsage& out) {
  if (!j.is_object()) return NotAnObject(j, "DiskUsage");
  FieldReader r(j, "DiskUsage");
  r.Get("mountpoint", out.Mountpoint)
      .Get("totalBytes", out.TotalBytes)
      .Get("usedBytes", out.UsedBytes)
      .Get("availableBytes", out.AvailableBytes)
      .Get("inodesUsedPercent", out.InodesUsedPercent);
  return r.Err();
}

base::Error FromJson(const base::Json& j, NetworkInfo& out) {
  if (!j.is_object()) return NotAnObject(j, "NetworkInfo");
  FieldReader r(j, "NetworkInfo");
  r.Get("rxBytesTotal", out.RxBytesTotal).Get("txBytesTotal", out.TxBytesTotal);
  return r.Err();
}

base::Error FromJson(const base::Json& j, OSInfo& out) {
  if (!j.is_object()) return NotAnObject(j, "OSInfo");
  FieldReader r(j, "OSInfo");
  r.Get("name", out.Name).Get("version", out.Version).Get("kernel", out.Kernel);
  return r.Err();
}

base::Error FromJson(const base::Json& j, SystemTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "SystemTelemetry");
  FieldReader r(j, "SystemTelemetry");
  r.Get("uptimeSeconds", out.UptimeSeconds);
  // A fixed-size array: extra elements are ignored, missing ones keep their value.
  if (const base::Json* load = base::FindMember(j, "loadAverage"); load && !load->is_null()) {
    if (!load->is_array()) {
      r.Fail(base::Errorf("json: cannot unmarshal {} into field SystemTelemetry.loadAverage of "
                          "type [3]float64",
                          base::JsonTypeName(*load)));
    } else {
      for (size_t i = 0; i < load->size() && i < out.LoadAverage.size(); ++i) {
        const base::Json& e = (*load)[i];
        if (e.is_null()) continue;
        if (!base::JsonReader::Decode(e, out.LoadAverage[i])) {
          r.Fail(base::Errorf("json: cannot unmarshal {} into field SystemTelemetry.loadAverage "
                              "of type float64",
                              base::JsonTypeName(e)));
          break;
        }
      }
    }
  }
  r.Get("cpu", out.CPU)
      .Get("memory", out.Memory)
      .Get("disk", out.Disk)
      .Get("network", out.Network)
      .Get("os", out.OS)
      .Get("clockOffsetSeconds", out.ClockOffsetSeconds);
  return r.Err();
}

base::Error FromJson(const base::Json& j, AgentTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "AgentTelemetry");
  FieldReader r(j, "AgentTelemetry");
  r.Get("version", out.Version)
      .Get("agentUptimeSeconds", out.AgentUptimeSeconds)
      .Get("outboxDepth", out.OutboxDepth)
      .Get("telemetrySpoolDepth", out.TelemetrySpoolDepth)
      .Get("logSpoolBytes", out.LogSpoolBytes);
  return r.Err();
}

base::Error FromJson(const base::Json& j, PackageUpdate& out) {
  if (!j.is_object()) return NotAnObject(j, "PackageUpdate");
  FieldReader r(j, "PackageUpdate");
  r.Get("name", out.Name)
      .Get("currentVersion", out.CurrentVersion)
      .Get("availableVersion", out.AvailableVersion)
      .Get("security", out.Security);
  return r.Err();
}

base::Error FromJson(const base::Json& j, UpdatesTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "UpdatesTelemetry");
  FieldReader r(j, "UpdatesTelemetry");
  r.Get("checkedAt", out.CheckedAt)
      .Get("availableCount", out.AvailableCount)
      .Get("securityCount", out.SecurityCount)
      .Get("rebootRequired", out.RebootRequired)
      .Get("rebootRequiredSince", out.RebootRequiredSince)
      .Get("packages", out.Packages);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ContainerTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "ContainerTelemetry");
  FieldReader r(j, "ContainerTelemetry");
  r.Get("name", out.Name)
      .Get("applicationId", out.ApplicationID)
      .Get("deploymentId", out.DeploymentID)
      .Get("role", out.Role)
      .Get("image", out.Image)
      .Get("state", out.State)
      .Get("health", out.Health)
      .Get("startedAt", out.StartedAt)
      .Get("restartCount", out.RestartCount)
      .Get("exitCode", out.ExitCode)
      .Get("cpuPercent", out.CPUPercent)
      .Get("memoryUsedBytes", out.MemoryUsedBytes)
      .Get("memoryLimitBytes", out.MemoryLimitBytes);
  return r.Err();
}

base::Error FromJson(const base::Json& j, PostgresConnections& out) {
  if (!j.is_object()) return NotAnObject(j, "PostgresConnections");
  FieldReader r(j, "PostgresConnections");
  r.Get("active", out.Active).Get("idle", out.Idle).Get("max", out.Max);
  return r.Err();
}

base::Error FromJson(const base::Json& j, PostgresTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "PostgresTelemetry");
  FieldReader r(j, "PostgresTelemetry");
  r.Get("databaseId", out.DatabaseID)
      .Get("state", out.State)
      .Get("health", out.Health)
      .Get("version", out.Version)
      .Get("dataDirBytes", out.DataDirBytes)
      .Get("connections", out.Connections)
      .Get("lastBackupAt", out.LastBackupAt)
      .Get("replicationLagSeconds", out.ReplicationLagSeconds);
  return r.Err();
}

base::Error FromJson(const base::Json& j, BucketTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "BucketTelemetry");
  FieldReader r(j, "BucketTelemetry");
  r.Get("bucketId", out.BucketID)
      .Get("name", out.Name)
      .Get("visibility", out.Visibility)
      .Get("objectCount", out.ObjectCount)
      .Get("usedBytes", out.UsedBytes);
  return r.Err();
}

base::Error FromJson(const base::Json& j, StorageTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "StorageTelemetry");
  FieldReader r(j, "StorageTelemetry");
  r.Get("state", out.State)
      .Get("health", out.Health)
      .Get("endpoint", out.Endpoint)
      .Get("usedBytes", out.UsedBytes)
      .Get("buckets", out.Buckets);
  return r.Err();
}

base::Error FromJson(const base::Json& j, Certificate& out) {
  if (!j.is_object()) return NotAnObject(j, "Certificate");
  FieldReader r(j, "Certificate");
  r.Get("hostname", out.Hostname)
      .Get("issuer", out.Issuer)
      .Get("notAfter", out.NotAfter)
      .Get("valid", out.Valid);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ProxyTelemetry& out) {
  if (!j.is_object()) return NotAnObject(j, "ProxyTelemetry");
  FieldReader r(j, "ProxyTelemetry");
  r.Get("state", out.State)
      .Get("health", out.Health)
      .Get("configHash", out.ConfigHash)
      .Get("certificates", out.Certificates);
  return r.Err();
}

base::Error FromJson(const base::Json& j, SnapshotPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "SnapshotPayload");
  FieldReader r(j, "SnapshotPayload");
  r.Get("collectedAt", out.CollectedAt)
      .Get("intervalSeconds", out.IntervalSeconds)
      .Get("system", out.System)
      .Get("agent", out.Agent)
      .Get("updates", out.Updates)
      .Get("containers", out.Containers)
      .Get("postgres", out.Postgres)
      .Get("storage", out.Storage)
      .Get("proxy", out.Proxy);
  return r.Err();
}

}  // namespace dovevav::protocol
