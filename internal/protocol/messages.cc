#include "internal/protocol/messages.h"

#include "internal/protocol/jsonutil.h"

namespace dovevav::protocol {

namespace {

// A free-form member read leniently: an object, or null (left alone); anything else is a
// type error naming the field.
void GetObject(FieldReader& r, const base::Json& j, std::string_view record,
               std::string_view name, base::Json& out) {
  if (r.Err()) return;
  const base::Json* v = base::FindMember(j, name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) {
    r.Fail(base::Errorf("json: cannot unmarshal {} into field {}.{} of type map[string]any",
                        base::JsonTypeName(*v), record, name));
    return;
  }
  out = *v;
}

}  // namespace

int64_t ProgressPercent(int64_t step_index, int64_t step_count) {
  if (step_count < 1) return 0;
  return step_index * 100 / step_count;
}

std::string Batch::Marshal() const {
  std::vector<std::string> envelopes;
  envelopes.reserve(Messages.size());
  for (const auto& m : Messages) envelopes.push_back(m.Marshal());
  return MarshalBatch(BatchID, envelopes);
}

// ---- writers ----

base::OrderedJson ToJson(const HelloPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["agentVersion"] = v.AgentVersion;
  j["protocolVersions"] = ListJson(v.ProtocolVersions);
  j["capabilities"] = ListJson(v.Capabilities);
  j["startedAt"] = v.StartedAt;
  j["bootId"] = v.BootID;
  j["reconnectReason"] = v.ReconnectReason;
  j["pendingOutboxCount"] = v.PendingOutboxCount;
  j["runningCommandIds"] = ListJson(v.RunningCommandIDs);
  if (!v.LastAcknowledgedMessageID.empty()) {
    j["lastAcknowledgedMessageId"] = v.LastAcknowledgedMessageID;
  }
  return j;
}

base::OrderedJson ToJson(const NegotiatedConf& v) {
  base::OrderedJson j = base::OrderedJson::object();
  if (v.HeartbeatIntervalSeconds != 0) j["heartbeatIntervalSeconds"] = v.HeartbeatIntervalSeconds;
  if (v.TelemetryIntervalSeconds != 0) j["telemetryIntervalSeconds"] = v.TelemetryIntervalSeconds;
  if (v.LogFlushIntervalSeconds != 0) j["logFlushIntervalSeconds"] = v.LogFlushIntervalSeconds;
  if (v.MaxBatchMessages != 0) j["maxBatchMessages"] = v.MaxBatchMessages;
  if (v.MaxBatchBytes != 0) j["maxBatchBytes"] = v.MaxBatchBytes;
  return j;
}

base::OrderedJson ToJson(const HelloAck& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = v.Type;
  j["protocolVersion"] = v.ProtocolVersion;
  j["serverTime"] = v.ServerTime;
  if (!v.MinimumAgentVersion.empty()) j["minimumAgentVersion"] = v.MinimumAgentVersion;
  j["config"] = ToJson(v.Config);
  j["pendingCommandCount"] = v.PendingCommandCount;
  return j;
}

base::OrderedJson ToJson(const HeartbeatPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["agentVersion"] = v.AgentVersion;
  j["uptimeSeconds"] = v.UptimeSeconds;
  j["agentUptimeSeconds"] = v.AgentUptimeSeconds;
  j["runningCommandIds"] = ListJson(v.RunningCommandIDs);
  j["outboxDepth"] = v.OutboxDepth;
  j["telemetrySpoolDepth"] = v.TelemetrySpoolDepth;
  j["degraded"] = v.Degraded;
  j["degradedReasons"] = ListJson(v.DegradedReasons);
  return j;
}

base::OrderedJson ToJson(const EventPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["eventId"] = v.EventID;
  j["kind"] = v.Kind;
  j["severity"] = v.Severity;
  j["observedAt"] = v.ObservedAt;
  j["dedupeKey"] = v.DedupeKey;
  j["data"] = ObjectJson(v.Data);
  return j;
}

base::OrderedJson ToJson(const ProgressPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["commandId"] = v.CommandID;
  j["sequence"] = v.Sequence;
  j["step"] = v.Step;
  j["stepIndex"] = v.StepIndex;
  j["stepCount"] = v.StepCount;
  j["percent"] = v.Percent;
  if (!v.Message.empty()) j["message"] = v.Message;
  j["startedAt"] = v.StartedAt;
  return j;
}

base::OrderedJson ToJson(const CommandError& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  j["retryable"] = v.Retryable;
  if (v.Details.is_object() && !v.Details.empty()) j["details"] = ObjectJson(v.Details);
  return j;
}

base::OrderedJson ToJson(const StepResult& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["step"] = v.Step;
  j["status"] = v.Status;
  j["durationMs"] = v.DurationMs;
  return j;
}

base::OrderedJson ToJson(const ResultPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["commandId"] = v.CommandID;
  j["status"] = v.Status;
  j["startedAt"] = v.StartedAt;
  j["finishedAt"] = v.FinishedAt;
  j["durationMs"] = v.DurationMs;
  j["attempt"] = v.Attempt;
  j["result"] = ObjectJson(v.Result);
  j["error"] = v.Error ? ToJson(*v.Error) : base::OrderedJson(nullptr);
  if (!v.Steps.empty()) j["steps"] = ListJson(v.Steps);
  return j;
}

base::OrderedJson ToJson(const RejectedEntry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["code"] = v.Code;
  j["message"] = v.Message;
  j["permanent"] = v.Permanent;
  return j;
}

base::OrderedJson ToJson(const BatchResponse& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["accepted"] = ListJson(v.Accepted);
  j["rejected"] = ListJson(v.Rejected);
  j["serverTime"] = v.ServerTime;
  return j;
}

base::OrderedJson ToJson(const StreamClose& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = v.Type;
  j["reason"] = v.Reason;
  j["reconnectAfterSeconds"] = v.ReconnectAfterSeconds;
  return j;
}

base::OrderedJson ToJson(const CommandCancel& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = v.Type;
  j["targetCommandId"] = v.TargetCommandID;
  j["reason"] = v.Reason;
  j["graceSeconds"] = v.GraceSeconds;
  return j;
}

base::OrderedJson ToJson(const ResultAck& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = v.Type;
  j["commandId"] = v.CommandID;
  j["receivedAt"] = v.ReceivedAt;
  return j;
}

base::OrderedJson ToJson(const HostFact& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["hostname"] = v.Hostname;
  j["os"] = v.OS;
  j["kernel"] = v.Kernel;
  j["arch"] = v.Arch;
  j["cpuCores"] = v.CPUCores;
  j["memoryTotalBytes"] = v.MemoryTotalBytes;
  j["diskTotalBytes"] = v.DiskTotalBytes;
  j["primaryIpv4"] = v.PrimaryIPv4;
  if (!v.PrimaryIPv6.empty()) j["primaryIpv6"] = v.PrimaryIPv6;
  return j;
}

base::OrderedJson ToJson(const EnrollPayload& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["agentVersion"] = v.AgentVersion;
  j["protocolVersions"] = ListJson(v.ProtocolVersions);
  j["signingPublicKey"] = v.SigningPublicKey;
  j["encryptionPublicKey"] = v.EncryptionPublicKey;
  j["machineId"] = v.MachineID;
  j["host"] = ToJson(v.Host);
  j["capabilities"] = ListJson(v.Capabilities);
  return j;
}

base::OrderedJson ToJson(const EnrollRequest& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["version"] = v.Version;
  j["timestamp"] = v.Timestamp;
  j["payload"] = ToJson(v.Payload);
  return j;
}

base::OrderedJson ToJson(const EnrollResponse& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["agentId"] = v.AgentID;
  j["harbrixId"] = v.HarbrixID;
  j["organizationId"] = v.OrganizationID;
  j["agentToken"] = ToJson(v.AgentToken);
  j["agentTokenExpiresAt"] = v.AgentTokenExpiresAt;
  j["protocolVersion"] = v.ProtocolVersion;
  j["streamUrl"] = v.StreamURL;
  j["config"] = ToJson(v.Config);
  return j;
}

base::OrderedJson ToJson(const TokenRefreshResponse& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["agentToken"] = ToJson(v.AgentToken);
  j["agentTokenExpiresAt"] = v.AgentTokenExpiresAt;
  return j;
}

base::OrderedJson ToJson(const ErrorBodyDetail& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  return j;
}

base::OrderedJson ToJson(const ErrorBody& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["error"] = ToJson(v.Error);
  return j;
}

// ---- readers ----

base::Error FromJson(const base::Json& j, HelloPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "HelloPayload");
  FieldReader r(j, "HelloPayload");
  r.Get("agentVersion", out.AgentVersion)
      .Get("protocolVersions", out.ProtocolVersions)
      .Get("capabilities", out.Capabilities)
      .Get("startedAt", out.StartedAt)
      .Get("bootId", out.BootID)
      .Get("reconnectReason", out.ReconnectReason)
      .Get("pendingOutboxCount", out.PendingOutboxCount)
      .Get("runningCommandIds", out.RunningCommandIDs)
      .Get("lastAcknowledgedMessageId", out.LastAcknowledgedMessageID);
  return r.Err();
}

base::Error FromJson(const base::Json& j, NegotiatedConf& out) {
  if (!j.is_object()) return NotAnObject(j, "NegotiatedConf");
  FieldReader r(j, "NegotiatedConf");
  r.Get("heartbeatIntervalSeconds", out.HeartbeatIntervalSeconds)
      .Get("telemetryIntervalSeconds", out.TelemetryIntervalSeconds)
      .Get("logFlushIntervalSeconds", out.LogFlushIntervalSeconds)
      .Get("maxBatchMessages", out.MaxBatchMessages)
      .Get("maxBatchBytes", out.MaxBatchBytes);
  return r.Err();
}

base::Error FromJson(const base::Json& j, HelloAck& out) {
  if (!j.is_object()) return NotAnObject(j, "HelloAck");
  FieldReader r(j, "HelloAck");
  r.Get("type", out.Type)
      .Get("protocolVersion", out.ProtocolVersion)
      .Get("serverTime", out.ServerTime)
      .Get("minimumAgentVersion", out.MinimumAgentVersion)
      .Get("config", out.Config)
      .Get("pendingCommandCount", out.PendingCommandCount);
  return r.Err();
}

base::Error FromJson(const base::Json& j, HeartbeatPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "HeartbeatPayload");
  FieldReader r(j, "HeartbeatPayload");
  r.Get("agentVersion", out.AgentVersion)
      .Get("uptimeSeconds", out.UptimeSeconds)
      .Get("agentUptimeSeconds", out.AgentUptimeSeconds)
      .Get("runningCommandIds", out.RunningCommandIDs)
      .Get("outboxDepth", out.OutboxDepth)
      .Get("telemetrySpoolDepth", out.TelemetrySpoolDepth)
      .Get("degraded", out.Degraded)
      .Get("degradedReasons", out.DegradedReasons);
  return r.Err();
}

base::Error FromJson(const base::Json& j, EventPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "EventPayload");
  FieldReader r(j, "EventPayload");
  r.Get("eventId", out.EventID)
      .Get("kind", out.Kind)
      .Get("severity", out.Severity)
      .Get("observedAt", out.ObservedAt)
      .Get("dedupeKey", out.DedupeKey);
  GetObject(r, j, "EventPayload", "data", out.Data);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ProgressPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "ProgressPayload");
  FieldReader r(j, "ProgressPayload");
  r.Get("commandId", out.CommandID)
      .Get("sequence", out.Sequence)
      .Get("step", out.Step)
      .Get("stepIndex", out.StepIndex)
      .Get("stepCount", out.StepCount)
      .Get("percent", out.Percent)
      .Get("message", out.Message)
      .Get("startedAt", out.StartedAt);
  return r.Err();
}

base::Error FromJson(const base::Json& j, CommandError& out) {
  if (!j.is_object()) return NotAnObject(j, "CommandError");
  FieldReader r(j, "CommandError");
  r.Get("code", out.Code).Get("message", out.Message).Get("retryable", out.Retryable);
  GetObject(r, j, "CommandError", "details", out.Details);
  return r.Err();
}

base::Error FromJson(const base::Json& j, StepResult& out) {
  if (!j.is_object()) return NotAnObject(j, "StepResult");
  FieldReader r(j, "StepResult");
  r.Get("step", out.Step).Get("status", out.Status).Get("durationMs", out.DurationMs);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ResultPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "ResultPayload");
  FieldReader r(j, "ResultPayload");
  r.Get("commandId", out.CommandID)
      .Get("status", out.Status)
      .Get("startedAt", out.StartedAt)
      .Get("finishedAt", out.FinishedAt)
      .Get("durationMs", out.DurationMs)
      .Get("attempt", out.Attempt);
  GetObject(r, j, "ResultPayload", "result", out.Result);
  r.Get("error", out.Error).Get("steps", out.Steps);
  return r.Err();
}

base::Error FromJson(const base::Json& j, RejectedEntry& out) {
  if (!j.is_object()) return NotAnObject(j, "RejectedEntry");
  FieldReader r(j, "RejectedEntry");
  r.Get("id", out.ID)
      .Get("code", out.Code)
      .Get("message", out.Message)
      .Get("permanent", out.Permanent);
  return r.Err();
}

base::Error FromJson(const base::Json& j, BatchResponse& out) {
  if (!j.is_object()) return NotAnObject(j, "BatchResponse");
  FieldReader r(j, "BatchResponse");
  r.Get("accepted", out.Accepted).Get("rejected", out.Rejected).Get("serverTime", out.ServerTime);
  return r.Err();
}

base::Error FromJson(const base::Json& j, StreamClose& out) {
  if (!j.is_object()) return NotAnObject(j, "StreamClose");
  FieldReader r(j, "StreamClose");
  r.Get("type", out.Type)
      .Get("reason", out.Reason)
      .Get("reconnectAfterSeconds", out.ReconnectAfterSeconds);
  return r.Err();
}

base::Error FromJson(const base::Json& j, CommandCancel& out) {
  if (!j.is_object()) return NotAnObject(j, "CommandCancel");
  FieldReader r(j, "CommandCancel");
  r.Get("type", out.Type)
      .Get("targetCommandId", out.TargetCommandID)
      .Get("reason", out.Reason)
      .Get("graceSeconds", out.GraceSeconds);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ResultAck& out) {
  if (!j.is_object()) return NotAnObject(j, "ResultAck");
  FieldReader r(j, "ResultAck");
  r.Get("type", out.Type).Get("commandId", out.CommandID).Get("receivedAt", out.ReceivedAt);
  return r.Err();
}

base::Error FromJson(const base::Json& j, HostFact& out) {
  if (!j.is_object()) return NotAnObject(j, "HostFact");
  FieldReader r(j, "HostFact");
  r.Get("hostname", out.Hostname)
      .Get("os", out.OS)
      .Get("kernel", out.Kernel)
      .Get("arch", out.Arch)
      .Get("cpuCores", out.CPUCores)
      .Get("memoryTotalBytes", out.MemoryTotalBytes)
      .Get("diskTotalBytes", out.DiskTotalBytes)
      .Get("primaryIpv4", out.PrimaryIPv4)
      .Get("primaryIpv6", out.PrimaryIPv6);
  return r.Err();
}

base::Error FromJson(const base::Json& j, EnrollPayload& out) {
  if (!j.is_object()) return NotAnObject(j, "EnrollPayload");
  FieldReader r(j, "EnrollPayload");
  r.Get("agentVersion", out.AgentVersion)
      .Get("protocolVersions", out.ProtocolVersions)
      .Get("signingPublicKey", out.SigningPublicKey)
      .Get("encryptionPublicKey", out.EncryptionPublicKey)
      .Get("machineId", out.MachineID)
      .Get("host", out.Host)
      .Get("capabilities", out.Capabilities);
  return r.Err();
}

base::Error FromJson(const base::Json& j, EnrollRequest& out) {
  if (!j.is_object()) return NotAnObject(j, "EnrollRequest");
  FieldReader r(j, "EnrollRequest");
  r.Get("id", out.ID)
      .Get("type", out.Type)
      .Get("version", out.Version)
      .Get("timestamp", out.Timestamp)
      .Get("payload", out.Payload);
  return r.Err();
}

base::Error FromJson(const base::Json& j, EnrollResponse& out) {
  if (!j.is_object()) return NotAnObject(j, "EnrollResponse");
  FieldReader r(j, "EnrollResponse");
  r.Get("agentId", out.AgentID)
      .Get("harbrixId", out.HarbrixID)
      .Get("organizationId", out.OrganizationID)
      .Get("agentToken", out.AgentToken)
      .Get("agentTokenExpiresAt", out.AgentTokenExpiresAt)
      .Get("protocolVersion", out.ProtocolVersion)
      .Get("streamUrl", out.StreamURL)
      .Get("config", out.Config);
  return r.Err();
}

base::Error FromJson(const base::Json& j, TokenRefreshResponse& out) {
  if (!j.is_object()) return NotAnObject(j, "TokenRefreshResponse");
  FieldReader r(j, "TokenRefreshResponse");
  r.Get("agentToken", out.AgentToken).Get("agentTokenExpiresAt", out.AgentTokenExpiresAt);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ErrorBodyDetail& out) {
  if (!j.is_object()) return NotAnObject(j, "ErrorBodyDetail");
  FieldReader r(j, "ErrorBodyDetail");
  r.Get("code", out.Code).Get("message", out.Message);
  return r.Err();
}

base::Error FromJson(const base::Json& j, ErrorBody& out) {
  if (!j.is_object()) return NotAnObject(j, "ErrorBody");
  FieldReader r(j, "ErrorBody");
  r.Get("error", out.Error);
  return r.Err();
}

}  // namespace dovevav::protocol
