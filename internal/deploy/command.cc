/*
 * Runs an application deploy as a fixed chain of steps (fetch, build, start, health check,
 * promote, drain) and registers it for new commands and for recovery. Execute first writes a
 * pending record to the application state, and each step then marks itself in that record before
 * it acts, so a restart knows where to resume. Steps hand results on through fields guarded by
 * mu_, such as the image digest, host port and container names, and copy them out so that slow
 * Docker or Caddy calls run without the lock. Promotion is the turning point: before it Cleanup
 * undoes what the deploy started, after it the new colour stays and later trouble is only logged.
 * Settled clears the pending record last.
 */
#include "internal/deploy/command.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/base/crash_point.h"
#include "internal/base/strings.h"
#include "internal/command/engine_results.h"
#include "internal/command/handle.h"
#include "internal/deploy/build.h"
#include "internal/deploy/command_internal.h"
#include "internal/deploy/create_config.h"
#include "internal/deploy/environment.h"
#include "internal/deploy/fetch.h"
#include "internal/deploy/images.h"
#include "internal/deploy/live_view.h"
#include "internal/deploy/plan.h"
#include "internal/deploy/probe.h"
#include "internal/deploy/retire.h"
#include "internal/deploy/start.h"
#include "internal/deploy/steps.h"
#include "internal/docker/client.h"
#include "internal/docker/labels.h"
#include "internal/identity/identity.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"
#include "internal/proxy/proxy.h"
#include "internal/redact/redactor.h"
#include "internal/source/source.h"

namespace dovevav::deploy {
namespace internal {

// Stores passed in through Deps are used as they are, and the missing ones are opened from the
// configured layout. Only the application state store can make this fail.
base::Result<Stores> DeployStores(const Deps& deps) {
  Stores s{deps.Apps, deps.AppEnv, deps.Router};
  if (!s.Apps) {
    // Checked only when no state store was injected, so a caller that supplies its own Apps needs
    // no StateDir.
    if (deps.Layout.StateDir.empty()) {
      return Error::New("application.deploy: no state directory is configured");
    }
    auto apps = appstate::Store::Open(deps.Layout.AppsStateDir);
    if (!apps.ok()) return apps.error();
    s.Apps = std::move(*apps);
  }
  if (!s.Env) {
    s.Env = std::make_shared<appenv::Store>(deps.Layout.SecretsDir, deps.Layout.EnvDir,
                                            deps.Identity, deps.Redactor);
  }
  if (!s.Router) {
    s.Router = proxy::Router::New(deps.Layout.ProxyDir);
  }
  return s;
}

namespace {

Outcome FailedWith(const StepFailure& f) { return Failed(f.Code, f.Message, f.Retryable); }

// The command ended because its context did: no result of its own (the executor reports it).
Outcome ContextEnded() {
  Outcome o;
  o.Status.clear();
  return o;
}

}  // namespace

// A step returns an engaged StepEnd when the command must end with that Outcome, and an empty one
// to go on. The drain returns nothing because the new colour already serves by then and no later
// failure may end the deploy.
base::Result<Outcome> ApplicationDeploy::Execute(const base::Context& ctx, Handle& h) {
  docker::Client* engine = deps_.Docker.get();
  if (engine == nullptr) return command::NoDockerClient();
  // Keeps the route reconciler off this application's route until the deploy has ended.
  const deploy::DeployMark mark(p_.ApplicationID);
  // The ping comes before Preflight, so an engine that does not answer ends the command before a
  // pending record is written.
  if (Error err = engine->Ping(ctx)) return command::DockerDown();
  if (Error err = Preflight(ctx, h)) return err;
  // Must follow Preflight, which fills image_ref_. The one answer steers both the fetch and the
  // build, so the two steps agree on whether there is anything to build.
  auto exists = engine->HasImage(ctx, ImageRef());
  if (!exists.ok()) return command::DockerDown();

  if (StepEnd end = FetchStep(ctx, h, *exists)) return std::move(*end);
  if (StepEnd end = BuildStep(ctx, h, *exists)) return std::move(*end);
  if (StepEnd end = StartStep(ctx, h)) return std::move(*end);
  if (StepEnd end = HealthStep(ctx, h)) return std::move(*end);
  if (StepEnd end = PromoteStep(ctx, h)) return std::move(*end);
  DrainStep(ctx, h);
  base::Json fields = SuccessObject();
  // The result goes into the pending record before the image clean-up, so a restart during that
  // clean-up still finds the finished deploy's result.
  RecordCompleted(h, fields);
  RemoveSupersededImages(ctx, *engine, *apps_, p_.ApplicationID, h.Log());
  Outcome o = Succeeded(std::move(fields));
  o.Steps = h.Steps();
  return o;
}

// Undoes what an unpromoted deploy left behind. It copies the fields first and works without the
// lock. Containers that TeardownTarget already removed, or that HealthStep chose to leave, are no
// longer in created_, so they are not touched here.
Error ApplicationDeploy::Cleanup(const base::Context& ctx, Handle& h) {
  std::vector<std::string> created;
  std::string work_dir;
  bool promoted = false;
  {
    base::MutexLock lock(mu_);
    created = created_;
    work_dir = work_dir_;
    promoted = promoted_;
  }
  base::CrashPoint("deploy.cleanup");
  Error out;
  if (!work_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
    // Kept and returned at the end rather than at once, so a work directory that cannot be removed
    // does not stop the containers from being removed.
    if (ec) out = base::Wrap(base::ErrnoError(ec.value()), "remove work directory");
  }
  base::CrashPoint("deploy.work_removed");
  // No build cache prune: engines do not apply a label filter to it, so it would empty
  // every user's cache on the host (see docs/operating.md).
  docker::Client* engine = deps_.Docker.get();
  // After promotion the new colour carries the traffic, so its containers must survive the
  // clean-up.
  if (!promoted && engine != nullptr) {
    for (const auto& f : deploy::RemoveContainers(ctx, *engine, created)) {
      h.Log().Warn("could not remove an unpromoted container",
                   {{"container", f.Container}, {"error", f.Error}});
    }
    StopReused(ctx, h);
  }
  return out;
}

void ApplicationDeploy::Settled(Handle& h) {
  // Until the result is journalled a restart must still find the deploy, and the result it
  // recorded; from here the journal answers for it.
  bool keep_pending = false;
  {
    base::MutexLock lock(mu_);
    keep_pending = keep_pending_;
  }
  // With keep_pending_ set the record stays on disk, so a later recovery can still find this
  // command by its ID.
  if (keep_pending) return;
  if (Error err = deploy::ClearOwnPending(*apps_, p_.ApplicationID, h.CommandID)) {
    h.Log().Warn("could not clear the finished deploy's record", {{"error", err}});
  }
  base::CrashPoint("deploy.pending_cleared");
}

std::string ApplicationDeploy::ImageRef() const {
  base::MutexLock lock(mu_);
  return image_ref_;
}

std::string ApplicationDeploy::Target() const {
  base::MutexLock lock(mu_);
  return target_color_;
}

std::string ApplicationDeploy::Previous() const {
  base::MutexLock lock(mu_);
  return previous_color_;
}

int ApplicationDeploy::HostPort() const {
  base::MutexLock lock(mu_);
  return host_port_;
}

// Returns nothing when the step may go ahead. A failure here means the step has not acted yet, and
// the caller must pass it to FailStep so that the step is closed too. It is marked retryable
// because the fault lies in writing the record, not in the payload.
std::optional<StepFailure> ApplicationDeploy::Begin(Handle& h, Step step,
                                                    const std::string& message) {
  // Pending.Step is what a recovery resumes from, so it is on disk before the step acts: a
  // step acting on an older record would be undone by a restart resuming from the step
  // before it. The journal's step record rides on the entry's next write. A step whose record
  // already names it (the first, set with Pending; the drain, set by the promotion) costs no
  // write.
  if (Error err = deploy::MarkStep(*apps_, p_.ApplicationID, h.CommandID, step)) {
    h.Log().Warn("could not record the deploy's step", {{"step", StepName(step)}, {"error", err}});
    return StepFailure{std::string(kCodeInternalError),
                       "could not record the deploy's progress: " + err.Message(), true};
  }
  base::CrashPoint("deploy.step_marked." + std::string(StepName(step)));
  (void)h.Progress(std::string(StepName(step)), StepIndex(step), kStepCount, message);
  base::CrashPoint("deploy.step_journalled." + std::string(StepName(step)));
  return std::nullopt;
}

void ApplicationDeploy::Complete(Handle& h, Step step, std::string_view status) {
  h.CompleteStep(std::string(StepName(step)), std::string(status));
}

// Closes the step as failed and then builds the command's result, so a caller only has to return
// what it gets back.
Outcome ApplicationDeploy::FailStep(Handle& h, Step step, const StepFailure& f) {
  Complete(h, step, kStatusFailed);
  return FailedWith(f);
}

std::string ApplicationDeploy::Redacted(const std::string& text) const {
  return deps_.Redactor ? deps_.Redactor->Line(text) : text;
}

// Compares the command ID inside the update, so a pending record that belongs to another command
// is left alone. A failed write is only logged, since the deploy itself has succeeded.
void ApplicationDeploy::RecordCompleted(Handle& h, const base::Json& result) {
  auto saved = apps_->Update(p_.ApplicationID, [&](appstate::State& st) {
    if (st.Pending && st.Pending->CommandID == h.CommandID) st.Pending->Result = result;
  });
  if (!saved.ok()) {
    h.Log().Warn("could not record the finished deploy", {{"error", saved.error()}});
  }
}

// Corrects the plan when the state does not name the colour that is really live. The route is
// asked first, and running containers only when there is no usable route and the state names no
// colour. Each unclear answer returns early and leaves the plan as LoadPlan made it.
void ApplicationDeploy::FindLive(const base::Context& ctx, Handle& h, Plan& plan) {
  std::string live, deployment, from;
  int64_t port = 0;
  auto st = apps_->Load(p_.ApplicationID);
  if (!st.ok()) return;
  auto route = router_->Get(p_.ApplicationID);
  if (route.ok() && route->has_value() && !(*route)->Color.empty()) {
    const proxy::Route& r = **route;
    // Route and state agree, so there is nothing to correct.
    if (r.Color == plan.PreviousColor) return;
    // A route left over from a deploy without host names is older than the state; only a
    // lost state, or one whose unfinished deploy the route already names, gives way to it.
    const bool ahead =
        st->Pending && st->Pending->DeploymentID == r.DeploymentID && st->Pending->Color == r.Color;
    // Example: the state says A is live and the route names B. A stays unless the pending record
    // names the same deployment and colour B as the route; then that deploy had already switched
    // the route before it was cut off, and B is taken as live.
    if (!plan.PreviousColor.empty() && !ahead) return;
    live = r.Color;
    deployment = r.DeploymentID;
    port = r.UpstreamPort;
    from = "routes";
  } else if (plan.PreviousColor.empty()) {
    auto listed = deps_.Docker->ListByLabel(
        ctx, {std::string(docker::kLabelApplicationID) + "=" + p_.ApplicationID});
    if (!listed.ok()) return;
    std::string name;
    for (const docker::Container& c : *listed) {
      // Stopped containers may belong to a retained colour, so they say nothing about what is
      // live. Several running replicas of one colour are fine: they agree on the colour, and the
      // last one read supplies the deployment ID and the name.
      if (c.State != "running") continue;
      auto color = c.Labels.find(docker::kLabelColor);
      if (color == c.Labels.end()) continue;
      if (!live.empty() && live != color->second) return;  // two colours run: no guess
      live = color->second;
      auto dep = c.Labels.find(docker::kLabelDeploymentID);
      if (dep != c.Labels.end()) deployment = dep->second;
      name = c.Name();
    }
    if (live.empty()) return;
    auto published = deploy::PublishedPort(ctx, *deps_.Docker, name, p_.Runtime.Port);
    // Zero stands for an unknown port. The drain then cannot count requests and waits out its full
    // time instead.
    port = published.ok() ? *published : 0;
    from = "containers";
  } else {
    return;
  }
  // The colour came from a route or a container label, so a value that is neither known colour is
  // dropped before it can reach the plan.
  if (live != protocol::kColorA && live != protocol::kColorB) return;
  h.Log().Warn("the application state does not name the live colour; taking it from the " + from,
               {{"applicationId", p_.ApplicationID},
                {"stateColor", plan.PreviousColor},
                {"liveColor", live}});
  plan.PreviousColor = live;
  plan.PrevDeploymentID = deployment;
  plan.PrevHostPort = port;
  // The target has to be worked out again from the corrected live colour. With A live, "recreate"
  // targets A itself, while the other strategies target B; keeping the old target could aim the
  // deploy at the colour that is serving.
  if (p_.Strategy.Kind == deploy::kStrategyRecreate) {
    plan.TargetColor = live;
  } else {
    plan.TargetColor =
        std::string(live == protocol::kColorA ? protocol::kColorB : protocol::kColorA);
  }
}

// The order matters: load the plan, correct it with FindLive, copy it into the fields the steps
// read, then write the pending record. An error from the last write stops the deploy before the
// first step.
Error ApplicationDeploy::Preflight(const base::Context& ctx, Handle& h) {
  auto plan = deploy::LoadPlan(*apps_, p_, deps_.Layout.WorkDir, h.CommandID);
  if (!plan.ok()) return plan.error();
  FindLive(ctx, h, *plan);
  {
    base::MutexLock lock(mu_);
    target_color_ = plan->TargetColor;
    previous_color_ = plan->PreviousColor;
    prev_deployment_id_ = plan->PrevDeploymentID;
    prev_host_port_ = plan->PrevHostPort;
    image_ref_ = plan->ImageRef;
    work_dir_ = plan->WorkDir;
  }
  h.Log().Info("deploy starting", {{"applicationId", p_.ApplicationID},
                                   {"deploymentId", p_.DeploymentID},
                                   {"targetColor", plan->TargetColor},
                                   {"previousColor", plan->PreviousColor},
                                   {"strategy", p_.Strategy.Kind},
                                   {"payload", logging::Value::FromJson(p_.Redact())}});
  // Built from the corrected plan, so a recovery works with the same target and previous colours
  // as this run.
  const appstate::Pending pending = deploy::MakePending(p_, *plan, h.CommandID, h.StartedAt);
  return deploy::RecordPending(*apps_, p_, pending);
}

// When the image already exists the step is still recorded and completed, but nothing is fetched
// and source_root_ stays as it was. BuildStep gets the same flag and does not need the source
// then.
StepEnd ApplicationDeploy::FetchStep(const base::Context& ctx, Handle& h, bool image_exists) {
  base::CrashPoint("deploy.pending_recorded");
  if (auto f =
          Begin(h, Step::kFetchingSource, deploy::FetchMessage(p_, image_exists, ImageRef()))) {
    return FailStep(h, Step::kFetchingSource, *f);
  }
  if (!image_exists) {
    std::string work_dir;
    {
      base::MutexLock lock(mu_);
      work_dir = work_dir_;
    }
    deploy::FetchOutcome out = deploy::FetchSource(
        ctx, p_, work_dir, deps_.Identity.get(), deps_.Redactor.get(), deps_.SourceTransport.get());
    // Tested before Failure, so an ended context is not reported as a fetch error. The step is
    // closed as failed, while the Outcome carries an empty status.
    if (out.Cancelled) {
      Complete(h, Step::kFetchingSource, kStatusFailed);
      return ContextEnded();
    }
    if (out.Failure) return FailStep(h, Step::kFetchingSource, *out.Failure);
    const source::Result& got = *out.Fetched;
    h.Log().Info("source unpacked", {{"files", got.Files},
                                     {"compressedBytes", got.CompressedBytes},
                                     {"unpackedBytes", got.UnpackedBytes},
                                     {"sha256", got.SHA256}});
    // The lock ends with this block, before Complete is called.
    base::MutexLock lock(mu_);
    source_root_ = got.Root;
  }
  Complete(h, Step::kFetchingSource, kStatusSucceeded);
  return std::nullopt;
}

// Either builds the image or, if it was there before the fetch, only inspects it. Both ways yield
// the digest that ends up in the success result.
StepEnd ApplicationDeploy::BuildStep(const base::Context& ctx, Handle& h, bool image_exists) {
  const std::string ref = ImageRef();
  if (auto f = Begin(h, Step::kBuilding, deploy::BuildMessage(ref))) {
    return FailStep(h, Step::kBuilding, *f);
  }
  std::string root;
  {
    base::MutexLock lock(mu_);
    root = source_root_;
  }
  deploy::BuildOutcome out =
      image_exists ? deploy::InspectBuiltImage(ctx, *deps_.Docker, ref)
                   : deploy::BuildImage(ctx, *deps_.Docker, p_, root, ref, h.CommandID,
                                        deps_.Redactor.get(), deps_.SourceTransport.get());
  if (out.Cancelled) {
    Complete(h, Step::kBuilding, kStatusFailed);
    return ContextEnded();
  }
  if (out.Failure) {
    Outcome o = FailStep(h, Step::kBuilding, *out.Failure);
    // The build log goes into the error's details, so the failure message itself stays short.
    if (out.BuildLog && o.Error) o.Error->Details = {{"buildLog", *out.BuildLog}};
    return o;
  }
  {
    base::MutexLock lock(mu_);
    image_digest_ = out.ImageDigest;
  }
  Complete(h, Step::kBuilding, kStatusSucceeded);
  return std::nullopt;
}

// Starts the retained colour this deploy goes back to.
std::optional<StepFailure> ApplicationDeploy::StartRetainedColour(
    const base::Context& ctx, Handle& h, const std::vector<std::string>& listed) {
  const std::string target = Target();
  // Recorded first: a recovery must stop, not remove, a colour this deploy did not make.
  auto marked = apps_->Update(p_.ApplicationID, [&](appstate::State& st) {
    // The command ID is compared inside the update, so the flag is not set on another command's
    // pending record.
    if (st.Pending && st.Pending->CommandID == h.CommandID) st.Pending->ReusedRetained = true;
  });
  if (!marked.ok()) {
    return StepFailure{std::string(kCodeInternalError),
                       "could not record the deploy's progress: " + marked.error().Message(), true};
  }
  {
    // Before the first start: a start that fails part-way leaves replicas running (with
    // the deploy's restart policy) that only the clean-up stops again.
    base::MutexLock lock(mu_);
    reused_retained_ = true;
    // Names in reused_ are stopped on clean-up, names in created_ are removed. Putting a retained
    // container in the wrong list would delete something this deploy did not make.
    reused_ = listed;
  }
  if (auto f = deploy::StartRetained(ctx, *deps_.Docker, p_, listed)) return f;
  h.Log().Info("reusing the retained colour",
               {{"color", target}, {"containers", base::Join(listed, ",")}});
  return std::nullopt;
}

// Gets the target colour running and finds its host port. The environment is resolved and stored
// first, then the colour is either started again from retained containers or created anew. Both
// paths fill serving, from which the port is read.
StepEnd ApplicationDeploy::StartStep(const base::Context& ctx, Handle& h) {
  docker::Client& engine = *deps_.Docker;
  const std::string target = Target();
  if (auto f = Begin(h, Step::kStarting, deploy::StartMessage(p_.ApplicationID, target))) {
    return FailStep(h, Step::kStarting, *f);
  }

  auto vars = deploy::ResolveEnvironment(p_, deps_.Identity.get());
  // The result is a variant holding either a failure or the variables, so the failure must be
  // ruled out before std::get below, which would throw on the wrong alternative.
  if (auto* f = std::get_if<StepFailure>(&vars)) return FailStep(h, Step::kStarting, *f);
  const auto& env = std::get<std::vector<appenv::Var>>(vars);
  if (Error err = env_->Write(p_.ApplicationID, env)) {
    return FailStep(
        h, Step::kStarting,
        {std::string(kCodeInternalError), "could not persist the application environment", true});
  }

  auto listed = deploy::ColorContainers(ctx, engine, p_.ApplicationID, target);
  if (!listed.ok()) {
    return FailStep(h, Step::kStarting,
                    {std::string(kCodeDockerUnavailable), "docker daemon did not respond", true});
  }
  std::vector<std::string> serving;
  // A retained colour that fits this deploy is started as it is, which skips the removal, volume,
  // port and create work in the other branch.
  if (deploy::Reusable(ctx, engine, p_, *listed)) {
    if (auto f = StartRetainedColour(ctx, h, *listed)) return FailStep(h, Step::kStarting, *f);
    serving = *listed;
  } else {
    // Container names are fixed by application, colour and replica number, and Docker refuses a
    // second container with the same name, so old ones must go first. If the target is also the
    // live colour, this is the moment it stops serving.
    if (auto failures = deploy::RemoveContainers(ctx, engine, *listed); !failures.empty()) {
      return FailStep(h, Step::kStarting,
                      {std::string(kCodeInternalError),
                       "could not remove the stale container " + failures.front().Container, true});
    }
    const std::string& data_dir = deps_.Layout.DataDir;
    // Bad volume settings come from the payload, so this failure and the next are not retryable:
    // the same payload would fail again.
    auto binds = deploy::VolumeBinds(p_, data_dir);
    if (!binds.ok()) {
      return FailStep(h, Step::kStarting,
                      {std::string(kCodeInvalidPayload), binds.error().Message(), false});
    }
    if (Error err = deploy::EnsureVolumeDirs(p_, data_dir)) {
      return FailStep(h, Step::kStarting, {std::string(kCodeInvalidPayload), err.Message(), false});
    }
    deploy::Replica replica;
    replica.CommandID = h.CommandID;
    replica.Color = target;
    replica.ImageRef = ImageRef();
    replica.Env = appenv::DockerEnv(env);
    replica.Binds = std::move(*binds);
    replica.NetworkMode = deps_.ContainerNetworkMode;
    auto ports = deploy::ChooseHostPorts(
        *apps_, p_.ApplicationID, target, p_.Runtime.Replicas,
        {static_cast<int>(deps_.HostPortMin), static_cast<int>(deps_.HostPortMax)});
    if (!ports.ok()) {
      return FailStep(h, Step::kStarting,
                      {std::string(kCodeInternalError),
                       "could not choose a host port: " + ports.error().Message(), true});
    }
    replica.HostPorts = std::move(*ports);
    // The callback adds each name it is given to created_ under the lock. If creation fails
    // part-way, Cleanup can therefore still remove the replicas that were already made.
    deploy::CreateColorResult made = deploy::CreateColor(
        ctx, engine, p_, std::move(replica),
        [this](const std::string& name) {
          base::MutexLock lock(mu_);
          created_.push_back(name);
        },
        deps_.Redactor.get());
    if (made.Failure) return FailStep(h, Step::kStarting, *made.Failure);
    serving = std::move(made.Names);
  }
  // Docker is asked for the port actually published instead of relying on the one chosen above,
  // since reused containers never went through that choice. An empty list becomes an error here,
  // because front() on it would be undefined.
  auto port = serving.empty()
                  ? base::Result<int>(Error::New("no containers"))
                  : deploy::PublishedPort(ctx, engine, serving.front(), p_.Runtime.Port);
  if (!port.ok()) {
    return FailStep(
        h, Step::kStarting,
        {std::string(kCodeInternalError), "the new colour did not publish a port", true});
  }
  {
    base::MutexLock lock(mu_);
    host_port_ = *port;
  }
  Complete(h, Step::kStarting, kStatusSucceeded);
  return std::nullopt;
}

// Probes the new colour before it gets any routed traffic. On failure the colour is either torn
// down or left for diagnosis, depending on the strategy's RollbackOnFailure.
StepEnd ApplicationDeploy::HealthStep(const base::Context& ctx, Handle& h) {
  const int port = HostPort();
  if (auto f = Begin(h, Step::kHealthChecking, deploy::ProbeMessage(port))) {
    return FailStep(h, Step::kHealthChecking, *f);
  }
  deploy::ProbeSettings settings = deploy::ProbeSettingsFrom(p_.HealthCheck);
  settings.Engine = deps_.Docker.get();
  settings.Container = protocol::AppContainerName(p_.ApplicationID, Target(), 1);
  const deploy::ProbeResult r = deploy::ProbeUntilHealthy(ctx, settings, port);
  if (r.Healthy) {
    base::CrashPoint("deploy.healthy");
    Complete(h, Step::kHealthChecking, kStatusSucceeded);
    return std::nullopt;
  }
  Complete(h, Step::kHealthChecking, kStatusFailed);
  // No teardown here: created_ and reused_ keep their names, so Cleanup still undoes the colour
  // after a cancelled probe.
  if (ctx.Done()) return ContextEnded();
  const bool rollback = p_.Strategy.RollbackOnFailure();
  if (rollback) {
    // Detached from the command's context, so a cancellation that arrives now cannot stop the
    // rollback half-way. TeardownTarget sets its own time limit.
    TeardownTarget(base::WithoutCancel(ctx), h);
  } else {
    {
      base::MutexLock lock(mu_);
      // promoted_ is still false, so Cleanup would remove these containers. Emptying both lists is
      // what leaves the unhealthy colour in place.
      created_.clear();
      reused_.clear();
    }
    h.Log().Warn("leaving the unhealthy colour in place for diagnosis",
                 {{"color", Target()}, {"rollbackOnHealthFailure", false}});
  }
  Outcome o =
      Failed(kCodeHealthCheckFailed,
             "the new colour did not become healthy within gracePeriodSeconds: " + r.Detail, true);
  // "recreate" removed the live colour to make room: nothing is left to roll back to.
  const bool recreate = p_.Strategy.Kind == deploy::kStrategyRecreate;
  // For "recreate" the previous colour is passed as empty and the rollback flag as false, even
  // when rollback is switched on. With another strategy and rollback on, the previous colour is
  // named and the flag is true.
  o.Result =
      deploy::HealthFailureResult(p_.ApplicationID, p_.DeploymentID, Target(),
                                  recreate ? std::string() : Previous(), rollback && !recreate);
  o.Steps = h.Steps();
  return o;
}

// Switches traffic first and writes the state afterwards. Without host names there is no route to
// change, and the promotion lives in the state alone.
StepEnd ApplicationDeploy::PromoteStep(const base::Context& ctx, Handle& h) {
  const std::string target = Target();
  if (auto f = Begin(h, Step::kPromoting, deploy::PromoteMessage(p_.Routing.Hostnames, target))) {
    return FailStep(h, Step::kPromoting, *f);
  }
  const int port = HostPort();
  bool pushed = false;
  if (!p_.Routing.Hostnames.empty()) {
    auto up = router_->Upsert(ctx, p_.ApplicationID, p_.Routing.Hostnames, target, p_.DeploymentID,
                              port, p_.Routing.HTTPSForced());
    if (!up.ok()) {
      Complete(h, Step::kPromoting, kStatusFailed);
      // The teardown comes before the context check, so a cancelled promotion with rollback on
      // also removes the new colour.
      if (p_.Strategy.RollbackOnFailure()) TeardownTarget(base::WithoutCancel(ctx), h);
      if (ctx.Done()) return ContextEnded();
      return Failed(kCodeProxyReloadFailed, Redacted(up.error().Message()), true);
    }
    // True only when the new routes were loaded, not merely written to disk. The drain relies on
    // it to decide whether Caddy's request counts mean anything and how much proof it needs before
    // stopping the old colour.
    pushed = up->loaded;
    base::CrashPoint("deploy.routed");
    if (!up->admin_answered) {
      h.Log().Warn("no caddy admin endpoint answered; routing table written but not reloaded",
                   {{"routes", router_->RoutesPath()}});
    }
  }
  const base::SystemTime now = std::chrono::system_clock::now();
  deploy::Promotion pr;
  {
    base::MutexLock lock(mu_);
    // Set before the state is written. Traffic may already flow to the new colour, so even if that
    // write fails Cleanup must not remove its containers.
    promoted_ = true;
    pushed_ = pushed;
    // A time that is already set is kept, so going through promotion again does not push the
    // retention deadline further out.
    if (!started_serving_at_) started_serving_at_ = now;
    retained_until_ = protocol::FormatTime(*started_serving_at_ +
                                           std::chrono::seconds(deploy::kRetentionSeconds));
    created_.clear();
    reused_.clear();
    pr.TargetColor = target_color_;
    pr.PreviousColor = previous_color_;
    pr.PrevDeploymentID = prev_deployment_id_;
    pr.PrevHostPort = prev_host_port_;
    pr.HostPort = host_port_;
    pr.RetainedUntil = retained_until_;
  }
  pr.DeploymentID = p_.DeploymentID;
  pr.ContainerNames = deploy::ContainerNames(p_, target);
  pr.ContainerPort = p_.Runtime.Port;
  pr.Hostnames = p_.Routing.Hostnames;
  pr.ForceHTTPS = p_.Routing.HTTPSForced();
  auto saved =
      apps_->Update(p_.ApplicationID, [&](appstate::State& st) { deploy::ApplyPromotion(st, pr); });
  // Logged without failing the step: the route already points at the new colour, and reporting a
  // failure would not move it back.
  if (!saved.ok()) {
    h.Log().Error("could not persist the active colour after promotion",
                  {{"error", saved.error()}});
  }
  base::CrashPoint("deploy.promotion_saved");
  Complete(h, Step::kPromoting, kStatusSucceeded);
  base::CrashPoint("deploy.promoted");
  return std::nullopt;
}

// Polls until Caddy no longer dials the address. An unknown answer also counts as gone, because
// the caller asks only after a confirmed push. The first query runs before the time check, so at
// least one answer is always taken; false means the address was still live when time or the
// context ran out.
bool ApplicationDeploy::WaitUpstreamGone(const base::Context& ctx, const std::string& dial) {
  const auto until = std::chrono::steady_clock::now() + kUpstreamGoneTimeout;
  for (;;) {
    const proxy::LiveAnswer a = router_->LiveUpstream(ctx, dial);
    if (!a.known || !a.live) return true;
    if (std::chrono::steady_clock::now() >= until || ctx.Done()) return false;
    (void)base::SleepFor(ctx, kUpstreamPollInterval);
  }
}

// Returns "idle" once enough polls in a row saw no requests, "bound" when the time or the context
// ran out, and an empty string when Caddy cannot tell. WaitDrain turns the empty string into a
// plain timed wait.
std::string ApplicationDeploy::WaitIdle(const base::Context& ctx, const std::string& dial,
                                        std::chrono::steady_clock::time_point bound) {
  int idle = 0;
  while (!ctx.Done() && std::chrono::steady_clock::now() < bound) {
    const proxy::LiveAnswer a = router_->LiveUpstream(ctx, dial);
    if (!a.known) return "";
    // Requests still reach the old colour until Caddy's running configuration drops it.
    if (!a.live) {
      const proxy::InFlightAnswer f = router_->InFlight(ctx, dial);
      if (!f.known) return "";
      // Any request in flight starts the count again, so one quiet moment is not taken for idle.
      // If three polls were needed, request counts of 0, 0, 2, 0, 0, 0 would give idle values of
      // 1, 2, 0, 1, 2, 3 and end on the sixth poll.
      idle = f.requests == 0 ? idle + 1 : 0;
      if (idle >= kIdlePollsToStop) return "idle";
    }
    (void)base::SleepFor(ctx, kInFlightPollInterval);
  }
  return "bound";
}

// Waits at most drain seconds for the old colour's requests to finish and returns why the wait
// ended. Zero or less does not wait at all.
std::string ApplicationDeploy::WaitDrain(const base::Context& ctx, int64_t drain) {
  if (drain <= 0) return "bound";
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(drain);
  int64_t prev_port = 0;
  bool pushed = false;
  {
    base::MutexLock lock(mu_);
    prev_port = prev_host_port_;
    pushed = pushed_;
  }
  std::string why;
  // Counting needs a confirmed push and a known old port. Without both, why stays empty and the
  // full drain time is used.
  if (pushed && prev_port > 0) {
    why = WaitIdle(ctx, "127.0.0.1:" + std::to_string(prev_port), bound);
  }
  // Sleeps only for what is left. With a drain of 30 seconds and Caddy falling silent after 4,
  // this waits about 26 more, so the total bound still holds.
  if (why.empty()) {
    const auto left = bound - std::chrono::steady_clock::now();
    if (left > base::Duration(0)) (void)base::SleepFor(ctx, left);
    why = "bound";
  }
  // Checked last, so a context that ended during the wait overrides both other reasons.
  return ctx.Done() ? "cancelled" : why;
}

// Lets the old colour finish its requests and then stops it. Each way out goes through finish,
// which completes the step as succeeded; problems on the way are logged and do not change the
// deploy's result.
void ApplicationDeploy::DrainStep(const base::Context& ctx, Handle& h) {
  const int64_t drain = p_.Strategy.Drain();
  const std::string previous = Previous();
  const std::string target = Target();
  // The promotion's own write named this step, so this one writes nothing; the new colour
  // serves whatever it says.
  (void)Begin(h, Step::kDrainingOld, deploy::DrainMessage(previous, drain));
  // Uses a detached context with its own limit, so the upstream is released even after the command
  // was cancelled.
  auto finish = [&] {
    // The held upstream only counted the old colour's requests for this wait.
    auto [rc, rcancel] = base::WithTimeout(base::WithoutCancel(ctx), kDrainAfterCancelTimeout);
    if (Error err = router_->ReleaseDrained(rc, p_.ApplicationID)) {
      h.Log().Debug("could not drop the drained upstream from caddy", {{"error", err}});
    }
    rcancel();
    Complete(h, Step::kDrainingOld, kStatusSucceeded);
    base::CrashPoint("deploy.drain_done");
  };
  // When both colours are the same, as with "recreate", the previous colour is the one now
  // serving, and stopping it would take the application down.
  if (previous.empty() || previous == target) return finish();
  auto names = deploy::ColorContainers(ctx, *deps_.Docker, p_.ApplicationID, previous);
  if (!names.ok() || names->empty()) return finish();
  const auto began = std::chrono::steady_clock::now();
  const std::string why = WaitDrain(ctx, drain);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count();
  {
    base::MutexLock lock(mu_);
    drain_ms_ = ms;
    drain_ended_by_ = why;
  }
  (void)h.Progress(std::string(StepName(Step::kDrainingOld)), StepIndex(Step::kDrainingOld),
                   kStepCount, deploy::DrainedMessage(previous, ms, why));

  base::Context c = ctx;
  std::optional<base::CancelFunc> cancel;
  // A cancelled wait must not leave the old colour running for good, so the stop goes ahead on a
  // detached context with a short limit.
  if (ctx.Done()) {
    auto [limited, cf] = base::WithTimeout(base::WithoutCancel(ctx), kDrainAfterCancelTimeout);
    c = limited;
    // Kept so that the timer is released on both ways out below.
    cancel = std::move(cf);
  }
  int64_t prev_port = 0;
  bool pushed = false;
  {
    base::MutexLock lock(mu_);
    prev_port = prev_host_port_;
    pushed = pushed_;
  }
  // The old colour stops only once Caddy is known to route elsewhere: a confirmed push (and
  // Caddy then no longer dialling it), or Caddy's running configuration read back.
  bool gone = true;
  // Without host names this deploy pushed no route, so there is nothing to confirm and gone stays
  // true.
  if (!p_.Routing.Hostnames.empty()) {
    const std::string dial = "127.0.0.1:" + std::to_string(prev_port);
    if (pushed) {
      gone = prev_port <= 0 || WaitUpstreamGone(c, dial);
    } else {
      const proxy::LiveAnswer a = router_->LiveUpstream(c, dial);
      // Stricter than the branch above, because no push was confirmed: the port must be known,
      // Caddy must answer, and the answer must be that it no longer dials the port. An old port of
      // 0 therefore counts as gone after a push, but not here.
      gone = prev_port > 0 && a.known && !a.live;
    }
  }
  if (!gone) {
    h.Log().Warn("caddy still routes to the drained colour; leaving it running",
                 {{"color", previous}, {"upstream", prev_port}});
    if (cancel) (*cancel)();
    return finish();
  }
  // Removal needs an explicit false. If the setting is absent, the old containers are only stopped
  // and remain available for a later deploy to reuse.
  const bool remove =
      p_.Strategy.KeepPreviousDeployment.has_value() && !*p_.Strategy.KeepPreviousDeployment;
  const deploy::DrainFailures failures = deploy::StopDrained(c, *deps_.Docker, *names, remove);
  base::CrashPoint("deploy.drained");
  for (const auto& f : failures.Stop) {
    h.Log().Warn("could not stop the drained container",
                 {{"container", f.Container}, {"error", f.Error}});
  }
  for (const auto& f : failures.Remove) {
    h.Log().Warn("could not remove the drained container",
                 {{"container", f.Container}, {"error", f.Error}});
  }
  if (cancel) (*cancel)();
  finish();
}

// Stops retained containers again but does not remove them, since they existed before this deploy.
// The swap empties reused_, so a Cleanup that follows a teardown finds nothing left to stop.
void ApplicationDeploy::StopReused(const base::Context& ctx, Handle& h) {
  std::vector<std::string> reused;
  {
    base::MutexLock lock(mu_);
    reused.swap(reused_);
  }
  if (reused.empty()) return;
  for (const auto& f : deploy::StopDrained(ctx, *deps_.Docker, reused, false).Stop) {
    h.Log().Warn("could not stop the retained container again",
                 {{"container", f.Container}, {"error", f.Error}});
  }
}

// Removes what this deploy created and stops what it reused. The swap takes the names out of
// created_, so Cleanup does not try to remove them a second time.
void ApplicationDeploy::TeardownTarget(const base::Context& ctx, Handle& h) {
  std::vector<std::string> created;
  {
    base::MutexLock lock(mu_);
    created.swap(created_);
  }
  // One time limit covers the removal and the stop together, so slow removals leave less time for
  // StopReused.
  auto [c, cancel] = base::WithTimeout(ctx, kTeardownTimeout);
  for (const auto& f : deploy::RemoveContainers(c, *deps_.Docker, created)) {
    h.Log().Warn("rollback could not remove a container",
                 {{"container", f.Container}, {"error", f.Error}});
  }
  StopReused(c, h);
  cancel();
  h.Log().Info("rolled back to the previous colour",
               {{"activeColor", Previous()}, {"removedColor", Target()}});
}

// Holds mu_ for the whole build, so it reads the fields directly: Target() and Previous() take the
// same lock and must not be called from here.
base::Json ApplicationDeploy::SuccessObject() {
  deploy::SuccessFields f;
  base::MutexLock lock(mu_);
  f.DeploymentID = p_.DeploymentID;
  f.ImageDigest = image_digest_;
  f.ActiveColor = target_color_;
  f.PreviousColor = previous_color_;
  f.ContainerNames = deploy::ContainerNames(p_, target_color_);
  f.StartedServingAt =
      started_serving_at_ ? protocol::FormatTime(*started_serving_at_) : std::string();
  f.PreviousDeploymentID = prev_deployment_id_;
  // A retention time makes sense only if a separate old colour is left. A first deploy has no
  // previous colour, and "recreate" on A has A on both sides, so both leave the field empty.
  if (!previous_color_.empty() && previous_color_ != target_color_) {
    f.PreviousRetainedUntil = retained_until_;
  }
  f.DrainMilliseconds = drain_ms_;
  f.DrainEndedBy = drain_ended_by_;
  return deploy::SuccessResult(f);
}

}  // namespace internal

// Loads first, so that no write happens when the record is gone or belongs to another command.
// Both cases count as success, which makes a repeated call harmless.
base::Error ClearOwnPending(appstate::Store& apps, const std::string& application_id,
                            const std::string& command_id) {
  auto st = apps.Load(application_id);
  if (!st.ok()) return st.error();
  if (!st->Pending || st->Pending->CommandID != command_id) return base::Error();
  auto saved =
      apps.Update(application_id, [&](appstate::State& s) { ClearOwnPending(s, command_id); });
  return saved.ok() ? base::Error() : saved.error();
}

// Sets up two ways to build the same command: from a payload for a new deploy, and from the
// journal entry plus the stored state for one that was interrupted.
void RegisterDeploy(command::Registry& registry) {
  registry.Register(
      std::string(protocol::kCmdApplicationDeploy),
      [](std::string_view payload,
         const command::Deps& deps) -> base::Result<std::unique_ptr<command::Command>> {
        auto p = protocol::DecodeDeployPayload(payload);
        if (!p.ok()) return p.error();
        auto stores = internal::DeployStores(deps);
        if (!stores.ok()) return stores.error();
        return std::unique_ptr<command::Command>(
            std::make_unique<internal::ApplicationDeploy>(std::move(*p), deps, std::move(*stores)));
      });
  registry.RegisterRecovery(
      std::string(protocol::kCmdApplicationDeploy),
      [](const journal::Entry& e,
         const command::Deps& deps) -> base::Result<std::unique_ptr<command::Command>> {
        auto stores = internal::DeployStores(deps);
        if (!stores.ok()) return stores.error();
        // The state is searched by command ID, because the recovery rebuilds the payload from the
        // stored state and not from the entry. If no pending deploy is found, the error carries
        // kErrNoRecoveryState as its cause, so a caller can tell this case apart.
        std::optional<appstate::State> st = stores->Apps->FindPending(e.CommandID);
        if (!st || !st->Pending) {
          return base::Error::WithCause(command::kErrNoRecoveryState.Message() +
                                            ": no pending deploy names command " + e.CommandID,
                                        command::kErrNoRecoveryState);
        }
        // The journal and the pending record are written at different moments and may name
        // different steps after a crash, so both go into choosing the step to resume from.
        const std::string step = ResumeStep(command::LastJournalledStep(e), st->Pending->Step);
        const std::string work_dir = WorkDirOf(deps.Layout.WorkDir, e.CommandID);
        // st holds its own copy of the state, so it can still be used after stores has been moved
        // into the command.
        auto cmd = std::make_unique<internal::ApplicationDeploy>(internal::RecoveryPayload(*st),
                                                                 deps, std::move(*stores));
        // Must happen before the command is handed over, as this is what gives it the step and
        // work directory to resume with.
        cmd->SetRecovered(*st, step, work_dir);
        return std::unique_ptr<command::Command>(std::move(cmd));
      });
}

}  // namespace dovevav::deploy
