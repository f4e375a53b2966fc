// Package agentd: the runtime of `do-vevav run`. The Agent owns every long-lived component
// (configuration and state, identity and verifier, the control-plane client, the three
// outbound lanes, the command journal and executor, the collectors, the reconnect backoff,
// the application state and environment stores and the proxy router), enrols the host on
// first boot, keeps one control session open at a time (session.h), turns verified command
// frames into executor runs, flushes the lanes in batches (flusher.h), and runs the
// background duties (heartbeat, telemetry, events, journal collection).
//
//   auto agent = agentd::Agent::New(cfg, state, identity, verifier, log, redactor);
//   if (auto err = (*agent)->EnrollIfNeeded(ctx, token_path)) ...;
//   (*agent)->Run(ctx);    // returns after ctx is cancelled and all tracked work ended
//   (*agent)->Close();     // closes the lanes
//
// Thread-safety: Run is called once, from one thread. Every other public operation may be
// called from any thread while Run runs (the executor calls EmitControl, NewEnvelope,
// Snapshot and ApplyConfigUpdate from command tasks). Close must come after Run returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentd/dedupe.h"
#include "internal/agentd/flusher.h"
#include "internal/agentd/session.h"
#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/config/config.h"
#include "internal/config/state.h"
#include "internal/dispatch/executor.h"
#include "internal/docker/client.h"
#include "internal/fsutil/file_system.h"
#include "internal/identity/identity.h"
#include "internal/identity/verifier.h"
#include "internal/journal/journal.h"
#include "internal/logging/logger.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "internal/proxy/proxy.h"
#include "internal/proxy/reconciler.h"
#include "internal/redact/redactor.h"
#include "internal/source/source.h"
#include "internal/spool/spool.h"
#include "internal/telemetry/collector.h"
#include "internal/telemetry/engine_containers.h"
#include "internal/telemetry/linux_collector.h"
#include "internal/transport/backoff.h"
#include "internal/transport/client.h"
#include "internal/transport/stream.h"

namespace dovevav::agentd {

// The control plane answered the enrollment with 409: the token was used before. The run
// subcommand reports it as final.
extern const base::Error
    kErrEnrollmentTokenConsumed;  // "enrollment token has already been consumed"

// The Docker socket override that means "run without a container engine".
inline constexpr std::string_view kNoDockerSocket = "-";

// What New may be given besides the required parts.
struct Overrides {
  // PEM certificates the control-plane client trusts instead of the system's roots.
  std::optional<std::string> control_plane_roots_pem;
  // The Caddy admin endpoint's base URL; empty: proxy::kDefaultAdminURL.
  std::string caddy_admin_url;
  // The container engine's socket: "" for docker::kDefaultSocket, "-" for no engine at all
  // (snapshots then report no containers and container commands fail as unconfigured). The
  // configuration's dockerSocket, when set, replaces it.
  std::string docker_socket;
  // How source downloads reach the network; null: the system's roots and resolver.
  std::shared_ptr<const source::Transport> source_transport;
};

// Seams for tests; the defaults are the production parts.
struct TestSeams {
  base::Clock* clock = nullptr;                     // the agent's clock (timers, waits, stamps)
  transport::Backoff::RandomSource backoff_random;  // the backoff's jitter
  telemetry::SystemCollector* host = nullptr;       // replaces the Linux host collector
  const command::Registry* registry = nullptr;      // replaces the process-wide registry
  // Called by the background loop after each round of due timers, with the clock reading the
  // round acted on.
  std::function<void(base::SteadyTime)> background_round;
  // The file system dead-letter records are written to; the real one when null.
  fsutil::FileSystem* dead_letter_fs = nullptr;
};

// How often the background loop checks the routes, and the limit of one check.
inline constexpr base::Duration kRoutePassPeriod = std::chrono::seconds(30);
inline constexpr base::Duration kRoutePassTimeout = std::chrono::seconds(30);

// Event data: members of the event's "data" object.
using EventData = base::Json;

class Agent {
 public:
  // Assembles the agent (see the order in agent.cc). `log` without a handler means the
  // process's default logger; a null redactor means a new empty one. The first failure is
  // returned; nothing already opened is closed.
  static base::Result<std::unique_ptr<Agent>> New(
      std::shared_ptr<config::Config> cfg, std::shared_ptr<config::State> state,
      std::shared_ptr<const identity::Identity> id, std::optional<identity::Verifier> verifier,
      logging::Logger log, std::shared_ptr<redact::Redactor> redactor,
      const Overrides& overrides = {}, TestSeams seams = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up steps, then one control session after another until `ctx` is cancelled; then
  // waits for the background loop and every tracked task. In long-poll mode consecutive
  // successful polls are one connection: it ends with a failed poll (transport error,
  // non-2xx answer, undecodable body, "stream.close"), with shutdown, or when no poll
  // succeeded within the stream idle timeout.
  void Run(const base::Context& ctx);
  // Closes the control, telemetry and logs lanes; the first error.
  base::Error Close();

  // Enrols the host when the state or the configuration lacks an agent id.
  base::Error EnrollIfNeeded(const base::Context& ctx, const std::string& token_path);

  // An envelope with the agent's identifiers.
  base::Result<protocol::Envelope> NewEnvelope(std::string_view type,
                                               const base::OrderedJson& payload);

  // Queue an envelope on a lane. A full control lane is logged and raises "spool_overflow".
  // `sync` is spool::Sync::kDeferred for a message kept durably elsewhere (a result the
  // journal holds); "command.progress" is always deferred, since it only informs.
  base::Error EmitControl(const protocol::Envelope& env, spool::Sync sync = spool::Sync::kNow);
  base::Error EmitTelemetry(const protocol::Envelope& env);
  base::Error EmitLogs(const protocol::Envelope& env);

  // One flush pass over the lanes (control, then telemetry, then logs); returns at once when
  // another pass is running.
  void FlushAll(const base::Context& ctx);

  // The delay before the next session after one ended with `session_err` (nil: a normal
  // end); updates the reconnect reason and the backoff.
  base::Duration ReconnectDelay(const base::Error& session_err) {
    return session_->ReconnectDelay(session_err);
  }

  // A telemetry snapshot with the agent's own figures; never fails.
  protocol::SnapshotPayload Snapshot(const base::Context& ctx, bool include_packages);
  // Applies a configuration update from the control plane and saves the configuration.
  base::Error ApplyConfigUpdate(const protocol::ConfigUpdatePayload& update);
  // Raises the events a snapshot calls for (disk and inode pressure, reboot, updates).
  void CheckThresholds(const protocol::SnapshotPayload& snap);
  // Queues an "event.raised" on the control lane unless the dedupe key was raised in the
  // last five minutes.
  void RaiseEvent(std::string_view kind, std::string_view severity, const std::string& dedupe_key,
                  EventData data);

  // Inspection, for the run subcommand and tests.
  bool Connected() const { return session_->Connected(); }
  std::string ReconnectReason() const { return session_->ReconnectReason(); }
  std::string LastAckedMessageID() const { return session_->LastAckedMessageID(); }
  double ClockOffset() const { return session_->ClockOffset(); }
  const std::string& BootID() const { return boot_id_; }
  spool::Spool& ControlLane() { return *control_; }
  spool::Spool& TelemetryLane() { return *telemetry_; }
  spool::Spool& LogsLane() { return *logs_; }
  journal::Journal& Journal() { return *journal_; }
  transport::Backoff& Backoff() { return *backoff_; }
  appstate::Store& Apps() { return *apps_; }
  appenv::Store& AppEnv() { return *app_env_; }
  proxy::Router& Router() { return *router_; }
  int64_t TelemetryIntervalSeconds() const;
  std::vector<std::string> DegradedReasons() const;

 private:
  Agent(std::shared_ptr<config::Config> cfg, std::shared_ptr<config::State> state,
        std::shared_ptr<const identity::Identity> id, std::optional<identity::Verifier> verifier,
        logging::Logger log, std::shared_ptr<redact::Redactor> redactor, TestSeams seams);

  // Assembly (agent.cc), in the order New calls them.
  base::Error OpenLanes();
  base::Error OpenJournal();
  base::Error OpenClient(const Overrides& overrides);
  base::Error OpenCollectors(const Overrides& overrides);
  base::Error OpenApplications(const Overrides& overrides);
  std::unique_ptr<dispatch::Executor> NewExecutor(const Overrides& overrides);
  std::unique_ptr<Session> NewSession();

  // Command intake (intake.cc).
  void HandleCommandFrame(const base::Context& ctx, const transport::Frame& frame);
  void RunCommand(const base::Context& ctx, const std::string& signed_bytes,
                  const protocol::CommandEnvelope& env);

  // Flushing (flush.cc): the flusher's connection to the agent.
  std::unique_ptr<Flusher> NewFlusher();
  // Writes the dead-letter record of a message refused for good; an error when it could not
  // be written (the message then stays queued).
  base::Error DeadLetter(const std::string& reason, const protocol::Envelope& env);
  void OnSpoolDrop(const std::string& lane, int64_t messages, int64_t bytes);
  // Keeps the bytes of a queued message set aside as unreadable beside the dead letters
  // ("<id>.unreadable") and reports that the lane lost it.
  void SetAsideUnreadable(const std::string& lane, const std::string& id, const std::string& bytes);
  // Removes dead letters past the configured age, then the oldest beyond the configured
  // total size.
  void PruneDeadLetters();

  // Background duties (background.cc).
  void BackgroundLoop(const base::Context& ctx);
  void KickFlush();
  void Heartbeat(const base::Context& ctx);
  void CollectTelemetry(const base::Context& ctx);
  void CollectJournal(bool at_startup);
  void RaiseEventAsync(std::string kind, std::string severity, std::string dedupe_key,
                       EventData data);
  base::Duration Jitter(base::Duration d) EXCLUDES(jitter_mu_);
  // Removes each application's retained colour whose retention has passed (retention.cc).
  void ExpireRetainedColours(const base::Context& ctx);

  // Route reconciliation (routes.cc).
  void OpenReconciler();
  void ReconcileRoutes(const base::Context& ctx);
  // Asks the background loop for a pass soon when `command_type` starts containers.
  void RequestRoutePass(std::string_view command_type);

  // Start-up recovery (recovery.cc).
  void WarnIfRuntimeDirPersistent();
  void RematerializeEnvironments();
  // Journals, for commands the journal shows running, the results still on the control lane.
  void AdoptQueuedResults();
  void RecoverInterruptedCommands(const base::Context& ctx);
  void SettleExpiredCommands();
  void ClearFinishedDeployRecords();
  void QueueSettledResults(const std::vector<dispatch::RecoveryOutcome>& outcomes);

  const std::shared_ptr<config::Config> cfg_;
  const std::shared_ptr<config::State> state_;
  const std::shared_ptr<const identity::Identity> identity_;
  const std::optional<identity::Verifier> verifier_;
  const logging::Logger log_;
  const std::shared_ptr<redact::Redactor> redactor_;
  base::Clock& clock_;
  const TestSeams seams_;

  std::unique_ptr<transport::TokenSourceOf<config::State>> tokens_;
  std::unique_ptr<transport::Client> client_;
  std::unique_ptr<spool::Spool> control_;
  std::unique_ptr<spool::Spool> telemetry_;
  std::unique_ptr<spool::Spool> logs_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<telemetry::LinuxCollector> linux_host_;
  telemetry::SystemCollector* host_ = nullptr;
  std::shared_ptr<docker::Client> docker_;  // null without an engine
  std::unique_ptr<telemetry::EngineContainers> engine_containers_;
  std::unique_ptr<telemetry::Collector> collector_;
  std::unique_ptr<transport::Backoff> backoff_;
  std::shared_ptr<appstate::Store> apps_;
  std::shared_ptr<appenv::Store> app_env_;
  std::shared_ptr<proxy::Router> router_;
  std::unique_ptr<dispatch::Executor> executor_;
  std::unique_ptr<proxy::Reconciler> reconciler_;
  std::atomic<bool> route_pass_requested_{false};

  base::SystemTime started_at_;
  std::string boot_id_;
  config::Limits limits_;

  std::unique_ptr<Flusher> flusher_;
  std::unique_ptr<Session> session_;
  EventDeduper deduper_;

  base::Mutex jitter_mu_;
  uint64_t jitter_state_ GUARDED_BY(jitter_mu_);

  // Declared last so that it is destroyed first: tracked tasks use everything above.
  base::TaskGroup in_flight_;
};

}  // namespace dovevav::agentd
