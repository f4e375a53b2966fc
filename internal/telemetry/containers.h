// The rules that turn the container engine's wording into the snapshot's: normalised
// container states and health, the proxy state derived from the proxy container, and a
// container's CPU percentage from one two-reading stats sample. Kept apart from the engine
// client so they can be checked on plain values.
//
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovevav::telemetry {

// The engine's state lower-cased when it is one of "created", "running", "restarting",
// "exited", "paused", "dead"; otherwise "unknown".
std::string NormalizeContainerState(std::string_view engine_state);

// "none" without a health record or with an empty status; the status lower-cased when it is
// one of "none", "healthy", "starting", "unhealthy"; otherwise "unknown".
std::string NormalizeHealth(const std::optional<std::string>& status);

// The proxy record's state for the proxy container's normalised state: "running",
// "creating", "stopped", "failed" or "unknown".
std::string ProxyStateFor(std::string_view normalized_state);

// cpuDelta ÷ systemDelta × online CPUs (1 when not reported) × 100; 0 when either delta is
// not positive or the result is negative. No upper bound: four busy processors read ~400.
double ContainerCPUPercent(int64_t total_usage, int64_t pre_total_usage, int64_t system_usage,
                           int64_t pre_system_usage, int64_t online_cpus);

}  // namespace dovevav::telemetry
