#include "internal/dispatch/executor.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/crash_point.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::dispatch {

using command::Command;
using command::Deps;
using command::Failed;
using command::Handle;
using command::kErrNoRecoveryState;
using command::kErrUnsupportedCommand;
using command::kStatusAborted;
using command::kStatusFailed;
using command::Outcome;
using command::Rejected;
using command::Unsupported;

namespace {

// Runs a function when the scope ends, however it ends.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

RunOutcome Fresh(protocol::ResultPayload p) {
  RunOutcome out;
  out.Result = std::move(p);
  return out;
}

int64_t TimeoutSecondsFor(std::string_view type) {
  return protocol::DefaultTimeoutSeconds(type).value_or(kFallbackTimeoutSeconds);
}

// Empty status counts as failed; without steps of its own a result takes the handle's.
void Normalise(Outcome& r, const Handle& h) {
  if (r.Status.empty()) r.Status = std::string(kStatusFailed);
  if (r.Steps.empty()) r.Steps = h.Steps();
}

}  // namespace

std::string ApplicationResourceKey(const protocol::CommandEnvelope& env) {
  if (env.Payload.empty()) return "";
  auto app = protocol::RawMember(env.Payload, "applicationId");
  if (!app.ok() || !*app) return "";
  std::optional<std::string> id = protocol::DecodeRawString(**app);
  if (!id || id->empty()) return "";
  return std::string(kApplicationKeyPrefix) + *id;
}

Outcome ClassifyError(const base::Context& ctx, const base::Error& err) {
  if (base::Is(err, base::kDeadlineExceeded)) {
    Outcome r = Failed(protocol::kCodeTimeout, "command exceeded its timeoutSeconds", true);
    r.Status = std::string(kStatusAborted);
    return r;
  }
  if (base::Is(err, base::kCanceled)) {
    Outcome r = Failed(protocol::kCodeCancelled, "command was cancelled", false);
    r.Status = std::string(kStatusAborted);
    return r;
  }
  return Failed(protocol::kCodeInternalError, err.Message(), true);
}

protocol::CommandEnvelope RecoveryEnvelope(const journal::Entry& e) {
  protocol::CommandEnvelope env;
  env.ID = protocol::NewID(protocol::kPrefixMessage);
  env.Type = e.Type;
  env.CommandID = e.CommandID;
  env.ExpiresAt = e.ExpiresAt;
  env.ResourceKey = e.ResourceKey;
  env.Attempt = 1;
  return env;
}

Executor::Executor(journal::Journal* j, Deps deps, int max_concurrent, ExecutorOptions opts)
    : journal_(j),
      deps_(std::move(deps)),
      log_(command::HasLogger(deps_.Log) ? deps_.Log : command::DefaultLogger()),
      clock_(opts.clock != nullptr ? *opts.clock : base::RealClock()),
      registry_(opts.registry != nullptr ? *opts.registry : command::DefaultRegistry()),
      sem_(max_concurrent < 1 ? kDefaultMaxConcurrentCommands : max_concurrent),
      on_recovered_(std::move(opts.on_recovered)) {}

std::unique_ptr<Executor> NewExecutor(journal::Journal* j, const Deps& deps, int max_concurrent) {
  return std::make_unique<Executor>(j, deps, max_concurrent);
}

bool Executor::Acquire(const std::string& key, const std::string& command_id) {
  base::MutexLock lock(mu_);
  if (!exclusive_.empty() && exclusive_ != command_id) return false;
  if (protocol::IsExclusiveResource(key)) {
    if (!busy_.empty()) return false;
    exclusive_ = command_id;
  }
  auto it = busy_.find(key);
  if (it != busy_.end() && it->second != command_id) return false;
  busy_[key] = command_id;
  return true;
}

void Executor::Release(const std::string& key, const std::string& command_id) {
  base::MutexLock lock(mu_);
  auto it = busy_.find(key);
  if (it != busy_.end() && it->second == command_id) busy_.erase(it);
  // A holder of "system" may hold other keys too; giving one of those back keeps "system".
  if (protocol::IsExclusiveResource(key) && exclusive_ == command_id) exclusive_.clear();
}

std::vector<std::string> Executor::ResourceKeys(const protocol::CommandEnvelope& env) {
  std::vector<std::string> keys{env.ResourceKey};
  // The envelope's key is the control plane's choice and nothing ties it to the application
  // the payload names; two commands on one application must still never overlap.
  std::string app_key = ApplicationResourceKey(env);
  if (!app_key.empty() && app_key != env.ResourceKey) keys.push_back(std::move(app_key));
  return keys;
}

std::optional<std::string> Executor::AcquireAll(const std::vector<std::string>& keys,
                                                const std::string& command_id) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (Acquire(keys[i], command_id)) continue;
    ReleaseAll({keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i)}, command_id);
    return keys[i];
  }
  return std::nullopt;
}

void Executor::ReleaseAll(const std::vector<std::string>& keys, const std::string& command_id) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) Release(*it, command_id);
}

void Executor::TrackRunning(const std::string& id, base::CancelFunc cancel) {
  base::MutexLock lock(mu_);
  running_[id] = std::move(cancel);
}

void Executor::UntrackRunning(const std::string& id) {
  base::MutexLock lock(mu_);
  running_.erase(id);
}

bool Executor::BeginInFlight(const std::string& id) {
  base::MutexLock lock(mu_);
  return in_flight_.insert(id).second;
}

void Executor::EndInFlight(const std::string& id) {
  base::MutexLock lock(mu_);
  in_flight_.erase(id);
}

bool Executor::Cancel(const std::string& command_id) {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    auto it = running_.find(command_id);
    if (it == running_.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

protocol::ResultPayload Executor::RejectedPayload(base::SystemTime t0, std::string_view code,
                                                  std::string message,
                                                  const protocol::CommandEnvelope& env) const {
  const Outcome r = Rejected(code, std::move(message));
  protocol::ResultPayload p;
  p.CommandID = env.CommandID;
  p.Status = r.Status;
  p.StartedAt = protocol::FormatTime(t0);
  p.FinishedAt = p.StartedAt;
  p.DurationMs = 0;
  p.Attempt = std::max<int64_t>(env.Attempt, 1);
  p.Result = base::Json::object();
  p.Error = r.Error;
  return p;
}

protocol::ResultPayload Executor::Finish(base::SystemTime start,
                                         const protocol::CommandEnvelope& env, const Outcome& r) {
  const base::SystemTime finish = clock_.Now();
  protocol::ResultPayload p;
  p.CommandID = env.CommandID;
  p.Status = r.Status;
  p.StartedAt = protocol::FormatTime(start);
  p.FinishedAt = protocol::FormatTime(finish);
  p.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(finish - start).count();
  p.Attempt = std::max<int64_t>(env.Attempt, 1);
  p.Result = r.Result.is_object() ? r.Result : base::Json::object();
  p.Error = r.Error;
  p.Steps = r.Steps;
  if (auto stored = journal_->Complete(env.CommandID, p); !stored.ok()) {
    log_.Error("could not write command result to journal",
               {{"commandId", env.CommandID}, {"error", stored.error()}});
  }
  base::CrashPoint("command.result_journalled");
  return p;
}

RunOutcome Executor::Replay(const journal::Entry& e) const {
  log_.Info("duplicate command, replaying stored result",
            {{"commandId", e.CommandID}, {"state", e.State}});
  RunOutcome out;
  out.Result = e.Result;
  out.Duplicate = true;
  return out;
}

RunOutcome Executor::AlreadyRunning(const journal::Entry& e) const {
  RunOutcome out;
  out.Duplicate = true;
  protocol::ProgressPayload p;
  p.CommandID = e.CommandID;
  p.Sequence = 1;
  p.Step = "running";
  p.Message = "already running";
  p.StartedAt = e.StartedAt;
  out.Progress = std::move(p);
  return out;
}

base::Result<RunOutcome> Executor::Run(const base::Context& ctx, std::string_view signed_envelope,
                                       const protocol::CommandEnvelope& env) {
  auto out = RunDelivery(ctx, signed_envelope, env);
  if (out.ok() && out->Result) out->ResultJournalled = journal_->ResultDurable(env.CommandID);
  return out;
}

base::Result<RunOutcome> Executor::RunDelivery(const base::Context& ctx,
                                               std::string_view signed_envelope,
                                               const protocol::CommandEnvelope& env) {
  const base::SystemTime t0 = clock_.Now();
  const std::string& id = env.CommandID;

  // Deliveries of one command id pass the journal one at a time: a second delivery that
  // arrives while the first is anywhere between its receipt and its result (waiting for a
  // slot, say, with the entry still "received") must not start the command again.
  if (!BeginInFlight(id)) {
    auto current = journal_->Get(id);
    if (current.ok() && journal::IsTerminal(current->State)) return Replay(*current);
    log_.Info("duplicate command already running", {{"commandId", id}});
    journal::Entry e;
    if (current.ok()) e = std::move(*current);
    e.CommandID = id;
    return AlreadyRunning(e);
  }
  Defer in_flight([&] { EndInFlight(id); });

  // What the journal knows comes first: a redelivery after the expiry of a command that has
  // already run must get the stored result, not a rejection that contradicts it. Expiry is
  // judged only for a command the journal has never seen, and that rejection is not
  // journalled (nothing was accepted).
  auto known = journal_->Get(id);
  if (!known.ok() && !base::IsErrno(known.error(), ENOENT)) {
    return base::Wrap(known.error(), "journal read {}", id);
  }
  if (!known.ok()) {
    auto expires = protocol::ParseTime(env.ExpiresAt);
    if (!expires.ok()) {
      return Fresh(RejectedPayload(t0, protocol::kCodeInvalidPayload,
                                   "expiresAt is not a valid timestamp", env));
    }
    if (t0 > *expires) {
      return Fresh(RejectedPayload(t0, protocol::kCodeCommandExpired,
                                   "command expired at " + env.ExpiresAt, env));
    }
  }

  const std::string hash = base::EncodeHex(base::Sha256(signed_envelope));
  auto received = journal_->Receive(hash, env);
  if (!received.ok()) return base::Wrap(received.error(), "journal receive {}", id);
  const journal::Entry& entry = received->first;
  switch (received->second) {
    case journal::DispositionFinished:
      return Replay(entry);
    case journal::DispositionRunning:
      log_.Info("duplicate command already running", {{"commandId", id}});
      return AlreadyRunning(entry);
    case journal::DispositionNew:
      break;
    case journal::DispositionPending: {
      // Accepted earlier but never started: once expired it must not start now, and its
      // rejection is journalled like every other end of an accepted command.
      auto at = protocol::ParseTime(entry.ExpiresAt);
      if (at.ok() && t0 > *at) {
        return Fresh(Finish(
            t0, env,
            Rejected(protocol::kCodeCommandExpired, "command expired at " + entry.ExpiresAt)));
      }
      break;
    }
  }

  auto built = registry_.Dispatch(env, deps_);
  if (!built.ok()) {
    const Outcome r = base::Is(built.error(), kErrUnsupportedCommand)
                          ? Unsupported("command type " + base::Quote(env.Type) +
                                        " is not implemented by this agent build")
                          : Rejected(protocol::kCodeInvalidPayload, built.error().Message());
    return Fresh(Finish(t0, env, r));
  }
  std::unique_ptr<Command> cmd = std::move(*built);

  const std::vector<std::string> keys = ResourceKeys(env);
  if (std::optional<std::string> busy = AcquireAll(keys, id)) {
    return Fresh(Finish(t0, env,
                        Rejected(protocol::kCodeResourceBusy,
                                 "resource " + *busy + " is busy with another command")));
  }
  Defer resource([&] { ReleaseAll(keys, id); });

  if (auto err = sem_.Acquire(ctx)) {
    return Fresh(Finish(
        t0, env, Rejected(protocol::kCodeResourceBusy, "agent is at its concurrency limit")));
  }
  Defer slot([&] { sem_.Release(); });

  if (auto running = journal_->MarkRunning(id); !running.ok()) {
    return base::Wrap(running.error(), "mark running {}", id);
  }

  return RunMarked(ctx, env, *cmd);
}

// The command's own run, once it holds its resource and slot and its entry is marked running:
// under its timeout, cancellable, cleaned up whatever happens, its result journalled.
base::Result<RunOutcome> Executor::RunMarked(const base::Context& ctx,
                                             const protocol::CommandEnvelope& env, Command& cmd) {
  const std::string& id = env.CommandID;
  const int64_t timeout = env.TimeoutSeconds > 0 ? env.TimeoutSeconds : TimeoutSecondsFor(env.Type);
  auto [cmd_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(timeout));
  TrackRunning(id, cancel);
  Defer untrack([&, cancel = cancel] {
    cancel();
    UntrackRunning(id);
  });

  const base::SystemTime t1 = clock_.Now();
  Handle h(id, env.Type, env.ResourceKey, env.Attempt, t1, journal_, deps_);
  auto executed = cmd.Execute(cmd_ctx, h);
  {
    auto [cleanup_ctx, cleanup_cancel] =
        base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
    if (base::Error err = cmd.Cleanup(cleanup_ctx, h)) {
      log_.Warn("command cleanup failed", {{"commandId", id}, {"error", err}});
    }
    cleanup_cancel();
  }
  Outcome r = executed.ok() ? std::move(*executed) : ClassifyError(cmd_ctx, executed.error());
  // A command that stopped because its context ended (a stop of the agent, a cancel, the
  // timeout) may say only that it did not finish; the result then carries the cause its
  // context gives, as if the command had returned the context's error.
  if (!r.Error && cmd_ctx.Done() &&
      (r.Status.empty() || r.Status == kStatusFailed || r.Status == kStatusAborted)) {
    Outcome classified = ClassifyError(cmd_ctx, cmd_ctx.Err());
    r.Status = std::move(classified.Status);
    r.Error = std::move(classified.Error);
  }
  Normalise(r, h);
  RunOutcome out = Fresh(Finish(t1, env, r));
  cmd.Settled(h);
  return out;
}

std::vector<RecoveryOutcome> Executor::RecoverAll(const base::Context& ctx) {
  std::vector<RecoveryOutcome> out;
  bool unsettled = false;
  for (const auto& id : journal_->RunningCommandIDs()) {
    {
      base::MutexLock lock(mu_);
      if (unsettled_.count(id) != 0) continue;  // the retry task's
    }
    auto e = journal_->Get(id);
    if (!e.ok()) {
      log_.Warn("could not read a running journal entry",
                {{"commandId", id}, {"error", e.error()}});
      continue;
    }
    if (!BeginInFlight(id)) continue;
    Defer in_flight([&] { EndInFlight(id); });
    std::vector<std::string> keys;
    base::Error why;
    out.push_back(RecoverEntry(ctx, *e, false, keys, why));
    if (!out.back().Unsettled) continue;
    // A result now would say the command failed while what it left (a route Caddy already
    // serves, say) stays as it was; until an attempt reconciles it, nothing else may run on
    // its application.
    log_.Warn(
        "recovery reconciled nothing; the command stays running and is tried again",
        {{"commandId", id},
         {"commandType", e->Type},
         {"error", why},
         {"retryInSeconds",
          std::chrono::duration_cast<std::chrono::seconds>(kRecoveryRetryFirstDelay).count()}});
    base::MutexLock lock(mu_);
    unsettled_[id] = std::move(keys);
    unsettled = true;
  }
  if (unsettled) StartRecoveryRetries(ctx);
  return out;
}

RecoveryOutcome Executor::RecoverOne(const base::Context& ctx, const journal::Entry& e) {
  if (!BeginInFlight(e.CommandID)) return RecoveryOutcome{e.CommandID, e.Type};
  Defer in_flight([&] { EndInFlight(e.CommandID); });
  std::vector<std::string> keys;
  base::Error why;
  return RecoverEntry(ctx, e, false, keys, why);
}

void Executor::StartRecoveryRetries(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    // A task that has not yet seen the list empty will also see what was just added.
    if (retrying_) return;
    retrying_ = true;
  }
  if (retry_task_.joinable()) retry_task_.join();  // an earlier task that has ended
  auto [retry_ctx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    stop_retries_ = cancel;
  }
  retry_task_ = std::jthread([this, retry_ctx = retry_ctx] { RetryRecoveries(retry_ctx); });
}

void Executor::StopRecoveryRetries() {
  base::CancelFunc stop;
  {
    base::MutexLock lock(mu_);
    stop = stop_retries_;
  }
  if (stop) stop();
  if (retry_task_.joinable()) retry_task_.join();
  base::MutexLock lock(mu_);
  retrying_ = false;
}

Executor::~Executor() { StopRecoveryRetries(); }

// Rounds over the unsettled commands, each round after a longer wait, until none is left.
// Its waits and its attempts end with its context: what is still unsettled then stays
// running for the next start.
void Executor::RetryRecoveries(const base::Context& ctx) {
  base::Duration delay = kRecoveryRetryFirstDelay;
  for (int round = 1;; ++round) {
    if (base::Error err = clock_.Sleep(ctx, delay)) return;
    std::vector<std::string> ids;
    {
      base::MutexLock lock(mu_);
      for (const auto& held : unsettled_) ids.push_back(held.first);
    }
    const base::Duration next = std::min<base::Duration>(delay * 2, kRecoveryRetryMaxDelay);
    for (const std::string& id : ids) {
      if (ctx.Done()) return;
      RetryOne(ctx, id, round, next);
    }
    {
      base::MutexLock lock(mu_);
      if (unsettled_.empty()) {
        retrying_ = false;  // in the same hold as the look: see StartRecoveryRetries
        return;
      }
    }
    delay = next;
  }
}

void Executor::RetryOne(const base::Context& ctx, const std::string& id, int round,
                        base::Duration next_delay) {
  // A failing attempt is logged at the first round and then each time the count of rounds
  // doubles: a host whose engine stays down says so, without a record every few minutes.
  const bool loud = (round & (round - 1)) == 0;
  auto e = journal_->Get(id);
  if (!e.ok()) {
    if (loud) {
      log_.Warn("could not read a running journal entry",
                {{"commandId", id}, {"error", e.error()}});
    }
    return;
  }
  std::optional<RecoveryOutcome> out;
  if (e->State == journal::kStateRunning) {
    if (!BeginInFlight(id)) return;
    Defer in_flight([&] { EndInFlight(id); });
    std::vector<std::string> keys;
    base::Error why;
    out = RecoverEntry(ctx, *e, true, keys, why);
    if (out->Unsettled) {
      const command::Logger log = log_.With({{"commandId", id}, {"commandType", e->Type}});
      const std::initializer_list<logging::Attr> attrs = {
          {"attempt", round},
          {"error", why},
          {"retryInSeconds", std::chrono::duration_cast<std::chrono::seconds>(next_delay).count()}};
      if (loud) {
        log.Warn("recovery reconciled nothing again; trying again later", attrs);
      } else {
        log.Debug("recovery reconciled nothing again; trying again later", attrs);
      }
      return;
    }
  }
  // Settled now (the attempt gave back the keys it took) or ended some other way: the keys
  // held since the first attempt go too, as a rebuild that failed this time names no
  // application.
  std::vector<std::string> held;
  {
    base::MutexLock lock(mu_);
    held = std::move(unsettled_[id]);
    unsettled_.erase(id);
  }
  ReleaseAll(held, id);
  if (out && out->Result && on_recovered_) on_recovered_(*out);
}

std::vector<RecoveryOutcome> Executor::SettleExpired() {
  std::vector<RecoveryOutcome> out;
  for (const auto& id : journal_->ReceivedCommandIDs()) {
    if (!BeginInFlight(id)) continue;  // a delivery is handling it now
    Defer in_flight([&] { EndInFlight(id); });
    auto e = journal_->Get(id);
    if (!e.ok() || e->State != journal::kStateReceived) continue;
    const base::SystemTime now = clock_.Now();
    auto expires = protocol::ParseTime(e->ExpiresAt);
    if (expires.ok() && now <= *expires) continue;
    log_.Info("settling an expired command that never started",
              {{"commandId", id}, {"commandType", e->Type}, {"expiresAt", e->ExpiresAt}});
    const Outcome r = Rejected(protocol::kCodeCommandExpired, "command expired at " + e->ExpiresAt);
    out.push_back(RecoveryOutcome{id, e->Type, Finish(now, RecoveryEnvelope(*e), r), false});
  }
  return out;
}

RecoveryOutcome Executor::RecoverEntry(const base::Context& ctx, const journal::Entry& e,
                                       bool retry, std::vector<std::string>& keys,
                                       base::Error& why) {
  const command::Logger log = log_.With({{"commandId", e.CommandID}, {"commandType", e.Type}});
  const protocol::CommandEnvelope env = RecoveryEnvelope(e);
  const base::SystemTime t = clock_.Now();
  Handle h(e.CommandID, e.Type, e.ResourceKey, 1, t, journal_, deps_);
  RecoveryOutcome out{e.CommandID, e.Type, std::nullopt, false};

  Outcome r;
  const command::RecoveryFactory factory = registry_.Recovery(e.Type);
  std::unique_ptr<Command> cmd;
  if (!factory) {
    log.Info("command was interrupted by a restart; reporting agent_restarted");
  } else if (auto built = factory(e, deps_); !built.ok() || *built == nullptr) {
    if (!built.ok() && !base::Is(built.error(), kErrNoRecoveryState)) {
      log.Warn("could not rebuild the command for recovery", {{"error", built.error()}});
    }
  } else {
    cmd = std::move(*built);
  }

  keys = {e.ResourceKey};
  if (cmd && !cmd->ApplicationID().empty()) {
    std::string app_key = std::string(kApplicationKeyPrefix) + cmd->ApplicationID();
    if (app_key != e.ResourceKey) keys.push_back(std::move(app_key));
  }
  std::optional<Defer> resource;
  if (cmd && AcquireAll(keys, e.CommandID)) {
    log.Warn("resource is busy during recovery; reporting agent_restarted");
    cmd.reset();
  }
  if (!cmd) {
    r = command::Interrupted(e.Type);
  } else {
    resource.emplace([&] {
      if (!out.Unsettled) ReleaseAll(keys, e.CommandID);
    });
    auto [rec_ctx, cancel] =
        base::WithTimeout(ctx, std::chrono::seconds(TimeoutSecondsFor(e.Type)));
    if (retry) {
      log.Debug("recovering an interrupted command again");
    } else {
      log.Info("recovering an interrupted command");
    }
    auto recovered = cmd->Recover(rec_ctx, h);
    {
      auto [cleanup_ctx, cleanup_cancel] =
          base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
      if (base::Error err = cmd->Cleanup(cleanup_ctx, h)) {
        log.Warn("cleanup after recovery failed", {{"error", err}});
      }
      cleanup_cancel();
    }
    cancel();
    if (!recovered.ok() && base::Is(recovered.error(), command::kErrNotReconciled)) {
      why = recovered.error();
      out.Unsettled = true;
      return out;
    }
    r = recovered.ok() ? std::move(*recovered) : ClassifyError(rec_ctx, recovered.error());
    Normalise(r, h);
    out.Reconciled = true;
  }
  out.Result = Finish(t, env, r);
  if (cmd) cmd->Settled(h);
  return out;
}

}  // namespace dovevav::dispatch
