// The background loop (heartbeat, telemetry, flush tick, backoff reset, journal collection),
// the events the agent raises, its snapshot and its configuration updates.
#include <cmath>

#include "internal/agentd/agent.h"
#include "internal/base/build_info.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

namespace {

// Also bounds how long a route pass request can wait, since the loop looks at the request flag
// only after it wakes.
constexpr base::Duration kFlushPeriod = 500ms;
constexpr base::Duration kBackoffResetPeriod = 5s;
constexpr base::Duration kJournalGCPeriod = 1h;
constexpr base::Duration kHeartbeatTimeout = 20s;
constexpr base::Duration kTelemetryTimeout = 30s;
// Applied in both directions; an offset of exactly 30.0 either way does not count as skew.
constexpr double kClockSkewLimitSeconds = 30.0;
constexpr double kInodeLimitPercent = 85.0;

// A periodic timer on the agent's clock. A tick missed while the loop was busy is delivered
// once, late; the ticks missed beyond it are dropped and the timer keeps its phase.
struct Ticker {
  // Must be positive, because Advance divides by it. Jitter keeps to this by turning an interval
  // of zero or less into one second.
  base::Duration period;
  base::SteadyTime due;

  void Arm(base::SteadyTime now, base::Duration p) {
    period = p;
    due = now + p;
  }
  bool Due(base::SteadyTime now) const { return due <= now; }
  // Called when the tick due is delivered at `now`.
  void Advance(base::SteadyTime now) {
    // The new due time lands strictly after now. With a 500ms period, a tick due at 10.0s and
    // delivered at 11.2s first moves to 10.5s; that is still past by 0.7s, so 0.7 / 0.5 + 1 = 2
    // more periods are added and the next tick is due at 11.5s.
    due += period;
    if (due <= now) due += ((now - due) / period + 1) * period;
  }
};

}  // namespace

// Returns d lengthened by a pseudo-random amount below a tenth of it, never shortened: 60s gives
// at least 60s and less than 66s. BackgroundLoop uses the result as the timer's period, so the
// spread is drawn once per Arm and not afresh at each tick.
base::Duration Agent::Jitter(base::Duration d) {
  if (d <= base::Duration(0)) return 1s;
  const uint64_t span = static_cast<uint64_t>((d / 10).count());
  // A duration below ten clock ticks has no room for jitter, and a zero span would make the modulo
  // below divide by zero.
  if (span == 0) return d;
  // The generator's state moves on under the lock, so concurrent callers each take a step of their
  // own.
  base::MutexLock lock(jitter_mu_);
  // splitmix64: statistically fine for spreading timers, and cheap.
  uint64_t z = (jitter_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return d + base::Duration(static_cast<int64_t>(z % span));
}

void Agent::KickFlush() { flusher_->Kick(); }

// Runs all periodic work on one thread, one step after another, so a slow step delays those behind
// it. That is why host collection and heartbeat sends carry timeouts. The context is checked
// before and after each sleep, not between the steps of a round.
void Agent::BackgroundLoop(const base::Context& ctx) {
  base::SteadyTime now = clock_.SteadyNow();
  Ticker heartbeat, telemetry, flush, reset, gc, routes;
  heartbeat.Arm(now, Jitter(cfg_->HeartbeatInterval()));
  int64_t telemetry_seconds = cfg_->TelemetrySeconds();
  telemetry.Arm(now, Jitter(std::chrono::seconds(telemetry_seconds)));
  flush.Arm(now, kFlushPeriod);
  reset.Arm(now, kBackoffResetPeriod);
  gc.Arm(now, kJournalGCPeriod);
  routes.Arm(now, kRoutePassPeriod);
  Ticker* all[] = {&heartbeat, &telemetry, &flush, &reset, &gc, &routes};

  while (!ctx.Done()) {
    base::SteadyTime next = heartbeat.due;
    for (const Ticker* t : all) next = std::min(next, t->due);
    // Sleep until the next tick, or until an emitted message asks for a prompt flush.
    bool kicked = flusher_->SleepUntilKicked(ctx, next);
    if (ctx.Done()) return;

    // Read once per round: each check below compares against this time, and a timer that falls due
    // while a step is working is picked up in the next round.
    now = clock_.SteadyNow();
    if (flush.Due(now)) {
      flush.Advance(now);
      // A timed flush and a kick share one path, so both arriving together cause a single flush.
      // While disconnected neither sends, and a later tick tries again.
      kicked = true;
    }
    if (kicked && session_->Connected()) FlushAll(ctx);
    if (heartbeat.Due(now)) {
      heartbeat.Advance(now);
      Heartbeat(ctx);
    }
    if (telemetry.Due(now)) {
      telemetry.Advance(now);
      CollectTelemetry(ctx);
      // Worked out again after each collection, since a configuration update or the time spent
      // offline may have changed it. The change is noticed only here: after a long outage the 900s
      // interval, with jitter up to 990s, runs out before the configured one returns.
      const int64_t seconds = TelemetryIntervalSeconds();
      if (seconds != telemetry_seconds) {
        telemetry_seconds = seconds;
        // Takes a fresh clock reading because the collection above may have used much of its 30s
        // budget, which would make the first new interval too short.
        telemetry.Arm(clock_.SteadyNow(), Jitter(std::chrono::seconds(seconds)));
        log_.Info("telemetry interval changed", {{"seconds", seconds}});
      }
    }
    if (reset.Due(now)) {
      reset.Advance(now);
      // The backoff is asked only while connected; the short circuit leaves it untouched
      // otherwise.
      if (session_->Connected() && backoff_->MaybeReset()) {
        log_.Debug("backoff counter reset after a stable connection");
      }
    }
    if (gc.Due(now)) {
      gc.Advance(now);
      SettleExpiredCommands();
      CollectJournal(/*at_startup=*/false);
      PruneDeadLetters();
      ExpireRetainedColours(ctx);
    }
    // Cleared before the pass, so a request made while ReconcileRoutes runs stays set for the next
    // round. Doing the exchange outside the condition also lets one pass serve both a due timer
    // and a request.
    const bool route_pass_asked = route_pass_requested_.exchange(false);
    if (routes.Due(now) || route_pass_asked) {
      // A requested pass leaves the timer's schedule alone.
      if (routes.Due(now)) routes.Advance(now);
      ReconcileRoutes(ctx);
    }
    if (seams_.background_round) seams_.background_round(now);
  }
}

// A failed collection is logged and does not stop the caller. The removed count is reported on its
// own, even beside an error; at_startup only picks the wording.
void Agent::CollectJournal(bool at_startup) {
  auto [removed, err] = journal_->GC();
  if (err) {
    log_.Warn(at_startup ? "journal garbage collection failed at startup"
                         : "journal garbage collection failed",
              {{"error", err}});
  }
  if (removed > 0) log_.Info("journal garbage collected", {{"removed", removed}});
}

std::vector<std::string> Agent::DegradedReasons() const {
  std::vector<std::string> reasons;
  const double offset = session_->ClockOffset();
  if (offset > kClockSkewLimitSeconds || offset < -kClockSkewLimitSeconds) {
    reasons.emplace_back("clock_skew");
  }
  // The control lane is measured in messages and the telemetry lane in bytes. Either one at its
  // limit gives the reason, and both together still give it once.
  if (control_->Depth() >= limits_.OutboxMaxMessages ||
      telemetry_->Bytes() >= limits_.TelemetrySpoolMaxBytes) {
    reasons.emplace_back("spool_full");
  }
  return reasons;
}

// Sent directly and not through a lane, so a heartbeat that fails is dropped and the next tick
// builds a fresh one. While disconnected nothing is built at all.
void Agent::Heartbeat(const base::Context& ctx) {
  if (!session_->Connected()) return;
  protocol::HeartbeatPayload hb;
  hb.AgentVersion = base::kAgentVersion;
  hb.AgentUptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - started_at_).count();
  hb.RunningCommandIDs = journal_->RunningCommandIDs();
  hb.OutboxDepth = control_->Depth();
  hb.TelemetrySpoolDepth = telemetry_->Depth();
  hb.DegradedReasons = DegradedReasons();
  hb.Degraded = !hb.DegradedReasons.empty();
  // A full host sample: it also starts the CPU interval the next snapshot reports.
  protocol::SystemTelemetry sys;
  {
    // Host collection has the telemetry budget: a hung read must not hold the loop.
    auto [collect_ctx, cancel] = base::WithTimeout(ctx, kTelemetryTimeout);
    // A failed sample only leaves the host uptime unset; the heartbeat still goes out.
    if (host_->Collect(collect_ctx, &sys).ok()) hb.UptimeSeconds = sys.UptimeSeconds;
    cancel();
  }
  base::OrderedJson payload = protocol::ToJson(hb);
  // With no reasons the field is sent as an explicit null, whatever ToJson wrote for it.
  if (hb.DegradedReasons.empty()) payload["degradedReasons"] = nullptr;
  auto env = NewEnvelope(protocol::kMsgAgentHeartbeat, payload);
  if (!env.ok()) {
    log_.Warn("could not build heartbeat", {{"error", env.error()}});
    return;
  }
  auto [send_ctx, cancel] = base::WithTimeout(ctx, kHeartbeatTimeout);
  auto sent = client_->SendMessages(send_ctx, {*env});
  cancel();
  if (!sent.ok()) log_.Debug("heartbeat send failed", {{"error", sent.error()}});
}

int64_t Agent::TelemetryIntervalSeconds() const {
  const int64_t configured = cfg_->TelemetrySeconds();
  const base::Duration offline = session_->OfflineFor();
  // The longer outage is tested first because it also passes the one-hour test: 7h offline gives
  // 900 and 2h gives 300, while exactly 1h still gives the configured value.
  if (offline > 6h) return 900;
  if (offline > 1h) return 300;
  return configured;
}

protocol::SnapshotPayload Agent::Snapshot(const base::Context& ctx, bool include_packages) {
  telemetry::AgentFigures figures;
  figures.version = base::kAgentVersion;
  figures.started_at = started_at_;
  figures.outbox_depth = control_->Depth();
  figures.telemetry_spool_depth = telemetry_->Depth();
  figures.log_spool_bytes = logs_->Bytes();
  figures.clock_offset_seconds = session_->ClockOffset();
  return collector_->Collect(ctx, TelemetryIntervalSeconds(), include_packages, figures);
}

// Does not ask for a connection: snapshots gather in the telemetry lane while offline. One that
// fails validation is neither queued nor checked against thresholds, but a failed append is only
// logged and the thresholds are still checked.
void Agent::CollectTelemetry(const base::Context& ctx) {
  auto [snap_ctx, cancel] = base::WithTimeout(ctx, kTelemetryTimeout);
  const protocol::SnapshotPayload snap = Snapshot(snap_ctx, /*include_packages=*/true);
  cancel();
  if (base::Error err = snap.Validate()) {
    log_.Warn("collected telemetry failed local validation", {{"error", err}});
    return;
  }
  auto env = NewEnvelope(protocol::kMsgTelemetrySnapshot, protocol::ToJson(snap));
  if (!env.ok()) {
    log_.Warn("could not build telemetry envelope", {{"error", env.error()}});
    return;
  }
  if (base::Error err = EmitTelemetry(*env)) {
    log_.Warn("could not queue telemetry snapshot", {{"error", err}});
  }
  CheckThresholds(snap);
}

void Agent::CheckThresholds(const protocol::SnapshotPayload& snap) {
  const protocol::EventThresholds th = cfg_->Thresholds();
  for (const protocol::DiskUsage& d : snap.System.Disk) {
    // A filesystem reporting no size would otherwise divide by zero.
    if (d.TotalBytes <= 0) continue;
    const double free_percent =
        static_cast<double>(d.AvailableBytes) / static_cast<double>(d.TotalBytes) * 100.0;
    const std::string key = "disk_pressure:" + d.Mountpoint;
    // The critical limit is tested first, so the lower range does not end up as a warning. With
    // limits of 5 and 10, 4 bytes available of 100 is critical and 7 is a warning.
    if (free_percent < th.DiskCriticalPercent) {
      RaiseEvent(protocol::kEventDiskPressure, "critical", key,
                 {{"mountpoint", d.Mountpoint}, {"freePercent", free_percent}});
    } else if (free_percent < th.DiskWarningPercent) {
      RaiseEvent(protocol::kEventDiskPressure, "warning", key,
                 {{"mountpoint", d.Mountpoint}, {"freePercent", free_percent}});
    }
    if (d.InodesUsedPercent && *d.InodesUsedPercent > kInodeLimitPercent) {
      RaiseEvent(protocol::kEventInodePressure, "warning", "inode_pressure:" + d.Mountpoint,
                 {{"mountpoint", d.Mountpoint}, {"inodesUsedPercent", *d.InodesUsedPercent}});
    }
  }
  if (snap.Updates.RebootRequired) {
    EventData data = EventData::object();
    data["since"] = snap.Updates.RebootRequiredSince ? EventData(*snap.Updates.RebootRequiredSince)
                                                     : EventData(nullptr);
    RaiseEvent(protocol::kEventRebootRequired, "warning", "reboot_required", std::move(data));
  }
  if (snap.Updates.SecurityCount >= 1) {
    RaiseEvent(protocol::kEventSecurityUpdatesAvailable, "warning", "security_updates_available",
               {{"count", snap.Updates.SecurityCount}});
  }
}

// Appends to the control lane and so takes its lock; code already running under a lane's lock has
// to use RaiseEventAsync.
void Agent::RaiseEvent(std::string_view kind, std::string_view severity,
                       const std::string& dedupe_key, EventData data) {
  if (!deduper_.Admit(dedupe_key, clock_.SteadyNow())) return;
  protocol::EventPayload ev;
  ev.EventID = protocol::NewID(protocol::kPrefixEvent);
  ev.Kind = protocol::NormalizeEventKind(kind);
  ev.Severity = std::string(severity);
  ev.ObservedAt = protocol::FormatTime(clock_.Now());
  ev.DedupeKey = dedupe_key;
  ev.Data = data.is_object() ? std::move(data) : EventData::object();
  auto env = NewEnvelope(protocol::kMsgEventRaised, protocol::ToJson(ev));
  if (!env.ok()) {
    log_.Error("could not build event envelope", {{"kind", ev.Kind}, {"error", env.error()}});
    return;
  }
  // Straight onto the lane: a full lane must not raise a further event about itself.
  if (base::Error err = control_->Append(*env)) {
    log_.Error("could not queue event", {{"kind", ev.Kind}, {"error", err}});
    return;
  }
  KickFlush();
}

void Agent::RaiseEventAsync(std::string kind, std::string severity, std::string dedupe_key,
                            EventData data) {
  // The task owns its strings and data, as the caller's may be gone when it runs. It also holds
  // this, so the agent must outlive the tasks in flight.
  in_flight_.Go([this, kind = std::move(kind), severity = std::move(severity),
                 dedupe_key = std::move(dedupe_key), data = std::move(data)]() mutable {
    RaiseEvent(kind, severity, dedupe_key, std::move(data));
  });
}

base::Error Agent::ApplyConfigUpdate(const protocol::ConfigUpdatePayload& update) {
  // Applied to a copy that is saved first: a failed save changes nothing.
  if (base::Error err = cfg_->ApplyConfigUpdateAndSave(update)) {
    // Passed on without the prefix, because a stale revision is a refusal and not a failed save.
    if (base::Is(err, config::kErrStaleRevision)) return err;
    return base::Wrap(err, "persist config after config.update");
  }
  log_.Info("applied config.update", {{"revision", update.Revision}});
  return base::Error();
}

}  // namespace dovevav::agentd
