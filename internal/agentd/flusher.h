// The flusher: sends the three outbound lanes (control, then telemetry, then logs) to the
// control plane in batches while the agent is connected, settles each message by the batch
// response (accepted: acknowledged; refused for good: dead-lettered), reacts to each kind of
// refusal (401 refresh, 403 revoked, 413 smaller batches, 429 wait, 5xx on the logs lane), and
// carries the kick that asks the background loop for a prompt pass.
//
//   Flusher f(deps);
//   f.Kick();                       // a message was queued
//   if (f.SleepUntilKicked(ctx, next_tick)) ...;   // the background loop's wait
//   f.FlushAll(ctx);                // one pass
//
// A pass ends when every lane is empty, on a failed send, when the agent stops being
// connected, or when a batch settled nothing (the control plane kept every message back):
// the next tick retries those, so one message kept back for ever cannot hold the background
// loop in one pass.
//
// Thread-safety: every operation may be called from any thread. One pass runs at a time;
// FlushAll returns at once when another pass is running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/logging/logger.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "internal/spool/spool.h"

namespace dovevav::agentd {

// Batches: at most this many messages and this many bytes (payload + 256 each) per send.
inline constexpr int kBatchMaxMessages = 100;
inline constexpr int64_t kBatchMaxBytes = 1 << 20;
// A queued message whose record failed to read back this many times in a row is set aside.
inline constexpr int kUnreadableReads = 3;
// The longest wait the flusher honours for a 429 answer.
inline constexpr base::Duration kMaxRateLimitWait = std::chrono::seconds(300);

class Flusher {
 public:
  enum class Lane { kControl = 0, kTelemetry = 1, kLogs = 2 };

  struct Deps {
    spool::Spool* control = nullptr;
    spool::Spool* telemetry = nullptr;
    spool::Spool* logs = nullptr;
    base::Clock* clock = nullptr;  // RealClock() when null
    logging::Logger log;
    // Sends a batch of the control or telemetry lane; the control plane's batch response.
    std::function<base::Result<protocol::BatchResponse>(const base::Context&,
                                                        const std::vector<protocol::Envelope>&)>
        send_messages;
    // Sends a batch of the logs lane.
    std::function<base::Error(const base::Context&, const std::vector<protocol::Envelope>&)>
        send_logs;
    // Whether the agent is connected; passes and kicks happen only while it is.
    std::function<bool()> connected;
    // Called after a 403: the agent is revoked.
    std::function<void()> on_forbidden;
    // Called after a 401, with a bounded context.
    std::function<base::Error(const base::Context&)> refresh_token;
    // Called with the last id of each batch the control plane accepted.
    std::function<void(const std::string&)> on_acked;
    // Writes the dead-letter record of a message refused for good. Only a message whose
    // record was written leaves the lane; on an error (a full disk) it stays queued, unsettled,
    // and the next pass tries again.
    std::function<base::Error(const std::string& reason, const protocol::Envelope&)> dead_letter;
    // Keeps what could still be read of a queued message that was set aside because its
    // record could not be read back, and reports it; may be null.
    std::function<void(const std::string& lane, const std::string& id, const std::string& bytes)>
        set_aside;
    // Called after a 5xx on a full logs lane dropped it.
    std::function<void(const spool::Dropped&)> on_logs_dropped;
    int64_t log_spool_max_bytes = 0;
  };

  explicit Flusher(Deps deps);
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // One pass over the lanes; returns at once when another pass is running.
  void FlushAll(const base::Context& ctx) EXCLUDES(pass_mu_);

  // Asks for a prompt pass (ignored while disconnected).
  void Kick() EXCLUDES(state_mu_);
  // Sleeps on the clock until `until`, a kick or the end of `ctx`; returns whether a kick
  // came (and clears it).
  bool SleepUntilKicked(const base::Context& ctx, base::SteadyTime until) EXCLUDES(state_mu_);

  // Records when the connection was made: the first minute spaces batches more widely.
  void MarkConnected(base::SystemTime at) EXCLUDES(state_mu_);
  // The pause between batches of a backlog and before retrying kept-back messages.
  base::Duration Throttle() const EXCLUDES(state_mu_);

  // The current batch limit of a lane (shrinks after a 413), for tests.
  int BatchLimit(Lane lane) const EXCLUDES(state_mu_);

 private:
  // Returns false when the pass must end (failed send, disconnection, cancellation).
  bool FlushLane(const base::Context& ctx, Lane which) REQUIRES(pass_mu_);
  // Returns how many messages of the batch left the lane (accepted or refused for good).
  size_t ApplyBatchResponse(spool::Spool& lane, const std::vector<protocol::Envelope>& batch,
                            const protocol::BatchResponse& resp) REQUIRES(pass_mu_);
  // Dead-letters `env` and takes it off the lane; false when its record could not be
  // written (it stays queued).
  bool Bury(spool::Spool& lane, const std::string& reason, const protocol::Envelope& env)
      REQUIRES(pass_mu_);
  void HandleSendFailure(const base::Context& ctx, Lane which,
                         const std::vector<protocol::Envelope>& batch, const base::Error& err)
      REQUIRES(pass_mu_);
  // Counts a failed read of the same message; on the kUnreadableReads-th one in a row takes
  // it off the lane, so one record that cannot be read does not hold back every later one.
  // True when it did.
  bool SetAsideWhenStuck(Lane which, const spool::Spool::Batch& peeked) REQUIRES(pass_mu_);
  spool::Spool& LaneOf(Lane lane);
  void SetBatchLimit(Lane lane, int limit) EXCLUDES(state_mu_);
  bool Connected() const { return !deps_.connected || deps_.connected(); }

  const Deps deps_;
  base::Clock& clock_;

  base::Mutex pass_mu_;  // held for a whole pass
  // Per lane: the message whose last reads failed, and how many in a row did.
  std::string unreadable_id_[3] GUARDED_BY(pass_mu_);
  int unreadable_reads_[3] GUARDED_BY(pass_mu_) = {0, 0, 0};

  mutable base::Mutex state_mu_;
  int batch_limit_[3] GUARDED_BY(state_mu_) = {kBatchMaxMessages, kBatchMaxMessages,
                                               kBatchMaxMessages};
  bool kicked_ GUARDED_BY(state_mu_) = false;
  base::CancelFunc wake_ GUARDED_BY(state_mu_);
  std::optional<base::SystemTime> connected_at_ GUARDED_BY(state_mu_);
};

}  // namespace dovevav::agentd
