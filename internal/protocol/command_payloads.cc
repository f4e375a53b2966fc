#include "internal/protocol/command_payloads.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

base::OrderedJson ToJson(const TelemetryRequestPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  j["includeContainerStats"] = v.IncludeContainerStats;
  j["includePackages"] = v.IncludePackages;
  return j;
}

base::Error FromJson(const base::Json& j, TelemetryRequestPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "TelemetryRequestPayload");
  base::JsonReader r(j, "TelemetryRequestPayload");
  r.Get("reason", out.Reason)
      .Get("includeContainerStats", out.IncludeContainerStats)
      .Get("includePackages", out.IncludePackages);
  return r.Err();
}

}  // namespace dovevav::protocol
