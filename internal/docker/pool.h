// The connection layer under the engine client: a pool of libcurl handles bound to the
// engine's unix socket. Each pooled slot is one easy handle in a multi handle of its own; the
// multi keeps the slot's connection alive between requests, and the requesting thread drives
// the transfer itself (no worker thread, no hand-over), waking from its poll at once when
// the caller's context ends.
//
// Thread-safe: any number of exchanges may run at once, each on its own slot.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/docker/client.h"

namespace dovevav::docker {

struct Exchange {
  std::string method;  // "GET", "POST", "DELETE"
  std::string target;  // path and query
  std::optional<std::string> body;
  BodyReader upload;  // a streamed body of unknown length (sent chunked)
  std::string content_type;
  base::Duration timeout{0};  // whole exchange; 0: none
  // Response body bytes kept, and further bytes read and thrown away before the exchange
  // gives the connection up rather than read on.
  size_t keep = 0;        // of a 2xx answer
  size_t keep_error = 0;  // of any other answer
  size_t drain = size_t{32} * 1024;
  // For a 2xx answer, receives the body as it arrives instead of keeping it; returning an
  // error ends the exchange with that error.
  std::function<base::Error(std::string_view)> sink;
};

struct ExchangeResult {
  int status = 0;              // 0 when no complete response head arrived
  std::string api_version;     // the "Api-Version" header
  std::string body;            // up to `keep` bytes
  bool body_complete = false;  // the whole body arrived and is in `body`
  // Set when the exchange failed: before the response head (status 0) a transport failure,
  // afterwards a failure while reading the body (a sink's error is passed on as is).
  base::Error err;
};

class Client::Pool {
 public:
  Pool(std::string socket, base::Duration dial_timeout, size_t max_idle);
  ~Pool();

  ExchangeResult Run(const base::Context& ctx, const Exchange& ex);

 private:
  struct Slot;
  std::unique_ptr<Slot> Acquire();
  void Release(std::unique_ptr<Slot> slot);

  const std::string socket_;
  const base::Duration dial_timeout_;
  const size_t max_idle_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_ GUARDED_BY(mu_);
};

}  // namespace dovevav::docker
