// Records, the handler interface, and the redacting Handler that every record of the agent
// passes through.
//
// Thread-safety: handlers are immutable; any number of threads may use one at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/value.h"
#include "internal/redact/redactor.h"

namespace dovevav::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
const char* LevelName(Level level);

struct Record {
  base::SystemTime time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Formats and writes records, or passes them on.
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  // Whether records of this level are written at all (callers skip building them if not).
  virtual bool Enabled(Level level) const = 0;
  virtual base::Error Handle(const Record& record) const = 0;
  // A handler that adds `attrs` to every record, after the ones already attached.
  virtual std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every attribute attached or logged later into group `name`.
  virtual std::shared_ptr<const RecordHandler> WithGroup(std::string name) const = 0;
};

// Passes every message, attribute key and attribute value through the redactor before
// `inner` sees it:
//  - texts are redacted;
//  - groups are redacted member by member, keys included;
//  - errors and JSON values are redacted in their text form: when redaction changes the
//    text, the value becomes the redacted text, otherwise it is kept as it was;
//  - numbers, booleans, durations and times are kept (their digits are not secrets);
//  - self-resolving values (a Secret) were resolved to their masked form when built.
class Handler final : public RecordHandler {
 public:
  Handler(std::shared_ptr<const RecordHandler> inner, std::shared_ptr<const redact::Redactor> r);

  bool Enabled(Level level) const override;
  base::Error Handle(const Record& record) const override;
  // The attributes are redacted once, now, with the values known at this point.
  std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const RecordHandler> WithGroup(std::string name) const override;

  // One attribute as Handle would write it (exposed for tests).
  Attr RedactAttr(const Attr& a) const;

 private:
  std::string Redact(std::string s) const { return r_->Line(std::move(s)); }

  std::shared_ptr<const RecordHandler> inner_;
  std::shared_ptr<const redact::Redactor> r_;
};

}  // namespace dovevav::logging
