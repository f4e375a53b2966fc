/*
 * Builds command results by status; the rejected and unsupported ones start as Failed and swap the
 * status, so all error codes pass through the same normalisation.
 */
#include "internal/dispatch/command.h"
#include "internal/protocol/catalog.h"

namespace dovevav::dispatch {

Result Succeeded(base::Json fields) {
  Result r;
  r.Status = std::string(kStatusSucceeded);
  // A null argument becomes an empty object, so a success never carries a null result.
  r.Result = fields.is_null() ? base::Json::object() : std::move(fields);
  return r;
}

Result Failed(std::string_view code, std::string message, bool retryable) {
  Result r;
  r.Status = std::string(kStatusFailed);
  r.Error = protocol::CommandError{};
  r.Error->Code = protocol::NormalizeErrorCode(code);
  r.Error->Message = std::move(message);
  r.Error->Retryable = retryable;
  return r;
}

Result Rejected(std::string_view code, std::string message) {
  // Passing false marks a rejection as not retryable.
  Result r = Failed(code, std::move(message), false);
  r.Status = std::string(kStatusRejected);
  return r;
}

Result Unsupported(std::string message) {
  Result r = Failed(protocol::kCodeUnsupportedCommand, std::move(message), false);
  r.Status = std::string(kStatusUnsupported);
  return r;
}

}  // namespace dovevav::dispatch
