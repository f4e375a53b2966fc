/*
 * Compares the port stored for each route with the port its live colour publishes, and hands the
 * differences to the router in one Repair call. A route table that cannot be read ends the pass
 * before the engine is asked anything. last_error_ and caddy_down_ outlive a pass, so a failure
 * that persists with the same text is logged once, and again only after a success or another
 * error.
 */
#include "internal/proxy/reconciler.h"

#include <utility>
#include <vector>

namespace dovevav::proxy {

Reconciler::Reconciler(Router& router, ReconcilerOptions options)
    : router_(router), options_(std::move(options)) {}

RepairResult Reconciler::Pass(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  const logging::Logger& log = options_.log;
  auto routes = router_.Routes();
  if (!routes.ok()) {
    if (routes.error().Message() != last_error_) {
      last_error_ = routes.error().Message();
      log.Warn("route reconciliation could not read the route table", {{"error", routes.error()}});
    }
    return {};
  }
  std::vector<PortMove> moves;
  for (const auto& [id, route] : *routes) {
    if (route.UpstreamPort <= 0 || !options_.live) continue;
    if (options_.busy && options_.busy(id)) continue;
    const LiveColour live = options_.live(ctx, route);
    if (!live.known || !live.running || live.port <= 0) continue;
    // With 8081 stored and 8085 reported the move is {id, 8081, 8085}; Repair drops it if the
    // stored port is no longer 8081.
    if (live.port != route.UpstreamPort) moves.push_back({id, route.UpstreamPort, live.port});
  }
  // Called even when moves is empty, because Repair also compares Caddy's running configuration
  // with the table. It gets busy as well, since a deploy may have started after the loop asked.
  auto repaired = router_.Repair(ctx, moves, options_.busy);
  if (!repaired.ok()) {
    if (repaired.error().Message() != last_error_) {
      last_error_ = repaired.error().Message();
      log.Warn("route reconciliation failed", {{"error", repaired.error()}});
    }
    return {};
  }
  last_error_.clear();
  Report(*repaired);
  return *repaired;
}

void Reconciler::Report(const RepairResult& r) {
  const logging::Logger& log = options_.log;
  for (const PortMove& m : r.moved) {
    log.Warn("live colour's host port moved; route repaired",
             {{"applicationId", m.ApplicationID}, {"from", m.From}, {"to", m.To}});
  }
  if (!r.admin_answered) {
    if (!caddy_down_) {
      log.Warn("caddy admin endpoint not answering; routes are checked again at the next pass");
    }
    caddy_down_ = true;
    return;
  }
  if (caddy_down_) log.Info("caddy admin endpoint answering again");
  caddy_down_ = false;
  if (!r.differed) return;
  for (const std::string& id : r.missing) {
    log.Warn(
        "caddy's running configuration did not route the application; route table loaded again",
        {{"applicationId", id}});
  }
  // A difference that leaves every expected address dialled, such as a changed host name, names no
  // application and is reported here.
  if (r.missing.empty()) {
    log.Warn("caddy's running configuration differed from the route table; loaded it again");
  }
}

}  // namespace dovevav::proxy
