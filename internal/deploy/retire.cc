#include "internal/deploy/retire.h"

namespace dovevav::deploy {

std::vector<ContainerFailure> RemoveContainers(const base::Context& ctx, docker::Client& engine,
                                               const std::vector<std::string>& names) {
  std::vector<ContainerFailure> failures;
  for (const auto& name : names) {
    if (auto err = engine.RemoveContainer(ctx, name, /*force=*/true, /*remove_volumes=*/false)) {
      failures.push_back({name, err});
    }
  }
  return failures;
}

DrainFailures StopDrained(const base::Context& ctx, docker::Client& engine,
                          const std::vector<std::string>& names, bool remove) {
  DrainFailures out;
  for (const auto& name : names) {
    if (auto err = engine.Stop(ctx, name, kDrainStopGraceSeconds)) {
      out.Stop.push_back({name, err});
      continue;
    }
    if (!remove) continue;
    if (auto err = engine.RemoveContainer(ctx, name, /*force=*/false, /*remove_volumes=*/false)) {
      out.Remove.push_back({name, err});
    }
  }
  return out;
}

}  // namespace dovevav::deploy
