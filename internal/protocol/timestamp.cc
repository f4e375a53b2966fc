/*
 * Turns clock times into the fixed UTC text and reads RFC 3339 text back. Parsing works left to
 * right on a shrinking view: small helpers consume a piece only when it matches, so at a failure
 * the view still starts at the offending text and can be quoted in the message. The result is
 * first an Instant, wide enough for any four-digit year, and only the last step narrows it to a
 * clock time, clamping at the ends.
 */
#include "internal/protocol/timestamp.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "internal/base/calendar.h"
#include "internal/base/strings.h"

namespace dovevav::protocol {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Serves only as quoted text in failure messages; the parser's steps are written out by hand and
// do not read it.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Includes the bounds check, so callers may probe any index, even on an empty view.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A parse failure worded as Go's time.Parse words it, so texts match what peers log.
struct ParseFailure {
  std::string text;
};

// `rest` is the input not yet consumed and `elem` the layout piece expected there, so the message
// points at the exact spot where reading stopped.
ParseFailure CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return {fmt::format("parsing time {} as {}: cannot parse {} as {}", base::Quote(value),
                      base::Quote(kRFC3339Layout), base::Quote(rest), base::Quote(elem))};
}

ParseFailure OutOfRange(std::string_view value, std::string_view what) {
  return {fmt::format("parsing time {}: {} out of range", base::Quote(value), what)};
}

// Reads exactly two digits (or one or two when !fixed) from the front of `s`.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  // With one digit the outcome depends on `fixed`: for an hour, "7:05" gives 7 and leaves ":05",
  // while a minute written "7" is refused with nothing consumed.
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Literal(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Parses RFC 3339 (with an optional fraction of any length; a comma is accepted in place of
// the point, as Go does). The protocol's own layout is a subset of this, so one parser serves
// both. Fills `out` or returns the failure text.
bool ParseRFC3339(std::string_view value, Instant& out, std::string& err) {
  std::string_view s = value;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t year = 0;
  int64_t nanos = 0;

  auto fail = [&](ParseFailure f) {
    err = std::move(f.text);
    return false;
  };

  // Year: four digits.
  if (s.size() < 4 || !IsDigit(s, 0) || !IsDigit(s, 1) || !IsDigit(s, 2) || !IsDigit(s, 3)) {
    return fail(CannotParse(value, s, "2006"));
  }
  // The IsDigit checks above come first, so the subtraction sees digits only and the year lies in
  // 0..9999.
  year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!Literal(s, '-')) return fail(CannotParse(value, s, "-"));
  if (!GetNum(s, true, month)) return fail(CannotParse(value, s, "01"));
  if (month < 1 || month > 12) return fail(OutOfRange(value, "month"));
  if (!Literal(s, '-')) return fail(CannotParse(value, s, "-"));
  // The day is judged against its month once the whole text is read.
  if (!GetNum(s, true, day)) return fail(CannotParse(value, s, "02"));
  if (!Literal(s, 'T')) return fail(CannotParse(value, s, "T"));
  if (!GetNum(s, false, hour)) return fail(CannotParse(value, s, "15"));
  if (hour >= 24) return fail(OutOfRange(value, "hour"));
  if (!Literal(s, ':')) return fail(CannotParse(value, s, ":"));
  if (!GetNum(s, true, minute)) return fail(CannotParse(value, s, "04"));
  if (minute >= 60) return fail(OutOfRange(value, "minute"));
  if (!Literal(s, ':')) return fail(CannotParse(value, s, ":"));
  if (!GetNum(s, true, second)) return fail(CannotParse(value, s, "05"));
  if (second >= 60) return fail(OutOfRange(value, "second"));
  // A point or comma without a digit after it is not taken as a fraction; it stays in the view and
  // fails the zone check below.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
    size_t n = 1;
    // The first digit is worth 100,000,000 ns: ".12" adds 100,000,000 and 20,000,000, giving
    // 120,000,000. After nine digits the division brings the scale to 0, so the sum stays within
    // 999,999,999.
    int64_t scale = 100000000;
    for (; IsDigit(s, n); ++n) {
      // Digits past nanoseconds are read and dropped.
      if (scale > 0) {
        nanos += (s[n] - '0') * scale;
        scale /= 10;
      }
    }
    s.remove_prefix(n);
  }
  int64_t offset_seconds = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    // The size test has to come first, because it guards the reads of s[3] and s[0] and the two
    // substr calls below.
    if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) {
      return fail(CannotParse(value, s, "Z07:00"));
    }
    // These are separate views, so GetNum shortens them and not `s`, which stays whole for the
    // message and for the sign test.
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int oh = 0, om = 0;
    if (!GetNum(hh, true, oh) || !GetNum(mm, true, om)) {
      return fail(CannotParse(value, s, "Z07:00"));
    }
    // Go accepts 24 hours and 60 minutes here: some peers write them.
    if (oh > 24) return fail(OutOfRange(value, "time zone offset hour"));
    if (om > 60) return fail(OutOfRange(value, "time zone offset minute"));
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted later: 01:00
    // at +02:00 is 3600 - 7200 = -3600, 23:00 UTC on the day before.
    offset_seconds = (int64_t{oh} * 3600 + int64_t{om} * 60) * (s[0] == '-' ? -1 : 1);
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    err = fmt::format("parsing time {}: extra text: {}", base::Quote(value), base::Quote(s));
    return false;
  }
  // Needs year and month, so 2025-02-29 fails here (29 > 28) while 2024-02-29 passes. Trailing
  // text is reported ahead of a bad day.
  if (day < 1 ||
      static_cast<unsigned>(day) > base::DaysInMonth(year, static_cast<unsigned>(month))) {
    return fail(OutOfRange(value, "day"));
  }

  const int64_t secs =
      base::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  out = Instant{secs, static_cast<int32_t>(nanos)};
  return true;
}

}  // namespace

std::string FormatTime(base::SystemTime t) {
  // floor, not duration_cast, which would round times before 1970 towards zero. One nanosecond
  // before the epoch becomes -1 ms; the two corrections below turn that into 999 ms and second
  // 86399 of day -1, printed as 1969-12-31T23:59:59.999Z.
  const auto ms = std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  int64_t day_count = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    day_count -= 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day_count))};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), sod / 3600, sod / 60 % 60,
                     sod % 60, frac);
}

base::SystemTime ToSystemTime(const Instant& t) {
  using Rep = base::SystemTime::duration;
  // For a nanosecond clock this is 9223372036 whole seconds. Comparing with >= gives up the last
  // partial second so that adding up to 999,999,999 ns below cannot overflow.
  constexpr int64_t kMaxSecs =
      std::numeric_limits<Rep::rep>::max() / std::chrono::duration_cast<Rep>(seconds(1)).count();
  if (t.Seconds >= kMaxSecs) return base::SystemTime::max();
  if (t.Seconds <= -kMaxSecs) return base::SystemTime::min();
  return base::SystemTime(duration_cast<Rep>(seconds(t.Seconds)) +
                          duration_cast<Rep>(nanoseconds(t.Nanos)));
}

base::Result<Instant> ParseInstant(std::string_view text) {
  Instant t;
  std::string err;
  if (ParseRFC3339(text, t, err)) return t;
  return base::Wrap(base::Error::New(std::move(err)), "parse timestamp {}", base::Quote(text));
}

base::Result<base::SystemTime> ParseTime(std::string_view text) {
  auto t = ParseInstant(text);
  if (!t.ok()) return t.error();
  return ToSystemTime(*t);
}

}  // namespace dovevav::protocol
