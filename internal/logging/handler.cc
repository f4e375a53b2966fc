/*
 * Sits between the logger and the formatter and replaces sensitive text before the inner handler
 * sees it. Handle redacts a record's message and attributes into a new Record and forwards that.
 * WithAttrs and WithGroup redact their arguments, derive a new inner handler from them and wrap it
 * again with the same redactor, so derived handlers keep redacting.
 */
#include "internal/logging/handler.h"

namespace dovevav::logging {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached by a Level outside the four named values, such as one cast from 2.
  return "INFO";
}

Handler::Handler(std::shared_ptr<const RecordHandler> inner,
                 std::shared_ptr<const redact::Redactor> r)
    : inner_(std::move(inner)), r_(std::move(r)) {}

bool Handler::Enabled(Level level) const { return inner_->Enabled(level); }

Attr Handler::RedactAttr(const Attr& a) const {
  Attr out(Redact(a.key), Value());
  switch (a.value.kind()) {
    case Value::Kind::kString:
      out.value = Redact(a.value.String());
      break;
    case Value::Kind::kGroup: {
      std::vector<Attr> members;
      members.reserve(a.value.Group().size());
      // Recursion covers groups at any depth, and each member's key is redacted along with its
      // value.
      for (const Attr& m : a.value.Group()) members.push_back(RedactAttr(m));
      out.value = Value(std::move(members));
      break;
    }
    case Value::Kind::kError:
    case Value::Kind::kJson: {
      // Keep the value's own kind (a JSON value stays JSON) unless its text held a secret.
      if (auto redacted = r_->LineIfChanged(a.value.Text())) {
        // The result is assigned as plain text, not as JSON, because redacted text may no longer
        // parse; the formatter then escapes it.
        out.value = std::move(*redacted);
      } else {
        out.value = a.value;
      }
      break;
    }
    default:
      out.value = a.value;
  }
  return out;
}

base::Error Handler::Handle(const Record& record) const {
  Record out;
  out.time = record.time;
  out.level = record.level;
  out.message = Redact(record.message);
  out.attrs.reserve(record.attrs.size());
  // Attributes attached earlier are not in record.attrs; WithAttrs has already redacted them, so
  // they are not processed again for each record.
  for (const Attr& a : record.attrs) out.attrs.push_back(RedactAttr(a));
  return inner_->Handle(out);
}

std::shared_ptr<const RecordHandler> Handler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> redacted;
  redacted.reserve(attrs.size());
  for (const Attr& a : attrs) redacted.push_back(RedactAttr(a));
  return std::make_shared<const Handler>(inner_->WithAttrs(std::move(redacted)), r_);
}

std::shared_ptr<const RecordHandler> Handler::WithGroup(std::string name) const {
  return std::make_shared<const Handler>(inner_->WithGroup(Redact(std::move(name))), r_);
}

}  // namespace dovevav::logging
