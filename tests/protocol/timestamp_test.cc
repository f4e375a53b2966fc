/*
 * Checks the conversion between clock times and RFC 3339 text. FormatTime writes UTC with three
 * decimals; ParseTime accepts other offsets and precisions. ParseInstant keeps plain seconds and
 * nanoseconds, which hold years the clock cannot, and for those ParseTime returns the nearest end
 * of the clock's range instead of an error.
 */
#include "internal/protocol/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace dovevav::protocol {
namespace {

using namespace std::chrono;

// Builds a clock time from Unix seconds plus nanoseconds. The cast drops what is finer than the
// clock's tick, so expected values also compare on clocks coarser than a nanosecond.
base::SystemTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return base::SystemTime(
      duration_cast<base::SystemTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(TimestampTest, FormatTime) {
  EXPECT_EQ(FormatTime(At(1797254100)), "2026-12-14T13:15:00.000Z");
  EXPECT_EQ(FormatTime(At(1797254100, 120'000'000)), "2026-12-14T13:15:00.120Z");
  // Truncated, never rounded.
  EXPECT_EQ(FormatTime(At(1797254100, 999'999'999)), "2026-12-14T13:15:00.999Z");
  EXPECT_EQ(FormatTime(At(0)), "1970-01-01T00:00:00.000Z");
  // Half a second before the epoch: the time rounds down to 23:59:59 and the decimals count up
  // from there.
  EXPECT_EQ(FormatTime(At(-1, 500'000'000)), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(FormatTime(At(951782400)), "2000-02-29T00:00:00.000Z");
}

TEST(TimestampTest, ParseTimeAcceptsOwnFormatAndRFC3339) {
  struct Case {
    std::string text;
    base::SystemTime want;
  };
  const int64_t base = 1767323045;  // 2026-01-02T03:04:05Z
  // An offset is taken off to reach UTC: 03:04:05 at +02:00 is base - 7200, and at -01:30 it is
  // base + 5400. A fraction of .1 means 100 ms, digits past the ninth are dropped, and a comma may
  // stand for the point.
  const std::vector<Case> cases = {
      {"2026-01-02T03:04:05Z", At(base)},
      {"2026-01-02T03:04:05.120Z", At(base, 120'000'000)},
      {"2026-01-02T03:04:05.123456+02:00", At(base - 7200, 123'456'000)},
      {"2026-01-02T03:04:05.1-01:30", At(base + 5400, 100'000'000)},
      {"2026-01-02T03:04:05.123456789123Z", At(base, 123'456'789)},
      {"2026-01-02T03:04:05,5Z", At(base, 500'000'000)},
      {"2026-01-02T03:04:05+00:00", At(base)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
  };
  for (const auto& c : cases) {
    auto r = ParseTime(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Another zone prints as its UTC equivalent.
  EXPECT_EQ(FormatTime(*ParseTime("2026-01-02T03:04:05.123456+02:00")), "2026-01-02T01:04:05.123Z");
}

TEST(TimestampTest, ParseTimeRejects) {
  struct Case {
    std::string text, want;
  };
  // Text that does not fit the layout is reported with the unread rest and the layout piece
  // expected there; a number out of range names the field instead. 2026 is no leap year, so its 29
  // February fails, and a leap second, :60, is refused.
  const std::vector<Case> cases = {
      {"2026-01-02 03:04:05",
       "parse timestamp \"2026-01-02 03:04:05\": parsing time \"2026-01-02 03:04:05\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \" 03:04:05\" as \"T\""},
      {"",
       "parse timestamp \"\": parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \"\" as \"2006\""},
      {"2026-01-02T03:04:05",
       "parse timestamp \"2026-01-02T03:04:05\": parsing time \"2026-01-02T03:04:05\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"Z07:00\""},
      {"2026-13-02T03:04:05Z",
       "parse timestamp \"2026-13-02T03:04:05Z\": parsing time \"2026-13-02T03:04:05Z\": month "
       "out of range"},
      {"2026-02-29T03:04:05Z",
       "parse timestamp \"2026-02-29T03:04:05Z\": parsing time \"2026-02-29T03:04:05Z\": day "
       "out of range"},
      {"2026-01-02T03:04:05Zjunk",
       "parse timestamp \"2026-01-02T03:04:05Zjunk\": parsing time \"2026-01-02T03:04:05Zjunk\": "
       "extra text: \"junk\""},
      {"2026-01-02T03:04:60Z",
       "parse timestamp \"2026-01-02T03:04:60Z\": parsing time \"2026-01-02T03:04:60Z\": second "
       "out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseTime(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Refused without pinning the message: hour 25, a one-digit offset hour, a point without digits
  // and a one-digit month.
  for (const char* text : {"2026-01-02T25:00:00Z", "2026-01-02T03:04:05+2:00",
                           "2026-01-02T03:04:05.Z", "2026-1-02T03:04:05Z"}) {
    EXPECT_FALSE(ParseTime(text).ok()) << text;
  }
}

// The whole RFC 3339 range parses into 64-bit seconds; only turning it into a clock time
// clamps (Go's zero time and year 9999 are valid texts a peer sends).
TEST(TimestampTest, FullRangeParsesAndClampsToClock) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
    std::optional<system_clock::time_point> clock;  // nullopt: saturated
    // Read only when clock is empty; picks which end of the range is expected.
    bool max;
  };
  // Year 0 is a leap year, so it starts 366 * 86400 = 31622400 seconds before year 1. The
  // saturated rows suit a 64-bit clock counting nanoseconds, which reaches about 292 years either
  // side of 1970.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800, 0, std::nullopt, false},
      {"0000-01-01T00:00:00Z", -62167219200, 0, std::nullopt, false},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, std::nullopt, true},
      {"9999-12-31T23:59:59+01:00", 253402297199, 0, std::nullopt, true},
      {"1970-01-01T00:00:01.5Z", 1, 500000000, system_clock::time_point(milliseconds(1500)), false},
  };
  for (const auto& c : cases) {
    auto in = ParseInstant(c.text);
    ASSERT_TRUE(in.ok()) << c.text << ": " << in.error().Message();
    EXPECT_EQ(in->Seconds, c.seconds) << c.text;
    EXPECT_EQ(in->Nanos, c.nanos) << c.text;
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    if (c.clock) {
      EXPECT_EQ(*t, *c.clock) << c.text;
    } else {
      EXPECT_EQ(*t, c.max ? base::SystemTime::max() : base::SystemTime::min()) << c.text;
    }
  }
}

TEST(TimestampTest, RoundTrip) {
  const auto now = system_clock::now();
  auto back = ParseTime(FormatTime(now));
  ASSERT_TRUE(back.ok());
  // Formatting cuts to milliseconds, so now is floored before comparing.
  EXPECT_EQ(*back, floor<milliseconds>(now));
}

}  // namespace
}  // namespace dovevav::protocol
