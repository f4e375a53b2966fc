// The one timestamp format used on the wire, in the journal and in state files: UTC,
// "2026-12-14T13:15:00.120Z", always exactly three fractional digits (truncated, never
// rounded). Readers also accept RFC 3339 with a fraction of any length and a numeric offset.
//
// Thread-safe (pure functions).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace dovevav::protocol {

// The instant in UTC with millisecond precision and a literal "Z".
std::string FormatTime(base::SystemTime t);

// Parses a protocol timestamp or any RFC 3339 timestamp and returns the instant. Failure:
// `parse timestamp "<text>": parsing time ...` (the second text as Go's time package words
// it). Instants outside what base::SystemTime can hold are rejected rather than wrapped.
base::Result<base::SystemTime> ParseTime(std::string_view text);

}  // namespace dovevav::protocol
