// Reading one JSON value from a response body, as a stream decoder would: bytes after the
// value are left unread, and the value may not grow past a limit.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"
#include "internal/transport/body.h"

namespace dovevav::transport {

// The largest JSON value read from a response body (a record or a long-poll array).
inline constexpr size_t kMaxJsonBody = size_t{16} * 1024 * 1024;

// The exact bytes of the first JSON value in `body` (leading white space skipped), validated.
// An empty body is kErrEOF; a body that ends inside the value is "unexpected EOF"; a value
// larger than `limit` is "JSON value exceeds <limit> bytes"; read failures are returned
// unchanged.
base::Result<std::string> ReadJsonValue(Body& body, size_t limit = kMaxJsonBody);

}  // namespace dovevav::transport
