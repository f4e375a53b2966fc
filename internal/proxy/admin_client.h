// A small HTTP/1.1 client for Caddy's admin API: one libcurl exchange per call, driven by a
// private multi handle so that cancelling the caller's context wakes the wait at once
// (curl_multi_wakeup) instead of at libcurl's next progress tick.
//
// Thread-safe: calls share nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace dovevav::proxy::internal {

struct AdminRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  size_t max_body = 0;                   // bytes of the answer kept; the rest is not read
  base::Duration timeout{0};             // the whole exchange; zero: no limit
};

struct AdminResponse {
  long status = 0;
  std::string body;  // at most max_body bytes
};

// Errors read "<METHOD> <url>: <cause>" (a cancelled or expired context gives its own error
// as the cause, so Is(err, base::kCanceled) holds). Redirects are never followed and no proxy
// from the environment is used.
base::Result<AdminResponse> AdminExchange(const base::Context& ctx, const AdminRequest& req);

}  // namespace dovevav::proxy::internal
