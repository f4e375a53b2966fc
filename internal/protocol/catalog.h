// The fixed catalogues of the wire model: command types with their default timeouts, event
// kinds, error codes and capabilities, and the normalisers every outgoing code and kind
// passes through.
//
// The catalogues are built once and only read afterwards; everything here is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovevav::protocol {

// Command types (an envelope's "type" for commands).
inline constexpr std::string_view kCmdApplicationDeploy = "application.deploy";
inline constexpr std::string_view kCmdApplicationRestart = "application.restart";
inline constexpr std::string_view kCmdContainerStart = "container.start";
inline constexpr std::string_view kCmdContainerStop = "container.stop";
inline constexpr std::string_view kCmdContainerRemove = "container.remove";
inline constexpr std::string_view kCmdHealthCheck = "health.check";
inline constexpr std::string_view kCmdConfigUpdate = "config.update";
inline constexpr std::string_view kCmdTelemetryRequest = "telemetry.request";

// Message types the agent sends.
inline constexpr std::string_view kMsgAgentHello = "agent.hello";
inline constexpr std::string_view kMsgAgentHeartbeat = "agent.heartbeat";
inline constexpr std::string_view kMsgTelemetrySnapshot = "telemetry.snapshot";
inline constexpr std::string_view kMsgEventRaised = "event.raised";
inline constexpr std::string_view kMsgCommandProgress = "command.progress";
inline constexpr std::string_view kMsgCommandResult = "command.result";
inline constexpr std::string_view kMsgAgentEnroll = "agent.enroll";

// Control-frame types the control plane sends.
inline constexpr std::string_view kCtlPing = "ping";
inline constexpr std::string_view kCtlHelloAck = "hello.ack";
inline constexpr std::string_view kCtlStreamClose = "stream.close";
inline constexpr std::string_view kCtlCommandCancel = "command.cancel";
inline constexpr std::string_view kCtlTokenExpiring = "token.expiring";
inline constexpr std::string_view kCtlCommandResultAck = "command.result_ack";

// The protocol version this agent writes into envelopes and announces on every request.
inline constexpr std::string_view kProtocolVersion = "1.0";

// The control plane's agent API paths.
inline constexpr std::string_view kEnrollPath = "/api/agent/v1/enroll";
inline constexpr std::string_view kMessagesPath = "/api/agent/v1/messages";
inline constexpr std::string_view kLogsPath = "/api/agent/v1/logs";
inline constexpr std::string_view kTokenRefreshPath = "/api/agent/v1/token/refresh";
inline constexpr std::string_view kStreamPath = "/api/agent/v1/stream";

// Error codes this agent produces (the full catalogue is KnownErrorCodes()).
inline constexpr std::string_view kCodeInvalidPayload = "invalid_payload";
inline constexpr std::string_view kCodeUnsupportedCommand = "unsupported_command";
inline constexpr std::string_view kCodeCommandExpired = "command_expired";
inline constexpr std::string_view kCodeResourceBusy = "resource_busy";
inline constexpr std::string_view kCodeDockerUnavailable = "docker_unavailable";
inline constexpr std::string_view kCodeImageBuildFailed = "image_build_failed";
inline constexpr std::string_view kCodeSourceFetchFailed = "source_fetch_failed";
inline constexpr std::string_view kCodeHealthCheckFailed = "health_check_failed";
inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeProxyReloadFailed = "proxy_reload_failed";
inline constexpr std::string_view kCodeSecretDecryptFailed = "secret_decrypt_failed";
inline constexpr std::string_view kCodeAgentRestarted = "agent_restarted";
inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeInternalError = "internal_error";
inline constexpr std::string_view kCodeUnknown = "unknown";
inline constexpr std::string_view kCodeStaleRevision = "stale_revision";

// Event kinds this agent raises (the full catalogue is KnownEventKinds()).
inline constexpr std::string_view kEventDiskPressure = "disk_pressure";
inline constexpr std::string_view kEventInodePressure = "inode_pressure";
inline constexpr std::string_view kEventRebootRequired = "reboot_required";
inline constexpr std::string_view kEventSecurityUpdatesAvailable = "security_updates_available";
inline constexpr std::string_view kEventDockerUnavailable = "docker_unavailable";
inline constexpr std::string_view kEventClockSkew = "clock_skew";
inline constexpr std::string_view kEventSpoolOverflow = "spool_overflow";
inline constexpr std::string_view kEventDeployRecovered = "deploy_recovered";

// The resource key that excludes every other command while held.
inline constexpr std::string_view kSystemResource = "system";

// One command type of the catalogue.
struct CommandTypeInfo {
  std::string_view type;
  int64_t default_timeout_seconds;
  bool implemented;  // whether this agent runs it; others get "unsupported_command"
};

// Every command type the protocol knows, in catalogue order.
const std::vector<CommandTypeInfo>& CommandTypes();

// Command type -> default timeout in seconds.
const std::map<std::string, int64_t, std::less<>>& CommandTimeouts();

// The default timeout of `type`, or nullopt for a type outside the catalogue.
std::optional<int64_t> DefaultTimeoutSeconds(std::string_view type);

// The 17 event kinds, in catalogue order.
const std::vector<std::string>& KnownEventKinds();

// The 28 error codes, in catalogue order.
const std::vector<std::string>& KnownErrorCodes();

// Capabilities sent in the hello and the enrolment request, in this order.
const std::vector<std::string>& DefaultCapabilities();

// `code` when it is a known error code, otherwise "unknown".
std::string NormalizeErrorCode(std::string_view code);

// `kind` when it is a known event kind, otherwise "unknown".
std::string NormalizeEventKind(std::string_view kind);

// True exactly for the resource key "system".
bool IsExclusiveResource(std::string_view resource_key);

}  // namespace dovevav::protocol
