// Recovery of a deploy that an agent restart interrupted: what the journal, the Pending record,
// the engine and Caddy still say decides whether the deploy is finished or rolled back.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/crash_point.h"
#include "internal/deploy/command_internal.h"
#include "internal/deploy/probe.h"
#include "internal/deploy/retire.h"
#include "internal/deploy/start.h"
#include "internal/deploy/steps.h"
#include "internal/docker/client.h"
#include "internal/docker/labels.h"
#include "internal/protocol/catalog.h"

namespace dovevav::deploy::internal {

// Passes on what Reconcile decided, unless some step below it set keep_pending_. In that case the
// outcome is replaced by an error, so the caller does not take the deploy as settled. An error
// from Reconcile itself goes through unchanged.
base::Result<Outcome> ApplicationDeploy::Recover(const base::Context& ctx, Handle& h) {
  base::Result<Outcome> o = Reconcile(ctx, h);
  bool kept = false;
  {
    base::MutexLock lock(mu_);
    kept = keep_pending_;
  }
  if (!kept || !o.ok()) return o;
  // Nothing was reconciled: what the deploy left stays as it was, Pending included, and a
  // failure reported now would never be followed by the recovery that is still owed.
  const std::string why = o->Error ? o->Error->Message : o->Status;
  return Error::WithCause(command::kErrNotReconciled.Message() + ": " + why,
                          command::kErrNotReconciled);
}

// Picks the recovery path from the last recorded step. A stored result is reported again without
// touching the engine; otherwise the engine must answer a ping first. Steps before the start are
// torn down, starting and health checking are examined again, promoting depends on where traffic
// points, and draining is carried to its end.
base::Result<Outcome> ApplicationDeploy::Reconcile(const base::Context& ctx, Handle& h) {
  base::CrashPoint("deploy.recovery_begins");
  std::string step;
  std::optional<base::Json> completed;
  {
    base::MutexLock lock(mu_);
    // The journal is read when recovered_ is false; an unreadable entry leaves pending_step_ as it
    // was.
    if (!recovered_) {
      if (auto e = h.Entry(); e.ok()) pending_step_ = command::LastJournalledStep(*e);
    }
    // Copied under the lock, since the engine calls below run without it.
    step = pending_step_;
    completed = completed_;
    if (completed) promoted_ = true;
  }
  if (completed) {
    // The deploy had finished; only its clean-up (and the journal) was left.
    h.Log().Info("recovery: the deploy had finished; reporting its result");
    Outcome o = Succeeded(std::move(*completed));
    o.Steps = h.Steps();
    return o;
  }
  if (!deps_.Docker) return command::Interrupted(h.Type);
  // An engine that does not answer says nothing about the containers, so no verdict is drawn;
  // keep_pending_ makes Recover return an error.
  if (Error err = deps_.Docker->Ping(ctx)) {
    base::MutexLock lock(mu_);
    keep_pending_ = true;
    return Failed(kCodeDockerUnavailable,
                  "docker did not answer during recovery, so nothing could be reconciled", true);
  }
  const logging::Logger log = h.Log().With({{"recoveryStep", step}, {"targetColor", Target()}});
  // Tears down even though no start was recorded, so containers that do exist under this command
  // or deployment are still cleared away.
  auto before_start = [&]() -> Outcome {
    log.Info("recovery: the deploy had not started containers yet");
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure("the deploy was interrupted before the new colour started", removed);
  };
  if (step.empty()) return before_start();
  // A name that StepNamed does not know gives no value and falls through to the warning below.
  if (const std::optional<Step> recorded = StepNamed(step)) {
    // Every step is decided here: a step added to the pipeline does not compile until its
    // recovery is.
    switch (*recorded) {
      case Step::kFetchingSource:
      case Step::kBuilding:
        return before_start();
      case Step::kStarting:
      case Step::kHealthChecking:
        return RecoverFromStarting(ctx, h);
      case Step::kPromoting:
        return RecoverFromPromoting(ctx, h);
      case Step::kDrainingOld:
        log.Info("recovery: the new colour is already serving; finishing the drain");
        return CompleteDeploy(ctx, h);
    }
  }
  log.Warn("recovery: unrecognised step; treating the deploy as interrupted");
  auto removed = TeardownOwn(ctx, h);
  return RecoveryFailure("the deploy recorded an unrecognised step", removed);
}

// Lists the containers of the target colour that belong to this deploy, sorted by name so that
// front() is the same one on each call. Returns an empty list when no target colour is known, and
// the engine's error when it cannot list. `not_running`, when given, receives the subset whose
// state is not "running".
base::Result<std::vector<std::string>> ApplicationDeploy::OwnTargetContainers(
    const base::Context& ctx, const std::string& command_id,
    std::vector<std::string>* not_running) {
  std::string target, live;
  {
    base::MutexLock lock(mu_);
    target = target_color_;
    live = prev_deployment_id_;
  }
  if (target.empty()) return std::vector<std::string>{};
  auto listed = deps_.Docker->ListByLabel(
      ctx, {std::string(docker::kLabelApplicationID) + "=" + p_.ApplicationID,
            std::string(docker::kLabelColor) + "=" + target});
  if (!listed.ok()) return listed.error();
  std::vector<std::string> out;
  for (const docker::Container& c : *listed) {
    const std::string name = c.Name();
    if (name.empty()) continue;
    auto label = [&](const char* key) {
      auto it = c.Labels.find(key);
      return it == c.Labels.end() ? std::string() : it->second;
    };
    const bool by_command = label(docker::kLabelCommandID) == command_id;
    // Also claims containers that another command made for this deployment, but not when that
    // deployment was live at the start. If d1 is live and is deployed again in place, its old
    // containers share the colour and the deployment id; without the second test a teardown would
    // take them as its own.
    const bool by_deployment =
        label(docker::kLabelDeploymentID) == p_.DeploymentID && p_.DeploymentID != live;
    if (!by_command && !by_deployment) continue;
    out.push_back(name);
    if (not_running != nullptr && c.State != "running") not_running->push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Undoes the target colour and returns the names that were really removed. Containers of a reused
// retained colour are stopped instead of removed, as they existed before this deploy, and then the
// list is empty. A container that cannot be stopped or removed is logged and does not end the
// teardown.
std::vector<std::string> ApplicationDeploy::TeardownOwn(const base::Context& ctx, Handle& h) {
  std::vector<std::string> removed;
  // Detached from the caller's cancellation so that a shutdown does not leave the teardown half
  // done; kTeardownTimeout bounds it instead.
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kTeardownTimeout);
  bool reused = false;
  {
    base::MutexLock lock(mu_);
    reused = reused_retained_;
  }
  auto own = OwnTargetContainers(c, h.CommandID);
  if (!own.ok()) {
    h.Log().Warn("recovery could not list the colour to tear down",
                 {{"color", Target()}, {"error", own.error()}});
    base::MutexLock lock(mu_);
    // What exists is unknown, so the recovery stays owed: Recover will replace the failure that
    // the caller builds with an error.
    keep_pending_ = true;
  } else if (reused) {
    for (const auto& f : deploy::StopDrained(c, *deps_.Docker, *own, false).Stop) {
      h.Log().Warn("recovery could not stop the retained container again",
                   {{"container", f.Container}, {"error", f.Error}});
    }
  } else {
    auto failures = deploy::RemoveContainers(c, *deps_.Docker, *own);
    for (const std::string& name : *own) {
      bool failed = false;
      for (const auto& f : failures) failed = failed || f.Container == name;
      // With own [x, y] and a failure for y, the returned list is [x].
      if (!failed) removed.push_back(name);
    }
    for (const auto& f : failures) {
      h.Log().Warn("recovery could not remove a container",
                   {{"container", f.Container}, {"error", f.Error}});
    }
  }
  cancel();
  base::MutexLock lock(mu_);
  created_.clear();
  return removed;
}

// Builds the failure that recovery reports. `activeColor` is the colour that was live before the
// deploy and `failureStage` the step it was interrupted in; callers that tore nothing down pass an
// empty `removed`.
Outcome ApplicationDeploy::RecoveryFailure(const std::string& message,
                                           const std::vector<std::string>& removed) {
  Outcome o = Failed(kCodeAgentRestarted, message, true);
  base::MutexLock lock(mu_);
  o.Result = {{"applicationId", p_.ApplicationID},
              {"deploymentId", p_.DeploymentID},
              {"attemptedColor", target_color_},
              {"activeColor", previous_color_},
              {"recovered", true},
              {"failureStage", pending_step_},
              {"removedContainers", removed}};
  return o;
}

// Finds the host port of this deploy's first container. On failure `why` is "gone" or "no port";
// callers compare it with "gone" to choose their message, so the texts must change together.
std::optional<int> ApplicationDeploy::OwnPort(const base::Context& ctx, Handle& h,
                                              std::string& why) {
  auto own = OwnTargetContainers(ctx, h.CommandID);
  if (!own.ok() || own->empty()) {
    why = "gone";
    return std::nullopt;
  }
  auto port = deploy::PublishedPort(ctx, *deps_.Docker, own->front(), p_.Runtime.Port);
  if (!port.ok()) {
    why = "no port";
    return std::nullopt;
  }
  return *port;
}

// Finishes a deploy whose new colour is to serve: finds the port, promotes, drains the old colour,
// then records and reports success. It is reached from the starting, promoting and draining steps,
// so PromoteStep may run a second time for the same deploy and has to bear that.
Outcome ApplicationDeploy::CompleteDeploy(const base::Context& ctx, Handle& h) {
  // Two of the three paths have just set the port; a deploy interrupted while draining may arrive
  // without one.
  if (HostPort() == 0) {
    std::string why;
    auto port = OwnPort(ctx, h, why);
    if (!port) {
      return RecoveryFailure(
          why == "gone" ? "the new colour is not running" : "the new colour published no port", {});
    }
    base::MutexLock lock(mu_);
    host_port_ = *port;
  }
  if (StepEnd end = PromoteStep(ctx, h)) {
    h.Log().Warn("recovery: promotion failed while completing an interrupted deploy");
    // When the context has ended, the failed promotion may be due to that alone, so the recovery
    // is kept owed.
    if (ctx.Done()) {
      base::MutexLock lock(mu_);
      keep_pending_ = true;
    }
    return std::move(*end);
  }
  // Runs after promotion has succeeded, so the old colour is not drained while traffic may still
  // need it.
  DrainStep(ctx, h);
  std::string ref;
  bool need_digest = false;
  {
    base::MutexLock lock(mu_);
    promoted_ = true;
    created_.clear();
    // A serving time that is already known is kept; the present time stands in when there is none.
    if (!started_serving_at_) started_serving_at_ = std::chrono::system_clock::now();
    need_digest = image_digest_.empty();
    ref = image_ref_;
  }
  if (need_digest) {
    // Asked outside the lock, with the reference copied above. A failure is ignored and leaves the
    // digest empty, as it does not make the deploy fail.
    if (auto img = deps_.Docker->InspectImage(ctx, ref); img.ok()) {
      base::MutexLock lock(mu_);
      image_digest_ = img->ID;
    }
  }
  base::Json fields = SuccessObject();
  fields["recovered"] = true;
  // Must come before Succeeded, which takes the fields by move.
  RecordCompleted(h, fields);
  Outcome o = Succeeded(std::move(fields));
  o.Steps = h.Steps();
  return o;
}

// Checks the interrupted colour in rising order of cost: do its containers exist, are they
// complete and running, is a port published, does it pass the health check. The first "no" ends in
// a failure, with a teardown where there is something to undo; a full pass leads to
// CompleteDeploy.
Outcome ApplicationDeploy::RecoverFromStarting(const base::Context& ctx, Handle& h) {
  std::vector<std::string> not_running;
  auto own = OwnTargetContainers(ctx, h.CommandID, &not_running);
  if (!own.ok()) {
    base::MutexLock lock(mu_);
    keep_pending_ = true;
    return Failed(kCodeDockerUnavailable, "docker did not answer during recovery", true);
  }
  if (own->empty()) {
    h.Log().Info("recovery: the new colour has no containers");
    return RecoveryFailure("the new colour was not running after the restart", {});
  }
  // Promotion routes every replica: a colour the start step left part-made is undone.
  const size_t replicas = static_cast<size_t>(std::max<int64_t>(p_.Runtime.Replicas, 1));
  if (own->size() < replicas || !not_running.empty()) {
    h.Log().Info("recovery: the new colour was not fully started; rolling back",
                 {{"containers", own->size()}, {"notRunning", not_running.size()}});
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure("the new colour was not fully started", removed);
  }
  auto port = deploy::PublishedPort(ctx, *deps_.Docker, own->front(), p_.Runtime.Port);
  if (!port.ok()) {
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure("the new colour published no port", removed);
  }
  {
    base::MutexLock lock(mu_);
    host_port_ = *port;
  }
  const deploy::ProbeResult r =
      deploy::ProbeUntilHealthy(ctx, deploy::ProbeSettingsFrom(p_.HealthCheck), *port);
  if (r.Healthy) {
    h.Log().Info("recovery: the new colour is healthy; promoting", {{"detail", r.Detail}});
    return CompleteDeploy(ctx, h);
  }
  // Tested before the rollback choice, because an attempt cut short by the context looks just like
  // an unhealthy answer.
  if (ctx.Done()) {
    // A shutdown or the recovery's own time limit cut the probe short: that says nothing of
    // the colour's health, so it stays, and the recovery is owed again.
    h.Log().Warn("recovery: ended before the new colour's health was known",
                 {{"detail", r.Detail}});
    base::MutexLock lock(mu_);
    keep_pending_ = true;
    return Failed(kCodeAgentRestarted, "the recovery ended during the health check", true);
  }
  // The containers stay, so the list of removed ones is empty.
  if (!p_.Strategy.RollbackOnFailure()) {
    h.Log().Warn("recovery: the new colour is not healthy; leaving it in place for diagnosis",
                 {{"detail", r.Detail}, {"rollbackOnHealthFailure", false}});
    return RecoveryFailure("the new colour did not become healthy: " + r.Detail, {});
  }
  h.Log().Info("recovery: the new colour is not healthy; rolling back", {{"detail", r.Detail}});
  auto removed = TeardownOwn(ctx, h);
  return RecoveryFailure("the new colour did not become healthy: " + r.Detail, removed);
}

// The interruption may have come before or after the proxy switched, so the step name alone does
// not settle it. The port is found first, then the proxy is asked whether it sends traffic there;
// a switched deploy is completed and any other is torn down.
Outcome ApplicationDeploy::RecoverFromPromoting(const base::Context& ctx, Handle& h) {
  std::string why;
  auto port = OwnPort(ctx, h, why);
  if (!port) {
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure(
        why == "gone" ? "the promoted colour is gone" : "the promoted colour published no port",
        removed);
  }
  {
    base::MutexLock lock(mu_);
    host_port_ = *port;
  }
  bool switched = false;
  const proxy::LiveAnswer a = router_->LiveUpstream(ctx, "127.0.0.1:" + std::to_string(*port));
  // The proxy's own answer wins over the stored route, which is consulted when the proxy's answer
  // is not known.
  if (a.known) {
    switched = a.live;
  } else if (p_.Routing.Hostnames.empty()) {
    // Without hostnames there is no route to wait for, so the deploy counts as switched.
    switched = true;
  } else {
    auto route = router_->Get(p_.ApplicationID);
    // A route that cannot be read, is absent or names another colour counts as not switched.
    switched = route.ok() && route->has_value() && (*route)->Color == Target();
  }
  if (!switched) {
    h.Log().Info("recovery: traffic still points at the previous colour; rolling back");
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure("the proxy was never switched to the new colour", removed);
  }
  h.Log().Info("recovery: traffic points at the new colour; completing the deploy");
  return CompleteDeploy(ctx, h);
}

// The payload recovery works with: what the Pending record kept.
protocol::DeployPayload RecoveryPayload(const appstate::State& st) {
  // The caller must have made sure that Pending is set; it is dereferenced unchecked.
  const appstate::Pending& pd = *st.Pending;
  protocol::DeployPayload p;
  p.ApplicationID = st.ApplicationID;
  p.DeploymentID = pd.DeploymentID;
  p.Runtime.Port = pd.ContainerPort;
  p.Runtime.Replicas = pd.Replicas;
  p.HealthCheck.Type = pd.HealthType;
  // An empty path is left unset, so that ProbePath can apply its default.
  if (!pd.HealthPath.empty()) p.HealthCheck.Path = pd.HealthPath;
  p.HealthCheck.ExpectStatus = pd.ExpectStatus;
  p.HealthCheck.GracePeriodSeconds = pd.GracePeriodSeconds;
  // MakePending stores neither interval nor time-out, so both take the recovery constant.
  p.HealthCheck.IntervalSeconds = kRecoveryProbeSeconds;
  p.HealthCheck.TimeoutSeconds = kRecoveryProbeSeconds;
  // A record without hostnames gives an empty list, which RecoverFromPromoting reads as having no
  // route to switch.
  p.Routing.Hostnames = pd.Hostnames.value_or(std::vector<std::string>{});
  p.Routing.ForceHTTPS = pd.ForceHTTPS;
  // MakePending stores no strategy kind, so a fixed one is used; the recovery steps here take the
  // colour from target_color_ and do not plan again.
  p.Strategy.Kind = "blue_green";
  p.Strategy.DrainSeconds = pd.DrainSeconds;
  p.Strategy.KeepPreviousDeployment = pd.KeepPrevious;
  // Undoes the inversion in MakePending: KeepUnhealthy true gives rollback false, and an unhealthy
  // colour is then left in place.
  p.Strategy.RollbackOnHealthFailure = !pd.KeepUnhealthy;
  return p;
}

}  // namespace dovevav::deploy::internal
