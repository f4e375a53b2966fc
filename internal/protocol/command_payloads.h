// Payloads of the commands that reach back into the agent runtime.
//
// Thread-safe: plain values.
#pragma once

#include <string>

#include "internal/base/json.h"

namespace dovevav::protocol {

// "telemetry.request": collect and send a snapshot now. An empty payload means all false.
struct TelemetryRequestPayload {
  std::string Reason;                  // "reason", omitted when empty
  bool IncludeContainerStats = false;  // "includeContainerStats" (carried, not used)
  bool IncludePackages = false;        // "includePackages"
  bool operator==(const TelemetryRequestPayload&) const = default;
};

base::OrderedJson ToJson(const TelemetryRequestPayload& v);
base::Error FromJson(const base::Json& j, TelemetryRequestPayload& out);

}  // namespace dovevav::protocol
