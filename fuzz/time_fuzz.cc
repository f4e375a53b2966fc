// The time parsers that read peers' text: Retry-After (seconds or an HTTP-date), HTTP-dates,
// and the protocol's RFC 3339 timestamps. The first 8 bytes choose "now" (any second between
// 1970 and 2200); the rest is the text. Checked: a Retry-After delay is never negative and
// never above the cap; an HTTP-date written in its preferred form for an instant derived
// from the input reads back as that instant, and as a Retry-After reads as the time until
// then, capped; a timestamp that parses is written and read back to the same instant (at
// millisecond precision) and writes the same text again; ParseTime and ParseInstant accept
// the same texts.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/protocol/limits.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/http_error.h"

namespace {

using namespace dovevav;
using fuzz::Check;
using std::chrono::seconds;

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  constexpr int64_t kYear2200 = 7258118400;
  const int64_t now_s = static_cast<int64_t>(raw % static_cast<uint64_t>(kYear2200));
  const base::SystemTime now{seconds(now_s)};
  const std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

  const base::Duration d = transport::ParseRetryAfter(text, now);
  Check(d >= base::Duration::zero(), "negative Retry-After delay");
  Check(d <= seconds(protocol::kMaxPeerDelaySeconds), "Retry-After delay above the cap");
  base::SystemTime when;
  (void)transport::ParseHTTPDate(text, &when);

  // An HTTP-date some seconds after now, derived from the input.
  const int64_t ahead = static_cast<int64_t>((raw >> 40) % 1000) - 100;
  const std::string date = FormatHTTPDate(now_s + ahead);
  Check(transport::ParseHTTPDate(date, &when), "a written HTTP-date does not parse");
  Check(when == base::SystemTime{seconds(now_s + ahead)}, "an HTTP-date read another instant");
  const auto expect =
      ahead <= 0
          ? base::Duration::zero()
          : base::Duration(seconds(std::min<int64_t>(ahead, protocol::kMaxPeerDelaySeconds)));
  Check(transport::ParseRetryAfter(date, now) == expect, "Retry-After of a date is wrong");

  auto instant = protocol::ParseInstant(text);
  auto t = protocol::ParseTime(text);
  Check(instant.ok() == t.ok(), "ParseTime and ParseInstant disagree");
  if (!t.ok()) return 0;
  const std::string written = protocol::FormatTime(*t);
  auto back = protocol::ParseTime(written);
  Check(back.ok(), "a written timestamp does not parse");
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(*t);
  if (*t != base::SystemTime::min() && *t != base::SystemTime::max()) {
    Check(*back == base::SystemTime(ms), "a written timestamp read another instant");
  }
  Check(protocol::FormatTime(*back) == written, "write -> read -> write changed the text");
  return 0;
}
