#include "internal/deploy/command.h"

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
#include "internal/command/engine_results.h"
#include "internal/command/handle.h"
#include "internal/deploy/build.h"
#include "internal/deploy/command_internal.h"
#include "internal/deploy/create_config.h"
#include "internal/deploy/environment.h"
#include "internal/deploy/fetch.h"
#include "internal/deploy/images.h"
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

base::Result<Stores> DeployStores(const Deps& deps) {
  Stores s{deps.Apps, deps.AppEnv, deps.Router};
  if (!s.Apps) {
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

base::Result<Outcome> ApplicationDeploy::Execute(const base::Context& ctx, Handle& h) {
  docker::Client* engine = deps_.Docker.get();
  if (engine == nullptr) return command::NoDockerClient();
  if (Error err = engine->Ping(ctx)) return command::DockerDown();
  if (Error err = Preflight(h)) return err;
  auto exists = engine->HasImage(ctx, ImageRef());
  if (!exists.ok()) return command::DockerDown();

  if (StepEnd end = FetchStep(ctx, h, *exists)) return std::move(*end);
  if (StepEnd end = BuildStep(ctx, h, *exists)) return std::move(*end);
  if (StepEnd end = StartStep(ctx, h)) return std::move(*end);
  if (StepEnd end = HealthStep(ctx, h)) return std::move(*end);
  if (StepEnd end = PromoteStep(ctx, h)) return std::move(*end);
  DrainStep(ctx, h);
  RemoveSupersededImages(ctx, *engine, *apps_, p_.ApplicationID, h.Log());
  Outcome o = Succeeded(SuccessObject());
  o.Steps = h.Steps();
  return o;
}

Error ApplicationDeploy::Cleanup(const base::Context& ctx, Handle& h) {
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
  // No build cache prune: engines do not apply a label filter to it, so it would empty
  // every user's cache on the host (see docs/operating.md).
  docker::Client* engine = deps_.Docker.get();
  if (promoted) return out;
  if (engine != nullptr) {
    for (const auto& f : deploy::RemoveContainers(ctx, *engine, created)) {
      h.Log().Warn("could not remove an unpromoted container",
                   {{"container", f.Container}, {"error", f.Error}});
    }
    StopReused(ctx, h);
  }
  if (Error err = ClearOwnPending(h.CommandID); err && !out) out = err;
  return out;
}

std::string ApplicationDeploy::ImageRef() const {
  std::lock_guard lock(mu_);
  return image_ref_;
}

std::string ApplicationDeploy::Target() const {
  std::lock_guard lock(mu_);
  return target_color_;
}

std::string ApplicationDeploy::Previous() const {
  std::lock_guard lock(mu_);
  return previous_color_;
}

int ApplicationDeploy::HostPort() const {
  std::lock_guard lock(mu_);
  return host_port_;
}

void ApplicationDeploy::Begin(Handle& h, Step step, const std::string& message) {
  (void)h.Progress(std::string(StepName(step)), StepIndex(step), kStepCount, message);
  (void)deploy::MarkStep(*apps_, p_.ApplicationID, h.CommandID, step);
}

void ApplicationDeploy::Complete(Handle& h, Step step, std::string_view status) {
  h.CompleteStep(std::string(StepName(step)), std::string(status));
}

Outcome ApplicationDeploy::FailStep(Handle& h, Step step, const StepFailure& f) {
  Complete(h, step, kStatusFailed);
  return FailedWith(f);
}

std::string ApplicationDeploy::Redacted(const std::string& text) const {
  return deps_.Redactor ? deps_.Redactor->Line(text) : text;
}

Error ApplicationDeploy::ClearOwnPending(const std::string& command_id) {
  auto st = apps_->Load(p_.ApplicationID);
  if (!st.ok()) return st.error();
  if (!st->Pending || st->Pending->CommandID != command_id) return Error();
  auto saved = apps_->Update(p_.ApplicationID,
                             [&](appstate::State& s) { deploy::ClearOwnPending(s, command_id); });
  return saved.ok() ? Error() : saved.error();
}

Error ApplicationDeploy::Preflight(Handle& h) {
  auto plan = deploy::LoadPlan(*apps_, p_, deps_.Layout.WorkDir, h.CommandID);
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
  const appstate::Pending pending = deploy::MakePending(p_, *plan, h.CommandID, h.StartedAt);
  return deploy::RecordPending(*apps_, p_, pending);
}

StepEnd ApplicationDeploy::FetchStep(const base::Context& ctx, Handle& h, bool image_exists) {
  Begin(h, Step::kFetchingSource, deploy::FetchMessage(p_, image_exists, ImageRef()));
  if (!image_exists) {
    std::string work_dir;
    {
      std::lock_guard lock(mu_);
      work_dir = work_dir_;
    }
    deploy::FetchOutcome out = deploy::FetchSource(
        ctx, p_, work_dir, deps_.Identity.get(), deps_.Redactor.get(), deps_.SourceTransport.get());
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
    std::lock_guard lock(mu_);
    source_root_ = got.Root;
  }
  Complete(h, Step::kFetchingSource, kStatusSucceeded);
  return std::nullopt;
}

StepEnd ApplicationDeploy::BuildStep(const base::Context& ctx, Handle& h, bool image_exists) {
  const std::string ref = ImageRef();
  Begin(h, Step::kBuilding, deploy::BuildMessage(ref));
  std::string root;
  {
    std::lock_guard lock(mu_);
    root = source_root_;
  }
  deploy::BuildOutcome out = image_exists ? deploy::InspectBuiltImage(ctx, *deps_.Docker, ref)
                                          : deploy::BuildImage(ctx, *deps_.Docker, p_, root, ref,
                                                               h.CommandID, deps_.Redactor.get());
  if (out.Cancelled) {
    Complete(h, Step::kBuilding, kStatusFailed);
    return ContextEnded();
  }
  if (out.Failure) {
    Outcome o = FailStep(h, Step::kBuilding, *out.Failure);
    if (out.BuildLog && o.Error) o.Error->Details = {{"buildLog", *out.BuildLog}};
    return o;
  }
  {
    std::lock_guard lock(mu_);
    image_digest_ = out.ImageDigest;
  }
  Complete(h, Step::kBuilding, kStatusSucceeded);
  return std::nullopt;
}

StepEnd ApplicationDeploy::StartStep(const base::Context& ctx, Handle& h) {
  docker::Client& engine = *deps_.Docker;
  const std::string target = Target();
  Begin(h, Step::kStarting, deploy::StartMessage(p_.ApplicationID, target));

  auto vars = deploy::ResolveEnvironment(p_, deps_.Identity.get());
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
  if (deploy::Reusable(ctx, engine, p_, *listed)) {
    for (const std::string& name : *listed) {
      if (Error err = engine.Start(ctx, name)) {
        return FailStep(h, Step::kStarting,
                        {std::string(kCodeInternalError),
                         "could not start the retained container " + name, true});
      }
    }
    h.Log().Info("reusing the retained colour",
                 {{"color", target}, {"containers", base::Join(*listed, ",")}});
    serving = *listed;
    std::lock_guard lock(mu_);
    reused_ = *listed;
  } else {
    if (auto failures = deploy::RemoveContainers(ctx, engine, *listed); !failures.empty()) {
      return FailStep(h, Step::kStarting,
                      {std::string(kCodeInternalError),
                       "could not remove the stale container " + failures.front().Container, true});
    }
    const std::string& data_dir = deps_.Layout.DataDir;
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
    deploy::CreateColorResult made = deploy::CreateColor(
        ctx, engine, p_, std::move(replica),
        [this](const std::string& name) {
          std::lock_guard lock(mu_);
          created_.push_back(name);
        },
        deps_.Redactor.get());
    if (made.Failure) return FailStep(h, Step::kStarting, *made.Failure);
    serving = std::move(made.Names);
  }
  auto port = serving.empty()
                  ? base::Result<int>(Error::New("no containers"))
                  : deploy::PublishedPort(ctx, engine, serving.front(), p_.Runtime.Port);
  if (!port.ok()) {
    return FailStep(
        h, Step::kStarting,
        {std::string(kCodeInternalError), "the new colour did not publish a port", true});
  }
  {
    std::lock_guard lock(mu_);
    host_port_ = *port;
  }
  Complete(h, Step::kStarting, kStatusSucceeded);
  return std::nullopt;
}

StepEnd ApplicationDeploy::HealthStep(const base::Context& ctx, Handle& h) {
  const int port = HostPort();
  Begin(h, Step::kHealthChecking, deploy::ProbeMessage(port));
  const deploy::ProbeResult r =
      deploy::ProbeUntilHealthy(ctx, deploy::ProbeSettingsFrom(p_.HealthCheck), port);
  if (r.Healthy) {
    Complete(h, Step::kHealthChecking, kStatusSucceeded);
    return std::nullopt;
  }
  Complete(h, Step::kHealthChecking, kStatusFailed);
  if (ctx.Done()) return ContextEnded();
  const bool rollback = p_.Strategy.RollbackOnFailure();
  if (rollback) {
    TeardownTarget(base::WithoutCancel(ctx), h);
  } else {
    {
      std::lock_guard lock(mu_);
      created_.clear();
      reused_.clear();
    }
    h.Log().Warn("leaving the unhealthy colour in place for diagnosis",
                 {{"color", Target()}, {"rollbackOnHealthFailure", false}});
  }
  Outcome o =
      Failed(kCodeHealthCheckFailed,
             "the new colour did not become healthy within gracePeriodSeconds: " + r.Detail, true);
  o.Result = deploy::HealthFailureResult(p_.ApplicationID, p_.DeploymentID, Target(), Previous(),
                                         rollback);
  o.Steps = h.Steps();
  return o;
}

StepEnd ApplicationDeploy::PromoteStep(const base::Context& ctx, Handle& h) {
  const std::string target = Target();
  Begin(h, Step::kPromoting, deploy::PromoteMessage(p_.Routing.Hostnames, target));
  const int port = HostPort();
  bool admin_answered = false;
  if (!p_.Routing.Hostnames.empty()) {
    auto up = router_->Upsert(ctx, p_.ApplicationID, p_.Routing.Hostnames, target, p_.DeploymentID,
                              port, p_.Routing.HTTPSForced());
    if (!up.ok()) {
      Complete(h, Step::kPromoting, kStatusFailed);
      if (p_.Strategy.RollbackOnFailure()) TeardownTarget(base::WithoutCancel(ctx), h);
      return Failed(kCodeProxyReloadFailed, Redacted(up.error().Message()), true);
    }
    admin_answered = up->admin_answered;
    if (!up->admin_answered) {
      h.Log().Warn("no caddy admin endpoint answered; routing table written but not reloaded",
                   {{"routes", router_->RoutesPath()}});
    }
  }
  const base::SystemTime now = std::chrono::system_clock::now();
  deploy::Promotion pr;
  {
    std::lock_guard lock(mu_);
    promoted_ = true;
    admin_answered_ = admin_answered;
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
  auto saved =
      apps_->Update(p_.ApplicationID, [&](appstate::State& st) { deploy::ApplyPromotion(st, pr); });
  if (!saved.ok()) {
    h.Log().Error("could not persist the active colour after promotion",
                  {{"error", saved.error()}});
  }
  Complete(h, Step::kPromoting, kStatusSucceeded);
  return std::nullopt;
}

bool ApplicationDeploy::WaitUpstreamGone(const base::Context& ctx, const std::string& dial) {
  const auto until = std::chrono::steady_clock::now() + kUpstreamGoneTimeout;
  for (;;) {
    const proxy::LiveAnswer a = router_->LiveUpstream(ctx, dial);
    if (!a.known || !a.live) return true;
    if (std::chrono::steady_clock::now() >= until || ctx.Done()) return false;
    (void)base::SleepFor(ctx, kUpstreamPollInterval);
  }
}

void ApplicationDeploy::DrainStep(const base::Context& ctx, Handle& h) {
  const int64_t drain = p_.Strategy.Drain();
  const std::string previous = Previous();
  const std::string target = Target();
  Begin(h, Step::kDrainingOld, deploy::DrainMessage(previous, drain));
  auto finish = [&] {
    (void)ClearOwnPending(h.CommandID);
    Complete(h, Step::kDrainingOld, kStatusSucceeded);
  };
  if (previous.empty() || previous == target) return finish();
  auto names = deploy::ColorContainers(ctx, *deps_.Docker, p_.ApplicationID, previous);
  if (!names.ok() || names->empty()) return finish();
  if (drain > 0) (void)base::SleepFor(ctx, std::chrono::seconds(drain));

  base::Context c = ctx;
  std::optional<base::CancelFunc> cancel;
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
  if (admin_answered && prev_port > 0 &&
      !WaitUpstreamGone(c, "127.0.0.1:" + std::to_string(prev_port))) {
    h.Log().Warn("caddy still routes to the drained colour; leaving it running",
                 {{"color", previous}, {"upstream", prev_port}});
    if (cancel) (*cancel)();
    return finish();
  }
  const bool remove =
      p_.Strategy.KeepPreviousDeployment.has_value() && !*p_.Strategy.KeepPreviousDeployment;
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

void ApplicationDeploy::StopReused(const base::Context& ctx, Handle& h) {
  std::vector<std::string> reused;
  {
    std::lock_guard lock(mu_);
    reused.swap(reused_);
  }
  if (reused.empty()) return;
  for (const auto& f : deploy::StopDrained(ctx, *deps_.Docker, reused, false).Stop) {
    h.Log().Warn("could not stop the retained container again",
                 {{"container", f.Container}, {"error", f.Error}});
  }
}

void ApplicationDeploy::TeardownTarget(const base::Context& ctx, Handle& h) {
  std::vector<std::string> created;
  {
    std::lock_guard lock(mu_);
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

base::Json ApplicationDeploy::SuccessObject() {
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

}  // namespace internal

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
        std::optional<appstate::State> st = stores->Apps->FindPending(e.CommandID);
        if (!st || !st->Pending) {
          return base::Error::WithCause(command::kErrNoRecoveryState.Message() +
                                            ": no pending deploy names command " + e.CommandID,
                                        command::kErrNoRecoveryState);
        }
        std::string step = command::LastJournalledStep(e);
        if (step.empty()) step = st->Pending->Step;
        const std::string work_dir = WorkDirOf(deps.Layout.WorkDir, e.CommandID);
        auto cmd = std::make_unique<internal::ApplicationDeploy>(internal::RecoveryPayload(*st),
                                                                 deps, std::move(*stores));
        cmd->SetRecovered(*st, step, work_dir);
        return std::unique_ptr<command::Command>(std::move(cmd));
      });
}

}  // namespace dovevav::deploy
