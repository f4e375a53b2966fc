// The container half of a snapshot, read from the local engine: every managed container
// (by its name's role, or an "hx.managed" label of exactly "true" for other names) with its
// role, application and deployment ids, normalised state and health, start time, restart
// count, exit code, CPU percentage and memory figures; plus the proxy record derived from the
// proxy container.
//
// Sampling: each stats sample makes the engine read twice, about a second per container, so
// the containers are inspected and sampled a few at a time (kSampleParallelism), one worker
// handling both the inspection and the sample of a container. The records keep the engine's
// list order. At most kMaxSnapshotContainers are reported: the first ones in list order.
//
// Failures: only a failed list is an error (the outputs are left alone); a failed inspection
// or sample leaves that container's figures at their defaults (nulls) and is not logged.
//
// Thread-safe: no state of its own besides the client, which is thread-safe; two snapshots
// may be collected at once.
#pragma once

#include <vector>

#include "internal/docker/client.h"
#include "internal/telemetry/collector.h"

namespace dovevav::telemetry {

// Containers inspected and sampled at once.
inline constexpr int kSampleParallelism = 8;

class EngineContainers final : public ContainerSource {
 public:
  // `client` must outlive this source. `parallelism` below 1 means 1.
  explicit EngineContainers(docker::Client* client, int parallelism = kSampleParallelism);

  base::Error CollectContainers(const base::Context& ctx,
                                std::vector<protocol::ContainerTelemetry>* containers,
                                protocol::ProxyTelemetry* proxy) override;

 private:
  void Sample(const base::Context& ctx, const std::string& name,
              protocol::ContainerTelemetry* rec) const;

  docker::Client* const client_;
  const int parallelism_;
};

}  // namespace dovevav::telemetry
