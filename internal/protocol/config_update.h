// The configuration records the control plane can replace at run time: event thresholds,
// the maintenance policy, and the "config.update" command payload that carries them.
//
// Field names follow the wire model; JSON keys are the lower-camel-case forms. A default-
// constructed record holds the installation defaults. Readers decode over the record they
// are given, so members the document leaves out keep whatever the record held (its defaults
// for a fresh record, the loaded configuration when decoding a file over it).
//
// Thread-safe (plain values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"

namespace dovevav::protocol {

struct EventThresholds {
  double DiskWarningPercent = 15.0;
  double DiskCriticalPercent = 5.0;
  double MemoryWarningPercent = 90.0;
  int64_t RestartLoopCount = 3;
  int64_t RestartLoopWindowSeconds = 300;

  bool operator==(const EventThresholds&) const = default;
};

struct MaintenancePolicy {
  std::string Day = "sunday";
  std::string StartLocal = "03:00";
  std::string EndLocal = "05:00";
  std::string Timezone = "Europe/Oslo";
  bool AutomaticSecurityUpdates = true;
  bool RebootWhenRequired = true;

  bool operator==(const MaintenancePolicy&) const = default;
};

// The payload of "config.update". Interval fields of 0 or less leave the setting unchanged;
// a present thresholds or policy record replaces the whole current one.
struct ConfigUpdatePayload {
  int64_t Revision = 0;
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t TelemetryIntervalSeconds = 0;
  int64_t LogFlushIntervalSeconds = 0;
  int64_t LogMaxBytesPerSecond = 0;  // carried, not applied by this agent
  // A present record whose JSON leaves members out gets the defaults for those members.
  std::optional<protocol::EventThresholds> EventThresholds;
  std::optional<protocol::MaintenancePolicy> MaintenancePolicy;

  bool operator==(const ConfigUpdatePayload&) const = default;
};

// Members in documented order. Interval fields of ConfigUpdatePayload are left out when
// zero, its records when absent.
base::OrderedJson ToJson(const EventThresholds& v);
base::OrderedJson ToJson(const MaintenancePolicy& v);
base::OrderedJson ToJson(const ConfigUpdatePayload& v);

// Lenient readers: unknown members ignored, names matched case-insensitively, null and
// missing members leave `out` as it was. A wrongly typed member is an error naming it.
base::Error FromJson(const base::Json& j, EventThresholds& out);
base::Error FromJson(const base::Json& j, MaintenancePolicy& out);
base::Error FromJson(const base::Json& j, ConfigUpdatePayload& out);

}  // namespace dovevav::protocol
