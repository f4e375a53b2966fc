// Package logging: the agent's structured logger. Every record is a fixed lower-case message
// plus ordered key/value attributes, written as one JSON line (or text line) per record, and
// every record passes through the secret redactor before it is written.
//
//   auto log = logging::New("info", "json", std::cout, redactor);
//   log.Info("command finished", {{"commandId", id}, {"durationMs", 12}});
//   auto cmdLog = log.With({{"commandId", id}});
//
// Thread-safety: a Logger is an immutable handle; copies may be used from any thread, and
// lines from concurrent records never interleave.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/logging/format.h"
#include "internal/logging/handler.h"
#include "internal/logging/value.h"
#include "internal/redact/redactor.h"

namespace dovevav::logging {

// The configured level text, compared after lower-casing: "debug", "warn", "error";
// anything else means info.
Level ParseLevel(std::string_view text);
// "text" (any case) selects text lines; anything else JSON lines.
Format ParseFormat(std::string_view text);

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  // `clock` (optional, must outlive the logger) stamps the records; the real clock if null.
  explicit Logger(std::shared_ptr<const RecordHandler> handler, base::Clock* clock = nullptr);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  bool Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }

  // A logger that adds `attrs` to every record (redacted once, now).
  Logger With(std::vector<Attr> attrs) const;
  // A logger that puts every later attribute into group `name`.
  Logger WithGroup(std::string name) const;

  const std::shared_ptr<const RecordHandler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const RecordHandler> handler_;  // null: discard
  base::Clock* clock_;
};

// The agent's logger: a redacting Handler around a JSON or text writer on `out`, writing
// records of `level` and above. `clock` is optional (tests).
Logger New(std::string_view level, std::string_view format, std::shared_ptr<Sink> out,
           std::shared_ptr<const redact::Redactor> r, base::Clock* clock = nullptr);
// The same, writing to a stream that outlives the logger (std::cout for the agent).
Logger New(std::string_view level, std::string_view format, std::ostream& out,
           std::shared_ptr<const redact::Redactor> r, base::Clock* clock = nullptr);

}  // namespace dovevav::logging
