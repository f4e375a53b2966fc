// `do-vevav run`: the start-up sequence of the agent and its signal handling.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/do-vevav/commands.h"
#include "cmd/do-vevav/run_seams.h"
#include "internal/agentd/agent.h"
#include "internal/command/registry.h"
#include "internal/config/config.h"
#include "internal/config/state.h"
#include "internal/deploy/command.h"
#include "internal/dispatch/container_commands.h"
#include "internal/dispatch/health_check.h"
#include "internal/dispatch/runtime_commands.h"
#include "internal/identity/identity.h"
#include "internal/identity/verifier.h"
#include "internal/logging/logger.h"
#include "internal/redact/redactor.h"

namespace dovevav::cli {

namespace {

struct RunOptions {
  std::string config_path;
  std::string enrollment_token_path;
  std::string log_format;
};

// SIGINT and SIGTERM cancel a context for as long as the subscription lives. The signals are
// blocked in every thread (the mask is inherited by the threads the agent starts later) and
// taken synchronously by one watcher thread, so no handler runs at an arbitrary point. The
// watcher sleeps in sigwait until a signal comes; the destructor wakes it with a signal sent
// to that thread alone.
class SignalSubscription {
 public:
  SignalSubscription() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    watcher_ = std::thread([this] { Watch(); });
  }
  ~SignalSubscription() {
    stop_.store(true);
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): blocked here, it only wakes sigwait
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    cancel_();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  const base::Context& context() const { return ctx_; }

 private:
  void Watch() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (stop_.load()) return;
      cancel_();
    }
  }

  sigset_t set_;
  sigset_t previous_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

base::Error RunAgent(const RunOptions& opts) {
  // Before any thread exists, so that every thread inherits the blocked signals.
  SignalSubscription signals;

  auto loaded_cfg = config::Load(opts.config_path);
  if (!loaded_cfg.ok()) return loaded_cfg.error();
  auto cfg = std::make_shared<config::Config>(std::move(*loaded_cfg));

  auto redactor = std::make_shared<redact::Redactor>();
  logging::Logger log = logging::New(cfg->LogLevel, opts.log_format, std::cout, redactor);

  auto id = identity::LoadOrGenerate(cfg->SigningKeyPath, cfg->SigningKeyPath + ".pub",
                                     cfg->EncryptionKeyPath, cfg->EncryptionKeyPath + ".pub");
  if (!id.ok()) return id.error();
  if (id->generated) {
    log.Info("generated a new agent identity",
             {{"signingKey", cfg->SigningKeyPath}, {"encryptionKey", cfg->EncryptionKeyPath}});
  }

  config::LoadedState loaded_state = config::LoadState(cfg->AgentStatePath());
  if (loaded_state.err) {
    if (base::Is(loaded_state.err, config::kErrStateMissing)) {
      log.Info("no agent state file yet; this is a first boot");
    } else if (loaded_state.quarantined) {
      log.Error("agent state file was corrupt and has been quarantined",
                {{"error", loaded_state.err}});
    } else {
      return loaded_state.err;
    }
  }
  auto state = std::make_shared<config::State>(loaded_state.state);
  state->SetPath(cfg->AgentStatePath());

  std::optional<identity::Verifier> verifier;
  if (auto v = identity::NewVerifier(); v.ok()) {
    verifier = std::move(*v);
  } else {
    log.Error("no trusted control plane signing keys are compiled in; all commands will be refused",
              {{"error", v.error()}});
  }

  // The command types this build runs; registered once, before any command can arrive.
  static std::once_flag registered;
  std::call_once(registered, [] {
    dispatch::RegisterRuntimeCommands(command::DefaultRegistry());
    dispatch::RegisterContainerCommands(command::DefaultRegistry());
    dispatch::RegisterHealthCheck(command::DefaultRegistry());
    deploy::RegisterDeploy(command::DefaultRegistry());
  });

  agentd::Overrides overrides;
  ApplyRunSeams(overrides);
  auto agent = agentd::Agent::New(
      cfg, state, std::make_shared<const identity::Identity>(std::move(id->identity)),
      std::move(verifier), log, redactor, overrides);
  if (!agent.ok()) return agent.error();
  // The lanes are closed however run ends.
  struct Closer {
    agentd::Agent& agent;
    ~Closer() { (void)agent.Close(); }
  } closer{**agent};

  const base::Context& ctx = signals.context();
  if (cfg->AgentID.empty() || state->Fields().AgentID.empty()) {
    if (base::Error err = (*agent)->EnrollIfNeeded(ctx, opts.enrollment_token_path)) {
      if (base::Is(err, agentd::kErrEnrollmentTokenConsumed)) {
        return base::Wrap(err, "enrollment refused and will not be retried");
      }
      return err;
    }
  }
  (*agent)->Run(ctx);
  return base::Error();
}

}  // namespace

base::Error Run(const Args& args) {
  base::FlagSet fs("run");
  RunOptions opts;
  fs.StringVar(&opts.config_path, "config", config::kDefaultConfigPath, "path to config.json");
  fs.StringVar(&opts.enrollment_token_path, "enrollment-token", "/etc/do-vevav/enrollment.token",
               "path to the one-time enrollment token");
  fs.StringVar(&opts.log_format, "log-format", "json", "log format: json or text");
  if (base::Error err = fs.Parse(args)) return err;
  return RunAgent(opts);
}

}  // namespace dovevav::cli
