// Probes that decide whether a new colour serves: one attempt (ProbeOnce) against its
// published loopback port, and the loop around it (ProbeUntilHealthy): an optional start
// period, then probes every interval until one passes or the grace period has run out. At
// least one probe runs after the start period, however short the grace period.
//
// Probes address 127.0.0.1 and follow no redirect: a 3xx is the application's answer, held
// against the accepted statuses like any other, since the probe asks whether this colour
// serves, not where it points. Every probe and wait ends early when the context ends, so a
// shutdown never waits out a probe; time is read and waited on through the given clock, so
// tests move it by hand. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/appstate/appstate.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/docker/client.h"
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
  // For a tcp check, the engine that runs the probed container and its name: the probe
  // passes only while the engine reports it running and not restarting. Null: the socket
  // check alone.
  docker::Client* Engine = nullptr;
  std::string Container;
};

// How long a tcp check keeps its connection open: the peer must neither close nor reset it
// meanwhile. Docker's userland proxy accepts on the host port before the application
// listens and closes the connection once its own dial fails, within this window.
inline constexpr base::Duration kTCPHoldWindow = std::chrono::milliseconds(300);

// From the payload; absent or zero values take the defaults above.
ProbeSettings ProbeSettingsFrom(const protocol::DeployHealthCheck& hc);
// From a Pending record (after a restart): type, grace period, path and statuses; the rest
// take the defaults.
ProbeSettings ProbeSettingsFrom(const appstate::Pending& pd);

struct ProbeResult {
  bool Healthy = false;
  std::string Detail;
};

// One HTTP probe: GET http://127.0.0.1:<port><path> under `ctx` and within `timeout`, the
// body unread. The one probe of an application's HTTP endpoint, for the deploy and for
// "health.check" alike; each words the answer its own way.
struct HttpProbeAnswer {
  enum Outcome { kAnswered, kUnbuildable, kFailed };
  Outcome outcome = kFailed;  // kUnbuildable: the path makes no URL; kFailed: no answer came
  int64_t status = 0;         // of an answer
  bool expected = false;      // the status is one of `expect`
};
HttpProbeAnswer ProbeHTTP(const base::Context& parent, int port, const std::string& path,
                          const std::vector<int64_t>& expect, base::Duration timeout);

// One probe of 127.0.0.1:<port>. tcp: with an engine, the container must inspect as running
// ("container <name> is not running", "container <name> is restarting", "could not inspect
// container <name>"); then a connection must open ("tcp connect failed") and stay open for
// kTCPHoldWindow (or the time-out, when shorter), unclosed and unreset by the peer ("tcp
// connection closed by the peer", "tcp connection reset by the peer"); data from the peer
// also passes. Success: "tcp connect succeeded". http
// (any type but tcp): ProbeHTTP with the settings' path and statuses; "status <n>" when n is
// accepted, "unexpected status <n>" otherwise, "probe request failed" when no answer came
// (or the context ended first), "could not build the probe request" when the request cannot
// be formed.
ProbeResult ProbeOnce(const base::Context& ctx, const ProbeSettings& s, int port,
                      base::Duration timeout);

// Probes until healthy ("healthy after N attempt(s)"), until the grace period is over ("N
// attempt(s), last: <detail>"), or until the context ends ("cancelled during the start
// period", "cancelled after N attempts"). Type "none" is healthy at once ("no health check
// configured").
ProbeResult ProbeUntilHealthy(const base::Context& ctx, const ProbeSettings& s, int port,
                              base::Clock& clock = base::RealClock());

}  // namespace dovevav::deploy
