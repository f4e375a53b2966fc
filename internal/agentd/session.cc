#include "internal/agentd/session.h"

#include <chrono>
#include <set>
#include <utility>

#include "internal/base/build_info.h"
#include "internal/logging/value.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/http_error.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kTokenRefreshTimeout = 30s;
constexpr double kClockSkewLimitSeconds = 30.0;

}  // namespace

base::Error NewGracefulClose(std::string reason, int64_t reconnect_after_seconds) {
  std::string text = "control plane closed the stream: " + reason;
  auto detail = std::make_shared<GracefulClose>(std::move(reason), reconnect_after_seconds);
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

Session::Session(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::RealClock()),
      log_(deps_.log),
      reconnect_reason_(kReasonProcessStart),
      last_acked_message_id_(deps_.state->Fields().LastAcknowledgedMessageID) {}

int64_t Session::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

void Session::MarkOffline() { disconnected_since_.store(NowNanos()); }

void Session::MarkRevoked() { connected_.store(false); }

base::Duration Session::OfflineFor() const {
  if (connected_.load()) return base::Duration(0);
  const int64_t since = disconnected_since_.load();
  if (since == 0) return base::Duration(0);
  return base::Duration(NowNanos() - since);
}

std::string Session::ReconnectReason() const {
  base::MutexLock lock(text_mu_);
  return reconnect_reason_;
}

void Session::SetReconnectReason(std::string_view reason) {
  base::MutexLock lock(text_mu_);
  reconnect_reason_ = std::string(reason);
}

std::string Session::LastAckedMessageID() const {
  base::MutexLock lock(text_mu_);
  return last_acked_message_id_;
}

void Session::SetLastAcked(std::string id) {
  base::MutexLock lock(text_mu_);
  last_acked_message_id_ = std::move(id);
}

void Session::Run(const base::Context& ctx) {
  run_ctx_ = ctx;  // set before any task that reads it starts
  while (!ctx.Done()) {
    base::Error err = RunOnce(ctx);
    // A session cut short by shutdown ends with whatever error the interrupted read gave;
    // it is not worth a warning.
    if (ctx.Done()) break;
    if (!err && deps_.cfg->Transport == "longpoll") {
      // A poll that succeeded keeps the connection, and the next one follows within the
      // base delay: only failures back off. Letting successes grow the delay would stretch
      // the gaps between polls until one passed the idle timeout and ended the connection.
      deps_.backoff->Restart();
      if (base::Error slept = clock_.Sleep(ctx, deps_.backoff->Next())) break;
      continue;
    }
    if (err) log_.Warn("stream session ended", {{"error", err}});
    SessionEnded();
    const base::Duration delay = ReconnectDelay(err);
    log_.Info("reconnecting after backoff",
              {{"delay", logging::DurationText(delay)}, {"attempt", deps_.backoff->Attempt()}});
    if (base::Error slept = clock_.Sleep(ctx, delay)) break;
  }
}

void Session::SessionEnded() {
  connected_.store(false);
  deps_.backoff->MarkDisconnected();
  const int64_t now = NowNanos();
  int64_t expected = 0;
  disconnected_since_.compare_exchange_strong(expected, now);
  (void)deps_.state->MarkDisconnected(clock_.Now());
}

base::Duration Session::ReconnectDelay(const base::Error& session_err) {
  if (const auto* h = transport::AsHTTPError(session_err)) {
    if (h->Forbidden()) {
      log_.Error("agent is revoked or disabled; entering quarantine",
                 {{"code", h->Code}, {"message", h->Message}});
      deps_.backoff->Force(kQuarantineDelay);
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
    return deps_.backoff->GracefulCloseDelay(g->ReconnectAfterSeconds);
  }
  if (base::Is(session_err, transport::kErrStreamIdleTimeout)) {
    SetReconnectReason(kReasonStreamTimeout);
  } else {
    const std::string reason = ReconnectReason();
    if (reason.empty() || reason == kReasonProcessStart) SetReconnectReason(kReasonNetworkError);
  }
  return deps_.backoff->Next();
}

base::Error Session::RunOnce(const base::Context& ctx) {
  if (deps_.cfg->Transport == "longpoll") return RunLongPollSession(ctx);
  return RunStreamSession(ctx);
}

base::Error Session::RunStreamSession(const base::Context& ctx) {
  auto opened = deps_.open_stream(ctx, /*long_poll=*/false);
  if (!opened.ok()) {
    OnOpenFailure(ctx, opened.error());
    return opened.error();
  }
  transport::Response response = std::move(*opened);
  auto [session_ctx, cancel] = base::WithCancel(ctx);
  base::Error result;
  {
    transport::StreamReader reader(session_ctx, response, deps_.cfg->StreamIdleTimeout());
    for (;;) {
      auto frame = reader.Next();
      if (!frame.ok()) {
        if (!base::Is(frame.error(), transport::kErrEOF)) result = frame.error();
        break;
      }
      if (base::Error err = HandleFrame(session_ctx, *frame)) {
        result = err;
        break;
      }
    }
    (void)reader.Close();
  }
  // Commands delivered on this stream see their context end with it.
  cancel();
  if (response.body) (void)response.body->Close();
  return result;
}

base::Error Session::RunLongPollSession(const base::Context& ctx) {
  // A connection made of polls lasts while polls keep succeeding: this poll must succeed
  // within the idle timeout counted from the last one that did (from now, when none did
  // since the last disconnection); otherwise the connection counts as timed out.
  const base::Duration idle = deps_.cfg->StreamIdleTimeout();
  base::Duration budget = idle;
  if (connected_.load()) {
    const base::SteadyTime last(base::Duration(last_poll_ok_.load()));
    budget = idle - (clock_.SteadyNow() - last);
  }
  if (budget <= base::Duration(0)) return transport::kErrStreamIdleTimeout;
  // Not a structured binding: the lambda below captures the context.
  std::pair<base::Context, base::CancelFunc> poll = base::WithTimeout(ctx, budget);
  const base::Context& poll_ctx = poll.first;
  const base::CancelFunc& cancel = poll.second;
  using Frames = base::Result<std::vector<transport::Frame>>;
  Frames frames = [&]() -> Frames {
    auto opened = deps_.open_stream(poll_ctx, /*long_poll=*/true);
    if (!opened.ok()) return opened.error();
    auto read = transport::ReadLongPoll(*opened->body);
    (void)opened->body->Close();
    return read;
  }();
  const bool timed_out = poll_ctx.Done() && !ctx.Done();
  cancel();
  if (!frames.ok()) {
    if (timed_out) return transport::kErrStreamIdleTimeout;
    OnOpenFailure(ctx, frames.error());
    return frames.error();
  }
  // Commands delivered by a poll run under the agent's context: they outlive the poll.
  for (const transport::Frame& frame : *frames) {
    if (base::Error err = HandleFrame(ctx, frame)) return err;
  }
  last_poll_ok_.store(clock_.SteadyNow().time_since_epoch().count());
  return base::Error();
}

void Session::OnOpenFailure(const base::Context& ctx, const base::Error& err) {
  const auto* h = transport::AsHTTPError(err);
  if (h == nullptr || !h->Unauthorized()) return;
  auto [refresh_ctx, cancel] = base::WithTimeout(ctx, kTokenRefreshTimeout);
  if (base::Error rerr = RefreshToken(refresh_ctx)) {
    log_.Warn("token refresh after 401 failed", {{"error", rerr}});
  } else {
    log_.Info("agent token refreshed");
    SetReconnectReason(kReasonTokenRefresh);
  }
  cancel();
}

base::Error Session::HandleFrame(const base::Context& ctx, const transport::Frame& frame) {
  if (frame.Event == "command") {
    deps_.on_command(ctx, frame);
    return base::Error();
  }
  if (frame.Event == "control") return HandleControlFrame(ctx, frame.Data);
  log_.Debug("ignoring unknown stream event", {{"event", frame.Event}});
  return base::Error();
}

base::Error Session::HandleControlFrame(const base::Context& ctx, const std::string& data) {
  auto type = transport::DecodeControl(data);
  if (!type.ok()) {
    log_.Warn("could not decode control frame", {{"error", type.error()}});
    return base::Error();
  }
  if (*type == protocol::kCtlPing) return base::Error();
  if (*type == protocol::kCtlHelloAck) {
    auto ack = protocol::ParseMessage<protocol::HelloAck>(data);
    if (!ack.ok()) {
      log_.Warn("could not decode hello.ack", {{"error", ack.error()}});
    } else {
      OnHelloAck(ctx, *ack);
    }
    return base::Error();
  }
  if (*type == protocol::kCtlStreamClose) {
    auto close = protocol::ParseMessage<protocol::StreamClose>(data);
    if (!close.ok()) return NewGracefulClose("unknown", 0);
    return NewGracefulClose(close->Reason, close->ReconnectAfterSeconds);
  }
  if (*type == protocol::kCtlCommandCancel) {
    auto cancel = protocol::ParseMessage<protocol::CommandCancel>(data);
    if (cancel.ok() && deps_.cancel_command(cancel->TargetCommandID)) {
      log_.Info("cancelled running command",
                {{"commandId", cancel->TargetCommandID}, {"reason", cancel->Reason}});
    }
    return base::Error();
  }
  if (*type == protocol::kCtlTokenExpiring) {
    // Not tied to the session (a reconnect must not abort it), but to the agent's life.
    base::Context parent = run_ctx_;
    deps_.tasks->Go([this, parent] {
      auto [refresh_ctx, cancel] = base::WithTimeout(parent, kTokenRefreshTimeout);
      if (base::Error err = RefreshToken(refresh_ctx)) {
        log_.Warn("token refresh failed", {{"error", err}});
      }
      cancel();
    });
    return base::Error();
  }
  if (*type == protocol::kCtlCommandResultAck) {
    auto ack = protocol::ParseMessage<protocol::ResultAck>(data);
    if (ack.ok()) {
      if (base::Error err = deps_.journal->MarkAcknowledged(ack->CommandID)) {
        log_.Warn("could not record result acknowledgement",
                  {{"commandId", ack->CommandID}, {"error", err}});
      }
    }
    return base::Error();
  }
  log_.Debug("ignoring unknown control frame", {{"type", *type}});
  return base::Error();
}

void Session::OnHelloAck(const base::Context& ctx, const protocol::HelloAck& ack) {
  if (auto server_time = protocol::ParseTime(ack.ServerTime); server_time.ok()) {
    const double offset = std::chrono::duration<double>(clock_.Now() - *server_time).count();
    clock_offset_.store(offset);
    if (offset > kClockSkewLimitSeconds || offset < -kClockSkewLimitSeconds) {
      deps_.raise_event(protocol::kEventClockSkew, "warning", "clock_skew",
                        {{"offsetSeconds", offset}});
    }
  }
  deps_.cfg->SetNegotiatedIntervals(ack.Config.HeartbeatIntervalSeconds,
                                    ack.Config.TelemetryIntervalSeconds,
                                    ack.Config.LogFlushIntervalSeconds);
  // A control plane that acknowledges the agent has lifted any quarantine.
  deps_.backoff->Clear();
  // On a stream every acknowledgement gets the whole procedure: the control plane sends
  // another one when it wants the agent's hello again. In long-poll mode every poll is
  // acknowledged, so there only the first after a disconnection starts a connection; saying
  // hello or re-queueing results on each would send every unacknowledged result once per poll.
  const bool was_connected = connected_.exchange(true);
  if (was_connected && deps_.cfg->Transport == "longpoll") return;
  last_poll_ok_.store(clock_.SteadyNow().time_since_epoch().count());
  deps_.on_connected(clock_.Now());
  disconnected_since_.store(0);
  deps_.backoff->MarkConnected();
  (void)deps_.state->MarkConnected(clock_.Now());
  log_.Info("connected", {{"protocolVersion", ack.ProtocolVersion},
                          {"pendingCommands", ack.PendingCommandCount}});
  if (base::Error err = SendHello(ctx)) log_.Warn("could not send agent.hello", {{"error", err}});
  RequeueUnacknowledgedResults();
  deps_.tasks->Go([this, ctx] { deps_.flush(ctx); });
}

base::Error Session::SendHello(const base::Context& ctx) {
  protocol::HelloPayload hello;
  hello.AgentVersion = base::kAgentVersion;
  hello.ProtocolVersions = {std::string(protocol::kProtocolVersion)};
  hello.Capabilities = protocol::DefaultCapabilities();
  hello.StartedAt = protocol::FormatTime(deps_.started_at);
  hello.BootID = deps_.boot_id;
  hello.ReconnectReason = ReconnectReason();
  if (hello.ReconnectReason.empty()) hello.ReconnectReason = std::string(kReasonNetworkError);
  hello.PendingOutboxCount = deps_.control->Depth();
  hello.RunningCommandIDs = deps_.journal->RunningCommandIDs();
  hello.LastAcknowledgedMessageID = LastAckedMessageID();
  auto env = deps_.new_envelope(protocol::kMsgAgentHello, protocol::ToJson(hello));
  if (!env.ok()) return env.error();
  auto sent = deps_.send_messages(ctx, {*env});
  if (!sent.ok()) return sent.error();
  return base::Error();
}

void Session::RequeueUnacknowledgedResults() {
  // Results still waiting in the control lane (queued by recovery at start-up, or left by
  // the previous process) go out with it; queueing them again would deliver them twice. Only
  // the journal's own result counts: another result queued for the same command (a
  // rejection of a delivery the journal never accepted) does not stand for it, and the
  // acknowledgement of that one would otherwise settle the real result unsent. The lane's
  // index tells which results it holds (by command id and payload digest) without reading
  // a message back, so a reconnect costs the same with ten thousand queued as with none.
  std::set<std::pair<std::string, uint64_t>> queued;
  for (spool::QueuedResult& q : deps_.control->QueuedResults()) {
    queued.emplace(std::move(q.command_id), q.payload_digest);
  }
  for (const journal::Entry& e : deps_.journal->UnacknowledgedResults()) {
    if (!e.Result) continue;
    auto env = deps_.new_envelope(protocol::kMsgCommandResult, protocol::ToJson(*e.Result));
    if (!env.ok()) continue;
    if (queued.count({e.CommandID, spool::PayloadDigest(env->Payload)}) > 0) continue;
    if (base::Error err = deps_.emit_control(*env)) {
      log_.Warn("could not re-queue command result", {{"commandId", e.CommandID}, {"error", err}});
      return;
    }
    log_.Info("re-queued unacknowledged command result", {{"commandId", e.CommandID}});
  }
}

base::Error Session::RefreshToken(const base::Context& ctx) {
  auto refreshed = deps_.refresh_token(ctx);
  if (!refreshed.ok()) return base::Wrap(refreshed.error(), "refresh token");
  deps_.redactor->Add(refreshed->AgentToken.Reveal());
  return deps_.state->SetToken(refreshed->AgentToken.Reveal(), refreshed->AgentTokenExpiresAt);
}

}  // namespace dovevav::agentd
