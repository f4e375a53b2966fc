/*
 * Maps command payloads to and from JSON and checks them before a command is built from them. One
 * constexpr field table per record drives both ToJson and FromJson, so the two directions share
 * their member names. The decoders parse the raw text first, apply the record's rules second, and
 * report either kind of failure under the same "invalid_payload" prefix. Validate methods return
 * an empty Error on success, which tests false in the if statements here.
 */
#include "internal/protocol/command_payloads.h"

#include "internal/base/strings.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/jsonutil.h"
#include "internal/protocol/messages.h"
#include "internal/protocol/names.h"

namespace dovevav::protocol {

namespace {

using base::Error;
using base::Field;
using base::JsonRecord;
using base::Omit;

// clang-format off
constexpr auto kRestartPayload = JsonRecord<RestartPayload>(
    "protocol.RestartPayload",
    Field("applicationId", &RestartPayload::ApplicationID),
    Field("graceful", &RestartPayload::Graceful),
    Field("drainSeconds", &RestartPayload::DrainSeconds),
    Field("reason", &RestartPayload::Reason, Omit::kEmpty));

// The start, stop and remove commands share this one shape. No member is marked Omit, so false
// flags and a zero timeout are written too.
constexpr auto kContainerPayload = JsonRecord<ContainerPayload>(
    "protocol.ContainerPayload",
    Field("applicationId", &ContainerPayload::ApplicationID),
    Field("containerName", &ContainerPayload::ContainerName),
    Field("graceful", &ContainerPayload::Graceful),
    Field("timeoutSeconds", &ContainerPayload::TimeoutSeconds),
    Field("removeVolumes", &ContainerPayload::RemoveVolumes));

// The identifiers, path and statuses apply only to some kinds of target, so empty ones are left
// out instead of being written as blank values.
constexpr auto kHealthTarget = JsonRecord<HealthTarget>(
    "protocol.HealthTarget",
    Field("kind", &HealthTarget::Kind),
    Field("applicationId", &HealthTarget::ApplicationID, Omit::kEmpty),
    Field("databaseId", &HealthTarget::DatabaseID, Omit::kEmpty),
    Field("path", &HealthTarget::Path, Omit::kEmpty),
    Field("expectStatus", &HealthTarget::ExpectStatus, Omit::kEmpty));

constexpr auto kHealthCheckPayload = JsonRecord<HealthCheckPayload>(
    "protocol.HealthCheckPayload",
    Field("targets", &HealthCheckPayload::Targets),
    Field("timeoutSecondsPerTarget", &HealthCheckPayload::TimeoutSecondsPerTarget));

// An absent status code drops its member, while an absent detail is still written, as null,
// because only the former carries Omit::kEmpty.
constexpr auto kHealthResultTarget = JsonRecord<HealthResultTarget>(
    "protocol.HealthResultTarget",
    Field("kind", &HealthResultTarget::Kind),
    Field("applicationId", &HealthResultTarget::ApplicationID, Omit::kEmpty),
    Field("databaseId", &HealthResultTarget::DatabaseID, Omit::kEmpty),
    Field("status", &HealthResultTarget::Status),
    Field("latencyMs", &HealthResultTarget::LatencyMs),
    Field("statusCode", &HealthResultTarget::StatusCode, Omit::kEmpty),
    Field("detail", &HealthResultTarget::Detail));

constexpr auto kTelemetryRequestPayload = JsonRecord<TelemetryRequestPayload>(
    "protocol.TelemetryRequestPayload",
    Field("reason", &TelemetryRequestPayload::Reason, Omit::kEmpty),
    Field("includeContainerStats", &TelemetryRequestPayload::IncludeContainerStats),
    Field("includePackages", &TelemetryRequestPayload::IncludePackages));
// clang-format on

// Decodes and validates: every failure wrapped as a payload error.
template <typename T>
base::Result<T> DecodeValidated(std::string_view payload) {
  // T needs a Validate() member as well as a FromJson overload; records without rules of their own
  // are decoded by calling ParseMessage directly.
  auto decoded = ParseMessage<T>(payload);
  if (!decoded.ok()) return InvalidPayload(decoded.error());
  // Runs only on a successfully parsed record. A restart with a valid applicationId and
  // drainSeconds 301 fails here with "invalid_payload: application.restart drainSeconds 301: out
  // of range 0..300".
  if (Error err = decoded->Validate()) return InvalidPayload(err);
  return decoded;
}

}  // namespace

base::OrderedJson ToJson(const RestartPayload& v) { return kRestartPayload.Write(v); }
base::Error FromJson(const base::Json& j, RestartPayload& out) {
  return kRestartPayload.Read(j, out);
}
base::OrderedJson ToJson(const ContainerPayload& v) { return kContainerPayload.Write(v); }
base::Error FromJson(const base::Json& j, ContainerPayload& out) {
  return kContainerPayload.Read(j, out);
}
base::OrderedJson ToJson(const HealthTarget& v) { return kHealthTarget.Write(v); }
base::Error FromJson(const base::Json& j, HealthTarget& out) { return kHealthTarget.Read(j, out); }
base::OrderedJson ToJson(const HealthCheckPayload& v) { return kHealthCheckPayload.Write(v); }
base::Error FromJson(const base::Json& j, HealthCheckPayload& out) {
  return kHealthCheckPayload.Read(j, out);
}
base::OrderedJson ToJson(const HealthResultTarget& v) { return kHealthResultTarget.Write(v); }
base::Error FromJson(const base::Json& j, HealthResultTarget& out) {
  return kHealthResultTarget.Read(j, out);
}
base::OrderedJson ToJson(const TelemetryRequestPayload& v) {
  return kTelemetryRequestPayload.Write(v);
}
base::Error FromJson(const base::Json& j, TelemetryRequestPayload& out) {
  return kTelemetryRequestPayload.Read(j, out);
}

base::Error RestartPayload::Validate() const {
  if (Error err = ValidateID(kPrefixApplication, ApplicationID)) {
    return base::Wrap(err, "application.restart applicationId");
  }
  // Both ends are allowed: 0 and 300 pass, -1 and 301 fail. The message spells out the range, so
  // it has to change together with kMaxDrainSeconds.
  if (DrainSeconds < 0 || DrainSeconds > kMaxDrainSeconds) {
    return base::Errorf("application.restart drainSeconds {}: out of range 0..300", DrainSeconds);
  }
  return {};
}

base::Error ContainerPayload::Validate() const {
  if (Error err = ValidateID(kPrefixApplication, ApplicationID)) {
    return base::Wrap(err, "container command applicationId");
  }
  // An empty name skips the check because DecodeContainerPayload refuses it later, where the
  // command type is known and can be named in the error.
  if (!ContainerName.empty() && !ValidContainerName(ContainerName)) {
    return base::Errorf("container command containerName {}: not a valid managed container name",
                        base::Quote(ContainerName));
  }
  if (TimeoutSeconds < 0 || TimeoutSeconds > kMaxContainerTimeoutSeconds) {
    return base::Errorf("container command timeoutSeconds {}: out of range 0..300", TimeoutSeconds);
  }
  return {};
}

base::Error HealthCheckPayload::Validate() const {
  if (Targets.empty()) return Error::New("health.check targets: at least one target required");
  // Checked before the loop, so an oversized list is refused without looking at its targets: 100
  // pass, 101 fail.
  if (Targets.size() > kMaxHealthTargets) {
    return base::Errorf("health.check targets: {} exceeds the limit of 100", Targets.size());
  }
  for (size_t i = 0; i < Targets.size(); ++i) {
    const HealthTarget& t = Targets[i];
    // Stays empty for kinds other than postgres and application, so their identifiers are not
    // checked and an unfamiliar kind passes.
    Error err;
    if (t.Kind == kHealthKindPostgres) {
      err = ValidateID(kPrefixDatabase, t.DatabaseID);
    } else if (t.Kind == kHealthKindApplication) {
      err = ValidateID(kPrefixApplication, t.ApplicationID);
    }
    // The index is zero-based: a bad identifier in the second target is reported as targets[1].
    if (err) return base::Wrap(err, "health.check targets[{}]", i);
    // An empty path is allowed, and testing for it first keeps Path[0] from reading an empty
    // string. "/healthz" passes and "healthz" fails; for other kinds the path is ignored.
    if (t.Kind == kHealthKindApplication && !t.Path.empty() && t.Path[0] != '/') {
      return base::Errorf("health.check targets[{}] path {}: must start with /", i,
                          base::Quote(t.Path));
    }
  }
  // Comes after the loop, so when a target and the timeout are both wrong, the target is the one
  // reported.
  if (TimeoutSecondsPerTarget < 0 || TimeoutSecondsPerTarget > kMaxHealthTimeoutSeconds) {
    return base::Errorf("health.check timeoutSecondsPerTarget {}: out of range 0..300",
                        TimeoutSecondsPerTarget);
  }
  return {};
}

base::Error InvalidPayload(const base::Error& cause) {
  // The prefix is passed as an argument to a "{}" format, so its text is not itself treated as a
  // format string.
  return base::Wrap(cause, "{}", kInvalidPayloadPrefix);
}

base::Result<RestartPayload> DecodeRestartPayload(std::string_view payload) {
  return DecodeValidated<RestartPayload>(payload);
}

base::Result<ContainerPayload> DecodeContainerPayload(std::string_view type,
                                                      std::string_view payload) {
  auto p = DecodeValidated<ContainerPayload>(payload);
  // Checks p.ok() first, since the record can only be read on success; an earlier parse or
  // validation error is returned unchanged below. This error has no underlying cause to wrap, so
  // the prefix is formatted in directly.
  if (p.ok() && p->ContainerName.empty()) {
    return base::Errorf("{}: {} requires containerName", kInvalidPayloadPrefix, type);
  }
  return p;
}

base::Result<HealthCheckPayload> DecodeHealthCheckPayload(std::string_view payload) {
  return DecodeValidated<HealthCheckPayload>(payload);
}

base::Result<TelemetryRequestPayload> DecodeTelemetryRequestPayload(std::string_view payload) {
  // Blank text is not a JSON document, so it is answered with the default record before the parser
  // sees it.
  if (base::TrimSpace(payload).empty()) return TelemetryRequestPayload{};
  auto decoded = ParseMessage<TelemetryRequestPayload>(payload);
  if (!decoded.ok()) return InvalidPayload(decoded.error());
  return decoded;
}

base::Result<ConfigUpdatePayload> DecodeConfigUpdatePayload(std::string_view payload) {
  auto decoded = ParseMessage<ConfigUpdatePayload>(payload);
  if (!decoded.ok()) return InvalidPayload(decoded.error());
  // Revisions start at 1, so 0 and negative numbers are refused. Intervals, thresholds and the
  // maintenance policy are passed on unchecked, leaving their ranges to whoever applies the
  // update.
  if (decoded->Revision < 1) {
    return base::Errorf("{}: config.update revision {} must be >= 1", kInvalidPayloadPrefix,
                        decoded->Revision);
  }
  return decoded;
}

}  // namespace dovevav::protocol
