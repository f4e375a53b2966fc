/*
 * Implements two commands that do their work through functions supplied in Deps: one collects a
 * snapshot and queues it as a message of its own, the other hands a new configuration over to be
 * applied. The registered factories decode and check the payload first, so a command object exists
 * only for a payload that passed. Execute then tests that the functions it needs are set before
 * calling them.
 */
#include "internal/dispatch/runtime_commands.h"

#include "internal/base/strings.h"
#include "internal/command/handle.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/command_payloads.h"
#include "internal/protocol/snapshot.h"

namespace dovevav::dispatch {

using command::Command;
using command::Deps;
using command::Failed;
using command::Handle;
using command::Outcome;
using command::Registry;
using command::Rejected;
using command::SimpleCommand;
using command::Succeeded;

namespace {

using base::Error;

constexpr std::string_view kInvalidPayload = "invalid_payload";
constexpr std::string_view kInternalError = "internal_error";
constexpr std::string_view kStaleRevision = "stale_revision";

// Puts "invalid_payload" in front of the parser's error, so the factories below report a malformed
// payload under one prefix.
template <typename T>
base::Result<T> DecodePayload(std::string_view payload) {
  auto decoded = protocol::ParseMessage<T>(payload);
  if (!decoded.ok()) return base::Wrap(decoded.error(), "{}", kInvalidPayload);
  return decoded;
}

class TelemetryRequest final : public SimpleCommand {
 public:
  TelemetryRequest(protocol::TelemetryRequestPayload p, Deps deps)
      : p_(std::move(p)), deps_(std::move(deps)) {}

  base::Result<Outcome> Execute(const base::Context& ctx, Handle&) override {
    // All three are tested up front, so no snapshot is collected that could not then be wrapped
    // and queued.
    if (!deps_.SnapshotFn || !deps_.NewEnvelopeFn || !deps_.EmitFn) {
      return Failed(kInternalError, "telemetry collection is not wired up in this build", false);
    }
    auto snap = deps_.SnapshotFn(ctx, p_.IncludePackages);
    // Marked retryable, since a later collection may succeed; the validation failure below is not.
    if (!snap.ok()) return Failed(kInternalError, "telemetry collection failed", true);
    if (Error err = snap->Validate()) {
      return Failed(kInvalidPayload, "collected snapshot failed local validation", false);
    }
    auto env = deps_.NewEnvelopeFn(protocol::kMsgTelemetrySnapshot, protocol::ToJson(*snap));
    // Returned as an error rather than a Failed outcome, which leaves its classification to the
    // caller.
    if (!env.ok()) return base::Wrap(env.error(), "build telemetry envelope");
    if (Error err = deps_.EmitFn(*env)) {
      return Failed(kInternalError, "could not queue telemetry snapshot", true);
    }
    // The result carries only the id of the queued envelope, by which the snapshot can be matched
    // to this command; the snapshot itself is not in it.
    return Succeeded({{"snapshotMessageId", env->ID}, {"reason", p_.Reason}});
  }

 private:
  protocol::TelemetryRequestPayload p_;
  Deps deps_;
};

class ConfigUpdate final : public SimpleCommand {
 public:
  ConfigUpdate(protocol::ConfigUpdatePayload p, Deps deps)
      : p_(std::move(p)), deps_(std::move(deps)) {}

  base::Result<Outcome> Execute(const base::Context&, Handle&) override {
    if (!deps_.ApplyConfigFn) {
      return Failed(kInternalError, "configuration persistence is not wired up in this build",
                    false);
    }
    // Every refusal, a stale revision or a failed save alike, is reported as a rejection:
    // the control plane must resend a newer revision rather than retry this one.
    if (Error err = deps_.ApplyConfigFn(p_)) return Rejected(kStaleRevision, err.Message());
    return Succeeded({{"revision", p_.Revision}});
  }

 private:
  protocol::ConfigUpdatePayload p_;
  Deps deps_;
};

}  // namespace

void RegisterRuntimeCommands(Registry& registry) {
  registry.Register(
      std::string(protocol::kCmdTelemetryRequest),
      [](std::string_view payload, const Deps& deps) -> base::Result<std::unique_ptr<Command>> {
        protocol::TelemetryRequestPayload p;
        // A blank payload is accepted and leaves the default-constructed request; anything else
        // must decode.
        if (!base::TrimSpace(payload).empty()) {
          auto decoded = DecodePayload<protocol::TelemetryRequestPayload>(payload);
          if (!decoded.ok()) return decoded.error();
          p = *decoded;
        }
        return std::unique_ptr<Command>(new TelemetryRequest(std::move(p), deps));
      });
  registry.Register(
      std::string(protocol::kCmdConfigUpdate),
      [](std::string_view payload, const Deps& deps) -> base::Result<std::unique_ptr<Command>> {
        auto decoded = DecodePayload<protocol::ConfigUpdatePayload>(payload);
        if (!decoded.ok()) return decoded.error();
        // Refused while the command is being built, so ApplyConfigFn never sees such a revision: 0
        // yields "invalid_payload: config.update revision 0 must be >= 1", and 1 is the lowest
        // that passes.
        if (decoded->Revision < 1) {
          return base::Errorf("{}: config.update revision {} must be >= 1", kInvalidPayload,
                              decoded->Revision);
        }
        return std::unique_ptr<Command>(new ConfigUpdate(*decoded, deps));
      });
}

}  // namespace dovevav::dispatch
