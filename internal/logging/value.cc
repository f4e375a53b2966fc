/*
 * Builds attribute values and renders them as text. Groups and JSON are held behind shared
 * pointers to const data, so copies of a Value share them and cannot alter each other. Text picks
 * a rendering by kind and recurses into groups; DurationText and LogTime supply the forms for
 * durations and times, and the formatter also calls LogTime for each record's own timestamp.
 */
#include "internal/logging/value.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace dovevav::logging {

Value::Value(std::initializer_list<Attr> group)
    : v_(std::in_place_type<std::shared_ptr<const std::vector<Attr>>>,
         std::make_shared<const std::vector<Attr>>(group)) {}

Value::Value(std::vector<Attr> group)
    : v_(std::in_place_type<std::shared_ptr<const std::vector<Attr>>>,
         std::make_shared<const std::vector<Attr>>(std::move(group))) {}

namespace {

// Kept as text: the redactor and both line formats need it, and the value's member order is
// then fixed whatever kind of JSON value it came from.
template <typename J>
std::shared_ptr<const std::string> CompactJson(const J& j) {
  // Indent -1 gives compact output without line breaks, which keeps a record on one line. The
  // replace handler substitutes invalid UTF-8; the default one would throw from inside a logging
  // call.
  return std::make_shared<const std::string>(
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

Value Value::FromJson(const base::Json& j) {
  Value v;
  v.v_.emplace<std::shared_ptr<const std::string>>(CompactJson(j));
  return v;
}

Value Value::FromJson(const base::OrderedJson& j) {
  Value v;
  v.v_.emplace<std::shared_ptr<const std::string>>(CompactJson(j));
  return v;
}

namespace {

std::string FloatText(double f) {
  // Handled before fmt, which would spell these values nan and inf.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", f);
}

// Go's fmtFrac/fmtInt: the fraction of v below 10^prec without trailing zeros.
void AppendFrac(std::string& out, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Digits are taken from the right, and printing starts at the first non-zero one. With v =
    // 1050 and prec = 3 the last 0 is dropped, "05" is kept, ".05" goes in front of out, and v is
    // left as the integer part 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits + out;
}

}  // namespace

std::string DurationText(base::Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing, as its magnitude
  // does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000) {
    // Below one second: the largest of ns, µs and ms that keeps a non-zero integer part.
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    AppendFrac(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    // Built from right to left. 5400.5 seconds gives ".5s", then "0.5s", then "30m0.5s" and
    // finally "1h30m0.5s". Hours are not split into days.
    out = "s";
    AppendFrac(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string LogTime(base::SystemTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Integer division truncates towards zero, so times before the epoch are adjusted to round down.
  // For ms = -1 this gives secs = -1 and frac = 999, which keeps frac within 0 to 999.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  // localtime_r fills the local tm, so threads formatting at the same time do not share a result
  // buffer.
  localtime_r(&secs, &tm);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  // The offset is in seconds east of UTC: 19800 gives +05:30. The sign is taken off first so that
  // the division and remainder work on a positive number.
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kString:
      return String();
    case Kind::kInt64:
      return std::to_string(Int64());
    case Kind::kUint64:
      return std::to_string(Uint64());
    case Kind::kFloat64:
      return FloatText(Float64());
    case Kind::kBool:
      return Bool() ? "true" : "false";
    case Kind::kDuration:
      return DurationText(Duration());
    case Kind::kTime:
      return LogTime(Time());
    case Kind::kError:
      return Err() ? Err().Message() : "<nil>";
    case Kind::kJson:
      return JsonText();
    case Kind::kGroup: {
      std::string out = "[";
      for (const Attr& a : Group()) {
        // The opening bracket makes the size 1, so a larger size means a member is already there
        // and a space is due: [a=1 b=2].
        if (out.size() > 1) out += ' ';
        out += a.key + "=" + a.value.Text();
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace dovevav::logging
