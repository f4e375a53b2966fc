// The snapshot collector: assembles one "telemetry.snapshot" payload from the host collector,
// the figures the agent runtime passes in, and the containers of the local engine. It never
// fails: whatever cannot be read is logged and left at its default, and every list is
// present (encoded as [] rather than null).
//
// Thread-safe: the collector holds no mutable state; two snapshots may be collected at once
// (the host collector guards its own CPU sample).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/logging/logger.h"
#include "internal/protocol/snapshot.h"
#include "internal/telemetry/linux_collector.h"

namespace dovevav::telemetry {

// The container engine as the snapshot collector needs it. Absent (null) when the agent runs
// without an engine: the snapshot then reports no containers and the default proxy record.
class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  // Fills `containers` (at most 200) and `proxy` from the engine's containers. An error means
  // the engine could not list its containers; the outputs are then left untouched.
  virtual base::Error CollectContainers(const base::Context& ctx,
                                        std::vector<protocol::ContainerTelemetry>* containers,
                                        protocol::ProxyTelemetry* proxy) = 0;
};

// The agent's own figures for one snapshot.
struct AgentFigures {
  std::string version;
  base::SystemTime started_at;
  int64_t outbox_depth = 0;           // control lane depth
  int64_t telemetry_spool_depth = 0;  // telemetry lane depth
  int64_t log_spool_bytes = 0;        // logs lane bytes
  std::optional<double> clock_offset_seconds;
};

class Collector {
 public:
  // `sys` must outlive the collector; `containers` may be null (no engine) and, when not,
  // must outlive it too. `clock` null means the real clock.
  Collector(SystemCollector* sys, ContainerSource* containers, logging::Logger log,
            base::Clock* clock = nullptr);

  // One snapshot standing for `interval_seconds`. The package list of the updates record is
  // kept only when `include_packages` is set.
  protocol::SnapshotPayload Collect(const base::Context& ctx, int64_t interval_seconds,
                                    bool include_packages, const AgentFigures& agent) const;

 private:
  SystemCollector* sys_;
  ContainerSource* containers_;
  logging::Logger log_;
  base::Clock& now_;
};

// A snapshot with every default in place: empty lists, "unknown" proxy state and health,
// null timestamps, zeros.
protocol::SnapshotPayload DefaultSnapshot();

}  // namespace dovevav::telemetry
