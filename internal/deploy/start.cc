#include "internal/deploy/start.h"

#include <algorithm>

#include "internal/base/crash_point.h"
#include "internal/deploy/plan.h"
#include "internal/docker/labels.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/names.h"
#include "internal/redact/redactor.h"

namespace dovevav::deploy {
namespace {

std::string Redacted(const redact::Redactor* r, const base::Error& err) {
  return r ? r->Line(err.Message()) : err.Message();
}

StepFailure Internal(std::string message) {
  return StepFailure{std::string(protocol::kCodeInternalError), std::move(message), true};
}

}  // namespace

base::Result<std::vector<std::string>> ColorContainers(const base::Context& ctx,
                                                       docker::Client& engine,
                                                       const std::string& application_id,
                                                       const std::string& color) {
  std::vector<std::string> names;
  if (color.empty()) return names;
  auto list =
      engine.ListByLabel(ctx, {std::string(docker::kLabelApplicationID) + "=" + application_id,
                               std::string(docker::kLabelColor) + "=" + color});
  if (!list.ok()) return list.error();
  for (const auto& c : *list) {
    std::string name = c.Name();
    if (!name.empty()) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Reusable(const base::Context& ctx, docker::Client& engine, const protocol::DeployPayload& p,
              const std::vector<std::string>& names) {
  if (static_cast<int64_t>(names.size()) != p.Runtime.Replicas) return false;
  if (p.Strategy.Kind == kStrategyRecreate) return false;
  const base::Context keep = base::WithoutCancel(ctx);
  for (const auto& name : names) {
    auto in = engine.Inspect(keep, name);
    if (!in.ok()) return false;
    auto it = in->Config.Labels.find(docker::kLabelDeploymentID);
    if (it == in->Config.Labels.end() || it->second != p.DeploymentID) return false;
  }
  return true;
}

CreateColorResult CreateColor(const base::Context& ctx, docker::Client& engine,
                              const protocol::DeployPayload& p, Replica replica,
                              const std::function<void(const std::string&)>& on_created,
                              const redact::Redactor* redactor) {
  CreateColorResult out;
  for (int64_t n = 1; n <= p.Runtime.Replicas; ++n) {
    const std::string name = protocol::AppContainerName(p.ApplicationID, replica.Color, n);
    replica.Index = n;
    const docker::CreateConfig config = CreateConfig(p, replica);
    if (engine.Inspect(ctx, name).ok()) {
      if (auto err = engine.RemoveContainer(ctx, name, /*force=*/true, /*remove_volumes=*/false)) {
        out.Failure = Internal("could not remove a leftover container named " + name);
        return out;
      }
    }
    auto id = engine.CreateContainer(ctx, name, config);
    if (!id.ok()) {
      out.Failure =
          Internal("could not create container " + name + ": " + Redacted(redactor, id.error()));
      return out;
    }
    out.Names.push_back(name);
    if (on_created) on_created(name);
    base::CrashPoint("deploy.replica_created");
    if (auto err = engine.Start(ctx, name)) {
      out.Failure = Internal("could not start container " + name + ": " + Redacted(redactor, err));
      return out;
    }
    base::CrashPoint("deploy.replica_started");
  }
  return out;
}

base::Result<int> PublishedPort(const base::Context& ctx, docker::Client& engine,
                                const std::string& name, int64_t container_port) {
  auto in = engine.Inspect(ctx, name);
  if (!in.ok()) return in.error();
  return in->HostPort(static_cast<int>(container_port));
}

}  // namespace dovevav::deploy
