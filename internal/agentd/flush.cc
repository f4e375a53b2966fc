// The outbound lanes: emitting into them, flushing them in batches while connected, the
// reaction to each kind of refusal, and dead letters for messages refused for good.
#include <algorithm>
#include <set>

#include "internal/agentd/agent.h"
#include "internal/fsutil/fsutil.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kSendTimeout = 60s;
constexpr base::Duration kTokenRefreshTimeout = 30s;
constexpr base::Duration kDefaultRateLimitWait = 5s;
constexpr base::Duration kThrottleFresh = 2s;   // in the first minute after a hello.ack
constexpr base::Duration kThrottle = 500ms;
constexpr base::Duration kFreshConnection = 60s;

// Creates the parent directory (0750) and writes the value atomically (0600).
base::Error WriteJSONFile(const std::string& path, const base::OrderedJson& value) {
  if (auto err = fsutil::EnsureDir(fsutil::Dir(path), 0750)) return err;
  return fsutil::WriteJSONAtomic(path, value, 0600);
}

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

base::Error Agent::EmitControl(const protocol::Envelope& env) {
  base::Error err = control_->Append(env);
  if (!err) {
    KickFlush();
    return err;
  }
  if (base::Is(err, spool::kSpoolFull)) {
    log_.Error("control spool is full, refusing new message",
               {{"messageType", env.Type}, {"messageId", env.ID}});
    RaiseEvent(protocol::kEventSpoolOverflow, "critical", "spool_overflow:control",
               {{"lane", "control"}, {"depth", control_->Depth()}, {"bytes", control_->Bytes()}});
  }
  return err;
}

base::Error Agent::EmitTelemetry(const protocol::Envelope& env) { return telemetry_->Append(env); }

base::Error Agent::EmitLogs(const protocol::Envelope& env) { return logs_->Append(env); }

void Agent::OnSpoolDrop(const std::string& lane, int64_t messages, int64_t bytes) {
  log_.Warn("spool dropped messages", {{"lane", lane}, {"messages", messages}, {"bytes", bytes}});
  // Runs under the dropping lane's lock; raising the event appends to the control lane, so it
  // happens on a task of its own.
  RaiseEventAsync(std::string(protocol::kEventSpoolOverflow), "warning", "spool_overflow:" + lane,
                  {{"lane", lane}, {"droppedMessages", messages}, {"droppedBytes", bytes}});
}

spool::Spool& Agent::LaneOf(Lane lane) {
  switch (lane) {
    case Lane::kControl:
      return *control_;
    case Lane::kTelemetry:
      return *telemetry_;
    case Lane::kLogs:
      break;
  }
  return *logs_;
}

void Agent::FlushAll(const base::Context& ctx) {
  std::unique_lock lock(flush_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (!FlushLane(ctx, Lane::kControl)) return;
  if (!FlushLane(ctx, Lane::kTelemetry)) return;
  FlushLane(ctx, Lane::kLogs);
}

base::Duration Agent::Throttle() const {
  const int64_t at = connected_at_.load();
  if (at == 0) return kThrottle;
  const base::Duration since(NowNanos() - at);
  return since < kFreshConnection ? kThrottleFresh : kThrottle;
}

bool Agent::FlushLane(const base::Context& ctx, Lane which) {
  spool::Spool& lane = LaneOf(which);
  LaneState& ls = lane_state_[static_cast<int>(which)];
  while (!ctx.Done() && connected_.load()) {
    std::vector<protocol::Envelope> batch = lane.Peek(ls.batch_limit, kBatchMaxBytes);
    if (batch.empty()) {
      ls.batch_limit = kBatchMaxMessages;
      return true;
    }
    auto [send_ctx, cancel] = base::WithTimeout(ctx, kSendTimeout);
    base::Error err;
    protocol::BatchResponse resp;
    if (which == Lane::kLogs) {
      err = client_->SendLogs(send_ctx, batch);
    } else {
      auto sent = client_->SendMessages(send_ctx, batch);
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
      ls.batch_limit = kBatchMaxMessages;
      return true;
    }
    // The throttle spaces the batches of a backlog and the retries of messages the control
    // plane kept back. Messages that arrived while a batch that was not full was on its way
    // (the result that follows a progress report, say) are no backlog: they go at once,
    // rather than waiting seconds with the flush lock held.
    const bool backlog = static_cast<int>(batch.size()) >= ls.batch_limit ||
                         BatchBytes(batch) * 2 >= kBatchMaxBytes;
    if (!backlog && settled == batch.size()) continue;
    if (clock_.Sleep(ctx, Throttle())) return false;
  }
  return false;
}

size_t Agent::ApplyBatchResponse(spool::Spool& lane, const std::vector<protocol::Envelope>& batch,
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
    log_.Debug("batch response names messages that were not in the batch",
               {{"count", resp.Accepted.size() - accepted.size()}});
  }
  if (!accepted.empty()) {
    if (base::Error err = lane.Ack(accepted)) {
      log_.Warn("could not acknowledge spooled messages", {{"error", err}});
    }
    SetLastAcked(accepted.back());
  }
  size_t settled = accepted.size();
  for (const protocol::RejectedEntry& r : resp.Rejected) {
    if (!r.Permanent) continue;
    auto it = std::find_if(batch.begin(), batch.end(),
                           [&](const protocol::Envelope& e) { return e.ID == r.ID; });
    if (it == batch.end()) continue;
    DeadLetter(r.Code + ": " + r.Message, *it);
    (void)lane.Ack({r.ID});
    if (std::find(accepted.begin(), accepted.end(), r.ID) == accepted.end()) settled++;
  }
  return settled;
}

void Agent::HandleSendFailure(const base::Context& ctx, Lane which,
                              const std::vector<protocol::Envelope>& batch,
                              const base::Error& err) {
  spool::Spool& lane = LaneOf(which);
  const transport::HTTPError* h = transport::AsHTTPError(err);
  if (h == nullptr) {
    log_.Debug("flush failed, keeping batch spooled", {{"error", err}});
    return;
  }
  if (h->Permanent()) {
    for (const auto& env : batch) DeadLetter(h->Code + ": " + h->Message, env);
    (void)lane.Ack(IdsOf(batch));
    log_.Warn("batch permanently rejected, moved to dead-letter", {{"count", batch.size()}});
    return;
  }
  if (h->Unauthorized()) {
    auto [refresh_ctx, cancel] = base::WithTimeout(ctx, kTokenRefreshTimeout);
    if (base::Error rerr = RefreshToken(refresh_ctx)) {
      log_.Warn("token refresh during flush failed", {{"error", rerr}});
    }
    cancel();
    return;
  }
  if (h->Forbidden()) {
    connected_.store(false);
    log_.Error("flush refused: agent is revoked", {{"code", h->Code}});
    return;
  }
  if (h->TooLarge()) {
    LaneState& ls = lane_state_[static_cast<int>(which)];
    if (batch.size() == 1) {
      // Nothing smaller can be sent: this message will never fit.
      DeadLetter(h->Code + ": " + h->Message, batch.front());
      (void)lane.Ack({batch.front().ID});
      return;
    }
    log_.Warn("batch too large, retrying with a smaller batch");
    ls.batch_limit = std::max<int>(1, static_cast<int>(batch.size() / 2));
    return;
  }
  if (h->RateLimited()) {
    base::Duration wait = h->RetryAfter > base::Duration(0) ? h->RetryAfter : kDefaultRateLimitWait;
    wait = std::min(wait, kMaxRateLimitWait);
    log_.Info("rate limited by control plane", {{"retryAfter", logging::DurationText(wait)}});
    (void)clock_.Sleep(ctx, wait);
    return;
  }
  if (h->ServerError() && which == Lane::kLogs) {
    if (lane.Bytes() >= limits_.LogSpoolMaxBytes) {
      const spool::Dropped dropped = lane.DropAll();
      RaiseEvent(protocol::kEventSpoolOverflow, "warning", "spool_overflow:logs",
                 {{"droppedMessages", dropped.messages}, {"droppedBytes", dropped.bytes}});
    }
    return;
  }
  log_.Debug("flush failed", {{"status", h->StatusCode}, {"code", h->Code}});
}

void Agent::DeadLetter(const std::string& reason, const protocol::Envelope& env) {
  const std::string path = cfg_->DeadLetterDir() + "/" + env.ID + ".json";
  base::OrderedJson record = base::OrderedJson::object();
  record["agentId"] = state_->Fields().AgentID;
  record["deadAt"] = protocol::FormatTime(clock_.Now());
  auto parsed = base::ParseOrderedJson(env.Marshal());
  record["envelope"] = parsed.ok() ? std::move(*parsed) : base::OrderedJson(nullptr);
  record["reason"] = reason;
  if (base::Error err = WriteJSONFile(path, record)) {
    log_.Error("could not write dead-letter record", {{"messageId", env.ID}, {"error", err}});
    return;
  }
  log_.Warn("message moved to dead-letter",
            {{"messageId", env.ID}, {"type", env.Type}, {"reason", reason}});
}

}  // namespace dovevav::agentd
