/*
 * Turns log records into single lines and writes them out. FormatRecord builds the whole line in
 * memory, walking groups recursively: the JSON helpers nest objects, while the text helpers carry
 * a dotted key prefix down. Handle then gives the finished line to the Sink, whose mutex is held
 * for the whole write callback. WithAttrs and WithGroup leave the existing handler alone; they
 * copy it, change the copy's scope list and share the same sink.
 */
#include "internal/logging/format.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ostream>

#include "internal/base/strings.h"

namespace dovevav::logging {

namespace {

// The shared decoder: the rune and its length, or -1 and 1 when invalid.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  uint32_t r = 0;
  const size_t n = base::DecodeRune(s, i, &r);
  // The rune is returned signed so that -1, which no code point equals, can mark a failed decode;
  // NeedsQuoting tests for r < 0.
  if (n == 0) return {-1, 1};
  return {static_cast<int32_t>(r), n};
}

void AppendJsonString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, /*wire=*/false);
}

bool IsUnicodeSpaceOrControl(int32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || r == 0x205F || r == 0x3000 || r == 0xFEFF;
}

// Whether a text value or key must be quoted in a text line.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quotes, so C:\dir stays bare while "a b" and "a=b" are
      // quoted. The <= ' ' test also catches newlines, which would otherwise split a record over
      // two lines.
      if (b != '\\' && (b <= ' ' || b == '=' || b == '"' || b == 0x7F)) return true;
      ++i;
      continue;
    }
    const auto [r, len] = DecodeRune(s, i);
    if (r < 0 || IsUnicodeSpaceOrControl(r)) return true;
    i += len;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", f);
}

// A group is written only if something inside it is.
bool HasOutput(const Attr& a) {
  // Only groups can count as empty: an empty string still prints, but a group holding nothing
  // except empty groups does not.
  if (a.value.kind() != Value::Kind::kGroup) return true;
  for (const Attr& m : a.value.Group()) {
    if (HasOutput(m)) return true;
  }
  return false;
}

void AppendJsonValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      AppendJsonString(out, v.String());
      break;
    case Value::Kind::kInt64:
      out += std::to_string(v.Int64());
      break;
    case Value::Kind::kUint64:
      out += std::to_string(v.Uint64());
      break;
    case Value::Kind::kFloat64:
      // JSON has no literal for NaN or infinity, so those are written as strings.
      if (std::isfinite(v.Float64())) {
        out += FloatText(v.Float64());
      } else {
        AppendJsonString(out, FloatText(v.Float64()));
      }
      break;
    case Value::Kind::kBool:
      out += v.Bool() ? "true" : "false";
      break;
    case Value::Kind::kDuration:
      // JSON gets the raw count, so 1.5 ms is written as 1500000, whereas text lines show 1.5ms
      // through Value::Text.
      out += std::to_string(v.Duration().count());
      break;
    case Value::Kind::kTime:
      AppendJsonString(out, LogTime(v.Time()));
      break;
    case Value::Kind::kError:
    case Value::Kind::kJson:
      if (v.kind() == Value::Kind::kJson) {
        // Appended without escaping, so an object stays an object inside the line.
        out += v.JsonText();
      } else {
        AppendJsonString(out, v.Text());
      }
      break;
    case Value::Kind::kGroup:
      break;  // written by AppendJsonAttrs
  }
}

void AppendJsonAttrs(std::string& out, const std::vector<Attr>& attrs);

void AppendJsonAttr(std::string& out, const Attr& a) {
  if (a.value.kind() == Value::Kind::kGroup) {
    if (!HasOutput(a)) return;
    if (a.key.empty()) {
      // Each member brings its own leading comma, so a keyless group's members join the enclosing
      // object without further punctuation.
      AppendJsonAttrs(out, a.value.Group());
      return;
    }
    out += ',';
    AppendJsonString(out, a.key);
    out += ":{";
    // For key g with member a=1 the buffer reaches ,"g":{,"a":1 and the erase at this offset
    // leaves ,"g":{"a":1. The HasOutput check above guarantees that there is a comma to erase.
    const size_t open = out.size();
    AppendJsonAttrs(out, a.value.Group());
    out.erase(open, 1);  // every member starts with a comma; the first one must not
    out += '}';
    return;
  }
  out += ',';
  AppendJsonString(out, a.key);
  out += ':';
  AppendJsonValue(out, a.value);
}

void AppendJsonAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) AppendJsonAttr(out, a);
}

void AppendTextAttrs(std::string& out, const std::vector<Attr>& attrs, const std::string& prefix);

void AppendTextAttr(std::string& out, const Attr& a, const std::string& prefix) {
  if (a.value.kind() == Value::Kind::kGroup) {
    if (!HasOutput(a)) return;
    // Group g inside group h passes down the prefix "h.g.", so its member a is written as h.g.a.
    AppendTextAttrs(out, a.value.Group(), a.key.empty() ? prefix : prefix + a.key + ".");
    return;
  }
  out += ' ';
  AppendTextString(out, prefix + a.key);
  out += '=';
  switch (a.value.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
    case Value::Kind::kJson:
      AppendTextString(out, a.value.Text());
      break;
    default:
      // Numbers, booleans, durations and times render without spaces, quotes or "=", so they need
      // no quoting check.
      out += a.value.Text();
  }
}

void AppendTextAttrs(std::string& out, const std::vector<Attr>& attrs, const std::string& prefix) {
  for (const Attr& a : attrs) AppendTextAttr(out, a, prefix);
}

}  // namespace

std::shared_ptr<Sink> StreamSink(std::ostream& out) {
  return std::make_shared<Sink>([&out](std::string_view line) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    // A stream's failed state persists, so later lines return this error too until the stream's
    // state is cleared.
    return out ? base::Error() : base::Error::New("write log line: stream failed");
  });
}

std::shared_ptr<Sink> FdSink(int fd) {
  return std::make_shared<Sink>([fd](std::string_view line) {
    // write may accept only part of the line, so the loop drops the n bytes taken and continues
    // with the rest. A call interrupted by a signal is simply retried.
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Wrap(base::ErrnoError(errno), "write log line");
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  });
}

// scopes_ starts with one unnamed scope and must never be empty: FormatRecord computes size() - 1
// and reads scopes_[0], and WithAttrs uses back().
FormatHandler::FormatHandler(Format format, Level min_level, std::shared_ptr<Sink> sink)
    : format_(format), min_level_(min_level), sink_(std::move(sink)), scopes_(1) {}

std::string FormatHandler::FormatRecord(const Record& record) const {
  // The attributes nest as: scope 0, then group 1 holding scope 1 and so on, with the
  // record's own attributes in the innermost scope.
  std::vector<Attr> nested = record.attrs;
  // Works from the innermost scope outwards. With a=1 in scope 0, b=2 in scope 1 named g, and c=3
  // on the record, nested becomes g{b=2, c=3}, and the text line ends in a=1 g.b=2 g.c=3. Without
  // groups the loop does not run.
  for (size_t i = scopes_.size() - 1; i >= 1; --i) {
    std::vector<Attr> members = scopes_[i].attrs;
    members.insert(members.end(), nested.begin(), nested.end());
    nested = {Group(scopes_[i].group, std::move(members))};
  }
  const std::vector<Attr>& top = scopes_[0].attrs;

  std::string out;
  out.reserve(256);
  if (format_ == Format::kJson) {
    out += "{\"time\":";
    AppendJsonString(out, LogTime(record.time));
    out += ",\"level\":\"";
    out += LevelName(record.level);
    out += "\",\"msg\":";
    AppendJsonString(out, record.message);
    AppendJsonAttrs(out, top);
    AppendJsonAttrs(out, nested);
    out += "}\n";
  } else {
    out += "time=";
    out += LogTime(record.time);
    out += " level=";
    out += LevelName(record.level);
    out += " msg=";
    AppendTextString(out, record.message);
    AppendTextAttrs(out, top, "");
    AppendTextAttrs(out, nested, "");
    out += '\n';
  }
  return out;
}

base::Error FormatHandler::Handle(const Record& record) const {
  // Formatting finishes before Write takes the lock, so threads wait on each other only for
  // output. The level is not checked here; callers ask Enabled first.
  return sink_->Write(FormatRecord(record));
}

std::shared_ptr<const RecordHandler> FormatHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<FormatHandler>(*this);
  // back() is the innermost open group, so attributes attached after WithGroup land inside it.
  auto& scope = h->scopes_.back().attrs;
  scope.insert(scope.end(), attrs.begin(), attrs.end());
  return h;
}

std::shared_ptr<const RecordHandler> FormatHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<FormatHandler>(*this);
  if (!name.empty()) h->scopes_.push_back(Scope{std::move(name), {}});
  return h;
}

}  // namespace dovevav::logging
