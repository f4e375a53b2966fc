// Start-up recovery: commands the journal still shows as running were interrupted by the end
// of the previous process; the executor settles each one and their results are queued
// before the first session opens. Commands accepted but never started whose time has run out
// are settled as expired then, and at every journal collection.
#include "internal/agentd/agent.h"
#include "internal/protocol/catalog.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRecoveryTimeout = 600s;

}  // namespace

void Agent::RecoverInterruptedCommands(const base::Context& ctx) {
  auto [recover_ctx, cancel] = base::WithTimeout(ctx, kRecoveryTimeout);
  const std::vector<dispatch::RecoveryOutcome> outcomes = executor_->RecoverAll(recover_ctx);
  cancel();
  QueueSettledResults(outcomes);
  SettleExpiredCommands();
}

void Agent::SettleExpiredCommands() { QueueSettledResults(executor_->SettleExpired()); }

void Agent::QueueSettledResults(const std::vector<dispatch::RecoveryOutcome>& outcomes) {
  for (const dispatch::RecoveryOutcome& o : outcomes) {
    if (!o.Result) continue;
    if (o.Reconciled) {
      RaiseEvent(protocol::kEventDeployRecovered, "warning", "deploy_recovered:" + o.CommandID,
                 {{"commandId", o.CommandID}, {"type", o.Type}, {"status", o.Result->Status}});
    }
    auto env = NewEnvelope(protocol::kMsgCommandResult, protocol::ToJson(*o.Result));
    if (!env.ok()) {
      log_.Error("could not build the recovered command.result envelope",
                 {{"commandId", o.CommandID}, {"error", env.error()}});
      continue;
    }
    if (base::Error err = EmitControl(*env)) {
      log_.Error("could not queue the recovered command.result",
                 {{"commandId", o.CommandID}, {"error", err}});
      continue;
    }
    log_.Info("recovered an interrupted command", {{"commandId", o.CommandID},
                                                   {"type", o.Type},
                                                   {"status", o.Result->Status},
                                                   {"reconciled", o.Reconciled}});
  }
}

}  // namespace dovevav::agentd
