#include "internal/agentd/flusher.h"

#include <algorithm>
#include <set>

#include "internal/logging/value.h"
#include "internal/transport/http_error.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kSendTimeout = 60s;
constexpr base::Duration kTokenRefreshTimeout = 30s;
constexpr base::Duration kDefaultRateLimitWait = 5s;
constexpr base::Duration kThrottleFresh = 2s;  // in the first minute after a hello.ack
constexpr base::Duration kThrottle = 500ms;
constexpr base::Duration kFreshConnection = 60s;

// The bytes a batch counts against kBatchMaxBytes.
int64_t BatchBytes(const std::vector<protocol::Envelope>& batch) {
  int64_t n = 0;
  for (const auto& env : batch) n += static_cast<int64_t>(env.Payload.size()) + 256;
  return n;
}

std::vector<std::string> IdsOf(const std::vector<protocol::Envelope>& batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const auto& env : batch) ids.push_back(env.ID);
  return ids;
}

}  // namespace

Flusher::Flusher(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock != nullptr ? *deps_.clock : base::RealClock()) {}

spool::Spool& Flusher::LaneOf(Lane lane) {
  switch (lane) {
    case Lane::kControl:
      return *deps_.control;
    case Lane::kTelemetry:
      return *deps_.telemetry;
    case Lane::kLogs:
      break;
  }
  return *deps_.logs;
}

int Flusher::BatchLimit(Lane lane) const {
  base::MutexLock lock(state_mu_);
  return batch_limit_[static_cast<int>(lane)];
}

void Flusher::SetBatchLimit(Lane lane, int limit) {
  base::MutexLock lock(state_mu_);
  batch_limit_[static_cast<int>(lane)] = limit;
}

void Flusher::MarkConnected(base::SystemTime at) {
  base::MutexLock lock(state_mu_);
  connected_at_ = at;
}

base::Duration Flusher::Throttle() const {
  std::optional<base::SystemTime> at;
  {
    base::MutexLock lock(state_mu_);
    at = connected_at_;
  }
  if (!at) return kThrottle;
  return clock_.Now() - *at < kFreshConnection ? kThrottleFresh : kThrottle;
}

void Flusher::Kick() {
  if (!Connected()) return;
  base::MutexLock lock(state_mu_);
  kicked_ = true;
  if (wake_) wake_();
}

bool Flusher::SleepUntilKicked(const base::Context& ctx, base::SteadyTime until) {
  auto [wait_ctx, wake] = base::WithCancel(ctx);
  bool kicked;
  {
    base::MutexLock lock(state_mu_);
    kicked = kicked_;
    if (!kicked) wake_ = wake;
  }
  if (!kicked) (void)clock_.SleepUntil(wait_ctx, until);
  {
    base::MutexLock lock(state_mu_);
    wake_ = nullptr;
    kicked = kicked_;
    kicked_ = false;
  }
  wake();
  return kicked;
}

void Flusher::FlushAll(const base::Context& ctx) {
  if (!pass_mu_.TryLock()) return;
  base::MutexLock lock(pass_mu_, std::adopt_lock);
  if (!FlushLane(ctx, Lane::kControl)) return;
  if (!FlushLane(ctx, Lane::kTelemetry)) return;
  FlushLane(ctx, Lane::kLogs);
}

bool Flusher::FlushLane(const base::Context& ctx, Lane which) {
  spool::Spool& lane = LaneOf(which);
  while (!ctx.Done() && Connected()) {
    const int limit = BatchLimit(which);
    spool::Spool::Batch peeked = lane.PeekBatch(limit, kBatchMaxBytes);
    std::vector<protocol::Envelope> batch = std::move(peeked.envelopes);
    if (peeked.err) {
      if (SetAsideWhenStuck(which, peeked)) continue;
      // The message stays queued and is read again by the next pass; the messages read
      // before it still go now.
      deps_.log.Warn("could not read a queued message back",
                     {{"lane", lane.Lane()}, {"error", peeked.err}});
    } else {
      unreadable_reads_[static_cast<int>(which)] = 0;
    }
    if (batch.empty()) {
      if (!peeked.err) SetBatchLimit(which, kBatchMaxMessages);
      return true;
    }
    auto [send_ctx, cancel] = base::WithTimeout(ctx, kSendTimeout);
    base::Error err;
    protocol::BatchResponse resp;
    if (which == Lane::kLogs) {
      err = deps_.send_logs(send_ctx, batch);
    } else {
      auto sent = deps_.send_messages(send_ctx, batch);
      if (sent.ok()) {
        resp = std::move(*sent);
      } else {
        err = sent.error();
      }
    }
    cancel();
    if (err) {
      HandleSendFailure(ctx, which, batch, err);
      return false;
    }
    size_t settled = batch.size();
    if (which == Lane::kLogs) {
      (void)lane.Ack(IdsOf(batch));
    } else {
      settled = ApplyBatchResponse(lane, batch, resp);
    }
    if (lane.Depth() == 0) {
      SetBatchLimit(which, kBatchMaxMessages);
      return true;
    }
    // The control plane kept back every message of this batch: sending it again in this
    // pass would repeat for as long as it keeps them back, and the background loop would
    // never get its pass back. The next tick retries; the other lanes still go.
    if (settled == 0) return true;
    // The throttle spaces the batches of a backlog and the retries of messages the control
    // plane kept back. Messages that arrived while a batch that was not full was on its way
    // (the result that follows a progress report, say) are no backlog: they go at once,
    // rather than waiting seconds with the pass held.
    const bool backlog =
        static_cast<int>(batch.size()) >= limit || BatchBytes(batch) * 2 >= kBatchMaxBytes;
    if (!backlog && settled == batch.size()) continue;
    if (auto err = clock_.Sleep(ctx, Throttle())) return false;
  }
  return false;
}

bool Flusher::SetAsideWhenStuck(Lane which, const spool::Spool::Batch& peeked) {
  const int i = static_cast<int>(which);
  const std::string& id = peeked.unreadable_id;
  if (id.empty()) return false;
  if (unreadable_id_[i] != id) {
    unreadable_id_[i] = id;
    unreadable_reads_[i] = 0;
  }
  if (++unreadable_reads_[i] < kUnreadableReads) return false;
  unreadable_reads_[i] = 0;
  spool::Spool& lane = LaneOf(which);
  const std::string bytes = lane.SetAside(id);
  deps_.log.Error("queued message cannot be read back, set aside",
                  {{"lane", lane.Lane()}, {"messageId", id}, {"error", peeked.err}});
  if (deps_.set_aside) deps_.set_aside(lane.Lane(), id, bytes);
  return true;
}

size_t Flusher::ApplyBatchResponse(spool::Spool& lane, const std::vector<protocol::Envelope>& batch,
                                   const protocol::BatchResponse& resp) {
  // Only ids of this batch are acted on: an id the response names that was not sent here
  // must not take a queued message out of the lane unsent.
  std::set<std::string> sent;
  for (const auto& env : batch) sent.insert(env.ID);
  std::vector<std::string> accepted;
  for (const std::string& id : resp.Accepted) {
    if (sent.count(id) != 0) accepted.push_back(id);
  }
  if (accepted.size() != resp.Accepted.size()) {
    deps_.log.Debug("batch response names messages that were not in the batch",
                    {{"count", resp.Accepted.size() - accepted.size()}});
  }
  if (!accepted.empty()) {
    if (base::Error err = lane.Ack(accepted)) {
      deps_.log.Warn("could not acknowledge spooled messages", {{"error", err}});
    }
    if (deps_.on_acked) deps_.on_acked(accepted.back());
  }
  size_t settled = accepted.size();
  for (const protocol::RejectedEntry& r : resp.Rejected) {
    if (!r.Permanent) continue;
    auto it = std::find_if(batch.begin(), batch.end(),
                           [&](const protocol::Envelope& e) { return e.ID == r.ID; });
    if (it == batch.end()) continue;
    if (!Bury(lane, r.Code + ": " + r.Message, *it)) continue;
    if (std::find(accepted.begin(), accepted.end(), r.ID) == accepted.end()) settled++;
  }
  return settled;
}

bool Flusher::Bury(spool::Spool& lane, const std::string& reason, const protocol::Envelope& env) {
  if (deps_.dead_letter) {
    if (base::Error err = deps_.dead_letter(reason, env)) return false;
  }
  (void)lane.Ack({env.ID});
  return true;
}

void Flusher::HandleSendFailure(const base::Context& ctx, Lane which,
                                const std::vector<protocol::Envelope>& batch,
                                const base::Error& err) {
  spool::Spool& lane = LaneOf(which);
  const transport::HTTPError* h = transport::AsHTTPError(err);
  if (h == nullptr) {
    deps_.log.Debug("flush failed, keeping batch spooled", {{"error", err}});
    return;
  }
  if (h->Permanent()) {
    size_t buried = 0;
    for (const auto& env : batch) buried += Bury(lane, h->Code + ": " + h->Message, env);
    deps_.log.Warn("batch permanently rejected, moved to dead-letter", {{"count", buried}});
    return;
  }
  if (h->Unauthorized()) {
    if (deps_.refresh_token) {
      auto [refresh_ctx, cancel] = base::WithTimeout(ctx, kTokenRefreshTimeout);
      if (base::Error rerr = deps_.refresh_token(refresh_ctx)) {
        deps_.log.Warn("token refresh during flush failed", {{"error", rerr}});
      }
      cancel();
    }
    return;
  }
  if (h->Forbidden()) {
    if (deps_.on_forbidden) deps_.on_forbidden();
    deps_.log.Error("flush refused: agent is revoked", {{"code", h->Code}});
    return;
  }
  if (h->TooLarge()) {
    if (batch.size() == 1) {
      // Nothing smaller can be sent: this message will never fit.
      (void)Bury(lane, h->Code + ": " + h->Message, batch.front());
      return;
    }
    deps_.log.Warn("batch too large, retrying with a smaller batch");
    SetBatchLimit(which, std::max<int>(1, static_cast<int>(batch.size() / 2)));
    return;
  }
  if (h->RateLimited()) {
    base::Duration wait = h->RetryAfter > base::Duration(0) ? h->RetryAfter : kDefaultRateLimitWait;
    wait = std::min(wait, kMaxRateLimitWait);
    deps_.log.Info("rate limited by control plane", {{"retryAfter", logging::DurationText(wait)}});
    (void)clock_.Sleep(ctx, wait);
    return;
  }
  if (h->ServerError() && which == Lane::kLogs) {
    if (lane.Bytes() >= deps_.log_spool_max_bytes) {
      const spool::Dropped dropped = lane.DropAll();
      if (deps_.on_logs_dropped) deps_.on_logs_dropped(dropped);
    }
    return;
  }
  deps_.log.Debug("flush failed", {{"status", h->StatusCode}, {"code", h->Code}});
}

}  // namespace dovevav::agentd
