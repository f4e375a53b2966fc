/*
 * Converts the update record between JSON and UpdateState. Reading and writing share one field
 * table, so a key added or renamed there changes both directions together; records already on disk
 * still carry the old keys.
 */
#include "internal/base/json_record.h"
#include "internal/watchdog/watchdog.h"

namespace dovevav::watchdog {

namespace {

constexpr auto kUpdateState = base::JsonRecord<UpdateState>(
    "watchdog.UpdateState", base::Field("state", &UpdateState::state),
    base::Field("commandId", &UpdateState::command_id),
    base::Field("fromVersion", &UpdateState::from_version),
    base::Field("toVersion", &UpdateState::to_version),
    base::Field("rollbackBinary", &UpdateState::rollback_binary),
    base::Field("startedAt", &UpdateState::started_at),
    base::Field("confirmDeadline", &UpdateState::confirm_deadline),
    base::Field("attempt", &UpdateState::attempt),
    base::Field("reason", &UpdateState::reason, base::Omit::kEmpty),
    base::Field("rolledBackAt", &UpdateState::rolled_back_at, base::Omit::kEmpty));

}  // namespace

// Syntax errors, a wrong top-level type and bad fields each return an error, never a partly filled
// record.
base::Result<UpdateState> ParseUpdateState(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  UpdateState s;
  // Without this test a null document would fall into the type error below; instead it yields a
  // default record.
  if (doc->is_null()) return s;
  if (!doc->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into UpdateState", base::JsonTypeName(*doc));
  }
  if (base::Error err = kUpdateState.Read(*doc, s)) return err;
  return s;
}

base::OrderedJson ToJson(const UpdateState& s) { return kUpdateState.Write(s); }

}  // namespace dovevav::watchdog
