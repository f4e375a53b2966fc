// How the client reads the engine's JSON answers: the first JSON value of a body (an engine
// may follow it with a line feed or more), decoded into one of the records. Exposed for the
// fuzz target and the package's tests; callers use Client.
//
// Thread-safe (pure functions).
#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/docker/records.h"

namespace dovevav::docker::internal {

// The first JSON value of `body`.
base::Result<base::Json> DecodeFirst(const std::string& body);

// The record in `body`; errors read "decode docker response <target>: <cause>".
template <typename T>
base::Result<T> DecodeBody(const std::string& body, const std::string& target) {
  auto j = DecodeFirst(body);
  if (!j.ok()) return base::Wrap(j.error(), "decode docker response {}", target);
  T out{};
  if (auto err = FromJson(*j, out)) return base::Wrap(err, "decode docker response {}", target);
  return out;
}

}  // namespace dovevav::docker::internal
