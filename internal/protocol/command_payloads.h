// Payloads of the commands the agent runs (except the deploy, in deploy_payload.h): the
// records, their validation rules, and one decoder per command type that the command
// factories call.
//
// Decoders read leniently (unknown members ignored, names matched without regard to case,
// missing or null members keep their defaults), then validate; any failure is
// "invalid_payload: <cause>" with the cause kept for Is(). Validators check their rules in a
// fixed order and stop at the first failure; lengths are bytes.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/protocol/config_update.h"

namespace dovevav::protocol {

// The limits of the container and health-check payloads.
inline constexpr int64_t kMaxDrainSeconds = 300;
inline constexpr int64_t kMaxContainerTimeoutSeconds = 300;
inline constexpr int64_t kMaxHealthTimeoutSeconds = 300;
inline constexpr size_t kMaxHealthTargets = 100;

// Kinds of health-check targets. Other kinds pass validation (and are answered "unknown").
inline constexpr std::string_view kHealthKindSystem = "system";
inline constexpr std::string_view kHealthKindApplication = "application";
inline constexpr std::string_view kHealthKindPostgres = "postgres";
inline constexpr std::string_view kHealthKindProxy = "proxy";
inline constexpr std::string_view kHealthKindStorage = "storage";

// "application.restart"
struct RestartPayload {
  std::string ApplicationID;  // "applicationId": an "app" identifier
  bool Graceful = false;      // "graceful": stop containers with a grace period
  int64_t DrainSeconds = 0;   // "drainSeconds": 0..300
  std::string Reason;         // "reason", omitted when empty

  base::Error Validate() const;
  bool operator==(const RestartPayload&) const = default;
};

// "container.start", "container.stop", "container.remove"
struct ContainerPayload {
  std::string ApplicationID;   // "applicationId": an "app" identifier
  std::string ContainerName;   // "containerName": a managed container name (required)
  bool Graceful = false;       // "graceful": stop with a grace period
  int64_t TimeoutSeconds = 0;  // "timeoutSeconds": 0..300
  bool RemoveVolumes = false;  // "removeVolumes": remove also drops anonymous volumes

  // The payload's own rules; an empty name passes here and is refused by the decoder.
  base::Error Validate() const;
  bool operator==(const ContainerPayload&) const = default;
};

struct HealthTarget {
  std::string Kind;                   // "kind"
  std::string ApplicationID;          // "applicationId", omitted when empty
  std::string DatabaseID;             // "databaseId", omitted when empty
  std::string Path;                   // "path", omitted when empty
  std::vector<int64_t> ExpectStatus;  // "expectStatus", omitted when empty

  bool operator==(const HealthTarget&) const = default;
};

// "health.check"
struct HealthCheckPayload {
  std::vector<HealthTarget> Targets;    // "targets": 1..100
  int64_t TimeoutSecondsPerTarget = 0;  // "timeoutSecondsPerTarget": 0..300

  base::Error Validate() const;
  bool operator==(const HealthCheckPayload&) const = default;
};

// One target's entry in a health-check result.
struct HealthResultTarget {
  std::string Kind;                   // "kind"
  std::string ApplicationID;          // "applicationId", omitted when empty
  std::string DatabaseID;             // "databaseId", omitted when empty
  std::string Status;                 // "status"
  int64_t LatencyMs = 0;              // "latencyMs"
  std::optional<int64_t> StatusCode;  // "statusCode", omitted when absent
  std::optional<std::string> Detail;  // "detail", null when absent

  bool operator==(const HealthResultTarget&) const = default;
};

// "telemetry.request": collect and send a snapshot now. An empty payload means all false.
struct TelemetryRequestPayload {
  std::string Reason;                  // "reason", omitted when empty
  bool IncludeContainerStats = false;  // "includeContainerStats" (carried, not used)
  bool IncludePackages = false;        // "includePackages"
  bool operator==(const TelemetryRequestPayload&) const = default;
};

base::OrderedJson ToJson(const RestartPayload& v);
base::OrderedJson ToJson(const ContainerPayload& v);
base::OrderedJson ToJson(const HealthTarget& v);
base::OrderedJson ToJson(const HealthCheckPayload& v);
base::OrderedJson ToJson(const HealthResultTarget& v);
base::OrderedJson ToJson(const TelemetryRequestPayload& v);
base::Error FromJson(const base::Json& j, RestartPayload& out);
base::Error FromJson(const base::Json& j, ContainerPayload& out);
base::Error FromJson(const base::Json& j, HealthTarget& out);
base::Error FromJson(const base::Json& j, HealthCheckPayload& out);
base::Error FromJson(const base::Json& j, HealthResultTarget& out);
base::Error FromJson(const base::Json& j, TelemetryRequestPayload& out);

// The first word of every decoder error.
inline constexpr std::string_view kInvalidPayloadPrefix = "invalid_payload";

// Decoders for the command factories: the raw payload bytes of a command envelope in, the
// validated record or "invalid_payload: <cause>" out.
base::Result<RestartPayload> DecodeRestartPayload(std::string_view payload);
// `type` is the command type ("container.start", "container.stop" or "container.remove");
// after the payload's rules, a missing name fails with "<type> requires containerName".
base::Result<ContainerPayload> DecodeContainerPayload(std::string_view type,
                                                      std::string_view payload);
base::Result<HealthCheckPayload> DecodeHealthCheckPayload(std::string_view payload);
// An empty (or all-blank) payload is accepted and means all false.
base::Result<TelemetryRequestPayload> DecodeTelemetryRequestPayload(std::string_view payload);
// Only "revision" is checked: "config.update revision <n> must be >= 1".
base::Result<ConfigUpdatePayload> DecodeConfigUpdatePayload(std::string_view payload);

// "invalid_payload: <cause>" (nil for nil): how a factory reports any payload failure.
base::Error InvalidPayload(const base::Error& cause);

}  // namespace dovevav::protocol
