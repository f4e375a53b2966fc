// The HTTPS engine under the control-plane client: one libcurl multi handle, driven by one
// worker thread that the engine owns, carries every exchange of every agent thread.
//
// Why one multi and one thread: the multi handle owns a single connection cache, so every
// thread's requests reuse the same connections (and, over HTTP/2, multiplex on one), while
// libcurl's handles themselves are only ever touched by the worker. Callers hand requests
// over and wait; cancelling a caller's context posts a removal and wakes the worker's poll
// at once (curl_multi_wakeup), so an exchange in flight ends within milliseconds rather than
// at libcurl's next progress tick.
//
// Every connection has TCP keep-alive on (first probe after kKeepAliveIdle of silence), so a
// peer that vanished without a word is noticed on an otherwise silent connection instead of
// the connection living on in the pool.
//
// Response bodies are streamed: the worker appends what arrives to a small per-exchange
// buffer and pauses the transfer while the buffer is full, so a reader that stops reading
// holds a bounded amount of memory however much the server sends.
//
// Thread-safe: Do may be called from any number of threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/transport/body.h"

namespace dovevav::transport {

// Do or a body read after the engine was destroyed ("http transport is closed").
extern const base::Error kErrEngineClosed;

// Silence on a connection before the first keep-alive probe, and between probes.
inline constexpr base::Duration kKeepAliveIdle = std::chrono::seconds(15);

struct EngineOptions {
  // PEM certificates to trust instead of the system's roots; empty: the system's roots.
  std::string root_ca_pem;
  // Connections kept open for reuse.
  long max_idle_connections = 8;
  // An idle connection is closed (never reused) after this long.
  base::Duration idle_connection_timeout = std::chrono::seconds(90);
  // TCP connect and TLS handshake together.
  base::Duration connect_timeout = std::chrono::seconds(15);
};

struct Request {
  std::string method;  // "GET", "POST"
  std::string url;     // https only
  Headers headers;     // sent as given; curl's default Accept and Expect are not sent
  std::optional<std::string> body;
  // Bounds the whole exchange, reading the body included; zero: no limit.
  base::Duration timeout{0};
  // Bounds the wait for the response headers (connecting included); zero: no limit. Once
  // they arrived it no longer applies: a response may then stream for as long as `timeout`
  // and the caller allow. Failure: "no response headers within <d>".
  base::Duration header_timeout{0};
};

class HttpEngine {
 public:
  static base::Result<std::unique_ptr<HttpEngine>> New(EngineOptions options);
  // Ends every exchange still in flight (their bodies then fail with kErrEngineClosed).
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Sends the request and returns once the final response's status and headers arrived.
  // Redirects are never followed. The body must be closed (or dropped) by the caller;
  // cancelling `ctx` aborts the exchange, including a later read of the body.
  base::Result<Response> Do(const base::Context& ctx, const Request& request);

  class Core;

 private:
  explicit HttpEngine(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace dovevav::transport
