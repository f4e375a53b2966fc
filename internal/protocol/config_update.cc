#include "internal/protocol/config_update.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

base::OrderedJson ToJson(const EventThresholds& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["diskWarningPercent"] = JsonFloat(v.DiskWarningPercent);
  j["diskCriticalPercent"] = JsonFloat(v.DiskCriticalPercent);
  j["memoryWarningPercent"] = JsonFloat(v.MemoryWarningPercent);
  j["restartLoopCount"] = v.RestartLoopCount;
  j["restartLoopWindowSeconds"] = v.RestartLoopWindowSeconds;
  return j;
}

base::OrderedJson ToJson(const MaintenancePolicy& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["day"] = v.Day;
  j["startLocal"] = v.StartLocal;
  j["endLocal"] = v.EndLocal;
  j["timezone"] = v.Timezone;
  j["automaticSecurityUpdates"] = v.AutomaticSecurityUpdates;
  j["rebootWhenRequired"] = v.RebootWhenRequired;
  return j;
}

base::OrderedJson ToJson(const ConfigUpdatePayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["revision"] = v.Revision;
  if (v.HeartbeatIntervalSeconds != 0) j["heartbeatIntervalSeconds"] = v.HeartbeatIntervalSeconds;
  if (v.TelemetryIntervalSeconds != 0) j["telemetryIntervalSeconds"] = v.TelemetryIntervalSeconds;
  if (v.LogFlushIntervalSeconds != 0) j["logFlushIntervalSeconds"] = v.LogFlushIntervalSeconds;
  if (v.LogMaxBytesPerSecond != 0) j["logMaxBytesPerSecond"] = v.LogMaxBytesPerSecond;
  if (v.EventThresholds) j["eventThresholds"] = ToJson(*v.EventThresholds);
  if (v.MaintenancePolicy) j["maintenancePolicy"] = ToJson(*v.MaintenancePolicy);
  return j;
}

base::Error FromJson(const base::Json& j, EventThresholds& out) {
  if (!j.is_object()) return NotAnObject(j, "EventThresholds");
  FieldReader r(j, "EventThresholds");
  r.Get("diskWarningPercent", out.DiskWarningPercent)
      .Get("diskCriticalPercent", out.DiskCriticalPercent)
      .Get("memoryWarningPercent", out.MemoryWarningPercent)
      .Get("restartLoopCount", out.RestartLoopCount)
      .Get("restartLoopWindowSeconds", out.RestartLoopWindowSeconds);
  return r.Err();
}

base::Error FromJson(const base::Json& j, MaintenancePolicy& out) {
  if (!j.is_object()) return NotAnObject(j, "MaintenancePolicy");
  FieldReader r(j, "MaintenancePolicy");
  r.Get("day", out.Day)
      .Get("startLocal", out.StartLocal)
      .Get("endLocal", out.EndLocal)
      .Get("timezone", out.Timezone)
      .Get("automaticSecurityUpdates", out.AutomaticSecurityUpdates)
      .Get("rebootWhenRequired", out.RebootWhenRequired);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ConfigUpdatePayload& out) {
  if (!j.is_object()) return NotAnObject(j, "ConfigUpdatePayload");
  FieldReader r(j, "ConfigUpdatePayload");
  r.Get("revision", out.Revision)
      .Get("heartbeatIntervalSeconds", out.HeartbeatIntervalSeconds)
      .Get("telemetryIntervalSeconds", out.TelemetryIntervalSeconds)
      .Get("logFlushIntervalSeconds", out.LogFlushIntervalSeconds)
      .Get("logMaxBytesPerSecond", out.LogMaxBytesPerSecond)
      .Get("eventThresholds", out.EventThresholds)
      .Get("maintenancePolicy", out.MaintenancePolicy);
  return r.Err();
}

}  // namespace dovevav::protocol
