/*
 * Assembles the agent and runs it from start to shutdown. New opens the parts in dependency order,
 * each stored in a member that later steps read: lanes, journal and client first, then collectors,
 * backoff and application stores, then the executor, and the session last. The parts do not know
 * the Agent type here; they reach it through lambdas that capture its pointer, so the agent must
 * stay at one address and outlive them. Run does the recovery work on the calling thread, starts
 * the background loop beside the session, and waits for both and for tracked tasks before it
 * returns.
 */
#include "internal/agentd/agent.h"

#include <random>

#include "internal/base/build_info.h"
#include "internal/command/log.h"
#include "internal/logging/value.h"
#include "internal/protocol/ids.h"
#include "internal/source/confine.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

const base::Error kErrEnrollmentTokenConsumed =
    base::Error::Sentinel("enrollment token has already been consumed");

namespace {

// The file systems the host collector reports.
const std::vector<std::string> kMountpoints = {"/", "/var/lib/harbrix", "/var/lib/do-vevav"};

}  // namespace

// clock_ is declared before seams_, so seams.clock is read before seams is moved from; swapping
// the two members in the header would break that. The jitter seed joins two 32-bit draws into one
// 64-bit value, the second shifted into the upper half.
Agent::Agent(std::shared_ptr<config::Config> cfg, std::shared_ptr<config::State> state,
             std::shared_ptr<const identity::Identity> id,
             std::optional<identity::Verifier> verifier, logging::Logger log,
             std::shared_ptr<redact::Redactor> redactor, TestSeams seams)
    : cfg_(std::move(cfg)),
      state_(std::move(state)),
      identity_(std::move(id)),
      verifier_(std::move(verifier)),
      log_(std::move(log)),
      redactor_(std::move(redactor)),
      clock_(seams.clock != nullptr ? *seams.clock : base::RealClock()),
      seams_(std::move(seams)),
      deduper_(kEventDedupeWindow),
      jitter_state_(std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32)) {}

// Waits in the destructor body, while every member still exists, because tracked tasks may use any
// of them.
Agent::~Agent() { in_flight_.Wait(); }

base::Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<config::Config> cfg,
                                                std::shared_ptr<config::State> state,
                                                std::shared_ptr<const identity::Identity> id,
                                                std::optional<identity::Verifier> verifier,
                                                logging::Logger log,
                                                std::shared_ptr<redact::Redactor> redactor,
                                                const Overrides& overrides, TestSeams seams) {
  // The verifier is not checked here: it is optional, and an agent can be built without one.
  if (cfg == nullptr || state == nullptr || id == nullptr) {
    return base::Error::New("agentd.New: config, state and identity are all required");
  }
  // The defaults for the logger and the redactor are chosen before construction because log_ and
  // redactor_ are const members and cannot be replaced afterwards.
  if (!command::HasLogger(log)) log = command::DefaultLogger();
  // The unpacker says once, through the agent's log, when the kernel cannot confine it.
  source::SetLogger(log);
  if (redactor == nullptr) redactor = std::make_shared<redact::Redactor>();
  if (auto err = cfg->EnsureDirs()) return err;

  // The constructor is private, so std::make_unique cannot call it. cfg, state, log and redactor
  // are copied rather than moved because the lines around this one still use them; from here on,
  // an early return destroys the half-built agent through the unique_ptr.
  std::unique_ptr<Agent> a(
      new Agent(cfg, state, std::move(id), std::move(verifier), log, redactor, std::move(seams)));
  a->started_at_ = a->clock_.Now();
  // This is a copy: a later change to cfg->Limits does not reach limits_ by itself. NewExecutor
  // reads it, so it must be set before that call.
  a->limits_ = cfg->Limits;
  // The bearer token must never reach a log line, whatever text carries it.
  redactor->Add(state->Token());

  if (base::Error err = a->OpenLanes()) return err;
  if (base::Error err = a->OpenJournal()) return err;
  if (base::Error err = a->OpenClient(overrides)) return err;
  a->flusher_ = a->NewFlusher();
  if (base::Error err = a->OpenCollectors(overrides)) return err;
  // Must exist before NewSession, which takes its raw pointer.
  a->backoff_ = std::make_unique<transport::Backoff>(
      std::chrono::seconds(cfg->Backoff.BaseSeconds), std::chrono::seconds(cfg->Backoff.MaxSeconds),
      std::chrono::seconds(cfg->Backoff.ResetAfterStableSeconds), a->clock_,
      a->seams_.backoff_random);
  if (base::Error err = a->OpenApplications(overrides)) return err;
  a->OpenReconciler();
  // Comes after the collectors and application stores because the executor's dependencies copy
  // docker_, apps_, app_env_ and router_ as they are now; built earlier, it would keep null
  // pointers.
  a->executor_ = a->NewExecutor(overrides);

  // When the host reports an error or an empty boot id, a fresh ULID stands in, so each agent
  // start then looks like a new boot. The session copies the value, so it must be settled first.
  auto boot = a->host_->BootID();
  a->boot_id_ = boot.ok() && !boot->empty() ? *boot : protocol::NewULID();
  a->session_ = a->NewSession();
  return a;
}

namespace {

// What sets a lane apart. A limit member left null is no limit.
struct LanePolicy {
  const char* name;
  // Pointers to members name which setting to read without reading it, which lets the lane table
  // be a compile-time constant while the values come from the configuration at run time.
  std::string (config::Config::*dir)() const;
  int64_t config::Limits::*max_messages;
  int64_t config::Limits::*max_bytes;
  int64_t config::Limits::*max_age_seconds;
  // A full lane drops its oldest messages rather than refusing new ones.
  bool drop_oldest;
};

// Turns a null member into 0: the control lane has no age member, so its max_age becomes 0
// seconds.
int64_t LimitOf(const config::Limits& lim, int64_t config::Limits::*member) {
  return member == nullptr ? 0 : lim.*member;
}

}  // namespace

base::Error Agent::OpenLanes() {
  // The control lane loses nothing: once full it refuses new messages. Telemetry and logs
  // are worth less than the room they take, so theirs age out and make way for new ones.
  struct Lane {
    LanePolicy policy;
    // The Agent member that will own the opened lane.
    std::unique_ptr<spool::Spool> Agent::*slot;
  };
  using config::Config;
  using config::Limits;
  static constexpr Lane kLanes[] = {
      {{"control", &Config::OutboxDir, &Limits::OutboxMaxMessages, &Limits::OutboxMaxBytes, nullptr,
        false},
       &Agent::control_},
      {{"telemetry", &Config::TelemetrySpoolDir, nullptr, &Limits::TelemetrySpoolMaxBytes,
        &Limits::TelemetrySpoolMaxSeconds, true},
       &Agent::telemetry_},
      {{"logs", &Config::LogSpoolDir, nullptr, &Limits::LogSpoolMaxBytes,
        &Limits::LogSpoolMaxSeconds, true},
       &Agent::logs_},
  };
  // Capturing this is sound because the agent lives on the heap, cannot be copied, and owns the
  // lanes that hold the callback.
  auto on_drop = [this](const std::string& lane, int64_t messages, int64_t bytes) {
    OnSpoolDrop(lane, messages, bytes);
  };
  const config::Limits& lim = cfg_->Limits;
  for (const Lane& l : kLanes) {
    const LanePolicy& p = l.policy;
    auto lane =
        spool::Spool::Open({.lane = p.name,
                            .dir = ((*cfg_).*p.dir)(),
                            .max_messages = LimitOf(lim, p.max_messages),
                            .max_bytes = LimitOf(lim, p.max_bytes),
                            .max_age = std::chrono::seconds(LimitOf(lim, p.max_age_seconds)),
                            .drop_oldest = p.drop_oldest},
                           on_drop);
    // Stops at the first lane that fails; lanes opened before it stay in their slots and go when
    // New drops the agent.
    if (!lane.ok()) return lane.error();
    this->*l.slot = std::move(*lane);
  }
  return base::Error();
}

base::Error Agent::OpenJournal() {
  journal::Options journal_opts;
  // The callback holds its own copy of the logger, so it does not depend on the agent's lifetime.
  journal_opts.warn = [log = log_](const base::Error& err) {
    log.Warn("command journal write not yet confirmed on disk", {{"error", err}});
  };
  auto journal = journal::Journal::Open(cfg_->CommandsDir(), std::move(journal_opts));
  if (!journal.ok()) return journal.error();
  journal_ = std::move(*journal);
  // Entries set aside and leftovers removed while opening are only reported; neither stops the
  // agent from starting.
  for (const journal::Quarantined& q : journal_->QuarantinedAtOpen()) {
    log_.Error("set aside an unreadable command journal entry",
               {{"file", q.name}, {"renamed", q.renamed}, {"error", q.error}});
  }
  for (const std::string& name : journal_->StaleRemovedAtOpen()) {
    log_.Warn("removed an unfinished command journal write", {{"file", name}});
  }
  return base::Error();
}

base::Error Agent::OpenClient(const Overrides& overrides) {
  // The client is given a reference to this token source. tokens_ is declared before client_, so
  // it is destroyed after it.
  tokens_ = std::make_unique<transport::TokenSourceOf<config::State>>(*state_);
  auto client = transport::NewClient(cfg_->ControlPlaneURL, state_->Fields().AgentID,
                                     base::kAgentVersion, *identity_, *tokens_, base::Duration(0),
                                     overrides.control_plane_roots_pem);
  if (!client.ok()) return client.error();
  client_ = std::move(*client);
  return base::Error();
}

base::Error Agent::OpenCollectors(const Overrides& overrides) {
  // host_ is a plain pointer: it refers either to the test's collector, which the caller owns, or
  // to linux_host_, which the agent owns.
  if (seams_.host != nullptr) {
    host_ = seams_.host;
  } else {
    telemetry::LinuxCollectorOptions hopts;
    hopts.proc_root = "/proc";
    hopts.mountpoints = kMountpoints;
    linux_host_ = std::make_unique<telemetry::LinuxCollector>(std::move(hopts));
    host_ = linux_host_.get();
  }
  // A socket named in the configuration is the operator's choice and wins.
  const std::string socket =
      cfg_->DockerSocket.empty() ? overrides.docker_socket : cfg_->DockerSocket;
  // The test applies to the socket finally chosen. With no configured socket and an override of
  // "-", there is no engine; with a configured path, the same override is ignored. Without an
  // engine, docker_ and engine_containers_ stay null and are handed on as null to the executor and
  // the collector.
  if (socket != kNoDockerSocket) {
    docker::ClientOptions dopts;
    dopts.socket = socket;  // "" is the default socket
    auto docker = docker::Client::New(std::move(dopts));
    if (!docker.ok()) return docker.error();
    docker_ = std::move(*docker);
    engine_containers_ = std::make_unique<telemetry::EngineContainers>(docker_.get());
  }
  collector_ =
      std::make_unique<telemetry::Collector>(host_, engine_containers_.get(), log_, seams_.clock);
  return base::Error();
}

base::Error Agent::OpenApplications(const Overrides& overrides) {
  auto apps = appstate::Store::Open(cfg_->AppsStateDir());
  if (!apps.ok()) return apps.error();
  apps_ = std::move(*apps);
  app_env_ =
      std::make_shared<appenv::Store>(cfg_->SecretsDir(), cfg_->EnvDir(), identity_, redactor_);
  proxy::RouterOptions router_opts;
  // Here the override wins over the configuration, the reverse of the Docker socket's order. With
  // neither set, the router options keep their default URL.
  if (!overrides.caddy_admin_url.empty()) {
    router_opts.admin_url = overrides.caddy_admin_url;
  } else if (!cfg_->CaddyAdminURL.empty()) {
    router_opts.admin_url = cfg_->CaddyAdminURL;
  }
  if (!cfg_->CaddyListen.empty()) {
    // One plain-HTTP listener on loopback: naming its port keeps Caddy's automatic HTTPS
    // (and its redirect listener on port 80) off.
    router_opts.listen.listen = {cfg_->CaddyListen};
    router_opts.listen.http_port =
        std::stoi(cfg_->CaddyListen.substr(cfg_->CaddyListen.rfind(':') + 1));
    router_opts.listen.https_port = 0;
  }
  router_ = proxy::Router::New(cfg_->ProxyDir(), std::move(router_opts));
  return base::Error();
}

std::unique_ptr<dispatch::Executor> Agent::NewExecutor(const Overrides& overrides) {
  command::Deps deps;
  deps.Docker = docker_;
  deps.Identity = identity_;
  deps.Redactor = redactor_;
  deps.Log = log_;
  deps.Layout = cfg_->DiskLayout();
  deps.Apps = apps_;
  deps.AppEnv = app_env_;
  deps.Router = router_;
  deps.SourceTransport = overrides.source_transport;
  deps.ContainerNetworkMode = cfg_->ContainerNetworkMode;
  deps.HostPortMin = cfg_->Limits.HostPortMin;
  deps.HostPortMax = cfg_->Limits.HostPortMax;
  // This and the next three callbacks run on command tasks and use the agent through this, so the
  // executor must not outlive it.
  deps.SnapshotFn = [this](const base::Context& ctx,
                           bool include_packages) -> base::Result<protocol::SnapshotPayload> {
    return Snapshot(ctx, include_packages);
  };
  deps.EmitFn = [this](const protocol::Envelope& env) { return EmitControl(env); };
  deps.NewEnvelopeFn = [this](std::string_view type, const base::OrderedJson& payload) {
    return NewEnvelope(type, payload);
  };
  deps.ApplyConfigFn = [this](const protocol::ConfigUpdatePayload& u) {
    return ApplyConfigUpdate(u);
  };
  // The health check probes an application on the colour its state says is live.
  deps.LiveApplicationFn =
      [apps = apps_](const std::string& id) -> std::optional<command::LiveApplication> {
    auto st = apps->Load(id);
    // Any load failure, whether or not the application exists, reads as no live application.
    if (!st.ok()) return std::nullopt;
    return command::LiveApplication{st->ActiveColor, st->ContainerPort};
  };
  // A configured value below 1 falls back to the default, so 0 never means no slots; 3 gives
  // three.
  const int slots = limits_.MaxConcurrentCommands < 1
                        ? dispatch::kDefaultMaxConcurrentCommands
                        : static_cast<int>(limits_.MaxConcurrentCommands);
  return std::make_unique<dispatch::Executor>(
      journal_.get(), std::move(deps), slots,
      dispatch::ExecutorOptions{.clock = nullptr,
                                .registry = seams_.registry,
                                .on_recovered = [this](const dispatch::RecoveryOutcome& o) {
                                  // Wraps the single outcome in a list, so late recoveries take
                                  // the same path as those settled in a batch.
                                  QueueSettledResults({o});
                                }});
}

// The session gets raw pointers, so the parts they point to must already exist. session_ is
// declared after control_, journal_ and backoff_, so it is destroyed before them.
std::unique_ptr<Session> Agent::NewSession() {
  Session::Deps d;
  d.cfg = cfg_.get();
  d.state = state_.get();
  d.redactor = redactor_.get();
  d.journal = journal_.get();
  d.control = control_.get();
  d.backoff = backoff_.get();
  d.clock = &clock_;
  d.log = log_;
  d.tasks = &in_flight_;
  d.started_at = started_at_;
  d.boot_id = boot_id_;
  d.open_stream = [this](const base::Context& ctx, bool long_poll) {
    return client_->OpenStream(ctx, long_poll);
  };
  d.send_messages = [this](const base::Context& ctx, const std::vector<protocol::Envelope>& batch) {
    return client_->SendMessages(ctx, batch);
  };
  d.refresh_token = [this](const base::Context& ctx) { return client_->RefreshToken(ctx); };
  d.new_envelope = [this](std::string_view type, const base::OrderedJson& payload) {
    return NewEnvelope(type, payload);
  };
  d.emit_control = [this](const protocol::Envelope& env) { return EmitControl(env); };
  d.raise_event = [this](std::string_view kind, std::string_view severity,
                         const std::string& dedupe_key, EventData data) {
    RaiseEvent(kind, severity, dedupe_key, std::move(data));
  };
  d.on_command = [this](const base::Context& ctx, const transport::Frame& frame) {
    HandleCommandFrame(ctx, frame);
  };
  // Executor, client and flusher are looked up through the agent at each call, not stored in the
  // session.
  d.cancel_command = [this](const std::string& id) { return executor_->Cancel(id); };
  d.on_connected = [this](base::SystemTime at) { flusher_->MarkConnected(at); };
  d.flush = [this](const base::Context& ctx) { FlushAll(ctx); };
  return std::make_unique<Session>(std::move(d));
}

// A failing lane does not stop the others from being closed; only the first error is kept. Lanes
// never opened are skipped.
base::Error Agent::Close() {
  base::Error first;
  for (spool::Spool* lane : {control_.get(), telemetry_.get(), logs_.get()}) {
    if (lane == nullptr) continue;
    if (auto err = lane->Close(); err && !first) first = err;
  }
  return first;
}

base::Result<protocol::Envelope> Agent::NewEnvelope(std::string_view type,
                                                    const base::OrderedJson& payload) {
  // One read of the state supplies both identifiers, and it happens per envelope, so identifiers
  // changed later appear in the next one.
  const config::StateFields st = state_->Fields();
  return protocol::NewEnvelope(type, st.AgentID, st.HarbrixID, payload, clock_);
}

void Agent::Run(const base::Context& ctx) {
  log_.Info("agent starting", {{"version", base::kAgentVersion},
                               {"agentId", state_->Fields().AgentID},
                               {"controlPlane", cfg_->ControlPlaneURL},
                               {"transport", cfg_->Transport}});
  // From here to ReconcileRoutes the steps run in order on this thread, before the background loop
  // or a session starts, so neither overlaps with the recovery calls.
  session_->MarkOffline();
  CollectJournal(/*at_startup=*/true);
  WarnIfRuntimeDirPersistent();
  RematerializeEnvironments();
  RecoverInterruptedCommands(ctx);
  ReconcileRoutes(ctx);

  base::TaskGroup background;
  background.Go([this, ctx] { BackgroundLoop(ctx); });
  // Blocks for the agent's working life; the shutdown steps below start only once it returns.
  session_->Run(ctx);
  log_.Info("agent stopping");
  executor_->StopRecoveryRetries();
  background.Wait();
  // Waited for last, so that a task tracked while the background loop was still winding down is
  // covered too.
  in_flight_.Wait();
}

}  // namespace dovevav::agentd
