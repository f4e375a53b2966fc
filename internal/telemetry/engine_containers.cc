/*
 * Turns one engine listing into container records in three phases. The calling thread first
 * selects the records, then workers inspect and sample them, each writing to its own slot, and the
 * proxy record is derived once all workers are finished. The caller's outputs are written only
 * after the listing has succeeded.
 */
#include "internal/telemetry/engine_containers.h"

#include <algorithm>
#include <atomic>

#include "internal/base/task_group.h"
#include "internal/docker/labels.h"
#include "internal/protocol/names.h"
#include "internal/protocol/snapshot.h"
#include "internal/protocol/timestamp.h"
#include "internal/telemetry/containers.h"

namespace dovevav::telemetry {

namespace {

using docker::kLabelApplicationID;
using docker::kLabelDeploymentID;
using docker::kLabelManaged;

// Go's zero time, which the engine reports for a container that never started.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// A label that is present but empty counts as missing and yields the fallback.
std::string LabelOr(const docker::Labels& labels, const char* key, const std::string& fallback) {
  auto it = labels.find(key);
  return it != labels.end() && !it->second.empty() ? it->second : fallback;
}

// Text that does not parse is treated like the zero time: no start time rather than an error.
std::optional<std::string> StartedAt(const std::string& engine_text) {
  auto t = protocol::ParseInstant(engine_text);
  if (!t.ok() || (t->Seconds == kZeroTimeSeconds && t->Nanos == 0)) return std::nullopt;
  return protocol::FormatTime(protocol::ToSystemTime(*t));
}

}  // namespace

EngineContainers::EngineContainers(docker::Client* client, int parallelism)
    : client_(client), parallelism_(std::max(parallelism, 1)) {}

base::Error EngineContainers::CollectContainers(
    const base::Context& ctx, std::vector<protocol::ContainerTelemetry>* containers,
    protocol::ProxyTelemetry* proxy) {
  auto listed = client_->List(ctx);
  if (!listed.ok()) return listed.error();

  // Select the reported containers from the listed values first (cheap, in list order, up to
  // the cap), then fill in the details of all of them a few at a time.
  std::vector<protocol::ContainerTelemetry> recs;
  for (const docker::Container& c : *listed) {
    // The cap counts selected records, not listed ones, so skipped containers use up no room.
    if (recs.size() >= protocol::kMaxSnapshotContainers) break;
    const std::string name = c.Name();
    if (name.empty()) continue;
    const std::string role(protocol::ContainerRole(name));
    if (role == protocol::kRoleUnknown) {
      auto managed = c.Labels.find(kLabelManaged);
      if (managed == c.Labels.end() || managed->second != "true") continue;
    }
    protocol::ContainerTelemetry rec;
    rec.Name = name;
    rec.Role = role;
    rec.ApplicationID =
        LabelOr(c.Labels, kLabelApplicationID, protocol::ApplicationIDFromContainer(name));
    rec.DeploymentID = LabelOr(c.Labels, kLabelDeploymentID, "");
    rec.Image = c.Image;
    rec.State = NormalizeContainerState(c.State);
    // Stays "unknown" when the inspection fails; "none" is set only after an inspection that found
    // no health status.
    rec.Health = "unknown";
    recs.push_back(std::move(rec));
  }

  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands each index to exactly one worker, so the records need no lock.
    // The vector must not grow from here on, because Sample holds pointers into it.
    for (size_t i = next++; i < recs.size(); i = next++) Sample(ctx, recs[i].Name, &recs[i]);
  };
  const size_t workers = std::min(recs.size(), static_cast<size_t>(parallelism_));
  // With one record, none, or a parallelism of 1, the work runs on the calling thread.
  if (workers <= 1) {
    worker();
  } else {
    base::TaskGroup group;
    for (size_t w = 0; w < workers; ++w) group.Go(worker);
    group.Wait();
  }

  // Has to come after the wait, since Sample may replace the listed state and sets the health read
  // here.
  for (const protocol::ContainerTelemetry& rec : recs) {
    if (rec.Role == protocol::kRoleProxy) {  // the last proxy container in list order wins
      proxy->State = ProxyStateFor(rec.State);
      proxy->Health = rec.Health;
    }
  }
  *containers = std::move(recs);
  return base::Error();
}

void EngineContainers::Sample(const base::Context& ctx, const std::string& name,
                              protocol::ContainerTelemetry* rec) const {
  // The inspection and the stats sample are independent: when one fails, the other still
  // contributes its figures.
  if (auto ins = client_->Inspect(ctx, name); ins.ok()) {
    rec->RestartCount = ins->RestartCount;
    rec->State = NormalizeContainerState(ins->State.Status);
    rec->Health = NormalizeHealth(
        ins->State.Health ? std::optional<std::string>(ins->State.Health->Status) : std::nullopt);
    rec->StartedAt = StartedAt(ins->State.StartedAt);
    // A running container has no exit code to report, so the field is left unset.
    if (!ins->State.Running) rec->ExitCode = ins->State.ExitCode;
    if (ins->HostConfig.Memory > 0) rec->MemoryLimitBytes = ins->HostConfig.Memory;
  }
  if (auto st = client_->StatsOnce(ctx, name); st.ok()) {
    rec->CPUPercent =
        ContainerCPUPercent(st->cpu_stats.cpu_usage.total_usage,
                            st->precpu_stats.cpu_usage.total_usage, st->cpu_stats.system_cpu_usage,
                            st->precpu_stats.system_cpu_usage, st->cpu_stats.online_cpus);
    rec->MemoryUsedBytes = st->MemoryUsed();
    // The limit from the container's configuration takes precedence; the one in the stats is used
    // only when the inspection gave none.
    if (!rec->MemoryLimitBytes && st->memory_stats.limit > 0) {
      rec->MemoryLimitBytes = st->memory_stats.limit;
    }
  }
}

}  // namespace dovevav::telemetry
