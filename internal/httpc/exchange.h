// One plain HTTP/1.1 exchange with a peer on this host: Caddy's admin API and the
// applications' health probes. Each call has an easy handle and a multi handle of its own,
// so it shares nothing with other calls and a cancelled context ends it at once.
//
// Thread-safe: calls share nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace dovevav::httpc {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  size_t max_body = 0;                   // bytes of the answer kept; the rest is not read
  base::Duration timeout{0};             // the whole exchange; zero: no limit
};

struct Response {
  long status = 0;
  std::string body;  // at most max_body bytes
};

// Errors read "<METHOD> <url>: <cause>" (a cancelled or expired context gives its own error
// as the cause, so Is(err, base::kCanceled) holds). Redirects are never followed (a 3xx is
// the answer) and no proxy from the environment is used.
base::Result<Response> Exchange(const base::Context& ctx, const Request& req);

// Whether libcurl reads `url` as a URL at all (a path with a space or a control character,
// a port that is not a number, ... is not).
bool ValidURL(const std::string& url);

}  // namespace dovevav::httpc
