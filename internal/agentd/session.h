// The control session: one connection to the control plane at a time (the event stream, or
// in long-poll mode a run of consecutive successful polls), its frames, the hello exchange
// that makes the agent connected, the token refresh it shares with the flusher, and the
// delay before the next one. It carries the connection's state: whether the agent is
// connected and since when it is not, the clock offset the last acknowledgement showed, the
// reconnect reason the next hello sends and the last message id the control plane accepted.
//
//   Session s(deps);
//   s.MarkOffline();                // the process starts without a connection
//   s.Run(ctx);                     // one session after another until ctx ends
//   if (s.Connected()) ...;
//
// Commands, lanes and events stay with the agent: the session hands command frames to
// Deps::on_command and queues through Deps::emit_control.
//
// Thread-safety: Run is called once, from one thread. Every other operation may be called
// from any thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/config/config.h"
#include "internal/config/state.h"
#include "internal/journal/journal.h"
#include "internal/logging/logger.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"
#include "internal/redact/redactor.h"
#include "internal/spool/spool.h"
#include "internal/transport/backoff.h"
#include "internal/transport/body.h"
#include "internal/transport/stream.h"

namespace dovevav::agentd {

// Why the next session is opened; sent in the hello.
inline constexpr std::string_view kReasonProcessStart = "process_start";
inline constexpr std::string_view kReasonInitial = "initial";
inline constexpr std::string_view kReasonTokenRefresh = "token_refresh";
inline constexpr std::string_view kReasonNetworkError = "network_error";
inline constexpr std::string_view kReasonServerClose = "server_close";
inline constexpr std::string_view kReasonStreamTimeout = "stream_timeout";

// The delay before the next session while the control plane refuses the agent (403).
inline constexpr base::Duration kQuarantineDelay = std::chrono::seconds(900);

// Carried by the error that ends a session when the control plane closes the stream itself
// ("stream.close"); its text is "control plane closed the stream: <reason>".
class GracefulClose : public base::ErrorDetail {
 public:
  GracefulClose(std::string reason, int64_t reconnect_after_seconds)
      : Reason(std::move(reason)), ReconnectAfterSeconds(reconnect_after_seconds) {}
  std::string Reason;
  int64_t ReconnectAfterSeconds = 0;
};
base::Error NewGracefulClose(std::string reason, int64_t reconnect_after_seconds);

class Session {
 public:
  struct Deps {
    config::Config* cfg = nullptr;         // the transport, the idle timeout; negotiated intervals
    config::State* state = nullptr;        // the bearer token and the connection marks
    redact::Redactor* redactor = nullptr;  // learns every refreshed token
    journal::Journal* journal = nullptr;   // running commands, results to re-queue, acks
    spool::Spool* control = nullptr;       // the control lane: results already queued
    transport::Backoff* backoff = nullptr;
    base::Clock* clock = nullptr;  // RealClock() when null
    logging::Logger log;
    // Tracks the tasks a session starts (token refreshes, the flush after a hello); they may
    // outlive the session that started them.
    base::TaskGroup* tasks = nullptr;
    // Sent in every hello.
    base::SystemTime started_at;
    std::string boot_id;

    // The control plane.
    std::function<base::Result<transport::Response>(const base::Context&, bool long_poll)>
        open_stream;
    std::function<base::Result<protocol::BatchResponse>(const base::Context&,
                                                        const std::vector<protocol::Envelope>&)>
        send_messages;
    std::function<base::Result<protocol::TokenRefreshResponse>(const base::Context&)> refresh_token;

    // The agent.
    std::function<base::Result<protocol::Envelope>(std::string_view type,
                                                   const base::OrderedJson& payload)>
        new_envelope;
    std::function<base::Error(const protocol::Envelope&)> emit_control;
    std::function<void(std::string_view kind, std::string_view severity,
                       const std::string& dedupe_key, base::Json data)>
        raise_event;
    // A "command" frame, under the context commands delivered with it run under.
    std::function<void(const base::Context&, const transport::Frame&)> on_command;
    // Cancels a running command; false when it is not running.
    std::function<bool(const std::string& command_id)> cancel_command;
    // A connection came up at `at` (before the hello is sent).
    std::function<void(base::SystemTime at)> on_connected;
    // One flush pass, run on a task after each new connection's hello.
    std::function<void(const base::Context&)> flush;
  };

  explicit Session(Deps deps);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One session after another until `ctx` ends, each followed by ReconnectDelay's wait. In
  // long-poll mode consecutive successful polls are one connection: it ends with a failed
  // poll (transport error, non-2xx answer, undecodable body, "stream.close"), with
  // shutdown, or when no poll succeeded within the stream idle timeout.
  void Run(const base::Context& ctx);

  // The delay before the next session after one ended with `session_err` (nil: a normal
  // end); updates the reconnect reason and the backoff.
  base::Duration ReconnectDelay(const base::Error& session_err);

  // Fetches a new bearer token and stores it (the redactor learns it first).
  base::Error RefreshToken(const base::Context& ctx);

  // The agent has been without a connection since now (it is starting).
  void MarkOffline();
  // The control plane refused the agent outside a session (403 on a send).
  void MarkRevoked();
  void SetReconnectReason(std::string_view reason);
  // The control plane accepted messages up to `id`.
  void SetLastAcked(std::string id);

  bool Connected() const { return connected_.load(); }
  // How long the agent has been without a connection; zero while connected or before
  // MarkOffline.
  base::Duration OfflineFor() const;
  std::string ReconnectReason() const;
  std::string LastAckedMessageID() const;
  // Seconds the local clock was ahead of the control plane's at the last acknowledgement.
  double ClockOffset() const { return clock_offset_.load(); }

 private:
  int64_t NowNanos() const;
  base::Error RunOnce(const base::Context& ctx);
  base::Error RunStreamSession(const base::Context& ctx);
  base::Error RunLongPollSession(const base::Context& ctx);
  void OnOpenFailure(const base::Context& ctx, const base::Error& err);
  base::Error HandleFrame(const base::Context& ctx, const transport::Frame& frame);
  base::Error HandleControlFrame(const base::Context& ctx, const std::string& data);
  void OnHelloAck(const base::Context& ctx, const protocol::HelloAck& ack);
  base::Error SendHello(const base::Context& ctx);
  void RequeueUnacknowledgedResults();
  void SessionEnded();

  const Deps deps_;
  base::Clock& clock_;
  const logging::Logger& log_;

  // The context Run was given: work that outlives a session but not the agent uses it.
  base::Context run_ctx_ = base::Context::Background();

  std::atomic<bool> connected_{false};
  std::atomic<int64_t> disconnected_since_{0};
  // Long-poll mode: the clock's steady reading (nanoseconds) when the last poll of the
  // current connection succeeded.
  std::atomic<int64_t> last_poll_ok_{0};
  std::atomic<double> clock_offset_{0.0};
  mutable base::Mutex text_mu_;
  std::string reconnect_reason_ GUARDED_BY(text_mu_);
  std::string last_acked_message_id_ GUARDED_BY(text_mu_);
};

}  // namespace dovevav::agentd
