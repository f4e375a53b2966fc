// Parsers for the kernel's pseudo-files and the distribution's status files that the host
// collector reads. Each takes the file's text and returns plain figures, so the rules can be
// tested on literal fixtures without a file system. Error texts are the causes that the
// collector wraps with the file name ("parse /proc/uptime: <cause>").
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace dovevav::telemetry {

// Whitespace-separated fields, as the kernel's tables are laid out.
std::vector<std::string_view> Fields(std::string_view s);

// Number parsing with the strictness the host files need: the whole text must be the number.
// Floats must be finite (a NaN or infinity cannot be encoded in JSON or truncated to an
// integer). Errors read `parsing "x": invalid syntax` or `... value out of range`.
base::Result<uint64_t> ParseUint(std::string_view s);
base::Result<int64_t> ParseInt(std::string_view s);  // optional leading sign
base::Result<double> ParseFloat(std::string_view s);

// /proc/uptime: whole seconds since boot (the first field, truncated). Errors (complete
// texts): "read /proc/uptime: empty" or "parse /proc/uptime: <cause>".
base::Result<int64_t> ParseUptime(std::string_view text);

// /proc/loadavg: the 1, 5 and 15 minute averages. On error `out` keeps the values parsed
// before the failing field. Errors: "parse /proc/loadavg: expected 3 values, got N" or
// "parse /proc/loadavg field I: <cause>" (complete texts, not causes).
base::Error ParseLoadAverage(std::string_view text, std::array<double, 3>* out);

// One aggregate CPU reading from /proc/stat, in clock ticks.
struct CPUTicks {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle + iowait
};
// Reads the "cpu " line's fields (the label already removed).
CPUTicks ParseCPULine(std::string_view fields_after_label);
// Usage in percent between two readings: 0 when the total did not grow, else
// (Δtotal − Δidle) ÷ Δtotal × 100 clamped to 0..100.
double CPUUsagePercent(const CPUTicks& prev, const CPUTicks& cur);

// /proc/meminfo figures in bytes.
struct MemoryFigures {
  int64_t total = 0;
  int64_t available = 0;
  int64_t used = 0;       // total − available, never below 0
  int64_t swap_used = 0;  // SwapTotal − SwapFree, never below 0
};
MemoryFigures ParseMeminfo(std::string_view text);

// /proc/net/dev byte counters summed over the host's own interfaces: the loopback and the
// container bridges and their virtual pairs ("docker*", "br-*", "veth*") are left out.
struct NetworkTotals {
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};
NetworkTotals ParseNetDev(std::string_view text);
// True for interfaces whose traffic is not the host's own.
bool IsContainerOrLoopbackInterface(std::string_view name);

// os-release key/value pairs. Values lose every leading and trailing double quote and
// nothing else; a later key overwrites an earlier one.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

// update-notifier's "updates-available" summary: the number on a line that mentions
// "security" is the security count, on a line that mentions "update" the available count;
// a later line of the same kind wins.
struct UpdateCounts {
  int64_t available = 0;
  int64_t security = 0;
};
UpdateCounts ParseUpdatesAvailable(std::string_view text);

}  // namespace dovevav::telemetry
