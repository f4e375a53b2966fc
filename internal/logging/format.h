// The writer behind the redacting handler: formats records as JSON lines or text lines and
// writes each record as one whole line to a sink.
//
// JSON: {"time":"2026-03-14T09:26:53.589+01:00","level":"INFO","msg":"...","key":value,...}
// with groups as nested objects. Text: time=... level=INFO msg="..." key=value group.key=value,
// a value or key quoted (Go %q style) when it is empty or holds spaces, "=", quotes or other
// special characters. Empty groups are left out; a group with an empty key is inlined.
//
// Thread-safety: FormatHandler is immutable; a Sink serialises its writes, so lines from
// concurrent records never interleave.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/logging/handler.h"

namespace dovevav::logging {

enum class Format { kJson, kText };

// A destination for whole lines.
class Sink {
 public:
  explicit Sink(std::function<base::Error(std::string_view)> write) : write_(std::move(write)) {}
  base::Error Write(std::string_view line) {
    base::MutexLock lock(mu_);
    return write_(line);
  }

 private:
  base::Mutex mu_;
  std::function<base::Error(std::string_view)> write_ GUARDED_BY(mu_);
};

// A sink that writes to a stream (which must outlive it) and flushes after every line.
std::shared_ptr<Sink> StreamSink(std::ostream& out);
// A sink that writes to a file descriptor (not owned) with write(2).
std::shared_ptr<Sink> FdSink(int fd);

class FormatHandler final : public RecordHandler {
 public:
  FormatHandler(Format format, Level min_level, std::shared_ptr<Sink> sink);

  bool Enabled(Level level) const override { return level >= min_level_; }
  base::Error Handle(const Record& record) const override;
  std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const RecordHandler> WithGroup(std::string name) const override;

  // The line Handle writes, newline included (exposed for tests).
  std::string FormatRecord(const Record& record) const;

 private:
  // Attributes attached with WithAttrs, and the groups opened with WithGroup: the attrs of
  // scope 0 are top-level, those of scope i are inside the groups of scopes 1..i.
  struct Scope {
    std::string group;
    std::vector<Attr> attrs;
  };

  Format format_;
  Level min_level_;
  std::shared_ptr<Sink> sink_;
  std::vector<Scope> scopes_;
};

}  // namespace dovevav::logging
