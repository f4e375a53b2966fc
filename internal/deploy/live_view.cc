/*
 * Keeps a process-wide count of running deploys per application and combines it with the stored
 * state and the engine's answers. A mark raises the count when built and lowers it when destroyed;
 * the in-flight check reads that count before the store. The live colour is matched against the
 * state first, and the engine is asked after that.
 */
#include "internal/deploy/live_view.h"

#include <map>
#include <mutex>
#include <utility>

namespace dovevav::deploy {
namespace {

std::mutex marks_mu;
std::map<std::string, int>& Marks() {
  static std::map<std::string, int> marks;  // application id -> deploys in flight
  return marks;
}

}  // namespace

DeployMark::DeployMark(std::string application_id) : application_id_(std::move(application_id)) {
  std::lock_guard lock(marks_mu);
  ++Marks()[application_id_];
}

DeployMark::~DeployMark() {
  std::lock_guard lock(marks_mu);
  auto it = Marks().find(application_id_);
  // Two nested marks count 2, then 1, then the entry goes, so its mere presence means a deploy is
  // running.
  if (it != Marks().end() && --it->second <= 0) Marks().erase(it);
}

bool DeployInFlight(appstate::Store& apps, const std::string& application_id) {
  {
    std::lock_guard lock(marks_mu);
    if (Marks().count(application_id) > 0) return true;
  }
  // Loaded after the mutex is released, so marks do not wait for the store.
  auto st = apps.Load(application_id);
  return !st.ok() || st->Pending.has_value();
}

proxy::LiveColour LiveColourOf(const base::Context& ctx, docker::Client& engine,
                               appstate::Store& apps, const proxy::Route& route) {
  auto st = apps.Load(route.ApplicationID);
  if (!st.ok() || st->ActiveColor != route.Color || !st->ActiveContainers ||
      st->ActiveContainers->empty() || st->ContainerPort <= 0) {
    return {};
  }
  auto info = engine.Inspect(ctx, st->ActiveContainers->front());
  if (!info.ok()) return {};
  proxy::LiveColour out;
  out.known = true;
  out.running = info->State.Running;
  if (!out.running) return out;
  // A failed port lookup still reports the colour as known and running; just the port stays at its
  // default.
  auto port = info->HostPort(static_cast<int>(st->ContainerPort));
  if (port.ok()) out.port = *port;
  return out;
}

}  // namespace dovevav::deploy
