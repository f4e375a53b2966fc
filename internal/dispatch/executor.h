// The executor turns a verified command envelope into exactly one result: it judges expiry,
// de-duplicates through the journal, builds the command from the registry, serialises
// commands that share a resource key (the key "system" excludes every other command; a
// command naming an application also holds that application's own key), bounds
// how many run at once, enforces the command's timeout, makes running commands cancellable,
// always runs the command's clean-up, classifies failures, and journals the result. After a
// restart it settles every command the journal still shows as running (RecoverAll), and
// tries again, on a task of its own, each one whose recovery reconciled nothing.
//
// Thread-safe: Run is called on one task per command. The executor's mutex guards the busy
// resources, the exclusive holder, the in-flight ids, the cancel functions and the commands
// left to the retry task; it is never held while a command runs or while waiting for a slot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/command/command.h"
#include "internal/command/handle.h"
#include "internal/command/registry.h"
#include "internal/dispatch/semaphore.h"
#include "internal/journal/journal.h"

namespace dovevav::dispatch {

// Slots used when the configured limit is below 1.
inline constexpr int kDefaultMaxConcurrentCommands = 4;
// Clean-up runs on a context of its own with this budget, even after a timeout or cancel.
inline constexpr auto kCleanupTimeout = std::chrono::seconds(60);
// Recovery timeout for a type without a catalogue default.
inline constexpr int64_t kFallbackTimeoutSeconds = 300;
// A recovery that reconciled nothing is tried again after this delay, doubled after each
// round up to the maximum: an engine restarted by hand is back within seconds, so the
// first attempt comes soon; one that stays down costs one attempt every few minutes, and
// once it is back the command settles within that much.
inline constexpr auto kRecoveryRetryFirstDelay = std::chrono::seconds(5);
inline constexpr auto kRecoveryRetryMaxDelay = std::chrono::minutes(5);

// What Run produced. Intake sends the progress as "command.progress" and the result as
// "command.result" when present.
struct RunOutcome {
  std::optional<protocol::ResultPayload> Result;
  bool Duplicate = false;
  std::optional<protocol::ProgressPayload> Progress;
  // The journal holds Result on stable storage and sends it again until it is acknowledged,
  // so the control lane's copy needs no flush of its own. False for results the journal does
  // not keep (rejections of expired commands) or could not write.
  bool ResultJournalled = false;
};

// One settled interrupted command.
struct RecoveryOutcome {
  std::string CommandID;
  std::string Type;
  std::optional<protocol::ResultPayload> Result;  // the journalled final result
  bool Reconciled = false;  // the command's own Recover ran (false: closed as interrupted)
  // Its Recover reconciled nothing: no result, the entry stays running, and the command
  // keeps its resource keys (its application's too) until a later attempt settles it (see
  // RecoverAll) or, should this process end first, for the next start.
  bool Unsettled = false;
};

// The key every command naming an application ("applicationId" in its payload) holds
// besides the envelope's own: "app:" + the id; "" when the payload names none.
inline constexpr std::string_view kApplicationKeyPrefix = "app:";
std::string ApplicationResourceKey(const protocol::CommandEnvelope& env);

// A command error as a result: the command context's deadline -> "aborted"/"timeout"
// (retryable), its cancellation -> "aborted"/"cancelled", anything else ->
// "failed"/"internal_error" with the error's text (retryable).
command::Outcome ClassifyError(const base::Context& ctx, const base::Error& err);
// The substitute envelope recovery works with: a fresh message id, the entry's type, command
// id, expiry and resource key, attempt 1.
protocol::CommandEnvelope RecoveryEnvelope(const journal::Entry& e);

struct ExecutorOptions {
  base::Clock* clock = nullptr;                 // RealClock() when null
  const command::Registry* registry = nullptr;  // command::DefaultRegistry() when null
  // Receives each command a later recovery attempt settled, its result journalled; called on
  // the retry task. Without it such a result is only journalled.
  std::function<void(const RecoveryOutcome&)> on_recovered;
};

class Executor {
 public:
  // `max_concurrent` below 1 means kDefaultMaxConcurrentCommands.
  Executor(journal::Journal* j, command::Deps deps, int max_concurrent, ExecutorOptions opts = {});
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();  // stops the retry task

  // Runs one delivered command. An error means it could not even be journalled or marked
  // running: there is no result. `signed_envelope` is the exact signed bytes (hashed into
  // the journal).
  base::Result<RunOutcome> Run(const base::Context& ctx, std::string_view signed_envelope,
                               const protocol::CommandEnvelope& env) EXCLUDES(mu_);

  // Cancels a running command's context; false when it is not (or not yet) running.
  bool Cancel(const std::string& command_id) EXCLUDES(mu_);

  // Settles every command the journal shows as running, in ascending id order, one after
  // another on this thread. Call once at start-up, before commands are accepted. A command
  // whose recovery reconciled nothing is left running (see RecoveryOutcome::Unsettled) and
  // handed to the retry task, which lives until `ctx` ends or StopRecoveryRetries: it tries
  // each such command again, one at a time, with a growing delay, until an attempt settles
  // it; that attempt ends as a recovery here does, and its outcome goes to on_recovered.
  std::vector<RecoveryOutcome> RecoverAll(const base::Context& ctx) EXCLUDES(mu_);
  // One entry, on this thread; an unsettled one is not retried. Nothing is done (no result)
  // while the entry's id is being handled elsewhere (a delivery, a retry attempt).
  RecoveryOutcome RecoverOne(const base::Context& ctx, const journal::Entry& e) EXCLUDES(mu_);
  // Ends the retry task, cancelling an attempt under way, and waits for it. What it still
  // held stays running in the journal for the next start.
  void StopRecoveryRetries() EXCLUDES(mu_);
  // Settles every "received" entry (accepted but never started, as a crash between the two
  // leaves it) whose command has expired: it is completed as "rejected" with
  // "command_expired", so the control plane learns its fate and the entry can be collected.
  // Unexpired ones stay and run on redelivery; an entry a delivery is handling is left alone.
  std::vector<RecoveryOutcome> SettleExpired() EXCLUDES(mu_);

  // Resource exclusion. Acquire is true when `command_id` now holds `key`.
  bool Acquire(const std::string& key, const std::string& command_id) EXCLUDES(mu_);
  void Release(const std::string& key, const std::string& command_id) EXCLUDES(mu_);
  // The keys a command holds: the envelope's, then its application's own when that differs.
  static std::vector<std::string> ResourceKeys(const protocol::CommandEnvelope& env);
  // Takes every key or none; the refused key when one is busy.
  std::optional<std::string> AcquireAll(const std::vector<std::string>& keys,
                                        const std::string& command_id) EXCLUDES(mu_);
  void ReleaseAll(const std::vector<std::string>& keys, const std::string& command_id)
      EXCLUDES(mu_);

  // Builds the final result payload, journals it (a journal failure is logged, the payload
  // is still returned) and returns it.
  protocol::ResultPayload Finish(base::SystemTime start, const protocol::CommandEnvelope& env,
                                 const command::Outcome& r);
  // A rejection that is not journalled (expired or malformed expiry).
  protocol::ResultPayload RejectedPayload(base::SystemTime t0, std::string_view code,
                                          std::string message,
                                          const protocol::CommandEnvelope& env) const;

  int FreeSlots() const { return sem_.Free(); }
  // Commands holding their resource key while they wait for a free slot.
  int WaitingForSlot() const { return sem_.Waiting(); }

 private:
  void TrackRunning(const std::string& id, base::CancelFunc cancel) EXCLUDES(mu_);
  void UntrackRunning(const std::string& id) EXCLUDES(mu_);
  // False when a delivery of the same id is already between its receipt and its result.
  bool BeginInFlight(const std::string& id) EXCLUDES(mu_);
  void EndInFlight(const std::string& id) EXCLUDES(mu_);
  base::Result<RunOutcome> RunDelivery(const base::Context& ctx, std::string_view signed_envelope,
                                       const protocol::CommandEnvelope& env) EXCLUDES(mu_);
  base::Result<RunOutcome> RunMarked(const base::Context& ctx, const protocol::CommandEnvelope& env,
                                     command::Command& cmd);
  RunOutcome AlreadyRunning(const journal::Entry& e) const;
  RunOutcome Replay(const journal::Entry& e) const;

  // One recovery attempt. `keys` receives the keys it took; they stay held when the outcome
  // is unsettled, and `why` then says what Recover gave.
  RecoveryOutcome RecoverEntry(const base::Context& ctx, const journal::Entry& e, bool retry,
                               std::vector<std::string>& keys, base::Error& why) EXCLUDES(mu_);
  void StartRecoveryRetries(const base::Context& ctx) EXCLUDES(mu_);
  void RetryRecoveries(const base::Context& ctx) EXCLUDES(mu_);
  void RetryOne(const base::Context& ctx, const std::string& id, int round,
                base::Duration next_delay) EXCLUDES(mu_);

  journal::Journal* const journal_;
  const command::Deps deps_;
  const command::Logger log_;
  base::Clock& clock_;
  const command::Registry& registry_;

  base::Mutex mu_;
  std::map<std::string, std::string> busy_ GUARDED_BY(mu_);          // resource key -> command id
  std::map<std::string, base::CancelFunc> running_ GUARDED_BY(mu_);  // command id -> cancel
  std::string exclusive_ GUARDED_BY(mu_);                            // holder of "system", or ""
  std::set<std::string> in_flight_ GUARDED_BY(mu_);  // ids between receive and result
  Semaphore sem_;

  const std::function<void(const RecoveryOutcome&)> on_recovered_;
  // Unsettled commands -> the keys they hold, until the retry task settles them.
  std::map<std::string, std::vector<std::string>> unsettled_ GUARDED_BY(mu_);
  base::CancelFunc stop_retries_ GUARDED_BY(mu_);
  bool retrying_ GUARDED_BY(mu_) = false;  // the retry task has work or is about to look
  std::jthread retry_task_;  // started and joined by the thread that owns the executor
};

std::unique_ptr<Executor> NewExecutor(journal::Journal* j, const command::Deps& deps,
                                      int max_concurrent);

}  // namespace dovevav::dispatch
