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
    // The policy goes first: a container stopped with "always" would be brought back by the
    // next engine restart or reboot, and run unrouted.
    base::Error policy = engine.UpdateRestartPolicy(ctx, name, docker::RestartPolicy{"no", 0});
    if (auto err = engine.Stop(ctx, name, kDrainStopGraceSeconds)) {
      out.Stop.push_back({name, err});
      continue;
    }
    if (!remove) {
      if (policy) {
        out.Stop.push_back(
            {name, base::Wrap(policy, "stopped, but an engine restart may start it again")});
      }
      continue;
    }
    if (auto err = engine.RemoveContainer(ctx, name, /*force=*/false, /*remove_volumes=*/false)) {
      out.Remove.push_back({name, err});
    }
  }
  return out;
}

}  // namespace dovevav::deploy
