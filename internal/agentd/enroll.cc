// Enrollment: a one-time token from the installer buys the agent its identifiers and its
// first bearer token.
#include <unistd.h>

#include <cerrno>

#include "internal/agentd/agent.h"
#include "internal/base/build_info.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/catalog.h"

namespace dovevav::agentd {

namespace {

// Removes the file; a file that is already gone is no failure.
base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return base::Error();
  return base::Wrap(base::ErrnoError(errno), "remove {}", path);
}

}  // namespace

base::Error Agent::EnrollIfNeeded(const base::Context& ctx, const std::string& token_path) {
  // Both places must hold an ID, because they are saved one after the other below and a stop
  // between the two leaves only the first.
  if (!state_->Fields().AgentID.empty() && !cfg_->AgentID.empty()) return base::Error();

  auto content = fsutil::Real().ReadFile(token_path);
  if (!content.ok()) return base::Wrap(content.error(), "read enrollment token {}", token_path);
  const std::string token(base::TrimSpace(*content));
  if (token.empty()) return base::Errorf("read enrollment token {}: file is empty", token_path);
  // Handed over before the token goes into a request, whose error may end up in the log.
  redactor_->Add(token);

  std::string machine_id;
  // The machine ID and the host facts are best effort: a failure is logged and enrollment goes on
  // with what there is. The signing key below is required.
  if (auto m = host_->MachineID(); m.ok()) {
    machine_id = *m;
  } else {
    log_.Warn("could not read machine id", {{"error", m.error()}});
  }
  protocol::HostFact host;
  if (base::Error err = host_->Host(ctx, &host)) {
    log_.Warn("could not collect full host facts", {{"error", err}});
  }
  auto signing_key = identity_->SigningPublicKeyBase64();
  if (!signing_key.ok()) return signing_key.error();

  protocol::EnrollPayload payload;
  payload.AgentVersion = base::kAgentVersion;
  payload.ProtocolVersions = {std::string(protocol::kProtocolVersion)};
  payload.SigningPublicKey = *signing_key;
  payload.EncryptionPublicKey = identity_->EncryptionPublicKeyBase64();
  payload.MachineID = machine_id;
  payload.Host = host;
  payload.Capabilities = protocol::DefaultCapabilities();

  auto resp = client_->Enroll(ctx, token, payload);
  if (!resp.ok()) {
    const transport::HTTPError* h = transport::AsHTTPError(resp.error());
    // A conflict means the token is spent, so its file is removed and the returned error carries
    // kErrEnrollmentTokenConsumed as its cause for callers to test. Other failures leave the file
    // in place, so the token can be tried again.
    if (h != nullptr && h->Conflict()) {
      if (base::Error err = RemoveFile(token_path)) {
        log_.Error("could not delete consumed enrollment token", {{"error", err}});
      }
      // The control plane's own words when it gave any (they say the same thing again
      // otherwise).
      return base::Error::WithCause(
          h->Message.empty() ? kErrEnrollmentTokenConsumed.Message() : h->Message,
          kErrEnrollmentTokenConsumed);
    }
    return base::Wrap(resp.error(), "enroll");
  }
  redactor_->Add(resp->AgentToken.Reveal());

  // Saved ahead of the configuration: it holds the bearer token, which the one-time enrollment
  // token bought. If either save fails, the function returns before the token file is removed.
  if (base::Error err =
          state_->ApplyEnrollment(resp->AgentID, resp->HarbrixID, resp->OrganizationID,
                                  resp->AgentToken.Reveal(), resp->AgentTokenExpiresAt)) {
    return base::Wrap(err, "persist enrollment state");
  }
  // Enrollment runs before any other task of the agent, so the identifiers are written
  // without the configuration's lock (they are read without it later).
  cfg_->AgentID = resp->AgentID;
  cfg_->HarbrixID = resp->HarbrixID;
  cfg_->OrganizationID = resp->OrganizationID;
  // An empty answer keeps the protocol version already configured.
  if (!resp->ProtocolVersion.empty()) cfg_->ProtocolVersion = resp->ProtocolVersion;
  cfg_->SetNegotiatedIntervals(resp->Config.HeartbeatIntervalSeconds,
                               resp->Config.TelemetryIntervalSeconds,
                               resp->Config.LogFlushIntervalSeconds);
  if (base::Error err = cfg_->Save()) return base::Wrap(err, "persist config after enrollment");

  client_->SetAgentID(resp->AgentID);
  // From here on enrollment stands, and failures are only logged.
  if (base::Error err = state_->EnsureBootID(boot_id_)) {
    log_.Warn("could not persist boot id", {{"error", err}});
  }
  // Removed only after both saves have succeeded. If the file stays behind, the next call returns
  // at the top, since both IDs are set by then, and does not read it.
  if (base::Error err = RemoveFile(token_path)) {
    log_.Warn("could not delete enrollment token after use", {{"error", err}});
  }
  log_.Info("enrolled", {{"agentId", resp->AgentID},
                         {"harbrixId", resp->HarbrixID},
                         {"organizationId", resp->OrganizationID}});
  session_->SetReconnectReason(kReasonInitial);
  return base::Error();
}

}  // namespace dovevav::agentd
