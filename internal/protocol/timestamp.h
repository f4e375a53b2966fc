// The one timestamp format used on the wire, in the journal and in state files: UTC,
// "2026-12-14T13:15:00.120Z", always exactly three fractional digits (truncated, never
// rounded). Readers also accept RFC 3339 with a fraction of any length and a numeric offset.
//
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace dovevav::protocol {

// The instant in UTC with millisecond precision and a literal "Z".
std::string FormatTime(base::SystemTime t);

// An instant as 64-bit seconds since 1970-01-01T00:00:00Z and nanoseconds (0..999999999):
// holds the whole RFC 3339 range (years 0000..9999), which base::SystemTime (signed 64-bit
// nanoseconds, about 1677..2262) cannot.
struct Instant {
  int64_t Seconds = 0;
  int32_t Nanos = 0;

  bool operator==(const Instant&) const = default;
};

// Parses a protocol timestamp or any RFC 3339 timestamp (full range). Failure:
// `parse timestamp "<text>": parsing time ...` (the second text as Go's time package words
// it).
base::Result<Instant> ParseInstant(std::string_view text);

// The instant as a clock time, saturated to SystemTime::min()/max() outside its range (a
// token expiring in year 9999 never expires; Go's zero time "0001-01-01T00:00:00Z" lies in
// the distant past).
base::SystemTime ToSystemTime(const Instant& t);

// ParseInstant, then ToSystemTime: any valid RFC 3339 text parses; only the conversion to a
// clock time clamps.
base::Result<base::SystemTime> ParseTime(std::string_view text);

}  // namespace dovevav::protocol
