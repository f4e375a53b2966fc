#include "internal/protocol/command_payloads.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

namespace {

using base::Field;
using base::JsonRecord;
using base::Omit;

constexpr auto kTelemetryRequestPayload = JsonRecord<TelemetryRequestPayload>(
    "protocol.TelemetryRequestPayload",
    Field("reason", &TelemetryRequestPayload::Reason, Omit::kEmpty),
    Field("includeContainerStats", &TelemetryRequestPayload::IncludeContainerStats),
    Field("includePackages", &TelemetryRequestPayload::IncludePackages));

}  // namespace

base::OrderedJson ToJson(const TelemetryRequestPayload& v) { return kTelemetryRequestPayload.Write(v); }
base::Error FromJson(const base::Json& j, TelemetryRequestPayload& out) { return kTelemetryRequestPayload.Read(j, out); }

}  // namespace dovevav::protocol
