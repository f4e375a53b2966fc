// Small builders shared by the journal and executor tests and their crash drivers.
#pragma once

#include <string>

#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"

namespace dovevav::journal::fixtures {

// A valid command id whose order follows `i`.
inline std::string CommandID(int i) {
  std::string body = std::to_string(i);
  // Zeros fill the number up to 26 characters, so comparing ids as strings gives numeric order: 7
  // becomes "cmd_" with 25 zeros and a 7, and sorts before 10. This holds for zero and above only;
  // a minus sign would land among the zeros.
  return "cmd_" + std::string(26 - body.size(), '0') + body;
}

inline protocol::CommandEnvelope MakeEnvelope(const std::string& id,
                                              const std::string& type = "container.stop",
                                              const std::string& resource = "app_1") {
  protocol::CommandEnvelope env;
  env.ID = "msg_01JAAAAAAAAAAAAAAAAAAAAAAA";
  env.Type = type;
  env.Version = "1.0";
  env.Timestamp = "2026-01-01T00:00:00.000Z";
  env.Payload = "{}";
  env.CommandID = id;
  env.IssuedAt = "2026-01-01T00:00:00.000Z";
  env.ExpiresAt = "2030-01-01T00:00:00.000Z";
  env.TimeoutSeconds = 60;
  env.ResourceKey = resource;
  env.Attempt = 1;
  return env;
}

inline protocol::ResultPayload MakeResult(const std::string& id,
                                          const std::string& status = "succeeded") {
  protocol::ResultPayload r;
  r.CommandID = id;
  r.Status = status;
  r.StartedAt = "2026-03-01T10:00:01.500Z";
  r.FinishedAt = "2026-03-01T10:00:02.000Z";
  r.DurationMs = 500;
  r.Attempt = 1;
  r.Result = base::Json{{"ok", status == "succeeded"}};
  // Any status but "succeeded" carries an error, "partial", "unsupported" and an empty one
  // included, and has "ok" false in its result. Tests that compare a stored result with a second
  // MakeResult call rely on the fixed times and values here.
  if (status != "succeeded") {
    r.Error = protocol::CommandError{};
    r.Error->Code = "internal_error";
    r.Error->Message = "it went wrong";
    r.Error->Retryable = true;
  }
  return r;
}

}  // namespace dovevav::journal::fixtures
