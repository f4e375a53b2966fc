#include "internal/agentd/agent.h"

#include <random>

#include "internal/base/build_info.h"
#include "internal/command/log.h"
#include "internal/logging/value.h"
#include "internal/protocol/ids.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

const base::Error kErrEnrollmentTokenConsumed =
    base::Error::Sentinel("enrollment token has already been consumed");

base::Error NewGracefulClose(std::string reason, int64_t reconnect_after_seconds) {
  std::string text = "control plane closed the stream: " + reason;
  auto detail = std::make_shared<GracefulClose>(std::move(reason), reconnect_after_seconds);
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

namespace {

// The file systems the host collector reports.
const std::vector<std::string> kMountpoints = {"/", "/var/lib/harbrix", "/var/lib/do-vevav"};

}  // namespace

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

Agent::~Agent() { in_flight_.Wait(); }

base::Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<config::Config> cfg,
                                                std::shared_ptr<config::State> state,
                                                std::shared_ptr<const identity::Identity> id,
                                                std::optional<identity::Verifier> verifier,
                                                logging::Logger log,
                                                std::shared_ptr<redact::Redactor> redactor,
                                                const Overrides& overrides, TestSeams seams) {
  if (cfg == nullptr || state == nullptr || id == nullptr) {
    return base::Error::New("agentd.New: config, state and identity are all required");
  }
  if (!command::HasLogger(log)) log = command::DefaultLogger();
  if (redactor == nullptr) redactor = std::make_shared<redact::Redactor>();
  if (auto err = cfg->EnsureDirs()) return err;

  std::unique_ptr<Agent> a(new Agent(cfg, state, std::move(id), std::move(verifier), log,
                                     redactor, std::move(seams)));
  Agent* raw = a.get();
  a->started_at_ = a->clock_.Now();
  a->limits_ = cfg->Limits;
  a->reconnect_reason_ = std::string(kReasonProcessStart);
  a->last_acked_message_id_ = state->Fields().LastAcknowledgedMessageID;
  // The bearer token must never reach a log line, whatever text carries it.
  redactor->Add(state->Token());

  auto on_drop = [raw](const std::string& lane, int64_t messages, int64_t bytes) {
    raw->OnSpoolDrop(lane, messages, bytes);
  };
  const config::Limits& lim = cfg->Limits;
  auto control = spool::Spool::Open({.lane = "control",
                                     .dir = cfg->OutboxDir(),
                                     .max_messages = lim.OutboxMaxMessages,
                                     .max_bytes = lim.OutboxMaxBytes,
                                     .max_age = base::Duration(0),
                                     .drop_oldest = false},
                                    on_drop);
  if (!control.ok()) return control.error();
  a->control_ = std::move(*control);
  auto telemetry = spool::Spool::Open({.lane = "telemetry",
                                       .dir = cfg->TelemetrySpoolDir(),
                                       .max_messages = 0,
                                       .max_bytes = lim.TelemetrySpoolMaxBytes,
                                       .max_age = std::chrono::seconds(lim.TelemetrySpoolMaxSeconds),
                                       .drop_oldest = true},
                                      on_drop);
  if (!telemetry.ok()) return telemetry.error();
  a->telemetry_ = std::move(*telemetry);
  auto logs = spool::Spool::Open({.lane = "logs",
                                  .dir = cfg->LogSpoolDir(),
                                  .max_messages = 0,
                                  .max_bytes = lim.LogSpoolMaxBytes,
                                  .max_age = std::chrono::seconds(lim.LogSpoolMaxSeconds),
                                  .drop_oldest = true},
                                 on_drop);
  if (!logs.ok()) return logs.error();
  a->logs_ = std::move(*logs);

  journal::Options journal_opts;
  journal_opts.warn = [log](const base::Error& err) {
    log.Warn("command journal write not yet confirmed on disk", {{"error", err}});
  };
  auto journal = journal::Journal::Open(cfg->CommandsDir(), std::move(journal_opts));
  if (!journal.ok()) return journal.error();
  a->journal_ = std::move(*journal);
  for (const journal::Quarantined& q : a->journal_->QuarantinedAtOpen()) {
    log.Error("set aside an unreadable command journal entry",
              {{"file", q.name}, {"renamed", q.renamed}, {"error", q.error}});
  }
  for (const std::string& name : a->journal_->StaleRemovedAtOpen()) {
    log.Warn("removed an unfinished command journal write", {{"file", name}});
  }

  a->tokens_ = std::make_unique<transport::TokenSourceOf<config::State>>(*state);
  auto client = transport::NewClient(cfg->ControlPlaneURL, state->Fields().AgentID,
                                     base::kAgentVersion, *a->identity_, *a->tokens_,
                                     base::Duration(0), overrides.control_plane_roots_pem);
  if (!client.ok()) return client.error();
  a->client_ = std::move(*client);
  a->flusher_ = a->NewFlusher();

  if (a->seams_.host != nullptr) {
    a->host_ = a->seams_.host;
  } else {
    telemetry::LinuxCollectorOptions hopts;
    hopts.proc_root = "/proc";
    hopts.mountpoints = kMountpoints;
    a->linux_host_ = std::make_unique<telemetry::LinuxCollector>(std::move(hopts));
    a->host_ = a->linux_host_.get();
  }
  // A socket named in the configuration is the operator's choice and wins.
  const std::string socket = cfg->DockerSocket.empty() ? overrides.docker_socket : cfg->DockerSocket;
  if (socket != kNoDockerSocket) {
    docker::ClientOptions dopts;
    dopts.socket = socket;  // "" is the default socket
    auto docker = docker::Client::New(std::move(dopts));
    if (!docker.ok()) return docker.error();
    a->docker_ = std::move(*docker);
    a->engine_containers_ = std::make_unique<telemetry::EngineContainers>(a->docker_.get());
  }
  a->collector_ = std::make_unique<telemetry::Collector>(a->host_, a->engine_containers_.get(),
                                                         log, a->seams_.clock);

  a->backoff_ = std::make_unique<transport::Backoff>(
      std::chrono::seconds(cfg->Backoff.BaseSeconds), std::chrono::seconds(cfg->Backoff.MaxSeconds),
      std::chrono::seconds(cfg->Backoff.ResetAfterStableSeconds), a->clock_,
      a->seams_.backoff_random);

  auto apps = appstate::Store::Open(cfg->AppsStateDir());
  if (!apps.ok()) return apps.error();
  a->apps_ = std::move(*apps);
  a->app_env_ = std::make_shared<appenv::Store>(cfg->SecretsDir(), cfg->EnvDir(), a->identity_,
                                                redactor);
  proxy::RouterOptions router_opts;
  if (!overrides.caddy_admin_url.empty()) {
    router_opts.admin_url = overrides.caddy_admin_url;
  } else if (!cfg->CaddyAdminURL.empty()) {
    router_opts.admin_url = cfg->CaddyAdminURL;
  }
  if (!cfg->CaddyListen.empty()) {
    // One plain-HTTP listener on loopback: naming its port keeps Caddy's automatic HTTPS
    // (and its redirect listener on port 80) off.
    router_opts.listen.listen = {cfg->CaddyListen};
    router_opts.listen.http_port = std::stoi(cfg->CaddyListen.substr(cfg->CaddyListen.rfind(':') + 1));
    router_opts.listen.https_port = 0;
  }
  a->router_ = proxy::Router::New(cfg->ProxyDir(), std::move(router_opts));

  command::Deps deps;
  deps.Docker = a->docker_;
  deps.Identity = a->identity_;
  deps.Redactor = redactor;
  deps.Log = log;
  deps.Layout = cfg->DiskLayout();
  deps.Apps = a->apps_;
  deps.AppEnv = a->app_env_;
  deps.Router = a->router_;
  deps.SourceTransport = overrides.source_transport;
  deps.ContainerNetworkMode = cfg->ContainerNetworkMode;
  deps.SnapshotFn = [raw](const base::Context& ctx,
                          bool include_packages) -> base::Result<protocol::SnapshotPayload> {
    return raw->Snapshot(ctx, include_packages);
  };
  deps.EmitFn = [raw](const protocol::Envelope& env) { return raw->EmitControl(env); };
  deps.NewEnvelopeFn = [raw](std::string_view type, const base::OrderedJson& payload) {
    return raw->NewEnvelope(type, payload);
  };
  deps.ApplyConfigFn = [raw](const protocol::ConfigUpdatePayload& u) {
    return raw->ApplyConfigUpdate(u);
  };
  // The health check probes an application on the colour its state says is live.
  deps.LiveApplicationFn =
      [apps = a->apps_](const std::string& id) -> std::optional<command::LiveApplication> {
    auto st = apps->Load(id);
    if (!st.ok()) return std::nullopt;
    return command::LiveApplication{st->ActiveColor, st->ContainerPort};
  };
  const int slots = lim.MaxConcurrentCommands < 1 ? dispatch::kDefaultMaxConcurrentCommands
                                                  : static_cast<int>(lim.MaxConcurrentCommands);
  a->executor_ = std::make_unique<dispatch::Executor>(
      a->journal_.get(), std::move(deps), slots,
      dispatch::ExecutorOptions{.clock = nullptr, .registry = a->seams_.registry});

  auto boot = a->host_->BootID();
  a->boot_id_ = boot.ok() && !boot->empty() ? *boot : protocol::NewULID();
  return a;
}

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
  const config::StateFields st = state_->Fields();
  return protocol::NewEnvelope(type, st.AgentID, st.HarbrixID, payload, clock_);
}

int64_t Agent::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

std::string Agent::ReconnectReason() const {
  std::lock_guard lock(text_mu_);
  return reconnect_reason_;
}

void Agent::SetReconnectReason(std::string_view reason) {
  std::lock_guard lock(text_mu_);
  reconnect_reason_ = std::string(reason);
}

std::string Agent::LastAckedMessageID() const {
  std::lock_guard lock(text_mu_);
  return last_acked_message_id_;
}

void Agent::SetLastAcked(std::string id) {
  std::lock_guard lock(text_mu_);
  last_acked_message_id_ = std::move(id);
}

void Agent::Run(const base::Context& ctx) {
  log_.Info("agent starting", {{"version", base::kAgentVersion},
                               {"agentId", state_->Fields().AgentID},
                               {"controlPlane", cfg_->ControlPlaneURL},
                               {"transport", cfg_->Transport}});
  run_ctx_ = ctx;  // set before any task that reads it starts
  disconnected_since_.store(NowNanos());
  CollectJournal(/*at_startup=*/true);
  WarnIfRuntimeDirPersistent();
  RematerializeEnvironments();
  RecoverInterruptedCommands(ctx);

  base::TaskGroup background;
  background.Go([this, ctx] { BackgroundLoop(ctx); });

  while (!ctx.Done()) {
    base::Error err = RunSession(ctx);
    // A session cut short by shutdown ends with whatever error the interrupted read gave;
    // it is not worth a warning.
    if (ctx.Done()) break;
    if (!err && cfg_->Transport == "longpoll") {
      // A poll that succeeded keeps the connection; the next one follows after the
      // backoff's delay, which each acknowledgement keeps at its shortest.
      if (clock_.Sleep(ctx, backoff_->Next())) break;
      continue;
    }
    if (err) log_.Warn("stream session ended", {{"error", err}});
    SessionEnded();
    const base::Duration delay = ReconnectDelay(err);
    log_.Info("reconnecting after backoff",
              {{"delay", logging::DurationText(delay)}, {"attempt", backoff_->Attempt()}});
    if (clock_.Sleep(ctx, delay)) break;
  }
  log_.Info("agent stopping");
  background.Wait();
  in_flight_.Wait();
}

void Agent::SessionEnded() {
  connected_.store(false);
  backoff_->MarkDisconnected();
  const int64_t now = NowNanos();
  int64_t expected = 0;
  disconnected_since_.compare_exchange_strong(expected, now);
  (void)state_->MarkDisconnected(clock_.Now());
}

base::Duration Agent::ReconnectDelay(const base::Error& session_err) {
  if (const auto* h = transport::AsHTTPError(session_err)) {
    if (h->Forbidden()) {
      log_.Error("agent is revoked or disabled; entering quarantine",
                 {{"code", h->Code}, {"message", h->Message}});
      backoff_->Force(kQuarantineDelay);
      SetReconnectReason(kReasonNetworkError);
      return kQuarantineDelay;
    }
    if (h->RateLimited() && h->RetryAfter > base::Duration(0)) {
      SetReconnectReason(kReasonNetworkError);
      return h->RetryAfter;
    }
    if (h->Unauthorized()) SetReconnectReason(kReasonTokenRefresh);
  }
  if (const auto* g = base::As<GracefulClose>(session_err)) {
    SetReconnectReason(kReasonServerClose);
    return backoff_->GracefulCloseDelay(g->ReconnectAfterSeconds);
  }
  if (base::Is(session_err, transport::kErrStreamIdleTimeout)) {
    SetReconnectReason(kReasonStreamTimeout);
  } else {
    const std::string reason = ReconnectReason();
    if (reason.empty() || reason == kReasonProcessStart) SetReconnectReason(kReasonNetworkError);
  }
  return backoff_->Next();
}

}  // namespace dovevav::agentd
