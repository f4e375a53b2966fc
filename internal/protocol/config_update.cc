/*
 * Converts the config.update payload and its two nested records, the event thresholds and the
 * maintenance policy, to and from JSON. Each record has one constexpr field table that its ToJson
 * and FromJson both use, so a member added to a table is written and read alike. Nothing here
 * checks values; DecodeConfigUpdatePayload tests the revision after parsing.
 */
#include "internal/protocol/config_update.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

namespace {

using base::Field;
using base::JsonRecord;
using base::Omit;

// No threshold is marked Omit, so once the group is present it is written with all its members,
// zeros included.
constexpr auto kEventThresholds = JsonRecord<EventThresholds>(
    "protocol.EventThresholds", Field("diskWarningPercent", &EventThresholds::DiskWarningPercent),
    Field("diskCriticalPercent", &EventThresholds::DiskCriticalPercent),
    Field("memoryWarningPercent", &EventThresholds::MemoryWarningPercent),
    Field("restartLoopCount", &EventThresholds::RestartLoopCount),
    Field("restartLoopWindowSeconds", &EventThresholds::RestartLoopWindowSeconds));

constexpr auto kMaintenancePolicy = JsonRecord<MaintenancePolicy>(
    "protocol.MaintenancePolicy", Field("day", &MaintenancePolicy::Day),
    Field("startLocal", &MaintenancePolicy::StartLocal),
    Field("endLocal", &MaintenancePolicy::EndLocal),
    Field("timezone", &MaintenancePolicy::Timezone),
    Field("automaticSecurityUpdates", &MaintenancePolicy::AutomaticSecurityUpdates),
    Field("rebootWhenRequired", &MaintenancePolicy::RebootWhenRequired));

// Only the revision is written unconditionally. The other members carry Omit::kEmpty, so an update
// that changes just the heartbeat interval is written with the revision and that interval, and the
// settings it leaves empty do not appear.
constexpr auto kConfigUpdatePayload = JsonRecord<ConfigUpdatePayload>(
    "protocol.ConfigUpdatePayload", Field("revision", &ConfigUpdatePayload::Revision),
    Field("heartbeatIntervalSeconds", &ConfigUpdatePayload::HeartbeatIntervalSeconds, Omit::kEmpty),
    Field("telemetryIntervalSeconds", &ConfigUpdatePayload::TelemetryIntervalSeconds, Omit::kEmpty),
    Field("logFlushIntervalSeconds", &ConfigUpdatePayload::LogFlushIntervalSeconds, Omit::kEmpty),
    Field("logMaxBytesPerSecond", &ConfigUpdatePayload::LogMaxBytesPerSecond, Omit::kEmpty),
    Field("eventThresholds", &ConfigUpdatePayload::EventThresholds, Omit::kEmpty),
    Field("maintenancePolicy", &ConfigUpdatePayload::MaintenancePolicy, Omit::kEmpty));

}  // namespace

base::OrderedJson ToJson(const EventThresholds& v) { return kEventThresholds.Write(v); }
base::Error FromJson(const base::Json& j, EventThresholds& out) {
  return kEventThresholds.Read(j, out);
}

base::OrderedJson ToJson(const MaintenancePolicy& v) { return kMaintenancePolicy.Write(v); }
base::Error FromJson(const base::Json& j, MaintenancePolicy& out) {
  return kMaintenancePolicy.Read(j, out);
}

base::OrderedJson ToJson(const ConfigUpdatePayload& v) { return kConfigUpdatePayload.Write(v); }
// A success here means only that the JSON could be read into the record; a revision below 1 is not
// refused at this level.
base::Error FromJson(const base::Json& j, ConfigUpdatePayload& out) {
  return kConfigUpdatePayload.Read(j, out);
}

}  // namespace dovevav::protocol
