// What the route reconciler needs to know of the deploys: whether one of an application is
// in flight (its Pending record, or a deploy of this process that has not written one yet),
// and where the engine says the application's live colour listens now.
//
// Thread-safe: the marks are kept under a mutex of their own; the stores and the engine
// client are thread-safe.
#pragma once

#include <string>

#include "internal/appstate/appstate.h"
#include "internal/base/context.h"
#include "internal/docker/client.h"
#include "internal/proxy/reconciler.h"

namespace dovevav::deploy {

// Marks a deploy of the application as in flight for the mark's lifetime (marks nest).
class DeployMark {
 public:
  explicit DeployMark(std::string application_id);
  ~DeployMark();
  DeployMark(const DeployMark&) = delete;
  DeployMark& operator=(const DeployMark&) = delete;

 private:
  const std::string application_id_;
};

// A mark of this process, or a Pending record in the application's state (a state that
// cannot be read counts as in flight: nothing is repaired on a guess).
bool DeployInFlight(appstate::Store& apps, const std::string& application_id);

// The engine's view of the colour `route` serves: unknown when the application state names
// another live colour or no container, or the engine cannot inspect the first container.
proxy::LiveColour LiveColourOf(const base::Context& ctx, docker::Client& engine,
                               appstate::Store& apps, const proxy::Route& route);

}  // namespace dovevav::deploy
