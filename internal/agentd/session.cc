// One control session: the stream (or one long poll), its frames, the hello exchange that
// makes the agent connected, and the token refresh shared with the flusher. In long-poll
// mode consecutive successful polls are one connection (see Run).
#include <chrono>
#include <limits>
#include <set>

#include "internal/agentd/agent.h"

#include "internal/base/build_info.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kTokenRefreshTimeout = 30s;
constexpr double kClockSkewLimitSeconds = 30.0;

}  // namespace

base::Error Agent::RunSession(const base::Context& ctx) {
  if (cfg_->Transport == "longpoll") return RunLongPollSession(ctx);
  return RunStreamSession(ctx);
}

base::Error Agent::RunStreamSession(const base::Context& ctx) {
  auto opened = client_->OpenStream(ctx, /*long_poll=*/false);
  if (!opened.ok()) {
    OnOpenFailure(ctx, opened.error());
    return opened.error();
  }
  transport::Response response = std::move(*opened);
  auto [session_ctx, cancel] = base::WithCancel(ctx);
  base::Error result;
  {
    transport::StreamReader reader(session_ctx, response, cfg_->StreamIdleTimeout());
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

base::Error Agent::RunLongPollSession(const base::Context& ctx) {
  // A connection made of polls lasts while polls keep succeeding: this poll must succeed
  // within the idle timeout counted from the last one that did (from now, when none did
  // since the last disconnection); otherwise the connection counts as timed out.
  const base::Duration idle = cfg_->StreamIdleTimeout();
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
    auto opened = client_->OpenStream(poll_ctx, /*long_poll=*/true);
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

void Agent::OnOpenFailure(const base::Context& ctx, const base::Error& err) {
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

base::Error Agent::HandleFrame(const base::Context& ctx, const transport::Frame& frame) {
  if (frame.Event == "command") {
    HandleCommandFrame(ctx, frame);
    return base::Error();
  }
  if (frame.Event == "control") return HandleControlFrame(ctx, frame.Data);
  log_.Debug("ignoring unknown stream event", {{"event", frame.Event}});
  return base::Error();
}

base::Error Agent::HandleControlFrame(const base::Context& ctx, const std::string& data) {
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
    if (cancel.ok() && executor_->Cancel(cancel->TargetCommandID)) {
      log_.Info("cancelled running command",
                {{"commandId", cancel->TargetCommandID}, {"reason", cancel->Reason}});
    }
    return base::Error();
  }
  if (*type == protocol::kCtlTokenExpiring) {
    // Not tied to the session (a reconnect must not abort it), but to the agent's life.
    base::Context parent = run_ctx_;
    in_flight_.Go([this, parent] {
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
      if (base::Error err = journal_->MarkAcknowledged(ack->CommandID)) {
        log_.Warn("could not record result acknowledgement",
                  {{"commandId", ack->CommandID}, {"error", err}});
      }
    }
    return base::Error();
  }
  log_.Debug("ignoring unknown control frame", {{"type", *type}});
  return base::Error();
}

void Agent::OnHelloAck(const base::Context& ctx, const protocol::HelloAck& ack) {
  if (auto server_time = protocol::ParseTime(ack.ServerTime); server_time.ok()) {
    const double offset =
        std::chrono::duration<double>(clock_.Now() - *server_time).count();
    clock_offset_.store(offset);
    if (offset > kClockSkewLimitSeconds || offset < -kClockSkewLimitSeconds) {
      RaiseEvent(protocol::kEventClockSkew, "warning", "clock_skew", {{"offsetSeconds", offset}});
    }
  }
  cfg_->SetNegotiatedIntervals(ack.Config.HeartbeatIntervalSeconds,
                               ack.Config.TelemetryIntervalSeconds,
                               ack.Config.LogFlushIntervalSeconds);
  // Keeps the delay between consecutive long polls the shortest one.
  backoff_->Clear();
  // Only the first acknowledgement after a disconnection starts a connection: in long-poll
  // mode every poll is acknowledged, and saying hello or re-queueing results on each would
  // send every unacknowledged result once per poll.
  if (connected_.exchange(true)) return;
  last_poll_ok_.store(clock_.SteadyNow().time_since_epoch().count());
  flusher_->MarkConnected(clock_.Now());
  disconnected_since_.store(0);
  backoff_->MarkConnected();
  (void)state_->MarkConnected(clock_.Now());
  log_.Info("connected", {{"protocolVersion", ack.ProtocolVersion},
                          {"pendingCommands", ack.PendingCommandCount}});
  if (base::Error err = SendHello(ctx)) log_.Warn("could not send agent.hello", {{"error", err}});
  RequeueUnacknowledgedResults();
  in_flight_.Go([this, ctx] { FlushAll(ctx); });
}

base::Error Agent::SendHello(const base::Context& ctx) {
  protocol::HelloPayload hello;
  hello.AgentVersion = base::kAgentVersion;
  hello.ProtocolVersions = {std::string(protocol::kProtocolVersion)};
  hello.Capabilities = protocol::DefaultCapabilities();
  hello.StartedAt = protocol::FormatTime(started_at_);
  hello.BootID = boot_id_;
  hello.ReconnectReason = ReconnectReason();
  if (hello.ReconnectReason.empty()) hello.ReconnectReason = std::string(kReasonNetworkError);
  hello.PendingOutboxCount = control_->Depth();
  hello.RunningCommandIDs = journal_->RunningCommandIDs();
  hello.LastAcknowledgedMessageID = LastAckedMessageID();
  auto env = NewEnvelope(protocol::kMsgAgentHello, protocol::ToJson(hello));
  if (!env.ok()) return env.error();
  auto sent = client_->SendMessages(ctx, {*env});
  if (!sent.ok()) return sent.error();
  return base::Error();
}

void Agent::RequeueUnacknowledgedResults() {
  // Results still waiting in the control lane (queued by recovery at start-up, or left by
  // the previous process) go out with it; queueing them again would deliver them twice.
  std::set<std::string> queued;
  for (const protocol::Envelope& env : control_->Peek(std::numeric_limits<int>::max(),
                                                      std::numeric_limits<int64_t>::max())) {
    if (env.Type != protocol::kMsgCommandResult) continue;
    auto payload = base::ParseJson(env.Payload);
    if (!payload.ok() || !payload->is_object()) continue;
    auto id = payload->find("commandId");
    if (id != payload->end() && id->is_string()) queued.insert(id->get<std::string>());
  }
  for (const journal::Entry& e : journal_->UnacknowledgedResults()) {
    if (!e.Result || queued.count(e.CommandID) > 0) continue;
    auto env = NewEnvelope(protocol::kMsgCommandResult, protocol::ToJson(*e.Result));
    if (!env.ok()) continue;
    if (base::Error err = EmitControl(*env)) {
      log_.Warn("could not re-queue command result", {{"commandId", e.CommandID}, {"error", err}});
      return;
    }
    log_.Info("re-queued unacknowledged command result", {{"commandId", e.CommandID}});
  }
}

base::Error Agent::RefreshToken(const base::Context& ctx) {
  auto refreshed = client_->RefreshToken(ctx);
  if (!refreshed.ok()) return base::Wrap(refreshed.error(), "refresh token");
  redactor_->Add(refreshed->AgentToken.Reveal());
  return state_->SetToken(refreshed->AgentToken.Reveal(), refreshed->AgentTokenExpiresAt);
}

}  // namespace dovevav::agentd
