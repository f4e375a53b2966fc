/*
 * Turns the text of kernel and distribution status files into plain figures and maps. ForEachLine
 * cuts text into lines and Fields cuts it into words, both as views into the caller's buffer;
 * ParseUint, ParseInt and ParseFloat then turn words into numbers under the same whole-text rule.
 * Uptime and load average report bad input as an error, while the CPU, memory, network, os-release
 * and update parsers skip what they can't read and carry on.
 */
#include "internal/telemetry/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "internal/base/strings.h"

namespace dovevav::telemetry {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

base::Error SyntaxError(std::string_view s) {
  return base::Errorf("parsing {}: invalid syntax", base::Quote(s));
}
base::Error RangeError(std::string_view s) {
  return base::Errorf("parsing {}: value out of range", base::Quote(s));
}

// Calls f(line) for each line of text split at line feeds.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  // A final line feed does not produce an extra empty line, but blank lines in between are passed
  // on: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Adds without wrapping past the largest int64: counters this large are nonsense anyway, and
// a wrapped negative figure would read as a valid (but wrong) value on the control plane.
int64_t SaturatingInt64(uint64_t v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > kMax ? kMax : v);
}

int64_t DifferenceOrZero(int64_t a, int64_t b) {
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d) || d < 0) return 0;
  return d;
}

}  // namespace

// The views point into s, so the text must outlive the returned vector. A run of whitespace counts
// as one separator, and empty fields never appear.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

enum class DigitsStatus { kOk, kSyntax, kRange };

// Unsigned decimal digits only, the whole text.
DigitsStatus ParseDigits(std::string_view s, uint64_t* v) {
  // The first character must be a digit, so "-5" is a syntax error here, and so is the second sign
  // of "+-5" when ParseInt passes on the rest.
  if (s.empty() || s[0] < '0' || s[0] > '9') return DigitsStatus::kSyntax;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
  // from_chars moves p past all the digits even when the value overflows. Testing p first makes
  // twenty nines followed by "x" a syntax error, not a range error.
  if (p != s.data() + s.size()) return DigitsStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) return DigitsStatus::kRange;
  if (ec != std::errc()) return DigitsStatus::kSyntax;
  return DigitsStatus::kOk;
}

}  // namespace

base::Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  switch (ParseDigits(s, &v)) {
    case DigitsStatus::kOk:
      return v;
    case DigitsStatus::kRange:
      return RangeError(s);
    case DigitsStatus::kSyntax:
      break;
  }
  return SyntaxError(s);
}

base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag = 0;
  const DigitsStatus st = ParseDigits(digits, &mag);
  if (st == DigitsStatus::kSyntax) return SyntaxError(s);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative number may be one larger in magnitude: "-9223372036854775808" passes, while the
  // same digits without the sign are out of range.
  if (st == DigitsStatus::kRange || mag > kMax + (negative ? 1 : 0)) return RangeError(s);
  if (!negative) return static_cast<int64_t>(mag);
  return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
}

base::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // from_chars takes no '+' and would read "inf"/"nan": both are refused below.
  if (body.empty() || body[0] == '+') return SyntaxError(s);
  double v = 0;
  const auto [p, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return SyntaxError(s);
  if (ec == std::errc::result_out_of_range) return RangeError(s);
  if (ec != std::errc()) return SyntaxError(s);
  if (!std::isfinite(v)) return SyntaxError(s);
  return v;
}

base::Result<int64_t> ParseUptime(std::string_view text) {
  const auto fields = Fields(text);
  if (fields.empty()) return base::Error::New("read /proc/uptime: empty");
  auto secs = ParseFloat(fields[0]);
  if (!secs.ok()) return base::Wrap(secs.error(), "parse /proc/uptime");
  // Truncation toward zero; values an int64 cannot hold are refused rather than undefined.
  if (*secs >= 9223372036854775807.0 || *secs < -9223372036854775808.0) {
    return base::Wrap(RangeError(fields[0]), "parse /proc/uptime");
  }
  // As a double the upper bound above is 2^63, one more than an int64 holds, hence the >= there. A
  // value of 12345.67 becomes 12345.
  return static_cast<int64_t>(*secs);
}

base::Error ParseLoadAverage(std::string_view text, std::array<double, 3>* out) {
  const auto fields = Fields(text);
  if (fields.size() < 3) {
    return base::Errorf("parse /proc/loadavg: expected 3 values, got {}", fields.size());
  }
  for (size_t i = 0; i < 3; ++i) {
    auto v = ParseFloat(fields[i]);
    if (!v.ok()) return base::Wrap(v.error(), "parse /proc/loadavg field {}", i);
    (*out)[i] = *v;
  }
  return {};
}

// Fields are known by position, so the label must be gone: left in, it would be skipped as
// unparseable but shift idle and iowait by one. "100 0 50 800 50" gives total 1000 and idle 850.
CPUTicks ParseCPULine(std::string_view fields_after_label) {
  CPUTicks t;
  const auto fields = Fields(fields_after_label);
  for (size_t i = 0; i < fields.size(); ++i) {
    auto v = ParseUint(fields[i]);
    // The index still moves past an unreadable field, so the idle columns keep their place.
    if (!v.ok()) continue;
    t.total += *v;
    if (i == 3 || i == 4) t.idle += *v;  // idle, iowait
  }
  return t;
}

// Going from total 1000 and idle 850 to total 1200 and idle 1000 gives (200 − 150) ÷ 200, or 25
// percent. The early return also rules out a division by zero.
double CPUUsagePercent(const CPUTicks& prev, const CPUTicks& cur) {
  if (cur.total <= prev.total) return 0;
  const uint64_t dtotal = cur.total - prev.total;
  const uint64_t didle = cur.idle - prev.idle;  // wraps when idle went back: clamped below
  const double pct = (static_cast<double>(dtotal) - static_cast<double>(didle)) /
                     static_cast<double>(dtotal) * 100;
  if (pct < 0) return 0;
  if (pct > 100) return 100;
  return pct;
}

// Lines may come in any order, and a repeated key keeps its last readable value. A key that is
// missing or unreadable leaves its figure at 0.
MemoryFigures ParseMeminfo(std::string_view text) {
  int64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const auto fields = Fields(line.substr(colon + 1));
    if (fields.empty()) return;
    auto kb = ParseInt(fields[0]);
    int64_t bytes = 0;
    // Values are in units of 1024 bytes, so 2048 becomes 2097152. A product too large for int64
    // drops the line.
    if (!kb.ok() || __builtin_mul_overflow(*kb, int64_t{1024}, &bytes)) return;
    if (key == "MemTotal")
      total = bytes;
    else if (key == "MemAvailable")
      available = bytes;
    else if (key == "SwapTotal")
      swap_total = bytes;
    else if (key == "SwapFree")
      swap_free = bytes;
  });
  MemoryFigures m;
  m.total = total;
  m.available = available;
  m.used = DifferenceOrZero(total, available);
  m.swap_used = DifferenceOrZero(swap_total, swap_free);
  return m;
}

bool IsContainerOrLoopbackInterface(std::string_view name) {
  return name == "lo" || base::HasPrefix(name, "docker") || base::HasPrefix(name, "br-") ||
         base::HasPrefix(name, "veth");
}

NetworkTotals ParseNetDev(std::string_view text) {
  uint64_t rx = 0, tx = 0;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    // The table's two heading lines hold no colon and drop out here.
    if (colon == std::string_view::npos) return;
    if (IsContainerOrLoopbackInterface(base::TrimSpace(line.substr(0, colon)))) return;
    const auto fields = Fields(line.substr(colon + 1));
    // Eight receive columns come before the transmit ones, so bytes received are at index 0, bytes
    // sent at index 8, and nine fields are the minimum.
    if (fields.size() < 9) return;
    rx += ParseUint(fields[0]).value_or(0);
    tx += ParseUint(fields[8]).value_or(0);
  });
  return {SaturatingInt64(rx), SaturatingInt64(tx)};
}

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    // Only the first equals sign splits the line, so a value such as "a?b=c" stays whole.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out[std::string(base::TrimSpace(line.substr(0, eq)))] = std::string(value);
  });
  return out;
}

UpdateCounts ParseUpdatesAvailable(std::string_view text) {
  UpdateCounts c;
  ForEachLine(text, [&](std::string_view line) {
    const auto fields = Fields(line);
    for (size_t i = 0; i < fields.size(); ++i) {
      auto n = ParseInt(fields[i]);
      if (!n.ok()) continue;
      std::vector<std::string> rest(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end());
      const std::string phrase = base::ToLower(base::Join(rest, " "));
      // Security is tested first because such a line can mention updates as well: "2 of these
      // updates are security updates" sets security to 2 and leaves available alone.
      if (phrase.find("security") != std::string::npos) {
        c.security = *n;
      } else if (phrase.find("update") != std::string::npos) {
        c.available = *n;
      }
      // Only the first integer on a line is used. This ends the work on that line, not the whole
      // parse.
      return;
    }
  });
  return c;
}

}  // namespace dovevav::telemetry
