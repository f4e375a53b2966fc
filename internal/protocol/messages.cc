/*
 * Turns the protocol's records into JSON and back. One constant table per record pairs each JSON
 * key with a member, and the ToJson and FromJson overloads at the end hand their work to that
 * table's Write and Read. The tables are private to this file, so other code reaches them through
 * those overloads. Batch::Marshal takes another path: it joins envelopes that are already text,
 * leaving their payload bytes alone. A key marked Omit::kEmpty is left out of the output when its
 * member is empty.
 */
#include "internal/protocol/messages.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

// Whole percent, rounded towards zero: step 2 of 3 gives 200 / 3 = 66. Multiplying before dividing
// matters, since 2 / 3 alone would be 0. A count below 1 gives 0 instead of a division by zero.
// The result is not clamped, so it stays within 0 to 100 only while the index lies between 0 and
// the count.
int64_t ProgressPercent(int64_t step_index, int64_t step_count) {
  if (step_count < 1) return 0;
  return step_index * 100 / step_count;
}

// Marshals each envelope on its own, in list order, and lets MarshalBatch splice the texts
// together. Building one JSON tree instead would serialise the payloads again and lose their exact
// bytes.
std::string Batch::Marshal() const {
  std::vector<std::string> envelopes;
  envelopes.reserve(Messages.size());
  for (const auto& m : Messages) envelopes.push_back(m.Marshal());
  return MarshalBatch(BatchID, envelopes);
}

// ---- field tables: each key once, for the reader and the writer ----

namespace {

using base::Field;
using base::JsonRecord;
using base::kFreeFormObject;
using base::Omit;

// The quoted keys are the wire format; the C++ member names are not, so a member can be renamed
// freely but a key cannot. Only lastAcknowledgedMessageId may be missing from the output; a zero
// pendingOutboxCount or an empty runningCommandIds is still written.
constexpr auto kHelloPayload = JsonRecord<HelloPayload>(
    "protocol.HelloPayload", Field("agentVersion", &HelloPayload::AgentVersion),
    Field("protocolVersions", &HelloPayload::ProtocolVersions),
    Field("capabilities", &HelloPayload::Capabilities),
    Field("startedAt", &HelloPayload::StartedAt), Field("bootId", &HelloPayload::BootID),
    Field("reconnectReason", &HelloPayload::ReconnectReason),
    Field("pendingOutboxCount", &HelloPayload::PendingOutboxCount),
    Field("runningCommandIds", &HelloPayload::RunningCommandIDs),
    Field("lastAcknowledgedMessageId", &HelloPayload::LastAcknowledgedMessageID, Omit::kEmpty));

// Every setting is optional on the wire, so an unset one is absent rather than 0. The table names
// no bounds: the one-day cap on the intervals is CapPeerInterval's work, and code that uses these
// values has to apply it.
constexpr auto kNegotiatedConf = JsonRecord<NegotiatedConf>(
    "protocol.NegotiatedConf",
    Field("heartbeatIntervalSeconds", &NegotiatedConf::HeartbeatIntervalSeconds, Omit::kEmpty),
    Field("telemetryIntervalSeconds", &NegotiatedConf::TelemetryIntervalSeconds, Omit::kEmpty),
    Field("logFlushIntervalSeconds", &NegotiatedConf::LogFlushIntervalSeconds, Omit::kEmpty),
    Field("maxBatchMessages", &NegotiatedConf::MaxBatchMessages, Omit::kEmpty),
    Field("maxBatchBytes", &NegotiatedConf::MaxBatchBytes, Omit::kEmpty));

// The message type is a member of the record itself, as in StreamClose, CommandCancel and
// ResultAck. An empty minimumAgentVersion is dropped, while config is written even when nothing in
// it is set.
constexpr auto kHelloAck =
    JsonRecord<HelloAck>("protocol.HelloAck", Field("type", &HelloAck::Type),
                         Field("protocolVersion", &HelloAck::ProtocolVersion),
                         Field("serverTime", &HelloAck::ServerTime),
                         Field("minimumAgentVersion", &HelloAck::MinimumAgentVersion, Omit::kEmpty),
                         Field("config", &HelloAck::Config),
                         Field("pendingCommandCount", &HelloAck::PendingCommandCount));

// uptimeSeconds and agentUptimeSeconds are separate measures with similar names, so check the
// member beside each key when editing. degraded and degradedReasons are written independently;
// nothing here makes the flag agree with the list.
constexpr auto kHeartbeatPayload = JsonRecord<HeartbeatPayload>(
    "protocol.HeartbeatPayload", Field("agentVersion", &HeartbeatPayload::AgentVersion),
    Field("uptimeSeconds", &HeartbeatPayload::UptimeSeconds),
    Field("agentUptimeSeconds", &HeartbeatPayload::AgentUptimeSeconds),
    Field("runningCommandIds", &HeartbeatPayload::RunningCommandIDs),
    Field("outboxDepth", &HeartbeatPayload::OutboxDepth),
    Field("telemetrySpoolDepth", &HeartbeatPayload::TelemetrySpoolDepth),
    Field("degraded", &HeartbeatPayload::Degraded),
    Field("degradedReasons", &HeartbeatPayload::DegradedReasons));

// Omit::kNever is spelled out because the free-form marker comes after it in the argument list.
// The members inside data have no table, so their keys are up to whoever fills it.
constexpr auto kEventPayload = JsonRecord<EventPayload>(
    "protocol.EventPayload", Field("eventId", &EventPayload::EventID),
    Field("kind", &EventPayload::Kind), Field("severity", &EventPayload::Severity),
    Field("observedAt", &EventPayload::ObservedAt), Field("dedupeKey", &EventPayload::DedupeKey),
    Field("data", &EventPayload::Data, Omit::kNever, kFreeFormObject));

// percent is written as stored, not worked out from stepIndex and stepCount, so the code that
// fills the record must keep the three consistent, for example through ProgressPercent.
constexpr auto kProgressPayload = JsonRecord<ProgressPayload>(
    "protocol.ProgressPayload", Field("commandId", &ProgressPayload::CommandID),
    Field("sequence", &ProgressPayload::Sequence), Field("step", &ProgressPayload::Step),
    Field("stepIndex", &ProgressPayload::StepIndex),
    Field("stepCount", &ProgressPayload::StepCount), Field("percent", &ProgressPayload::Percent),
    Field("message", &ProgressPayload::Message, Omit::kEmpty),
    Field("startedAt", &ProgressPayload::StartedAt));

// Unlike the data of an event, empty details disappear from the output. retryable is written even
// when false, so a reader need not infer it from the code.
constexpr auto kCommandError = JsonRecord<CommandError>(
    "protocol.CommandError", Field("code", &CommandError::Code),
    Field("message", &CommandError::Message), Field("retryable", &CommandError::Retryable),
    Field("details", &CommandError::Details, Omit::kEmpty, kFreeFormObject));

constexpr auto kStepResult = JsonRecord<StepResult>(
    "protocol.StepResult", Field("step", &StepResult::Step), Field("status", &StepResult::Status),
    Field("durationMs", &StepResult::DurationMs));

// result keeps its key even when it is empty, and error carries no omit mark either; only steps
// vanishes when there are none. A reader can therefore count on finding both outcome keys.
constexpr auto kResultPayload = JsonRecord<ResultPayload>(
    "protocol.ResultPayload", Field("commandId", &ResultPayload::CommandID),
    Field("status", &ResultPayload::Status), Field("startedAt", &ResultPayload::StartedAt),
    Field("finishedAt", &ResultPayload::FinishedAt),
    Field("durationMs", &ResultPayload::DurationMs), Field("attempt", &ResultPayload::Attempt),
    Field("result", &ResultPayload::Result, Omit::kNever, kFreeFormObject),
    Field("error", &ResultPayload::Error), Field("steps", &ResultPayload::Steps, Omit::kEmpty));

// permanent is a flag of its own, written even when false, so the sender can be told whether a
// refusal is final without a list of codes.
constexpr auto kRejectedEntry = JsonRecord<RejectedEntry>(
    "protocol.RejectedEntry", Field("id", &RejectedEntry::ID), Field("code", &RejectedEntry::Code),
    Field("message", &RejectedEntry::Message), Field("permanent", &RejectedEntry::Permanent));

// Both lists keep their keys when empty, so a batch with no refusals still carries "rejected".
constexpr auto kBatchResponse = JsonRecord<BatchResponse>(
    "protocol.BatchResponse", Field("accepted", &BatchResponse::Accepted),
    Field("rejected", &BatchResponse::Rejected), Field("serverTime", &BatchResponse::ServerTime));

// The delay is taken as the peer sent it: 900 is read as 900, and holding it to
// kMaxPeerDelaySeconds (300) is left to the code that waits.
constexpr auto kStreamClose =
    JsonRecord<StreamClose>("protocol.StreamClose", Field("type", &StreamClose::Type),
                            Field("reason", &StreamClose::Reason),
                            Field("reconnectAfterSeconds", &StreamClose::ReconnectAfterSeconds));

// The key is targetCommandId, not the commandId of progress and results: it names the command to
// be stopped.
constexpr auto kCommandCancel = JsonRecord<CommandCancel>(
    "protocol.CommandCancel", Field("type", &CommandCancel::Type),
    Field("targetCommandId", &CommandCancel::TargetCommandID),
    Field("reason", &CommandCancel::Reason), Field("graceSeconds", &CommandCancel::GraceSeconds));

constexpr auto kResultAck = JsonRecord<ResultAck>(
    "protocol.ResultAck", Field("type", &ResultAck::Type),
    Field("commandId", &ResultAck::CommandID), Field("receivedAt", &ResultAck::ReceivedAt));

// primaryIpv6 is dropped when empty, but primaryIpv4 keeps its key in that case.
constexpr auto kHostFact = JsonRecord<HostFact>(
    "protocol.HostFact", Field("hostname", &HostFact::Hostname), Field("os", &HostFact::OS),
    Field("kernel", &HostFact::Kernel), Field("arch", &HostFact::Arch),
    Field("cpuCores", &HostFact::CPUCores), Field("memoryTotalBytes", &HostFact::MemoryTotalBytes),
    Field("diskTotalBytes", &HostFact::DiskTotalBytes),
    Field("primaryIpv4", &HostFact::PrimaryIPv4),
    Field("primaryIpv6", &HostFact::PrimaryIPv6, Omit::kEmpty));

constexpr auto kEnrollPayload = JsonRecord<EnrollPayload>(
    "protocol.EnrollPayload", Field("agentVersion", &EnrollPayload::AgentVersion),
    Field("protocolVersions", &EnrollPayload::ProtocolVersions),
    Field("signingPublicKey", &EnrollPayload::SigningPublicKey),
    Field("encryptionPublicKey", &EnrollPayload::EncryptionPublicKey),
    Field("machineId", &EnrollPayload::MachineID), Field("host", &EnrollPayload::Host),
    Field("capabilities", &EnrollPayload::Capabilities));

// Uses the Envelope's key names but has no agentId or harbrixId, which arrive only in the
// enrolment response. Its payload is a typed record, not stored bytes, so it is serialised anew on
// each write.
constexpr auto kEnrollRequest = JsonRecord<EnrollRequest>(
    "protocol.EnrollRequest", Field("id", &EnrollRequest::ID), Field("type", &EnrollRequest::Type),
    Field("version", &EnrollRequest::Version), Field("timestamp", &EnrollRequest::Timestamp),
    Field("payload", &EnrollRequest::Payload));

// The token is a Secret: written as "***".
constexpr auto kEnrollResponse = JsonRecord<EnrollResponse>(
    "protocol.EnrollResponse", Field("agentId", &EnrollResponse::AgentID),
    Field("harbrixId", &EnrollResponse::HarbrixID),
    Field("organizationId", &EnrollResponse::OrganizationID),
    Field("agentToken", &EnrollResponse::AgentToken),
    Field("agentTokenExpiresAt", &EnrollResponse::AgentTokenExpiresAt),
    Field("protocolVersion", &EnrollResponse::ProtocolVersion),
    Field("streamUrl", &EnrollResponse::StreamURL), Field("config", &EnrollResponse::Config));

constexpr auto kTokenRefreshResponse = JsonRecord<TokenRefreshResponse>(
    "protocol.TokenRefreshResponse", Field("agentToken", &TokenRefreshResponse::AgentToken),
    Field("agentTokenExpiresAt", &TokenRefreshResponse::AgentTokenExpiresAt));

constexpr auto kErrorBodyDetail =
    JsonRecord<ErrorBodyDetail>("protocol.ErrorBodyDetail", Field("code", &ErrorBodyDetail::Code),
                                Field("message", &ErrorBodyDetail::Message));

// Wraps the detail one level down: {"error":{"code":...,"message":...}}.
constexpr auto kErrorBody =
    JsonRecord<ErrorBody>("protocol.ErrorBody", Field("error", &ErrorBody::Error));

}  // namespace

// The overloads must stay in this namespace: the NewEnvelope template calls ToJson unqualified and
// finds the right one through its argument's type. A new record needs a table and both functions.
base::OrderedJson ToJson(const HelloPayload& v) { return kHelloPayload.Write(v); }
base::Error FromJson(const base::Json& j, HelloPayload& out) { return kHelloPayload.Read(j, out); }

base::OrderedJson ToJson(const NegotiatedConf& v) { return kNegotiatedConf.Write(v); }
base::Error FromJson(const base::Json& j, NegotiatedConf& out) {
  return kNegotiatedConf.Read(j, out);
}

base::OrderedJson ToJson(const HelloAck& v) { return kHelloAck.Write(v); }
base::Error FromJson(const base::Json& j, HelloAck& out) { return kHelloAck.Read(j, out); }

base::OrderedJson ToJson(const HeartbeatPayload& v) { return kHeartbeatPayload.Write(v); }
base::Error FromJson(const base::Json& j, HeartbeatPayload& out) {
  return kHeartbeatPayload.Read(j, out);
}

base::OrderedJson ToJson(const EventPayload& v) { return kEventPayload.Write(v); }
base::Error FromJson(const base::Json& j, EventPayload& out) { return kEventPayload.Read(j, out); }

base::OrderedJson ToJson(const ProgressPayload& v) { return kProgressPayload.Write(v); }
base::Error FromJson(const base::Json& j, ProgressPayload& out) {
  return kProgressPayload.Read(j, out);
}

base::OrderedJson ToJson(const CommandError& v) { return kCommandError.Write(v); }
base::Error FromJson(const base::Json& j, CommandError& out) { return kCommandError.Read(j, out); }

base::OrderedJson ToJson(const StepResult& v) { return kStepResult.Write(v); }
base::Error FromJson(const base::Json& j, StepResult& out) { return kStepResult.Read(j, out); }

base::OrderedJson ToJson(const ResultPayload& v) { return kResultPayload.Write(v); }
base::Error FromJson(const base::Json& j, ResultPayload& out) {
  return kResultPayload.Read(j, out);
}

base::OrderedJson ToJson(const RejectedEntry& v) { return kRejectedEntry.Write(v); }
base::Error FromJson(const base::Json& j, RejectedEntry& out) {
  return kRejectedEntry.Read(j, out);
}

base::OrderedJson ToJson(const BatchResponse& v) { return kBatchResponse.Write(v); }
base::Error FromJson(const base::Json& j, BatchResponse& out) {
  return kBatchResponse.Read(j, out);
}

base::OrderedJson ToJson(const StreamClose& v) { return kStreamClose.Write(v); }
base::Error FromJson(const base::Json& j, StreamClose& out) { return kStreamClose.Read(j, out); }

base::OrderedJson ToJson(const CommandCancel& v) { return kCommandCancel.Write(v); }
base::Error FromJson(const base::Json& j, CommandCancel& out) {
  return kCommandCancel.Read(j, out);
}

base::OrderedJson ToJson(const ResultAck& v) { return kResultAck.Write(v); }
base::Error FromJson(const base::Json& j, ResultAck& out) { return kResultAck.Read(j, out); }

base::OrderedJson ToJson(const HostFact& v) { return kHostFact.Write(v); }
base::Error FromJson(const base::Json& j, HostFact& out) { return kHostFact.Read(j, out); }

base::OrderedJson ToJson(const EnrollPayload& v) { return kEnrollPayload.Write(v); }
base::Error FromJson(const base::Json& j, EnrollPayload& out) {
  return kEnrollPayload.Read(j, out);
}

base::OrderedJson ToJson(const EnrollRequest& v) { return kEnrollRequest.Write(v); }
base::Error FromJson(const base::Json& j, EnrollRequest& out) {
  return kEnrollRequest.Read(j, out);
}

// One-way for the token: the output holds "***", so it cannot be used to store the credential and
// FromJson cannot recover it from there.
base::OrderedJson ToJson(const EnrollResponse& v) { return kEnrollResponse.Write(v); }
base::Error FromJson(const base::Json& j, EnrollResponse& out) {
  return kEnrollResponse.Read(j, out);
}

base::OrderedJson ToJson(const TokenRefreshResponse& v) { return kTokenRefreshResponse.Write(v); }
base::Error FromJson(const base::Json& j, TokenRefreshResponse& out) {
  return kTokenRefreshResponse.Read(j, out);
}

base::OrderedJson ToJson(const ErrorBodyDetail& v) { return kErrorBodyDetail.Write(v); }
base::Error FromJson(const base::Json& j, ErrorBodyDetail& out) {
  return kErrorBodyDetail.Read(j, out);
}

base::OrderedJson ToJson(const ErrorBody& v) { return kErrorBody.Write(v); }
base::Error FromJson(const base::Json& j, ErrorBody& out) { return kErrorBody.Read(j, out); }

}  // namespace dovevav::protocol
