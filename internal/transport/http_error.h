// HTTPError: what every control-plane response outside 2xx becomes. It rides on a base::Error
// as a detail, so callers find it through any wrapping with AsHTTPError and branch on the
// predicates.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/body.h"

namespace dovevav::transport {

class HTTPError : public base::ErrorDetail {
 public:
  int StatusCode = 0;
  std::string Code = "unknown";  // the control plane's error code
  std::string Message;           // its message, or the start of the body's text
  base::Duration RetryAfter{0};  // from Retry-After; 0 when absent or unusable
  std::string Path;              // endpoint path, without base address or query

  bool Permanent() const { return StatusCode == 400; }
  bool Unauthorized() const { return StatusCode == 401; }
  bool Forbidden() const { return StatusCode == 403; }
  bool Conflict() const { return StatusCode == 409; }
  bool TooLarge() const { return StatusCode == 413; }
  bool RateLimited() const { return StatusCode == 429; }
  bool ServerError() const { return StatusCode >= 500; }

  // "<path>: HTTP <status> <code>: <message>"
  std::string Text() const;
  // An error with this text that carries a copy of this detail.
  base::Error ToError() const;
};

// The HTTPError along the chain of `err`, or nullptr.
inline const HTTPError* AsHTTPError(const base::Error& err) { return base::As<HTTPError>(err); }

// Bytes of an error body that are read to describe it.
inline constexpr size_t kMaxErrorBody = size_t{64} * 1024;

// Builds the HTTPError of a non-2xx response: reads at most kMaxErrorBody bytes of its body
// (the caller drains and closes it), takes code and message from a JSON error body
// {"error": {"code", "message"}} with a non-empty code, else the trimmed text cut to 200
// bytes, and the Retry-After delay measured from `now`.
HTTPError ReadHTTPError(const Response& response, std::string_view path, base::SystemTime now);

// The delay a Retry-After value asks for: whole seconds (0 or more), or the time until an
// HTTP-date (IMF-fixdate, RFC 850 or asctime form) that lies in the future; 0 otherwise.
// Capped at protocol::kMaxPeerDelaySeconds (300 s): a peer cannot park the agent for ever,
// and no later clock arithmetic sees a huge value.
base::Duration ParseRetryAfter(std::string_view value, base::SystemTime now);

// Parses an HTTP-date in any of its three forms; false when `text` is none of them. Dates
// past what SystemTime holds (year 2262) become SystemTime::max(), dates before it (1677)
// SystemTime::min().
bool ParseHTTPDate(std::string_view text, base::SystemTime* out);

}  // namespace dovevav::transport
