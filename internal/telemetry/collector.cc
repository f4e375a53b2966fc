/*
 * Builds a snapshot in steps: defaults first, then the host record, the agent's own figures, the
 * update record, and last the containers with the proxy record. The host record is filled in place
 * and so keeps partial readings when its source fails. Updates, containers and proxy are gathered
 * in local copies and moved in only on success, so a failure there leaves the defaults whole.
 */
#include "internal/telemetry/collector.h"

#include <chrono>

#include "internal/protocol/timestamp.h"

namespace dovevav::telemetry {

protocol::SnapshotPayload DefaultSnapshot() {
  protocol::SnapshotPayload p;
  p.Containers.clear();
  p.Postgres.clear();
  p.Storage.clear();
  p.Proxy.State = "unknown";
  p.Proxy.Health = "unknown";
  p.Proxy.ConfigHash.clear();
  p.Proxy.Certificates.clear();
  p.Updates.CheckedAt.reset();
  p.Updates.RebootRequiredSince.reset();
  p.Updates.Packages.clear();
  return p;
}

Collector::Collector(SystemCollector* sys, ContainerSource* containers, logging::Logger log,
                     base::Clock* clock)
    : sys_(sys),
      containers_(containers),
      log_(std::move(log)),
      now_(clock != nullptr ? *clock : base::RealClock()) {}

protocol::SnapshotPayload Collector::Collect(const base::Context& ctx, int64_t interval_seconds,
                                             bool include_packages,
                                             const AgentFigures& agent) const {
  protocol::SnapshotPayload p = DefaultSnapshot();
  const base::SystemTime now = now_.Now();
  p.CollectedAt = protocol::FormatTime(now);
  p.IntervalSeconds = interval_seconds;

  if (sys_ != nullptr) {
    if (base::Error err = sys_->Collect(ctx, &p.System)) {
      log_.Warn("system telemetry collection failed", {{"error", err}});
    }
  }
  // Must follow the host collection: LinuxCollector::Collect resets the whole record it is given,
  // so an offset set earlier would be lost.
  p.System.ClockOffsetSeconds = agent.clock_offset_seconds;

  p.Agent.Version = agent.version;
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - agent.started_at);
  // A start time later than now, as after the clock was set back, counts as 0: started at 10:00:05
  // and read at 10:00:00 gives -5, reported as 0.
  p.Agent.AgentUptimeSeconds = up.count() > 0 ? up.count() : 0;
  p.Agent.OutboxDepth = agent.outbox_depth;
  p.Agent.TelemetrySpoolDepth = agent.telemetry_spool_depth;
  p.Agent.LogSpoolBytes = agent.log_spool_bytes;

  if (sys_ != nullptr) {
    protocol::UpdatesTelemetry u = p.Updates;
    if (base::Error err = sys_->Updates(ctx, &u)) {
      log_.Debug("package update check failed", {{"error", err}});
    } else {
      // Only the list is dropped; the counts and the reboot figures stay.
      if (!include_packages) u.Packages.clear();
      p.Updates = std::move(u);
    }
  }

  if (containers_ != nullptr) {
    std::vector<protocol::ContainerTelemetry> list;
    // Starts from the defaults, so a source that meets no proxy container leaves "unknown" in
    // place.
    protocol::ProxyTelemetry proxy = p.Proxy;
    if (base::Error err = containers_->CollectContainers(ctx, &list, &proxy)) {
      log_.Warn("docker container list failed", {{"error", err}});
    } else {
      // The wire record holds at most this many; a source that returns more is cut short
      // rather than making the whole snapshot fail validation.
      if (list.size() > protocol::kMaxSnapshotContainers) {
        list.resize(protocol::kMaxSnapshotContainers);
      }
      p.Containers = std::move(list);
      p.Proxy = std::move(proxy);
    }
  }
  return p;
}

}  // namespace dovevav::telemetry
