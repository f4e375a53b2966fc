/*
 * Translates engine values into snapshot values without keeping any state. ProxyStateFor compares
 * case-sensitively, so its input has to pass through NormalizeContainerState first.
 */
#include "internal/telemetry/containers.h"

#include "internal/base/strings.h"

namespace dovevav::telemetry {

namespace {

// Signed differences of engine counters, wrapping like the engine's own 64-bit arithmetic
// instead of overflowing.
int64_t WrappingSub(int64_t a, int64_t b) {
  // Unsigned subtraction is defined modulo 2^64, whereas overflow in the signed form would be
  // undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

std::string NormalizeContainerState(std::string_view engine_state) {
  std::string s = base::ToLower(engine_state);
  for (const char* known : {"created", "running", "restarting", "exited", "paused", "dead"}) {
    if (s == known) return s;
  }
  return "unknown";
}

std::string NormalizeHealth(const std::optional<std::string>& status) {
  if (!status || status->empty()) return "none";
  std::string s = base::ToLower(*status);
  for (const char* known : {"none", "healthy", "starting", "unhealthy"}) {
    if (s == known) return s;
  }
  return "unknown";
}

std::string ProxyStateFor(std::string_view state) {
  if (state == "running") return "running";
  if (state == "created" || state == "restarting") return "creating";
  if (state == "exited" || state == "paused") return "stopped";
  if (state == "dead") return "failed";
  return "unknown";
}

double ContainerCPUPercent(int64_t total_usage, int64_t pre_total_usage, int64_t system_usage,
                           int64_t pre_system_usage, int64_t online_cpus) {
  const auto cpu_delta = static_cast<double>(WrappingSub(total_usage, pre_total_usage));
  const auto system_delta = static_cast<double>(WrappingSub(system_usage, pre_system_usage));
  // Covers counters that stood still or went backwards, and keeps the division below from meeting
  // a zero divisor.
  if (cpu_delta <= 0 || system_delta <= 0) return 0;
  const double cpus = online_cpus > 0 ? static_cast<double>(online_cpus) : 1.0;
  // The system delta spans all processors, hence the scaling: a container delta of 50 against a
  // system delta of 400 on 4 processors gives 50 / 400 * 4 * 100 = 50 percent.
  const double pct = cpu_delta / system_delta * cpus * 100;
  return pct < 0 ? 0 : pct;
}

}  // namespace dovevav::telemetry
