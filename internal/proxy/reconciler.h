// Keeps Caddy serving what routes.json says when something other than a deploy changed the
// picture: Caddy restarted without its last configuration (or someone loaded another), or
// the engine gave the live colour another host port when it restarted it. Each pass reads
// the table, asks the caller's engine view where each live colour listens, and has the
// router move routes whose port moved and load the table again where Caddy's running
// configuration is not what the table generates. Routes of applications with a deploy in
// flight are never touched: the deploy owns them until it ends.
//
//   proxy::Reconciler rec(router, {live_colour_fn, deploy_in_flight_fn, log});
//   rec.Pass(ctx);   // at start-up, then from the background loop
//
// Each repair is logged at warning level with the application id and what differed. Caddy
// not answering is logged once per outage and retried at the next pass.
//
// Thread-safety: Pass may be called from any thread; passes are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/logging/logger.h"
#include "internal/proxy/proxy.h"

namespace dovevav::proxy {

// What the engine says of the live colour a route serves.
struct LiveColour {
  bool known = false;  // the engine answered about the route's colour
  bool running = false;
  int64_t port = 0;  // the host port it publishes for the application's port
};

struct ReconcilerOptions {
  // The engine's view of `route`'s live colour; called with no lock held.
  std::function<LiveColour(const base::Context&, const Route&)> live;
  // True while a deploy of the application is in flight.
  std::function<bool(const std::string&)> busy;
  logging::Logger log;
};

class Reconciler {
 public:
  Reconciler(Router& router, ReconcilerOptions options);

  // One pass. Never fails: what it could not do is logged and tried again next time.
  RepairResult Pass(const base::Context& ctx);

 private:
  void Report(const RepairResult& r) REQUIRES(mu_);

  Router& router_;
  const ReconcilerOptions options_;
  base::Mutex mu_;  // one pass at a time; guards the members below
  bool caddy_down_ GUARDED_BY(mu_) = false;
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace dovevav::proxy
