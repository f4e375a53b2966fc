// Command intake: nothing runs before its frame's signature, addressee and protocol version
// have been checked. Refusals are final for that delivery and tell the control plane
// nothing.
#include <string_view>

#include "internal/agentd/agent.h"
#include "internal/protocol/catalog.h"

namespace dovevav::agentd {

namespace {

// The text before the first "." (all of it when there is none).
std::string_view MajorOf(std::string_view version) { return version.substr(0, version.find('.')); }

}  // namespace

void Agent::HandleCommandFrame(const base::Context& ctx, const transport::Frame& frame) {
  if (!verifier_) {
    log_.Error("refusing command: this build has no trusted control plane signing keys");
    return;
  }
  // The verifier hands back exactly the bytes whose signature it checked; those are what the
  // journal hashes, so nothing decoded twice can differ from what was verified.
  std::string signed_bytes;
  auto env = verifier_->OpenCommandFrame(frame.Data, &signed_bytes);
  if (!env.ok()) {
    log_.Error("refusing command with an invalid signature or envelope",
               {{"streamFrameId", frame.ID}, {"error", env.error()}});
    return;
  }
  if (env->AgentID != state_->Fields().AgentID) {
    log_.Error("refusing command addressed to another agent",
               {{"commandId", env->CommandID}, {"envelopeAgentId", env->AgentID}});
    return;
  }
  const std::string_view major = MajorOf(env->Version);
  if (major.empty() || major != MajorOf(protocol::kProtocolVersion)) {
    log_.Error("refusing command with an incompatible protocol version",
               {{"commandId", env->CommandID}, {"version", env->Version}});
    return;
  }
  in_flight_.Go([this, ctx, signed_bytes = std::move(signed_bytes), env = std::move(*env)] {
    RunCommand(ctx, signed_bytes, env);
  });
}

void Agent::RunCommand(const base::Context& ctx, const std::string& signed_bytes,
                       const protocol::CommandEnvelope& env) {
  const logging::Logger log = log_.With({{"commandId", env.CommandID}, {"commandType", env.Type}});
  log.Info("command received", {{"attempt", env.Attempt}, {"resourceKey", env.ResourceKey}});
  auto outcome = executor_->Run(ctx, signed_bytes, env);
  RequestRoutePass(env.Type);
  if (!outcome.ok()) {
    log.Error("command execution failed unexpectedly", {{"error", outcome.error()}});
    return;
  }
  if (outcome->Progress) {
    auto progress =
        NewEnvelope(protocol::kMsgCommandProgress, protocol::ToJson(*outcome->Progress));
    if (progress.ok()) (void)EmitControl(*progress);
  }
  if (!outcome->Result) return;
  auto result = NewEnvelope(protocol::kMsgCommandResult, protocol::ToJson(*outcome->Result));
  if (!result.ok()) {
    log.Error("could not build command.result envelope", {{"error", result.error()}});
    return;
  }
  // The journal re-sends a result it holds after every hello acknowledgement until the
  // control plane acknowledges it, so the lane's copy then needs no flush of its own.
  const spool::Sync sync = outcome->ResultJournalled ? spool::Sync::kDeferred : spool::Sync::kNow;
  if (base::Error err = EmitControl(*result, sync)) {
    log.Error("could not queue command.result", {{"error", err}});
    return;
  }
  // The cause of a failure goes into the journal too (the logger redacts it), at warning
  // level, so that an operator finds it there without the control plane.
  const protocol::ResultPayload& res = *outcome->Result;
  std::vector<logging::Attr> attrs = {
      {"status", res.Status}, {"durationMs", res.DurationMs}, {"duplicate", outcome->Duplicate}};
  if (res.Error) {
    attrs.emplace_back("code", res.Error->Code);
    attrs.emplace_back("message", res.Error->Message);
  }
  const bool went_wrong =
      res.Status == protocol::kStatusFailed || res.Status == protocol::kStatusAborted;
  log.Log(went_wrong ? logging::Level::kWarn : logging::Level::kInfo, "command finished",
          std::move(attrs));
}

}  // namespace dovevav::agentd
