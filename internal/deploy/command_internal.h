// The "application.deploy" command object, shared by the files that implement it: the
// pipeline (command.cc) and its recovery after a restart (recovery.cc). Not a
// public header: nothing outside these files includes it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/command/command.h"
#include "internal/command/handle.h"
#include "internal/deploy/plan.h"
#include "internal/deploy/start.h"
#include "internal/deploy/steps.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/proxy/proxy.h"

namespace dovevav::deploy::internal {

using base::Error;
using command::Command;
using command::Deps;
using command::Failed;
using command::Handle;
using command::kStatusFailed;
using command::kStatusSucceeded;
using command::Outcome;
using command::Succeeded;
using deploy::StepFailure;
using protocol::kCodeAgentRestarted;
using protocol::kCodeDockerUnavailable;
using protocol::kCodeHealthCheckFailed;
using protocol::kCodeInternalError;
using protocol::kCodeInvalidPayload;
using protocol::kCodeProxyReloadFailed;

// Limits of the work that must happen even when the command's own context has ended.
inline constexpr auto kTeardownTimeout = std::chrono::seconds(60);
inline constexpr auto kDrainAfterCancelTimeout = std::chrono::seconds(30);
// How long the drain waits for Caddy to stop dialling the old colour, and how often it asks.
inline constexpr auto kUpstreamGoneTimeout = std::chrono::seconds(10);
inline constexpr auto kUpstreamPollInterval = std::chrono::milliseconds(200);
// How often the drain asks Caddy for the old colour's requests in flight; two idle answers
// in a row end it.
inline constexpr auto kInFlightPollInterval = std::chrono::milliseconds(100);
inline constexpr int kIdlePollsToStop = 2;
// Probe settings that a Pending record does not carry.
inline constexpr int64_t kRecoveryProbeSeconds = 5;

// The stores a deploy works on: those of Deps, or opened on the configured directories.
struct Stores {
  std::shared_ptr<appstate::Store> Apps;
  std::shared_ptr<appenv::Store> Env;
  std::shared_ptr<proxy::Router> Router;
};

// The stores of Deps, or those opened on the configured directories.
base::Result<Stores> DeployStores(const Deps& deps);

// The payload recovery works with: what the Pending record kept.
protocol::DeployPayload RecoveryPayload(const appstate::State& st);

// A step that ended the command: the outcome to return. Success is nullopt.
using StepEnd = std::optional<Outcome>;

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
    const appstate::Pending& pd = *st.Pending;
    base::MutexLock lock(mu_);
    recovered_ = true;
    pending_step_ = pending_step;
    target_color_ = pd.Color;
    previous_color_ = pd.PreviousColor;
    image_ref_ =
        pd.ImageRef.empty() ? protocol::ImageRef(p_.ApplicationID, p_.DeploymentID) : pd.ImageRef;
    work_dir_ = work_dir;
    reused_retained_ = pd.ReusedRetained;
    completed_ = pd.Result;
    // What was live before the deploy comes from Pending: once the promotion was saved the
    // state names this deploy as the live one. A record written before Pending kept it: the
    // state's previous deployment once it names this one as active, else its active one.
    const bool saved = st.ActiveColor == pd.Color && st.ActiveDeploymentID == pd.DeploymentID;
    if (!pd.PreviousDeploymentID.empty() || pd.PreviousHostPort > 0) {
      prev_deployment_id_ = pd.PreviousDeploymentID;
      prev_host_port_ = pd.PreviousHostPort;
    } else {
      prev_deployment_id_ = saved ? st.PreviousDeploymentID : st.ActiveDeploymentID;
      prev_host_port_ = st.ActiveColor == pd.Color ? st.PreviousHostPort : st.ActiveHostPort;
    }
  }

  base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) override;

  // Fails with kErrNotReconciled when nothing could be reconciled (Pending is then kept).
  base::Result<Outcome> Recover(const base::Context& ctx, Handle& h) override;
  std::string ApplicationID() const override { return p_.ApplicationID; }

  Error Cleanup(const base::Context& ctx, Handle& h) override;
  void Settled(Handle& h) override;

 private:
  std::string ImageRef() const;
  std::string Target() const;
  std::string Previous() const;
  int HostPort() const;

  // Reports the step's progress and records it as entered.
  // Records the step before it acts; a failure (nothing recorded) is the step's failure.
  std::optional<StepFailure> Begin(Handle& h, Step step, const std::string& message);
  void Complete(Handle& h, Step step, std::string_view status);
  Outcome FailStep(Handle& h, Step step, const StepFailure& f);
  std::string Redacted(const std::string& text) const;

  Error Preflight(const base::Context& ctx, Handle& h);

  // A state that lost the live colour (a fresh or quarantined record) or runs behind
  // routes.json (a crash between the route push and the state write) would target the colour
  // that serves: the route table, and else the running containers' labels, name it.
  void FindLive(const base::Context& ctx, Handle& h, Plan& plan);

  // Keeps the deploy's success result in Pending until the command's clean-up is over.
  void RecordCompleted(Handle& h, const base::Json& result);

  StepEnd FetchStep(const base::Context& ctx, Handle& h, bool image_exists);

  StepEnd BuildStep(const base::Context& ctx, Handle& h, bool image_exists);

  StepEnd StartStep(const base::Context& ctx, Handle& h);
  std::optional<StepFailure> StartRetainedColour(const base::Context& ctx, Handle& h,
                                                 const std::vector<std::string>& listed);

  StepEnd HealthStep(const base::Context& ctx, Handle& h);

  StepEnd PromoteStep(const base::Context& ctx, Handle& h);

  // Waits (bounded) until Caddy's running configuration no longer dials `dial`. True when
  // it does not, or when Caddy cannot say (then the drain time alone decides).
  bool WaitUpstreamGone(const base::Context& ctx, const std::string& dial);

  // Waits until Caddy shows no request in flight to `dial` for kIdlePollsToStop polls in a
  // row ("idle"), or until `bound` ("bound"); "" when Caddy cannot count them.
  std::string WaitIdle(const base::Context& ctx, const std::string& dial,
                       std::chrono::steady_clock::time_point bound);

  // The drain wait: by requests in flight where Caddy counts them, else the whole drain
  // time. Why it ended: "idle", "bound" or "cancelled".
  std::string WaitDrain(const base::Context& ctx, int64_t drain);

  void DrainStep(const base::Context& ctx, Handle& h);

  // A retained colour this deploy started again goes back to being stopped when the deploy
  // does not promote it: nothing routes to it, and nothing else would stop it.
  void StopReused(const base::Context& ctx, Handle& h);

  void TeardownTarget(const base::Context& ctx, Handle& h);

  base::Json SuccessObject();

  // ---- recovery ----

  // What the traces say decides: finish the deploy or roll it back.
  base::Result<Outcome> Reconcile(const base::Context& ctx, Handle& h);

  // The target colour's containers that this deploy made: those labelled with its command,
  // or with its deployment when that deployment is not the live one. Anything else carrying
  // the colour (a retained earlier deployment, the live one of a "recreate") is not ours.
  // `not_running`, when given, receives those that are not running.
  base::Result<std::vector<std::string>> OwnTargetContainers(
      const base::Context& ctx, const std::string& command_id,
      std::vector<std::string>* not_running = nullptr);

  // Removes this deploy's containers of the target colour (a retained colour started
  // again is only stopped: this deploy did not make it); the names removed. Runs on a
  // detached context of its own, so a recovery whose time ran out still tears down. When
  // the colour cannot be listed, Pending is kept for a later attempt.
  std::vector<std::string> TeardownOwn(const base::Context& ctx, Handle& h);

  Outcome RecoveryFailure(const std::string& message, const std::vector<std::string>& removed);

  // Finds the first own container's port; nullopt (with `why` set) when there is none.
  std::optional<int> OwnPort(const base::Context& ctx, Handle& h, std::string& why);

  Outcome CompleteDeploy(const base::Context& ctx, Handle& h);

  Outcome RecoverFromStarting(const base::Context& ctx, Handle& h);

  Outcome RecoverFromPromoting(const base::Context& ctx, Handle& h);

  protocol::DeployPayload p_;
  Deps deps_;
  std::shared_ptr<appstate::Store> apps_;
  std::shared_ptr<appenv::Store> env_;
  std::shared_ptr<proxy::Router> router_;

  mutable base::Mutex mu_;
  bool recovered_ GUARDED_BY(mu_) = false;
  std::string pending_step_ GUARDED_BY(mu_);
  std::string work_dir_ GUARDED_BY(mu_);
  std::string source_root_ GUARDED_BY(mu_);
  std::vector<std::string> created_ GUARDED_BY(mu_);
  std::vector<std::string> reused_
      GUARDED_BY(mu_);  // a retained colour started again for this deploy
  bool promoted_ GUARDED_BY(mu_) = false;
  bool pushed_ GUARDED_BY(mu_) = false;  // Caddy confirmed loading the route to the new colour
  // Recovery reconciled nothing (the engine did not answer, the colour could not be
  // listed): Pending stays for the next attempt instead of being cleared by Cleanup.
  bool keep_pending_ GUARDED_BY(mu_) = false;
  bool reused_retained_ GUARDED_BY(mu_) = false;
  std::optional<base::Json> completed_ GUARDED_BY(mu_);  // the result a finished deploy recorded
  std::string target_color_ GUARDED_BY(mu_);
  std::string previous_color_ GUARDED_BY(mu_);
  std::string image_ref_ GUARDED_BY(mu_);
  int host_port_ GUARDED_BY(mu_) = 0;
  int64_t prev_host_port_ GUARDED_BY(mu_) = 0;
  std::string image_digest_ GUARDED_BY(mu_);
  std::optional<base::SystemTime> started_serving_at_ GUARDED_BY(mu_);
  std::string retained_until_ GUARDED_BY(mu_);
  std::string prev_deployment_id_ GUARDED_BY(mu_);
  int64_t drain_ms_ GUARDED_BY(mu_) = 0;
  std::string drain_ended_by_ GUARDED_BY(mu_);
};

}  // namespace dovevav::deploy::internal
