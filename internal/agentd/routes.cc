// The route reconciler's place in the agent: one pass after start-up recovery, then one
// every kRoutePassPeriod from the background loop and one soon after every command that
// started or restarted containers (their host ports may have moved).
#include <utility>

#include "internal/agentd/agent.h"
#include "internal/deploy/live_view.h"
#include "internal/protocol/catalog.h"

namespace dovevav::agentd {

void Agent::OpenReconciler() {
  proxy::ReconcilerOptions o;
  o.log = log_.With({{"component", "routes"}});
  std::shared_ptr<appstate::Store> apps = apps_;
  std::shared_ptr<docker::Client> engine = docker_;
  if (apps && engine) {
    o.live = [apps, engine](const base::Context& ctx, const proxy::Route& route) {
      return deploy::LiveColourOf(ctx, *engine, *apps, route);
    };
  }
  if (apps) {
    o.busy = [apps](const std::string& id) { return deploy::DeployInFlight(*apps, id); };
  }
  reconciler_ = std::make_unique<proxy::Reconciler>(*router_, std::move(o));
}

void Agent::ReconcileRoutes(const base::Context& ctx) {
  if (!reconciler_) return;
  auto [pass_ctx, cancel] = base::WithTimeout(ctx, kRoutePassTimeout);
  (void)reconciler_->Pass(pass_ctx);
  cancel();
}

void Agent::RequestRoutePass(std::string_view command_type) {
  if (command_type != protocol::kCmdApplicationDeploy &&
      command_type != protocol::kCmdApplicationRestart &&
      command_type != protocol::kCmdContainerStart) {
    return;
  }
  route_pass_requested_.store(true);
  KickFlush();
}

}  // namespace dovevav::agentd
