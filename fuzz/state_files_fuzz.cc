// The agent's own files read back from disk, on arbitrary bytes: the configuration file
// (config.json), the agent state file (agent.json) and a journal entry (<commandId>.json).
// The first byte picks the reader. Each file that reads is written back in its file form and
// must read again to the same record, and that record must write the same bytes: what the
// agent saves, it can load after a restart without change.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/config_internal.h"
#include "internal/config/state.h"
#include "internal/journal/journal.h"

namespace {

using namespace dovevav;
using fuzz::Check;

void ConfigFile(std::string_view text) {
  const std::string path = "/etc/do-vevav/config.json";
  auto cfg = config::internal::LoadBytes(text, path);
  if (!cfg.ok()) return;
  Check(cfg->Path() == path, "loaded configuration lost its path");
  Check(cfg->Validate().ok(), "a loaded configuration does not validate");
  auto saved = base::DumpIndented(cfg->ToJson());
  Check(saved.ok(), "a loaded configuration cannot be written");
  auto again = config::internal::LoadBytes(*saved, path);
  Check(again.ok(), "a saved configuration does not load");
  auto resaved = base::DumpIndented(again->ToJson());
  Check(resaved.ok() && *resaved == *saved, "save -> load -> save changed the configuration");
}

base::Result<config::StateFields> ReadState(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  config::StateFields s;
  if (auto err = config::FromJson(*doc, s)) return err;
  if (auto err = config::ValidateState(s)) return err;
  return s;
}

void StateFile(std::string_view text) {
  auto s = ReadState(text);
  if (!s.ok()) return;
  auto saved = base::DumpIndented(config::ToJson(*s));
  Check(saved.ok(), "a loaded state cannot be written");
  auto again = ReadState(*saved);
  Check(again.ok(), "a saved state does not load");
  Check(*again == *s, "save -> load changed the state");
}

base::Result<journal::Entry> ReadEntry(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  journal::Entry e;
  if (auto err = journal::FromJson(*doc, e)) return err;
  return e;
}

void JournalEntry(std::string_view text) {
  auto e = ReadEntry(text);
  if (!e.ok()) return;
  Check(!e->CommandID.empty(), "an entry without a command id was read");
  auto saved = base::DumpIndented(journal::ToJson(*e));
  if (!saved.ok()) return;  // a non-finite number inside a result cannot be written
  auto again = ReadEntry(*saved);
  Check(again.ok(), "a written entry does not read");
  auto resaved = base::DumpIndented(journal::ToJson(*again));
  Check(resaved.ok() && *resaved == *saved, "write -> read -> write changed the entry");
  (void)journal::IsTerminal(again->State);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      ConfigFile(text);
      break;
    case 1:
      StateFile(text);
      break;
    default:
      JournalEntry(text);
      break;
  }
  return 0;
}
