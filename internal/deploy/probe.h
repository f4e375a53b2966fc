// Probes that decide whether a new colour serves: one attempt (ProbeOnce) against its
// published loopback port, and the loop around it (ProbeUntilHealthy): an optional start
// period, then probes every interval until one passes or the grace period has run out. At
// least one probe runs after the start period, however short the grace period.
//
// Probes address 127.0.0.1 (redirects are followed as any HTTP client would). Waits end early when the context ends; time is read and
// waited on through the given clock, so tests move it by hand. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/appstate/appstate.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::deploy {

inline constexpr std::string_view kProbeHTTP = "http";
inline constexpr std::string_view kProbeTCP = "tcp";
inline constexpr std::string_view kProbeNone = "none";

struct ProbeSettings {
  std::string Type;  // "http", "tcp" or "none"
  base::Duration StartPeriod{0};
  base::Duration GracePeriod = std::chrono::seconds(60);
  base::Duration Timeout = std::chrono::seconds(5);  // per probe
  base::Duration Interval = std::chrono::seconds(5);
  std::string Path;
  std::vector<int64_t> ExpectStatus{200};
};

// From the payload; absent or zero values take the defaults above.
ProbeSettings ProbeSettingsFrom(const protocol::DeployHealthCheck& hc);
// From a Pending record (after a restart): type, grace period, path and statuses; the rest
// take the defaults.
ProbeSettings ProbeSettingsFrom(const appstate::Pending& pd);

struct ProbeResult {
  bool Healthy = false;
  std::string Detail;
};

// One probe of 127.0.0.1:<port>. tcp: "tcp connect succeeded" / "tcp connect failed". http
// (any type but tcp): GET http://127.0.0.1:<port><path>, redirects followed, bounded by
// `timeout`; "status <n>" when n is accepted, "unexpected status <n>" otherwise, "probe
// request failed" when no answer came, "could not build the probe request" when the request
// cannot be formed. The body is not read.
ProbeResult ProbeOnce(const ProbeSettings& s, int port, base::Duration timeout);

// Probes until healthy ("healthy after N attempt(s)"), until the grace period is over ("N
// attempt(s), last: <detail>"), or until the context ends ("cancelled during the start
// period", "cancelled after N attempts"). Type "none" is healthy at once ("no health check
// configured").
ProbeResult ProbeUntilHealthy(const base::Context& ctx, const ProbeSettings& s, int port,
                              base::Clock& clock = base::RealClock());

}  // namespace dovevav::deploy
