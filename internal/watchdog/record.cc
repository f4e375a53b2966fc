#include "internal/watchdog/watchdog.h"

namespace dovevav::watchdog {

base::Result<UpdateState> ParseUpdateState(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  UpdateState s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into UpdateState", base::JsonTypeName(*doc));
  }
  base::JsonReader r(*doc, "UpdateState");
  r.Get("state", s.state)
      .Get("commandId", s.command_id)
      .Get("fromVersion", s.from_version)
      .Get("toVersion", s.to_version)
      .Get("rollbackBinary", s.rollback_binary)
      .Get("startedAt", s.started_at)
      .Get("confirmDeadline", s.confirm_deadline)
      .Get("attempt", s.attempt)
      .Get("reason", s.reason)
      .Get("rolledBackAt", s.rolled_back_at);
  if (base::Error err = r.Err()) return err;
  return s;
}

base::OrderedJson ToJson(const UpdateState& s) {
  base::OrderedJson j = {
      {"state", s.state},
      {"commandId", s.command_id},
      {"fromVersion", s.from_version},
      {"toVersion", s.to_version},
      {"rollbackBinary", s.rollback_binary},
      {"startedAt", s.started_at},
      {"confirmDeadline", s.confirm_deadline},
      {"attempt", s.attempt},
  };
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (!s.rolled_back_at.empty()) j["rolledBackAt"] = s.rolled_back_at;
  return j;
}

}  // namespace dovevav::watchdog
