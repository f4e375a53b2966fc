/*
 * Runs a blue/green deploy in six steps: fetch the source, build the image, start the target
 * colour, probe it, switch traffic to it, and drain the old colour. A step returns nullopt to go
 * on or an Outcome that ends the command, and hands its findings to later steps through members
 * guarded by one mutex. Cleanup reads the same members to decide what to undo. A Pending record
 * saved before any container is made lets a new process rebuild the command, and Recover then
 * finishes or rolls back according to the last step recorded.
 */
#include "internal/dispatch/deploy_command.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/base/strings.h"
#include "internal/deploy/build.h"
#include "internal/deploy/create_config.h"
#include "internal/deploy/environment.h"
#include "internal/deploy/fetch.h"
#include "internal/deploy/plan.h"
#include "internal/deploy/probe.h"
#include "internal/deploy/retire.h"
#include "internal/deploy/start.h"
#include "internal/deploy/steps.h"
#include "internal/dispatch/engine_results.h"
#include "internal/dispatch/executor.h"
#include "internal/dispatch/handle.h"
#include "internal/docker/client.h"
#include "internal/docker/labels.h"
#include "internal/identity/identity.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"
#include "internal/proxy/proxy.h"
#include "internal/redact/redactor.h"
#include "internal/source/source.h"

namespace dovevav::dispatch {

namespace {

using base::Error;
using deploy::StepFailure;
using protocol::kCodeAgentRestarted;
using protocol::kCodeDockerUnavailable;
using protocol::kCodeHealthCheckFailed;
using protocol::kCodeInternalError;
using protocol::kCodeInvalidPayload;
using protocol::kCodeProxyReloadFailed;

// Begin records these names and Recover compares the recorded one with them. If a name changes, a
// deploy interrupted under the old name falls into the unrecognised-step branch and is torn down.
constexpr std::string_view kStepFetch = appstate::kStepFetchingSource;
constexpr std::string_view kStepBuild = appstate::kStepBuilding;
constexpr std::string_view kStepStart = appstate::kStepStarting;
constexpr std::string_view kStepHealth = appstate::kStepHealthChecking;
constexpr std::string_view kStepPromote = appstate::kStepPromoting;
constexpr std::string_view kStepDrain = appstate::kStepDrainingOld;

// Limits of the work that must happen even when the command's own context has ended.
constexpr auto kTeardownTimeout = std::chrono::seconds(60);
// This covers the wait for Caddy as well as stopping the containers. If that wait uses its full 10
// seconds, about 20 are left for the stops.
constexpr auto kDrainAfterCancelTimeout = std::chrono::seconds(30);
// How long the drain waits for Caddy to stop dialling the old colour, and how often it asks.
constexpr auto kUpstreamGoneTimeout = std::chrono::seconds(10);
// At 200 ms apart, a 10 second wait allows about 50 questions at most.
constexpr auto kUpstreamPollInterval = std::chrono::milliseconds(200);
// Probe settings that a Pending record does not carry.
constexpr int64_t kRecoveryProbeSeconds = 5;

// The stores a deploy works on: those of Deps, or opened on the configured directories.
struct Stores {
  std::shared_ptr<appstate::Store> Apps;
  std::shared_ptr<appenv::Store> Env;
  std::shared_ptr<proxy::Router> Router;
};

// Takes a store from Deps when there is one and otherwise opens it for this command alone; Deps
// itself is not changed. Only the application state store can make this fail, and without it
// nothing could be recorded.
base::Result<Stores> DeployStores(const Deps& deps) {
  Stores s{deps.Apps, deps.AppEnv, deps.Router};
  if (!s.Apps) {
    if (deps.StateDir.empty()) {
      return Error::New("application.deploy: no state directory is configured");
    }
    auto apps = appstate::Store::Open(deps.StateDir + "/state/apps");
    if (!apps.ok()) return apps.error();
    s.Apps = std::move(*apps);
  }
  if (!s.Env) {
    s.Env = std::make_shared<appenv::Store>(deps.StateDir + "/secrets", deps.RuntimeDir + "/env",
                                            deps.Identity, deps.Redactor);
  }
  if (!s.Router) {
    // With no DataDir and a StateDir of "/s", the routes live under "/s/data/caddy".
    const std::string data = deps.DataDir.empty() ? deps.StateDir + "/data" : deps.DataDir;
    s.Router = proxy::Router::New(data + "/caddy");
  }
  return s;
}

// Uses the same fallback as the router's directory in DeployStores, so volume directories and
// routes share one data root.
std::string DataDirOf(const Deps& deps) {
  return deps.DataDir.empty() ? deps.StateDir + "/data" : deps.DataDir;
}

Outcome FailedWith(const StepFailure& f) { return Failed(f.Code, f.Message, f.Retryable); }

// A step that ended the command: the outcome to return. Success is nullopt.
using StepEnd = std::optional<Outcome>;

// The command ended because its context did: no result of its own (the executor reports it).
Outcome ContextEnded() {
  Outcome o;
  // The empty status is the signal that there is no result, so it is cleared explicitly and does
  // not depend on what a new Outcome holds.
  o.Status.clear();
  return o;
}

// Carries one deploy from start to end, or takes over an interrupted one. The payload, Deps and
// stores are set in the constructor and only read afterwards, so they need no lock; the remaining
// members are guarded by mu_. The lock is held for short copies and assignments and released
// before a step calls the engine.
class ApplicationDeploy final : public Command {
 public:
  ApplicationDeploy(protocol::DeployPayload p, Deps deps, Stores stores)
      : p_(std::move(p)),
        deps_(std::move(deps)),
        apps_(std::move(stores.Apps)),
        env_(std::move(stores.Env)),
        router_(std::move(stores.Router)) {}

  // What the recovery factory knows besides the payload.
  void SetRecovered(const appstate::State& st, const std::string& pending_step,
                    const std::string& work_dir) {
    // Fills the members that Preflight would have set, since recovery skips Preflight. The state
    // must have a Pending record, which is dereferenced without a check here; the recovery factory
    // makes sure of it.
    std::lock_guard lock(mu_);
    recovered_ = true;
    pending_step_ = pending_step;
    target_color_ = st.Pending->Color;
    previous_color_ = st.Pending->PreviousColor;
    prev_deployment_id_ = st.ActiveDeploymentID;
    image_ref_ = st.Pending->ImageRef.empty()
                     ? protocol::ImageRef(p_.ApplicationID, p_.DeploymentID)
                     : st.Pending->ImageRef;
    work_dir_ = work_dir;
    // The colour that was live before the deploy: after the promotion was saved its port
    // is the previous one, before that it is still the active one.
    prev_host_port_ = st.ActiveColor == st.Pending->Color ? st.PreviousHostPort
                                                          : st.ActiveHostPort;
  }

  // The order matters. Docker must answer before anything is recorded, and Preflight must run
  // before ImageRef() is read, because it sets that name. An error from Preflight is returned as
  // an error and not as an Outcome.
  base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) override {
    docker::Client* engine = deps_.Docker.get();
    if (engine == nullptr) return NoDockerClient();
    if (engine->Ping(ctx)) return DockerDown();
    if (Error err = Preflight(h)) return err;
    // Asked once and handed to both the fetch and the build, so that the two agree. If the image
    // exists, no source is fetched and the build step merely inspects it.
    auto exists = engine->HasImage(ctx, ImageRef());
    if (!exists.ok()) return DockerDown();

    if (StepEnd end = FetchStep(ctx, h, *exists)) return std::move(*end);
    if (StepEnd end = BuildStep(ctx, h, *exists)) return std::move(*end);
    if (StepEnd end = StartStep(ctx, h)) return std::move(*end);
    if (StepEnd end = HealthStep(ctx, h)) return std::move(*end);
    if (StepEnd end = PromoteStep(ctx, h)) return std::move(*end);
    // The drain returns nothing. Traffic has already moved by now, so trouble with the old colour
    // is logged and the deploy still succeeds.
    DrainStep(ctx, h);
    Outcome o = Succeeded(SuccessObject());
    o.Steps = h.Steps();
    return o;
  }

  base::Result<Outcome> Recover(const base::Context& ctx, Handle& h) override;

  // The work directory and the build cache go in either case, while containers and the Pending
  // record are touched only if the deploy did not promote. Lists emptied by an earlier teardown,
  // or by the choice to keep an unhealthy colour, leave nothing to remove here. The first error is
  // the one returned; failures of the prune and of container removal are only logged.
  Error Cleanup(const base::Context& ctx, Handle& h) override {
    std::vector<std::string> created;
    std::string work_dir;
    bool promoted = false;
    {
      std::lock_guard lock(mu_);
      created = created_;
      work_dir = work_dir_;
      promoted = promoted_;
    }
    Error out;
    if (!work_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(work_dir, ec);
      if (ec) out = base::Wrap(base::ErrnoError(ec.value()), "remove work directory");
    }
    docker::Client* engine = deps_.Docker.get();
    if (engine != nullptr) {
      // The filter carries this command's id, which confines the prune to cache labelled with it.
      if (Error err = engine->PruneBuildCache(
              ctx, std::string(docker::kLabelCommandID) + "=" + h.CommandID)) {
        h.Log().Debug("build cache prune failed", {{"error", err}});
      }
    }
    // From promotion on, the new containers are the live ones and must survive. The Pending record
    // is then left to DrainStep, which clears it when it finishes.
    if (promoted) return out;
    if (engine != nullptr) {
      for (const auto& f : deploy::RemoveContainers(ctx, *engine, created)) {
        h.Log().Warn("could not remove an unpromoted container",
                     {{"container", f.Container}, {"error", f.Error}});
      }
      // Kept inside the null check because StopReused dereferences the engine.
      StopReused(ctx, h);
    }
    if (Error err = ClearOwnPending(h.CommandID); err && !out) out = err;
    return out;
  }

 private:
  // The accessors take mu_ themselves and std::mutex is not recursive. Code that already holds the
  // lock must read the members directly, as SuccessObject does, or it would deadlock.
  std::string ImageRef() const {
    std::lock_guard lock(mu_);
    return image_ref_;
  }
  std::string Target() const {
    std::lock_guard lock(mu_);
    return target_color_;
  }
  std::string Previous() const {
    std::lock_guard lock(mu_);
    return previous_color_;
  }
  int HostPort() const {
    std::lock_guard lock(mu_);
    return host_port_;
  }

  void Mark(Handle& h, std::string_view step) {
    (void)deploy::MarkStep(*apps_, p_.ApplicationID, h.CommandID, step);
  }
  // The step is recorded when it begins, not when it ends. The recorded name thus tells recovery
  // which step was under way, and that step's work may be partly done.
  void Begin(Handle& h, std::string_view step, int64_t index, const std::string& message) {
    (void)h.Progress(std::string(step), index, deploy::kStepCount, message);
    Mark(h, step);
  }
  Outcome FailStep(Handle& h, std::string_view step, const StepFailure& f) {
    h.CompleteStep(std::string(step), std::string(kStatusFailed));
    return FailedWith(f);
  }
  // Without a redactor the text passes through unchanged.
  std::string Redacted(const std::string& text) const {
    return deps_.Redactor ? deps_.Redactor->Line(text) : text;
  }

  // Clears the Pending record when it is this command's; a state without one is not saved.
  Error ClearOwnPending(const std::string& command_id) {
    // Looking before updating avoids writing a state that has nothing of ours in it. A record that
    // names another command is left alone.
    auto st = apps_->Load(p_.ApplicationID);
    if (!st.ok()) return st.error();
    if (!st->Pending || st->Pending->CommandID != command_id) return Error();
    // The command id goes into the update as well, because the state may have changed since it was
    // loaded above.
    auto saved = apps_->Update(p_.ApplicationID, [&](appstate::State& s) {
      deploy::ClearOwnPending(s, command_id);
    });
    return saved.ok() ? Error() : saved.error();
  }

  // Works out the plan, copies it into the members that later steps read, and saves the Pending
  // record. The record has to exist before the first container does, since the recovery factory
  // finds an interrupted deploy through it.
  Error Preflight(Handle& h) {
    auto plan = deploy::LoadPlan(*apps_, p_, deps_.StateDir, h.CommandID);
    if (!plan.ok()) return plan.error();
    {
      std::lock_guard lock(mu_);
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
                                     {"payload", p_.Redact().dump()}});
    // Recovery sees the deploy only through this record and the journal. A payload field that a
    // recovered deploy needs must therefore be kept here and restored in RecoveryPayload.
    const appstate::Pending pending =
        deploy::MakePending(p_, *plan, h.CommandID, h.StartedAt);
    return deploy::RecordPending(*apps_, p_, pending);
  }

  // When the image already exists the step is begun and completed with no work, so progress still
  // shows the same sequence, and source_root_ stays empty.
  StepEnd FetchStep(const base::Context& ctx, Handle& h, bool image_exists) {
    Begin(h, kStepFetch, deploy::kStepIndexFetch,
          deploy::FetchMessage(p_, image_exists, ImageRef()));
    if (!image_exists) {
      std::string work_dir;
      {
        std::lock_guard lock(mu_);
        work_dir = work_dir_;
      }
      deploy::FetchOutcome out =
          deploy::FetchSource(ctx, p_, work_dir, deps_.Identity.get(), deps_.Redactor.get(),
                              deps_.SourceTransport.get());
      // Cancellation and failure are both ruled out before Fetched is dereferenced below.
      // Cancellation comes first so that an ended context is not reported as a broken source.
      if (out.Cancelled) {
        h.CompleteStep(std::string(kStepFetch), std::string(kStatusFailed));
        return ContextEnded();
      }
      if (out.Failure) return FailStep(h, kStepFetch, *out.Failure);
      const source::Result& got = *out.Fetched;
      h.Log().Info("source unpacked", {{"files", got.Files},
                                       {"compressedBytes", got.CompressedBytes},
                                       {"unpackedBytes", got.UnpackedBytes},
                                       {"sha256", got.SHA256}});
      std::lock_guard lock(mu_);
      source_root_ = got.Root;
    }
    h.CompleteStep(std::string(kStepFetch), std::string(kStatusSucceeded));
    return std::nullopt;
  }

  // Builds from the unpacked source, or inspects the image that is already there; in the second
  // case the root is empty and not used.
  StepEnd BuildStep(const base::Context& ctx, Handle& h, bool image_exists) {
    const std::string ref = ImageRef();
    Begin(h, kStepBuild, deploy::kStepIndexBuild, deploy::BuildMessage(ref));
    std::string root;
    {
      std::lock_guard lock(mu_);
      root = source_root_;
    }
    deploy::BuildOutcome out =
        image_exists ? deploy::InspectBuiltImage(ctx, *deps_.Docker, ref)
                     : deploy::BuildImage(ctx, *deps_.Docker, p_, root, ref, h.CommandID,
                                          deps_.Redactor.get());
    if (out.Cancelled) {
      h.CompleteStep(std::string(kStepBuild), std::string(kStatusFailed));
      return ContextEnded();
    }
    if (out.Failure) {
      Outcome o = FailStep(h, kStepBuild, *out.Failure);
      // The log goes into the error details only when there is both a log and an error to attach
      // it to.
      if (out.BuildLog && o.Error) o.Error->Details = {{"buildLog", *out.BuildLog}};
      return o;
    }
    {
      std::lock_guard lock(mu_);
      image_digest_ = out.ImageDigest;
    }
    h.CompleteStep(std::string(kStepBuild), std::string(kStatusSucceeded));
    return std::nullopt;
  }

  // Brings up the target colour and finds the port it listens on. The environment is resolved and
  // stored first, so a failure there leaves the existing containers of that colour untouched. The
  // colour's existing containers are then either started again or removed and replaced by new
  // ones.
  StepEnd StartStep(const base::Context& ctx, Handle& h) {
    docker::Client& engine = *deps_.Docker;
    const std::string target = Target();
    Begin(h, kStepStart, deploy::kStepIndexStart,
          deploy::StartMessage(p_.ApplicationID, target));

    auto vars = deploy::ResolveEnvironment(p_, deps_.Identity.get());
    // The variant holds either a failure or the variables, so the std::get below is valid only
    // after this return.
    if (auto* f = std::get_if<StepFailure>(&vars)) return FailStep(h, kStepStart, *f);
    const auto& env = std::get<std::vector<appenv::Var>>(vars);
    if (env_->Write(p_.ApplicationID, env)) {
      return FailStep(h, kStepStart, {std::string(kCodeInternalError),
                                      "could not persist the application environment", true});
    }

    auto listed = deploy::ColorContainers(ctx, engine, p_.ApplicationID, target);
    if (!listed.ok()) {
      return FailStep(h, kStepStart, {std::string(kCodeDockerUnavailable),
                                      "docker daemon did not respond", true});
    }
    std::vector<std::string> serving;
    if (deploy::Reusable(ctx, engine, p_, *listed)) {
      for (const std::string& name : *listed) {
        if (engine.Start(ctx, name)) {
          return FailStep(h, kStepStart, {std::string(kCodeInternalError),
                                          "could not start the retained container " + name,
                                          true});
        }
      }
      h.Log().Info("reusing the retained colour",
                   {{"color", target}, {"containers", base::Join(*listed, ",")}});
      serving = *listed;
      // Kept apart from created_ because the undo differs: a reused container is stopped again,
      // while a newly created one is removed.
      std::lock_guard lock(mu_);
      reused_ = *listed;
    } else {
      // The colour must be empty before it is filled again. Names are derived from the payload and
      // the colour, so a leftover could clash with a new container or be taken for part of the new
      // deployment.
      if (auto failures = deploy::RemoveContainers(ctx, engine, *listed); !failures.empty()) {
        return FailStep(h, kStepStart,
                        {std::string(kCodeInternalError),
                         "could not remove the stale container " + failures.front().Container,
                         true});
      }
      const std::string data_dir = DataDirOf(deps_);
      auto binds = deploy::VolumeBinds(p_, data_dir);
      // A bad volume definition comes from the payload, so a retry would meet the same problem;
      // hence the false. The directories are prepared before the containers that mount them are
      // created.
      if (!binds.ok()) {
        return FailStep(h, kStepStart,
                        {std::string(kCodeInvalidPayload), binds.error().Message(), false});
      }
      if (Error err = deploy::EnsureVolumeDirs(p_, data_dir)) {
        return FailStep(h, kStepStart, {std::string(kCodeInvalidPayload), err.Message(), false});
      }
      deploy::Replica replica;
      replica.CommandID = h.CommandID;
      replica.Color = target;
      replica.ImageRef = ImageRef();
      replica.Env = appenv::DockerEnv(env);
      replica.Binds = std::move(*binds);
      replica.NetworkMode = deps_.ContainerNetworkMode;
      // Names are gathered through the callback and not just from the result, so that Cleanup
      // still has a list if creation breaks off part-way. The callback locks mu_, so this call
      // must be made without holding it.
      deploy::CreateColorResult made = deploy::CreateColor(
          ctx, engine, p_, std::move(replica),
          [this](const std::string& name) {
            std::lock_guard lock(mu_);
            created_.push_back(name);
          },
          deps_.Redactor.get());
      if (made.Failure) return FailStep(h, kStepStart, *made.Failure);
      serving = std::move(made.Names);
    }
    // The first container's port stands for the whole colour in the probe and the route. The empty
    // case becomes an error because front() on an empty vector is undefined.
    auto port = serving.empty() ? base::Result<int>(Error::New("no containers"))
                                : deploy::PublishedPort(ctx, engine, serving.front(),
                                                        p_.Runtime.Port);
    if (!port.ok()) {
      return FailStep(h, kStepStart, {std::string(kCodeInternalError),
                                      "the new colour did not publish a port", true});
    }
    {
      std::lock_guard lock(mu_);
      host_port_ = *port;
    }
    h.CompleteStep(std::string(kStepStart), std::string(kStatusSucceeded));
    return std::nullopt;
  }

  // Probes the new colour before any traffic reaches it. A failed probe either rolls the colour
  // back or leaves it for diagnosis, as the strategy says.
  StepEnd HealthStep(const base::Context& ctx, Handle& h) {
    const int port = HostPort();
    Begin(h, kStepHealth, deploy::kStepIndexHealth, deploy::ProbeMessage(port));
    const deploy::ProbeResult r =
        deploy::ProbeUntilHealthy(ctx, deploy::ProbeSettingsFrom(p_.HealthCheck), port);
    if (r.Healthy) {
      h.CompleteStep(std::string(kStepHealth), std::string(kStatusSucceeded));
      return std::nullopt;
    }
    h.CompleteStep(std::string(kStepHealth), std::string(kStatusFailed));
    // An ended context also makes the probe come back unhealthy, so it is told apart here. The
    // containers stay in created_ and reused_, and Cleanup deals with them.
    if (ctx.Done()) return ContextEnded();
    const bool rollback = p_.Strategy.RollbackOnFailure();
    if (rollback) {
      // The teardown gets a context that ignores cancellation, so a command ending at this moment
      // does not leave half a colour behind. TeardownTarget adds its own time limit.
      TeardownTarget(base::WithoutCancel(ctx), h);
    } else {
      {
        std::lock_guard lock(mu_);
        // Cleanup works from these two lists. Emptying them is what keeps the unhealthy containers
        // from being removed or stopped later.
        created_.clear();
        reused_.clear();
      }
      h.Log().Warn("leaving the unhealthy colour in place for diagnosis",
                   {{"color", Target()}, {"rollbackOnHealthFailure", false}});
    }
    Outcome o = Failed(kCodeHealthCheckFailed,
                       "the new colour did not become healthy within gracePeriodSeconds: " +
                           r.Detail,
                       true);
    o.Result = deploy::HealthFailureResult(p_.ApplicationID, p_.DeploymentID, Target(),
                                           Previous(), rollback);
    o.Steps = h.Steps();
    return o;
  }

  // Switches the route and then saves the new colour as active. Success here is the point of no
  // return: Cleanup no longer undoes anything and the old colour becomes the one to drain.
  StepEnd PromoteStep(const base::Context& ctx, Handle& h) {
    const std::string target = Target();
    Begin(h, kStepPromote, deploy::kStepIndexPromote,
          deploy::PromoteMessage(p_.Routing.Hostnames, target));
    const int port = HostPort();
    bool admin_answered = false;
    // Without hostnames there is no route to write. admin_answered stays false, and the drain then
    // does not ask Caddy about the old port.
    if (!p_.Routing.Hostnames.empty()) {
      auto up = router_->Upsert(ctx, p_.ApplicationID, p_.Routing.Hostnames, target,
                                p_.DeploymentID, port, p_.Routing.HTTPSForced());
      if (!up.ok()) {
        h.CompleteStep(std::string(kStepPromote), std::string(kStatusFailed));
        if (p_.Strategy.RollbackOnFailure()) TeardownTarget(base::WithoutCancel(ctx), h);
        return Failed(kCodeProxyReloadFailed, Redacted(up.error().Message()), true);
      }
      admin_answered = up->admin_answered;
      // The table has been written even though no endpoint answered, so the promotion goes on. The
      // false is remembered, which spares the drain a question that Caddy is unlikely to answer.
      if (!up->admin_answered) {
        h.Log().Warn("no caddy admin endpoint answered; routing table written but not reloaded",
                     {{"routes", router_->RoutesPath()}});
      }
    }
    const base::SystemTime now = std::chrono::system_clock::now();
    deploy::Promotion pr;
    {
      std::lock_guard lock(mu_);
      // The flag is set and the lists are emptied under one lock, so Cleanup cannot see a promoted
      // deploy that still lists containers to undo.
      promoted_ = true;
      admin_answered_ = admin_answered;
      // A time that is already set is kept, and retained_until_ is counted from it, so both fields
      // describe the same moment.
      if (!started_serving_at_) started_serving_at_ = now;
      retained_until_ = protocol::FormatTime(*started_serving_at_ +
                                             std::chrono::seconds(deploy::kRetentionSeconds));
      created_.clear();
      reused_.clear();
      pr.TargetColor = target_color_;
      pr.PreviousColor = previous_color_;
      pr.PrevDeploymentID = prev_deployment_id_;
      pr.HostPort = host_port_;
      pr.RetainedUntil = retained_until_;
    }
    pr.DeploymentID = p_.DeploymentID;
    pr.ContainerNames = deploy::ContainerNames(p_, target);
    pr.ContainerPort = p_.Runtime.Port;
    pr.Hostnames = p_.Routing.Hostnames;
    pr.ForceHTTPS = p_.Routing.HTTPSForced();
    auto saved = apps_->Update(p_.ApplicationID,
                               [&](appstate::State& st) { deploy::ApplyPromotion(st, pr); });
    // A failed save is logged and does not fail the step. Traffic may already be on the new
    // colour, and reporting failure would suggest that the old one still serves.
    if (!saved.ok()) {
      h.Log().Error("could not persist the active colour after promotion",
                    {{"error", saved.error()}});
    }
    h.CompleteStep(std::string(kStepPromote), std::string(kStatusSucceeded));
    return std::nullopt;
  }

  // Waits (bounded) until Caddy's running configuration no longer dials `dial`. True when
  // it does not, or when Caddy cannot say (then the drain time alone decides).
  bool WaitUpstreamGone(const base::Context& ctx, const std::string& dial) {
    // The steady clock keeps the limit at 10 seconds even if the system time is adjusted
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + kUpstreamGoneTimeout;
    for (;;) {
      // The question comes before the time and context checks, so Caddy is asked at least once
      // even when the context has already ended.
      const proxy::LiveAnswer a = router_->LiveUpstream(ctx, dial);
      if (!a.known || !a.live) return true;
      if (std::chrono::steady_clock::now() >= until || ctx.Done()) return false;
      (void)base::SleepFor(ctx, kUpstreamPollInterval);
    }
  }

  // Gives the old colour time to finish its requests, checks that Caddy has let go of it, and then
  // stops it. With a drain of 20, up to 30 seconds can pass before the first stop: 20 of sleep and
  // about 10 of asking.
  void DrainStep(const base::Context& ctx, Handle& h) {
    const int64_t drain = p_.Strategy.Drain();
    const std::string previous = Previous();
    const std::string target = Target();
    Begin(h, kStepDrain, deploy::kStepIndexDrain, deploy::DrainMessage(previous, drain));
    // The exits go through here, so the Pending record is cleared and the step counts as succeeded
    // even when old containers could not be stopped.
    auto finish = [&] {
      (void)ClearOwnPending(h.CommandID);
      h.CompleteStep(std::string(kStepDrain), std::string(kStatusSucceeded));
    };
    // When both colours are the same, the containers found under it would be the ones just
    // promoted, and stopping them would take the application down.
    if (previous.empty() || previous == target) return finish();
    auto names =
        deploy::ColorContainers(ctx, *deps_.Docker, p_.ApplicationID, previous);
    if (!names.ok() || names->empty()) return finish();
    // Cancellation cuts this sleep short, and the old colour is then stopped sooner. The result is
    // ignored because the next step is the same either way.
    if (drain > 0) (void)base::SleepFor(ctx, std::chrono::seconds(drain));

    base::Context c = ctx;
    std::optional<base::CancelFunc> cancel;
    // Calls made on an ended context would fail at once and leave the old colour running, so a
    // fresh context of limited length takes its place.
    if (ctx.Done()) {
      auto [limited, cf] = base::WithTimeout(base::WithoutCancel(ctx), kDrainAfterCancelTimeout);
      c = limited;
      cancel = std::move(cf);
    }
    int64_t prev_port = 0;
    bool admin_answered = false;
    {
      std::lock_guard lock(mu_);
      prev_port = prev_host_port_;
      admin_answered = admin_answered_;
    }
    // The wait makes sense only if Caddy answered during promotion and the old port is known. If
    // the port is still in use after the wait, the containers are left running, since stopping
    // them would break live requests.
    if (admin_answered && prev_port > 0 &&
        !WaitUpstreamGone(c, "127.0.0.1:" + std::to_string(prev_port))) {
      h.Log().Warn("caddy still routes to the drained colour; leaving it running",
                   {{"color", previous}, {"upstream", prev_port}});
      if (cancel) (*cancel)();
      return finish();
    }
    // Removal needs an explicit false. Unset or true keeps the stopped containers, which a later
    // deploy may start again through the reuse branch of StartStep.
    const bool remove = p_.Strategy.KeepPreviousDeployment.has_value() &&
                        !*p_.Strategy.KeepPreviousDeployment;
    const deploy::DrainFailures failures = deploy::StopDrained(c, *deps_.Docker, *names, remove);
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

  // A retained colour this deploy started again goes back to being stopped when the deploy
  // does not promote it: nothing routes to it, and nothing else would stop it.
  void StopReused(const base::Context& ctx, Handle& h) {
    std::vector<std::string> reused;
    {
      std::lock_guard lock(mu_);
      // Swapping takes the list away, so a second call, such as Cleanup after TeardownTarget,
      // finds nothing and returns.
      reused.swap(reused_);
    }
    if (reused.empty()) return;
    for (const auto& f : deploy::StopDrained(ctx, *deps_.Docker, reused, false).Stop) {
      h.Log().Warn("could not stop the retained container again",
                   {{"container", f.Container}, {"error", f.Error}});
    }
  }

  // Undoes StartStep: created containers are removed and reused ones stopped, with 60 seconds for
  // both together. Callers pass a context without cancellation, so this limit is what ends a
  // hanging teardown.
  void TeardownTarget(const base::Context& ctx, Handle& h) {
    std::vector<std::string> created;
    {
      std::lock_guard lock(mu_);
      // The list is taken over here so that Cleanup does not try the same containers again.
      created.swap(created_);
    }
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

  // Expects a finished promotion; before one, the serving time would be an empty string. The
  // retention time is given only when a different previous colour exists to be retained.
  base::Json SuccessObject() {
    deploy::SuccessFields f;
    std::lock_guard lock(mu_);
    f.DeploymentID = p_.DeploymentID;
    f.ImageDigest = image_digest_;
    f.ActiveColor = target_color_;
    f.PreviousColor = previous_color_;
    f.ContainerNames = deploy::ContainerNames(p_, target_color_);
    f.StartedServingAt =
        started_serving_at_ ? protocol::FormatTime(*started_serving_at_) : std::string();
    f.PreviousDeploymentID = prev_deployment_id_;
    if (!previous_color_.empty() && previous_color_ != target_color_) {
      f.PreviousRetainedUntil = retained_until_;
    }
    return deploy::SuccessResult(f);
  }

  // ---- recovery ----

  // The target colour's containers that this deploy made: those labelled with its command,
  // or with its deployment when that deployment is not the live one. Anything else carrying
  // the colour (a retained earlier deployment, the live one of a "recreate") is not ours.
  base::Result<std::vector<std::string>> OwnTargetContainers(const base::Context& ctx,
                                                             const std::string& command_id) {
    std::string target, live;
    {
      std::lock_guard lock(mu_);
      target = target_color_;
      live = prev_deployment_id_;
    }
    // Without a target colour no container can be claimed as ours, so nothing is listed and a
    // teardown removes nothing.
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
      // With "d1" live and this deploy being "d2", a container labelled "d2" is ours. One labelled
      // "d1" is ours only if it also carries this command's id.
      const bool by_deployment =
          label(docker::kLabelDeploymentID) == p_.DeploymentID && p_.DeploymentID != live;
      if (by_command || by_deployment) out.push_back(name);
    }
    // Callers take the first name to find the port, and sorting keeps that choice independent of
    // the engine's list order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Removes this deploy's containers of the target colour; the names removed.
  std::vector<std::string> TeardownOwn(const base::Context& ctx, Handle& h) {
    std::vector<std::string> removed;
    auto own = OwnTargetContainers(ctx, h.CommandID);
    if (!own.ok()) {
      h.Log().Warn("recovery could not list the colour to tear down",
                   {{"color", Target()}, {"error", own.error()}});
    } else {
      auto failures = deploy::RemoveContainers(ctx, *deps_.Docker, *own);
      for (const std::string& name : *own) {
        bool failed = false;
        // A name counts as removed when no failure mentions it, so the result lists only
        // containers that the removal did not report as failed.
        for (const auto& f : failures) failed = failed || f.Container == name;
        if (!failed) removed.push_back(name);
      }
      for (const auto& f : failures) {
        h.Log().Warn("recovery could not remove a container",
                     {{"container", f.Container}, {"error", f.Error}});
      }
    }
    std::lock_guard lock(mu_);
    created_.clear();
    return removed;
  }

  // Builds the retryable result for a deploy that recovery did not complete. It names the previous
  // colour as active and the recorded step as the stage of failure.
  Outcome RecoveryFailure(const std::string& message, const std::vector<std::string>& removed) {
    Outcome o = Failed(kCodeAgentRestarted, message, true);
    std::lock_guard lock(mu_);
    o.Result = {{"applicationId", p_.ApplicationID},
                {"deploymentId", p_.DeploymentID},
                {"attemptedColor", target_color_},
                {"activeColor", previous_color_},
                {"recovered", true},
                {"failureStage", pending_step_},
                {"removedContainers", removed}};
    return o;
  }

  // Finds the first own container's port; nullopt (with `why` set) when there is none.
  std::optional<int> OwnPort(const base::Context& ctx, Handle& h, std::string& why) {
    auto own = OwnTargetContainers(ctx, h.CommandID);
    if (!own.ok() || own->empty()) {
      // Callers compare this word to choose their message, so the word here and the comparisons
      // there must change together.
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

  // Finishes an interrupted deploy by promoting and draining once more, also when the promotion
  // had already happened. That covers a stop between switching the route and saving the state.
  Outcome CompleteDeploy(const base::Context& ctx, Handle& h) {
    // The port is still 0 when recovery comes straight from the drain step. The starting and
    // promoting paths have already looked it up.
    if (HostPort() == 0) {
      std::string why;
      auto port = OwnPort(ctx, h, why);
      if (!port) {
        return RecoveryFailure(why == "gone" ? "the new colour is not running"
                                             : "the new colour published no port",
                               {});
      }
      std::lock_guard lock(mu_);
      host_port_ = *port;
    }
    if (StepEnd end = PromoteStep(ctx, h)) {
      h.Log().Warn("recovery: promotion failed while completing an interrupted deploy");
      return std::move(*end);
    }
    DrainStep(ctx, h);
    std::string ref;
    bool need_digest = false;
    {
      std::lock_guard lock(mu_);
      promoted_ = true;
      created_.clear();
      if (!started_serving_at_) started_serving_at_ = std::chrono::system_clock::now();
      // A recovered command has not run BuildStep, so the digest is missing and is asked from the
      // engine. If that fails, the result simply carries an empty digest.
      need_digest = image_digest_.empty();
      ref = image_ref_;
    }
    if (need_digest) {
      if (auto img = deps_.Docker->InspectImage(ctx, ref); img.ok()) {
        std::lock_guard lock(mu_);
        image_digest_ = img->ID;
      }
    }
    base::Json fields = SuccessObject();
    fields["recovered"] = true;
    Outcome o = Succeeded(std::move(fields));
    o.Steps = h.Steps();
    return o;
  }

  // Handles a stop while starting or probing. The containers may be complete and healthy, so they
  // are probed again and promoted if they pass; otherwise they are removed.
  Outcome RecoverFromStarting(const base::Context& ctx, Handle& h) {
    auto own = OwnTargetContainers(ctx, h.CommandID);
    if (!own.ok()) {
      // Nothing is torn down here, because without a listing it is unknown which containers are
      // ours.
      return Failed(kCodeDockerUnavailable, "docker did not answer during recovery", true);
    }
    if (own->empty()) {
      h.Log().Info("recovery: the new colour has no containers");
      return RecoveryFailure("the new colour was not running after the restart", {});
    }
    auto port = deploy::PublishedPort(ctx, *deps_.Docker, own->front(), p_.Runtime.Port);
    if (!port.ok()) {
      auto removed = TeardownOwn(ctx, h);
      return RecoveryFailure("the new colour published no port", removed);
    }
    {
      std::lock_guard lock(mu_);
      host_port_ = *port;
    }
    const deploy::ProbeResult r =
        deploy::ProbeUntilHealthy(ctx, deploy::ProbeSettingsFrom(p_.HealthCheck), *port);
    if (r.Healthy) {
      h.Log().Info("recovery: the new colour is healthy; promoting", {{"detail", r.Detail}});
      return CompleteDeploy(ctx, h);
    }
    h.Log().Info("recovery: the new colour is not healthy; rolling back", {{"detail", r.Detail}});
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure("the new colour did not become healthy: " + r.Detail, removed);
  }

  // Handles a stop in the middle of the switch. What matters is where traffic goes now: if it goes
  // to the new colour the deploy is completed, otherwise the new colour is removed.
  Outcome RecoverFromPromoting(const base::Context& ctx, Handle& h) {
    std::string why;
    auto port = OwnPort(ctx, h, why);
    if (!port) {
      auto removed = TeardownOwn(ctx, h);
      return RecoveryFailure(why == "gone" ? "the promoted colour is gone"
                                           : "the promoted colour published no port",
                             removed);
    }
    {
      std::lock_guard lock(mu_);
      host_port_ = *port;
    }
    bool switched = false;
    const proxy::LiveAnswer a = router_->LiveUpstream(ctx, "127.0.0.1:" + std::to_string(*port));
    if (a.known) {
      switched = a.live;
    } else if (p_.Routing.Hostnames.empty()) {
      // Without hostnames there was no route to switch, so a colour with a published port counts
      // as promoted.
      switched = true;
    } else {
      auto route = router_->Get(p_.ApplicationID);
      // When Caddy cannot say, the stored route decides. A missing or unreadable route, or one for
      // another colour, means not switched.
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

  protocol::DeployPayload p_;
  Deps deps_;
  std::shared_ptr<appstate::Store> apps_;
  std::shared_ptr<appenv::Store> env_;
  std::shared_ptr<proxy::Router> router_;

  mutable std::mutex mu_;
  // Set only through the recovery factory, which has then supplied pending_step_ as well.
  bool recovered_ = false;
  std::string pending_step_;
  std::string work_dir_;
  std::string source_root_;
  // Containers made for this deploy and not yet promoted, given up or torn down; what is left here
  // is removed by Cleanup.
  std::vector<std::string> created_;
  std::vector<std::string> reused_;  // a retained colour started again for this deploy
  bool promoted_ = false;
  bool admin_answered_ = false;
  std::string target_color_;
  std::string previous_color_;
  std::string image_ref_;
  // Zero means not known yet, which CompleteDeploy uses to decide whether to look the port up.
  int host_port_ = 0;
  // Zero means the old colour has no known port, and the drain then skips its wait for Caddy.
  int64_t prev_host_port_ = 0;
  std::string image_digest_;
  std::optional<base::SystemTime> started_serving_at_;
  std::string retained_until_;
  std::string prev_deployment_id_;
};

// Picks the way back from the last recorded step. Before starting, there is nothing worth saving;
// during starting or probing, the containers are judged again; during promotion, the live route
// decides; during the drain, only the finish remains. Docker must answer first, since every one of
// these paths needs to list containers.
base::Result<Outcome> ApplicationDeploy::Recover(const base::Context& ctx, Handle& h) {
  std::string step;
  {
    std::lock_guard lock(mu_);
    // A command that was not built by the recovery factory has no recorded step yet, so it is read
    // from the journal here.
    if (!recovered_) {
      if (auto e = h.Entry(); e.ok()) pending_step_ = LastJournalledStep(*e);
    }
    step = pending_step_;
  }
  if (!deps_.Docker) return Interrupted(h.Type);
  if (deps_.Docker->Ping(ctx)) {
    return Failed(kCodeDockerUnavailable,
                  "docker did not answer during recovery, so nothing could be reconciled", true);
  }
  const logging::Logger log =
      h.Log().With({{"recoveryStep", step}, {"targetColor", Target()}});
  if (step.empty() || step == kStepFetch || step == kStepBuild) {
    log.Info("recovery: the deploy had not started containers yet");
    // Normally there is nothing to remove this early, but containers that carry this deploy's
    // labels are looked for all the same.
    auto removed = TeardownOwn(ctx, h);
    return RecoveryFailure("the deploy was interrupted before the new colour started", removed);
  }
  if (step == kStepStart || step == kStepHealth) return RecoverFromStarting(ctx, h);
  if (step == kStepPromote) return RecoverFromPromoting(ctx, h);
  if (step == kStepDrain) {
    log.Info("recovery: the new colour is already serving; finishing the drain");
    return CompleteDeploy(ctx, h);
  }
  log.Warn("recovery: unrecognised step; treating the deploy as interrupted");
  auto removed = TeardownOwn(ctx, h);
  return RecoveryFailure("the deploy recorded an unrecognised step", removed);
}

// The payload recovery works with: what the Pending record kept.
protocol::DeployPayload RecoveryPayload(const appstate::State& st) {
  // The caller must have checked that Pending is set. Fields for the source, the build and the
  // environment stay at their defaults, which is enough because recovery does not fetch, build or
  // create containers.
  const appstate::Pending& pd = *st.Pending;
  protocol::DeployPayload p;
  p.ApplicationID = st.ApplicationID;
  p.DeploymentID = pd.DeploymentID;
  p.Runtime.Port = pd.ContainerPort;
  p.Runtime.Replicas = pd.Replicas;
  p.HealthCheck.Type = pd.HealthType;
  if (!pd.HealthPath.empty()) p.HealthCheck.Path = pd.HealthPath;
  p.HealthCheck.ExpectStatus = pd.ExpectStatus;
  p.HealthCheck.GracePeriodSeconds = pd.GracePeriodSeconds;
  p.HealthCheck.IntervalSeconds = kRecoveryProbeSeconds;
  p.HealthCheck.TimeoutSeconds = kRecoveryProbeSeconds;
  // A record without hostnames turns into an empty list, which makes the promotion skip the proxy.
  p.Routing.Hostnames = pd.Hostnames.value_or(std::vector<std::string>{});
  p.Routing.ForceHTTPS = pd.ForceHTTPS;
  p.Strategy.Kind = "blue_green";
  p.Strategy.DrainSeconds = pd.DrainSeconds;
  p.Strategy.KeepPreviousDeployment = pd.KeepPrevious;
  return p;
}

}  // namespace

// Registers two ways to make the same command: from a payload for a new deploy, and from a journal
// entry for an interrupted one.
void RegisterDeploy(Registry& registry) {
  registry.Register(
      std::string(protocol::kCmdApplicationDeploy),
      [](std::string_view payload, const Deps& deps) -> base::Result<std::unique_ptr<Command>> {
        auto p = protocol::DecodeDeployPayload(payload);
        if (!p.ok()) return p.error();
        auto stores = DeployStores(deps);
        if (!stores.ok()) return stores.error();
        return std::unique_ptr<Command>(
            std::make_unique<ApplicationDeploy>(std::move(*p), deps, std::move(*stores)));
      });
  registry.RegisterRecovery(
      std::string(protocol::kCmdApplicationDeploy),
      [](const journal::Entry& e, const Deps& deps) -> base::Result<std::unique_ptr<Command>> {
        auto stores = DeployStores(deps);
        if (!stores.ok()) return stores.error();
        std::optional<appstate::State> st = stores->Apps->FindPending(e.CommandID);
        // The state must still hold a Pending record naming this command. A deploy that reached
        // the end of its drain has cleared it, and there is then nothing to rebuild.
        if (!st || !st->Pending) {
          // The sentinel is kept as the cause, so callers can recognise the case while the message
          // names the command.
          return Error::WithCause(kErrNoRecoveryState.Message() +
                                      ": no pending deploy names command " + e.CommandID,
                                  kErrNoRecoveryState);
        }
        // The journal is preferred, and the step in the Pending record is used only when the
        // journal has none.
        std::string step = LastJournalledStep(e);
        if (step.empty()) step = st->Pending->Step;
        // An empty path tells Cleanup to skip the directory. Joining an empty StateDir would give
        // a path starting at "/work/", outside any configured directory.
        const std::string work_dir =
            deps.StateDir.empty() ? std::string() : deps.StateDir + "/work/" + e.CommandID;
        auto cmd = std::make_unique<ApplicationDeploy>(RecoveryPayload(*st), deps,
                                                       std::move(*stores));
        cmd->SetRecovered(*st, step, work_dir);
        return std::unique_ptr<Command>(std::move(cmd));
      });
}

}  // namespace dovevav::dispatch
