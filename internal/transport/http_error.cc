/*
 * Turns a response into an HTTPError value that carries its status, its path, an error code and
 * message, and how long the peer asked callers to wait. ReadHTTPError drives the rest: it reads a
 * bounded part of the body, tries it as a JSON error document, falls back to plain text, then
 * hands a Retry-After header to ParseRetryAfter. That accepts a number of seconds or a date, and
 * dates go through ParseHTTPDate, which tries three layouts with a Cursor and lets MakeTime check
 * the ranges. No state is kept between calls, and the current time is passed in.
 */
#include "internal/transport/http_error.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include "internal/base/calendar.h"
#include "internal/base/strings.h"
#include "internal/protocol/limits.h"
#include "internal/protocol/rawjson.h"

namespace dovevav::transport {

std::string HTTPError::Text() const {
  return fmt::format("{}: HTTP {} {}: {}", Path, StatusCode, Code, Message);
}

// The detail is a heap copy, so it does not depend on how long this object lives.
base::Error HTTPError::ToError() const {
  return base::Error::WithDetail(Text(), std::make_shared<HTTPError>(*this));
}

namespace {

// {"error": {"code": "...", "message": "..."}} as a whole document; false when the bytes are
// anything else or a member has the wrong kind.
bool ParseErrorBody(std::string_view text, std::string* code, std::string* message) {
  if (!protocol::CheckJson(text).ok()) return false;
  auto outer = protocol::RawMembers(text, "protocol.ErrorBody");
  if (!outer.ok()) return false;
  const auto* error = protocol::FindRawMember(*outer, "error");
  // A document without "error" still succeeds with both outputs untouched; ReadHTTPError notices
  // the empty code and uses the raw text, so a body of {} gives the message "{}".
  if (error == nullptr) return true;
  auto inner = protocol::RawMembers(error->value, "protocol.ErrorDetail");
  if (!inner.ok()) return false;
  // An absent or null member leaves its output as it was. The code is stored before the message is
  // examined, so the outputs count only when the result is true.
  for (auto [name, out] : {std::pair{"code", code}, std::pair{"message", message}}) {
    const auto* m = protocol::FindRawMember(*inner, name);
    if (m == nullptr || protocol::RawKind(m->value) == "null") continue;
    auto s = protocol::DecodeRawString(m->value);
    if (!s) return false;
    *out = std::move(*s);
  }
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

// A small cursor over the date text; every step fails softly.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    // substr clamps to what is left, so a text that is too short compares unequal instead of being
    // read past its end.
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int* out) {
    // Nothing is consumed or stored unless all n digits are there. Callers ask for at most four,
    // so v cannot overflow.
    if (s_.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  // One or two digits.
  bool ShortNumber(int* out) {
    if (!Digits(1, out)) return false;
    int second;
    // "6 " gives 6 and "16" gives 16; a third digit is left in place, where the caller's next
    // Literal rejects it.
    if (!s_.empty() && s_[0] >= '0' && s_[0] <= '9' && Digits(1, &second))
      *out = *out * 10 + second;
    return true;
  }
  // Only the spelling is matched; which day it was is not reported to the caller.
  bool ShortDay() {  // "Mon"
    for (auto d : kDays) {
      if (s_.size() >= 3 && base::EqualFold(s_.substr(0, 3), d.substr(0, 3))) {
        s_.remove_prefix(3);
        return true;
      }
    }
    return false;
  }
  bool LongDay() {  // "Monday"
    for (auto d : kDays) {
      if (s_.size() >= d.size() && base::EqualFold(s_.substr(0, d.size()), d)) {
        s_.remove_prefix(d.size());
        return true;
      }
    }
    return false;
  }
  bool Month(int* out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (s_.size() >= 3 && base::EqualFold(s_.substr(0, 3), kMonths[i])) {
        s_.remove_prefix(3);
        *out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool Clock(int* h, int* m, int* sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec);
  }
  bool Zone() { return Literal("GMT") || Literal("UTC"); }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// The month must already be 1 to 12, as Cursor::Month yields. The fields come from digits and
// cannot be negative, so only the day needs a lower bound. A seconds value of 60 is refused.
bool MakeTime(int year, int month, int day, int h, int m, int s, base::SystemTime* out) {
  const auto mon = static_cast<unsigned>(month);
  if (day < 1 || static_cast<unsigned>(day) > base::DaysInMonth(year, mon) || h > 23 || m > 59 ||
      s > 59) {
    return false;
  }
  // 06 Nov 1994 08:49:37 is day 9075 since 1970: 9075 * 86400 + 31777 = 784111777.
  const int64_t secs = base::DaysFromCivil(year, mon, static_cast<unsigned>(day)) * 86400 +
                       int64_t{h} * 3600 + int64_t{m} * 60 + s;
  // Years past 2262 or before 1678 do not fit a nanosecond clock: saturate rather than wrap.
  constexpr int64_t kMaxSecs = std::numeric_limits<base::Duration::rep>::max() / 1'000'000'000;
  *out = secs >= kMaxSecs    ? base::SystemTime::max()
         : secs <= -kMaxSecs ? base::SystemTime::min()
                             : base::SystemTime(std::chrono::seconds(secs));
  return true;
}

}  // namespace

// Each layout starts a new Cursor because a failed attempt may have consumed part of the text.
// Once a layout matches, MakeTime's verdict is final and no other layout is tried.
bool ParseHTTPDate(std::string_view text, base::SystemTime* out) {
  int year, month, day, h, m, s;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c(text);
    if (c.ShortDay() && c.Literal(", ") && c.Digits(2, &day) && c.Literal(" ") && c.Month(&month) &&
        c.Literal(" ") && c.Digits(4, &year) && c.Literal(" ") && c.Clock(&h, &m, &s) &&
        c.Literal(" ") && c.Zone() && c.Done()) {
      return MakeTime(year, month, day, h, m, s, out);
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx.
    Cursor c(text);
    if (c.LongDay() && c.Literal(", ") && c.Digits(2, &day) && c.Literal("-") && c.Month(&month) &&
        c.Literal("-") && c.Digits(2, &year) && c.Literal(" ") && c.Clock(&h, &m, &s) &&
        c.Literal(" ") && c.Zone() && c.Done()) {
      return MakeTime(year + (year >= 69 ? 1900 : 2000), month, day, h, m, s, out);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994" (the day may be padded with a space)
    Cursor c(text);
    // The comma operator discards the result of the optional padding: in "Nov  6" it eats the
    // second space, in "Nov 16" it matches nothing. This layout names no zone, so the time is
    // taken as UTC like the others.
    if (c.ShortDay() && c.Literal(" ") && c.Month(&month) && c.Literal(" ") &&
        (c.Literal(" "), c.ShortNumber(&day)) && c.Literal(" ") && c.Clock(&h, &m, &s) &&
        c.Literal(" ") && c.Digits(4, &year) && c.Done()) {
      return MakeTime(year, month, day, h, m, s, out);
    }
  }
  return false;
}

// Zero stands for no usable delay: an empty, malformed or negative value, or a date not after
// `now`. Results never exceed kCapSeconds.
base::Duration ParseRetryAfter(std::string_view value, base::SystemTime now) {
  const std::string_view v = base::TrimSpace(value);
  if (v.empty()) return base::Duration::zero();
  std::string_view digits = v;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  constexpr int64_t kCapSeconds = protocol::kMaxPeerDelaySeconds;
  // Unsigned, so that one sign is all a number may have ("+-5" is not a number).
  uint64_t secs = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // from_chars stops at the first character that is not a digit, so the end check is what keeps
  // "5s" from counting as 5.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    if (v.front() == '-') return base::Duration::zero();  // negative (or "-0")
    if (secs > static_cast<uint64_t>(kCapSeconds)) return std::chrono::seconds(kCapSeconds);
    return std::chrono::seconds(static_cast<int64_t>(secs));
  }
  base::SystemTime when;
  if (!ParseHTTPDate(v, &when)) return base::Duration::zero();
  if (when <= now) return base::Duration::zero();
  // Compared in seconds: `when - now` can overflow for a far-future date and a past `now`.
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()) -
                    std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  if (wait >= std::chrono::seconds(kCapSeconds)) return std::chrono::seconds(kCapSeconds);
  // Below the cap the two times are close enough to subtract directly, which keeps fractions: from
  // 08:49:30.5 to 08:49:37 is 6.5 s, though `wait` says 7.
  return std::chrono::duration_cast<base::Duration>(when - now);
}

HTTPError ReadHTTPError(const Response& response, std::string_view path, base::SystemTime now) {
  HTTPError e;
  e.StatusCode = response.status;
  e.Path = std::string(path);
  std::string bytes;
  if (response.body) {
    // A failure part-way leaves what was read; the status is what matters.
    char buf[16384];
    // Asking for no more than the remaining room keeps the text within kMaxErrorBody. Read gives 0
    // at the end of the body.
    while (bytes.size() < kMaxErrorBody) {
      auto n = response.body->Read(buf, std::min(sizeof buf, kMaxErrorBody - bytes.size()));
      if (!n.ok() || *n == 0) break;
      bytes.append(buf, *n);
    }
  }
  std::string code, message;
  // Without a code the parsed message is dropped too, and the start of the trimmed body becomes
  // the message, as for a plain-text or HTML error page.
  if (ParseErrorBody(bytes, &code, &message) && !code.empty()) {
    e.Code = std::move(code);
    e.Message = std::move(message);
  } else {
    e.Message = std::string(base::TrimSpace(bytes).substr(0, 200));
  }
  if (response.HasHeader("Retry-After")) {
    e.RetryAfter = ParseRetryAfter(response.Header("Retry-After"), now);
  }
  return e;
}

}  // namespace dovevav::transport
