// Message bodies exchanged with the control plane (everything but command payloads): what the
// agent sends inside envelopes, the batch and its response, the control frames pushed on the
// stream, the enrolment and token-refresh exchanges and the control plane's error body. The
// telemetry snapshot lives in snapshot.h (included here).
//
// Field names follow the wire model; JSON keys are their lower-camel-case forms. Writers
// (ToJson) emit members in the documented order, write absent optionals as null, lists as []
// and result objects as {}, and leave out only the members documented as omitted when empty.
// Readers (FromJson) are lenient: unknown members are ignored, names match without regard to
// case, and missing or null members leave the field as it was. Marshal()/ParseMessage() turn
// records into wire bytes and back.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/rawjson.h"
#include "internal/protocol/secret.h"
#include "internal/protocol/snapshot.h"

namespace dovevav::protocol {

// Result statuses.
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusAborted = "aborted";
inline constexpr std::string_view kStatusRejected = "rejected";
inline constexpr std::string_view kStatusUnsupported = "unsupported";

// "agent.hello"
struct HelloPayload {
  std::string AgentVersion;
  std::vector<std::string> ProtocolVersions;
  std::vector<std::string> Capabilities;
  std::string StartedAt;
  std::string BootID;
  std::string ReconnectReason;
  int64_t PendingOutboxCount = 0;
  std::vector<std::string> RunningCommandIDs;
  std::string LastAcknowledgedMessageID;  // omitted when empty

  bool operator==(const HelloPayload&) const = default;
};

// Intervals and batch limits negotiated by the control plane; every member is omitted when
// zero, and zero means the current value stays.
struct NegotiatedConf {
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t TelemetryIntervalSeconds = 0;
  int64_t LogFlushIntervalSeconds = 0;
  int64_t MaxBatchMessages = 0;
  int64_t MaxBatchBytes = 0;

  bool operator==(const NegotiatedConf&) const = default;
};

// Control frame "hello.ack".
struct HelloAck {
  std::string Type;
  std::string ProtocolVersion;
  std::string ServerTime;
  std::string MinimumAgentVersion;  // omitted when empty
  NegotiatedConf Config;
  int64_t PendingCommandCount = 0;

  bool operator==(const HelloAck&) const = default;
};

// "agent.heartbeat"
struct HeartbeatPayload {
  std::string AgentVersion;
  int64_t UptimeSeconds = 0;
  int64_t AgentUptimeSeconds = 0;
  std::vector<std::string> RunningCommandIDs;
  int64_t OutboxDepth = 0;
  int64_t TelemetrySpoolDepth = 0;
  bool Degraded = false;
  std::vector<std::string> DegradedReasons;

  bool operator==(const HeartbeatPayload&) const = default;
};

// "event.raised"
struct EventPayload {
  std::string EventID;
  std::string Kind;
  std::string Severity;
  std::string ObservedAt;
  std::string DedupeKey;
  base::Json Data = base::Json::object();  // written with sorted keys; never null ({})

  bool operator==(const EventPayload&) const = default;
};

// "command.progress"
struct ProgressPayload {
  std::string CommandID;
  int64_t Sequence = 0;
  std::string Step;
  int64_t StepIndex = 0;
  int64_t StepCount = 0;
  int64_t Percent = 0;
  std::string Message;  // omitted when empty
  std::string StartedAt;

  bool operator==(const ProgressPayload&) const = default;
};

// step_index * 100 / step_count (integer division); 0 when step_count < 1.
int64_t ProgressPercent(int64_t step_index, int64_t step_count);

struct CommandError {
  std::string Code;  // always passed through NormalizeErrorCode by producers
  std::string Message;
  bool Retryable = false;
  base::Json Details;  // omitted when null or empty

  bool operator==(const CommandError&) const = default;
};

struct StepResult {
  std::string Step;
  std::string Status;  // "succeeded" or "failed"
  int64_t DurationMs = 0;

  bool operator==(const StepResult&) const = default;
};

// "command.result"
struct ResultPayload {
  std::string CommandID;
  std::string Status;
  std::string StartedAt;
  std::string FinishedAt;
  int64_t DurationMs = 0;
  int64_t Attempt = 0;
  base::Json Result = base::Json::object();  // written as {} unless it is an object
  std::optional<CommandError> Error;         // null on success
  std::vector<StepResult> Steps;             // omitted when empty

  bool operator==(const ResultPayload&) const = default;
};

// The body of every message and log upload. Marshal() splices each envelope's own bytes.
struct Batch {
  std::string BatchID;
  std::vector<Envelope> Messages;

  std::string Marshal() const;
};

struct RejectedEntry {
  std::string ID;
  std::string Code;
  std::string Message;
  bool Permanent = false;

  bool operator==(const RejectedEntry&) const = default;
};

struct BatchResponse {
  std::vector<std::string> Accepted;
  std::vector<RejectedEntry> Rejected;
  std::string ServerTime;

  bool operator==(const BatchResponse&) const = default;
};

// Control frame "stream.close".
struct StreamClose {
  std::string Type;
  std::string Reason;
  int64_t ReconnectAfterSeconds = 0;

  bool operator==(const StreamClose&) const = default;
};

// Control frame "command.cancel".
struct CommandCancel {
  std::string Type;
  std::string TargetCommandID;
  std::string Reason;
  int64_t GraceSeconds = 0;  // carried, not acted upon

  bool operator==(const CommandCancel&) const = default;
};

// Control frame "command.result_ack".
struct ResultAck {
  std::string Type;
  std::string CommandID;
  std::string ReceivedAt;

  bool operator==(const ResultAck&) const = default;
};

struct HostFact {
  std::string Hostname;
  std::string OS;
  std::string Kernel;
  std::string Arch;
  int64_t CPUCores = 0;
  int64_t MemoryTotalBytes = 0;
  int64_t DiskTotalBytes = 0;
  std::string PrimaryIPv4;
  std::string PrimaryIPv6;  // omitted when empty

  bool operator==(const HostFact&) const = default;
};

struct EnrollPayload {
  std::string AgentVersion;
  std::vector<std::string> ProtocolVersions;
  std::string SigningPublicKey;
  std::string EncryptionPublicKey;
  std::string MachineID;
  HostFact Host;
  std::vector<std::string> Capabilities;

  bool operator==(const EnrollPayload&) const = default;
};

// The enrolment request body: envelope-shaped, with the payload nested as an object.
struct EnrollRequest {
  std::string ID;
  std::string Type;
  std::string Version;
  std::string Timestamp;
  EnrollPayload Payload;

  bool operator==(const EnrollRequest&) const = default;
};

// The bearer tokens below are Secrets so that they never reach a log or an error text by
// accident; Reveal() hands them to the state file and the Authorization header.
struct EnrollResponse {
  std::string AgentID;
  std::string HarbrixID;
  std::string OrganizationID;
  Secret AgentToken;
  std::string AgentTokenExpiresAt;
  std::string ProtocolVersion;
  std::string StreamURL;
  NegotiatedConf Config;

  bool operator==(const EnrollResponse&) const = default;
};

struct TokenRefreshResponse {
  Secret AgentToken;
  std::string AgentTokenExpiresAt;

  bool operator==(const TokenRefreshResponse&) const = default;
};

// The control plane's JSON error response: {"error":{"code":...,"message":...}}.
struct ErrorBodyDetail {
  std::string Code;
  std::string Message;

  bool operator==(const ErrorBodyDetail&) const = default;
};
struct ErrorBody {
  ErrorBodyDetail Error;

  bool operator==(const ErrorBody&) const = default;
};

base::OrderedJson ToJson(const HelloPayload& v);
base::OrderedJson ToJson(const NegotiatedConf& v);
base::OrderedJson ToJson(const HelloAck& v);
base::OrderedJson ToJson(const HeartbeatPayload& v);
base::OrderedJson ToJson(const EventPayload& v);
base::OrderedJson ToJson(const ProgressPayload& v);
base::OrderedJson ToJson(const CommandError& v);
base::OrderedJson ToJson(const StepResult& v);
base::OrderedJson ToJson(const ResultPayload& v);
base::OrderedJson ToJson(const RejectedEntry& v);
base::OrderedJson ToJson(const BatchResponse& v);
base::OrderedJson ToJson(const StreamClose& v);
base::OrderedJson ToJson(const CommandCancel& v);
base::OrderedJson ToJson(const ResultAck& v);
base::OrderedJson ToJson(const HostFact& v);
base::OrderedJson ToJson(const EnrollPayload& v);
base::OrderedJson ToJson(const EnrollRequest& v);
base::OrderedJson ToJson(const EnrollResponse& v);        // the token shows as "***"
base::OrderedJson ToJson(const TokenRefreshResponse& v);  // the token shows as "***"
base::OrderedJson ToJson(const ErrorBodyDetail& v);
base::OrderedJson ToJson(const ErrorBody& v);

base::Error FromJson(const base::Json& j, HelloPayload& out);
base::Error FromJson(const base::Json& j, NegotiatedConf& out);
base::Error FromJson(const base::Json& j, HelloAck& out);
base::Error FromJson(const base::Json& j, HeartbeatPayload& out);
base::Error FromJson(const base::Json& j, EventPayload& out);
base::Error FromJson(const base::Json& j, ProgressPayload& out);
base::Error FromJson(const base::Json& j, CommandError& out);
base::Error FromJson(const base::Json& j, StepResult& out);
base::Error FromJson(const base::Json& j, ResultPayload& out);
base::Error FromJson(const base::Json& j, RejectedEntry& out);
base::Error FromJson(const base::Json& j, BatchResponse& out);
base::Error FromJson(const base::Json& j, StreamClose& out);
base::Error FromJson(const base::Json& j, CommandCancel& out);
base::Error FromJson(const base::Json& j, ResultAck& out);
base::Error FromJson(const base::Json& j, HostFact& out);
base::Error FromJson(const base::Json& j, EnrollPayload& out);
base::Error FromJson(const base::Json& j, EnrollRequest& out);
base::Error FromJson(const base::Json& j, EnrollResponse& out);
base::Error FromJson(const base::Json& j, TokenRefreshResponse& out);
base::Error FromJson(const base::Json& j, ErrorBodyDetail& out);
base::Error FromJson(const base::Json& j, ErrorBody& out);

// Compact wire bytes of any record above (peers' escaping and number forms).
template <typename T>
base::Result<std::string> Marshal(const T& record) {
  return MarshalJson(ToJson(record));
}

// Parses wire bytes into a record, leniently. Syntax errors are worded as the peers word
// them; JSON null leaves the record at its defaults. Documents nested deeper than
// kMaxRecordDepth are refused ("exceeded max depth") before they are decoded.
template <typename T>
base::Result<T> ParseMessage(std::string_view text) {
  if (auto err = CheckJson(text, kMaxRecordDepth); err) return err;
  // Ill-formed UTF-8 (only possible inside strings once the text is valid JSON) reads as
  // U+FFFD, as the peers read it, instead of failing the whole document.
  auto j = base::ValidUTF8(text) ? base::ParseJson(text) : base::ParseJson(base::ToValidUTF8(text));
  if (!j.ok()) return j.error();
  T out{};
  if (j->is_null()) return out;
  if (auto err = FromJson(*j, out); err) return err;
  return out;
}

}  // namespace dovevav::protocol
