/*
 * The front end that callers log through: it drops disabled records, stamps the others with the
 * clock and passes them to the handler. New builds the chain behind it, a redacting Handler around
 * a FormatHandler around a Sink, so redaction comes before formatting. With and WithGroup return
 * new loggers that keep the same clock.
 */
#include "internal/logging/logger.h"

#include "internal/base/strings.h"

namespace dovevav::logging {

Level ParseLevel(std::string_view text) {
  const std::string lower = base::ToLower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  // Unknown text falls back to info without an error, and that includes "warning".
  return Level::kInfo;
}

Format ParseFormat(std::string_view text) {
  return base::EqualFold(text, "text") ? Format::kText : Format::kJson;
}

Logger::Logger() : clock_(&base::RealClock()) {}

Logger::Logger(std::shared_ptr<const RecordHandler> handler, base::Clock* clock)
    : handler_(std::move(handler)), clock_(clock != nullptr ? clock : &base::RealClock()) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked before the list is copied into a vector, so a disabled level costs no allocation here.
  // The overload below checks again because it can be called directly, and it relies on the check
  // for a non-null handler_.
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record r{clock_->Now(), level, std::string(msg), std::move(attrs)};
  // As with any logger, a failed write has nowhere better to be reported.
  (void)handler_->Handle(r);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  // A discarding logger stays discarding, and an empty list needs no new handler.
  if (handler_ == nullptr || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
}

Logger Logger::WithGroup(std::string name) const {
  if (handler_ == nullptr || name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)), clock_);
}

Logger New(std::string_view level, std::string_view format, std::shared_ptr<Sink> out,
           std::shared_ptr<const redact::Redactor> r, base::Clock* clock) {
  auto inner =
      std::make_shared<const FormatHandler>(ParseFormat(format), ParseLevel(level), std::move(out));
  return Logger(std::make_shared<const Handler>(std::move(inner), std::move(r)), clock);
}

Logger New(std::string_view level, std::string_view format, std::ostream& out,
           std::shared_ptr<const redact::Redactor> r, base::Clock* clock) {
  // Each call creates a Sink with its own mutex, so lines are serialised only among loggers
  // derived from the same call.
  return New(level, format, StreamSink(out), std::move(r), clock);
}

}  // namespace dovevav::logging
