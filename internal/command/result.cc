/*
 * Builds the outcomes a command can end with and defines two recovery errors. Rejected,
 * Unsupported and Interrupted start from Failed and then replace its status, so they too carry a
 * normalized error code, a message and a retryable flag.
 */
#include "internal/command/command.h"
#include "internal/protocol/catalog.h"

namespace dovevav::command {

Outcome Succeeded(base::Json fields) {
  Outcome r;
  r.Status = std::string(kStatusSucceeded);
  // A null value becomes {}, so a success without fields still carries an object.
  r.Result = fields.is_null() ? base::Json::object() : std::move(fields);
  return r;
}

Outcome Failed(std::string_view code, std::string message, bool retryable) {
  Outcome r;
  r.Status = std::string(kStatusFailed);
  r.Error = protocol::CommandError{};
  r.Error->Code = protocol::NormalizeErrorCode(code);
  r.Error->Message = std::move(message);
  r.Error->Retryable = retryable;
  return r;
}

Outcome Rejected(std::string_view code, std::string message) {
  Outcome r = Failed(code, std::move(message), false);
  r.Status = std::string(kStatusRejected);
  return r;
}

Outcome Unsupported(std::string message) {
  Outcome r = Failed(protocol::kCodeUnsupportedCommand, std::move(message), false);
  r.Status = std::string(kStatusUnsupported);
  return r;
}

Outcome Interrupted(const std::string& type) {
  // Marked retryable, unlike Rejected and Unsupported, and the result names the interrupted type.
  Outcome r = Failed(protocol::kCodeAgentRestarted,
                     "the agent restarted while this command was running", true);
  r.Status = std::string(kStatusAborted);
  r.Result = base::Json{{"interruptedType", type}};
  return r;
}

const base::Error kErrNoRecoveryState = base::Error::Sentinel("no recovery state for this command");
const base::Error kErrNotReconciled = base::Error::Sentinel("nothing was reconciled");

std::string LastJournalledStep(const journal::Entry& e) {
  // back() is undefined on an empty list, hence the test.
  return e.Journal.empty() ? std::string() : e.Journal.back().Step;
}

}  // namespace dovevav::command
