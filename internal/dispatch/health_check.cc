/*
 * Turns a list of targets into one verdict each plus an overall one. Execute walks the list in
 * order and gives every target to Probe under its own child context, then copies the Verdict into
 * the result entry and counts it. Probe settles what it can without the engine, then derives a
 * container name, inspects that container and picks the HTTP probe, the engine's health status or
 * the running flag, in that order. Trouble with a target becomes a verdict, not an error, so one
 * bad target does not stop the rest.
 */
#include "internal/dispatch/health_check.h"

#include <chrono>
#include <vector>

#include "internal/command/handle.h"
#include "internal/deploy/probe.h"
#include "internal/docker/client.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/command_payloads.h"
#include "internal/protocol/names.h"

namespace dovevav::dispatch {

using command::Command;
using command::Deps;
using command::Handle;
using command::kStatusSucceeded;
using command::Outcome;
using command::Registry;
using command::Succeeded;

namespace {

using namespace std::chrono_literals;
using base::Error;

constexpr std::string_view kHealthy = "healthy";
constexpr std::string_view kUnhealthy = "unhealthy";
constexpr std::string_view kStarting = "starting";
constexpr std::string_view kUnknown = "unknown";

constexpr auto kDefaultTargetTimeout = 15s;
constexpr auto kHTTPProbeTimeout = 10s;
constexpr int64_t kDefaultExpectedStatus = 200;

// The status is a view, so it must point at text that outlives the verdict; the constants above
// do.
struct Verdict {
  std::string_view status;
  std::optional<std::string> detail;
  std::optional<int64_t> status_code;
};

Verdict Of(std::string_view status, std::optional<std::string> detail = std::nullopt) {
  return Verdict{status, std::move(detail), std::nullopt};
}

bool IsContainerKind(std::string_view kind) {
  return kind == protocol::kHealthKindProxy || kind == protocol::kHealthKindStorage ||
         kind == protocol::kHealthKindPostgres || kind == protocol::kHealthKindApplication;
}

class HealthCheck final : public command::SimpleCommand {
 public:
  HealthCheck(protocol::HealthCheckPayload p, Deps deps)
      : p_(std::move(p)), deps_(std::move(deps)) {}

  base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) override {
    const int64_t n = static_cast<int64_t>(p_.Targets.size());
    // Zero and negative values both fall back to the default of 15 s.
    const base::Duration per_target =
        p_.TimeoutSecondsPerTarget > 0
            ? base::Duration(std::chrono::seconds(p_.TimeoutSecondsPerTarget))
            : base::Duration(kDefaultTargetTimeout);
    base::Json targets = base::Json::array();
    int healthy = 0;
    int bad = 0;
    for (int64_t i = 0; i < n; ++i) {
      // This tests the command's context, not the target's: a target that runs out of time still
      // gets its verdict and the loop goes on, while the end of the command returns an error and
      // drops the verdicts gathered so far.
      if (ctx.Done()) return ctx.Err();
      const protocol::HealthTarget& t = p_.Targets[static_cast<size_t>(i)];
      (void)h.Progress("health_checking", i + 1, n, "probing " + t.Kind);
      const auto start = std::chrono::steady_clock::now();
      Verdict v;
      {
        // The child context also ends with the command's, so cancelling the command reaches a
        // probe under way.
        auto [tctx, cancel] = base::WithTimeout(ctx, per_target);
        v = Probe(tctx, t);
        cancel();
      }
      protocol::HealthResultTarget r;
      r.Kind = t.Kind;
      r.ApplicationID = t.ApplicationID;
      r.DatabaseID = t.DatabaseID;
      r.Status = std::string(v.status);
      // Measured around the whole probe, so for a container it includes the ping and the
      // inspection, not just the HTTP answer.
      r.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      r.Detail = std::move(v.detail);
      r.StatusCode = v.status_code;
      if (v.status == kHealthy) {
        // "starting" counts as bad, while "unknown" counts on neither side and so cannot lower the
        // overall verdict.
        ++healthy;
      } else if (v.status != kUnknown) {
        ++bad;
      }
      targets.push_back(base::Json(protocol::ToJson(r)));
    }
    h.CompleteStep("health_checking", std::string(kStatusSucceeded));
    std::string overall(kHealthy);
    // One healthy, one starting and one unknown target give healthy 1, bad 1: "degraded". Without
    // the healthy one it is "unhealthy". With bad at 0, as for an empty list or only unknown
    // targets, it stays "healthy".
    if (bad > 0) overall = healthy > 0 ? "degraded" : std::string(kUnhealthy);
    return Succeeded({{"overall", overall}, {"targets", std::move(targets)}});
  }

 private:
  Verdict Probe(const base::Context& ctx, const protocol::HealthTarget& t) const {
    if (t.Kind == protocol::kHealthKindSystem) return Of(kHealthy, "agent process is running");
    if (!IsContainerKind(t.Kind)) return Of(kUnknown, "unknown target kind");
    docker::Client* engine = deps_.Docker.get();
    if (engine == nullptr) return Of(kUnknown, "no docker client configured");
    // Pinging first lets an engine that is down show as "docker_unavailable" instead of as a
    // missing container.
    if (auto err = engine->Ping(ctx)) return Of(kUnhealthy, "docker_unavailable");

    std::string name;
    // Set only in the application branch; the 0 left for the other kinds keeps them out of the
    // HTTP probe below, even when they carry a path.
    int64_t container_port = 0;
    if (t.Kind == protocol::kHealthKindProxy) {
      name = "caddy";
    } else if (t.Kind == protocol::kHealthKindStorage) {
      name = "minio";
    } else if (t.Kind == protocol::kHealthKindPostgres) {
      name = protocol::PostgresContainerName(t.DatabaseID);
    } else {
      // The live colour's first replica; colour "a" while no state says otherwise.
      std::string color(protocol::kColorA);
      if (deps_.LiveApplicationFn) {
        if (auto live = deps_.LiveApplicationFn(t.ApplicationID)) {
          // An empty live colour keeps "a", but the port is still taken from the live state.
          if (!live->ActiveColor.empty()) color = live->ActiveColor;
          container_port = live->ContainerPort;
        }
      }
      name = protocol::AppContainerName(t.ApplicationID, color, 1);
    }
    if (name.empty()) return Of(kUnknown, "no container name could be derived for this target");

    auto ins = engine->Inspect(ctx, name);
    if (!ins.ok()) return Of(kUnhealthy, "container not found: " + name);
    if (!t.Path.empty() && container_port > 0) {
      // A container port without a host port is no verdict in itself: control falls through to the
      // engine's view of the container.
      if (auto port = ins->HostPort(static_cast<int>(container_port)); port.ok()) {
        return ProbeHTTP(ctx, *port, t);
      }
    }
    if (ins->State.Health && !ins->State.Health->Status.empty()) {
      const std::string& hs = ins->State.Health->Status;
      if (hs == kHealthy) return Of(kHealthy);
      if (hs == kStarting) return Of(kStarting);
      return Of(kUnhealthy);
    }
    if (ins->State.Running) return Of(kHealthy, "running, no container healthcheck defined");
    return Of(kUnhealthy, "container state: " + ins->State.Status);
  }

  static Verdict ProbeHTTP(const base::Context& ctx, int port, const protocol::HealthTarget& t) {
    const std::vector<int64_t> expect =
        t.ExpectStatus.empty() ? std::vector<int64_t>{kDefaultExpectedStatus} : t.ExpectStatus;
    const deploy::HttpProbeAnswer a =
        deploy::ProbeHTTP(ctx, port, t.Path, expect, kHTTPProbeTimeout);
    switch (a.outcome) {
      case deploy::HttpProbeAnswer::kUnbuildable:
        return Of(kUnhealthy, "could not build probe request");
      case deploy::HttpProbeAnswer::kFailed:
        return Of(kUnhealthy, "probe request failed");
      case deploy::HttpProbeAnswer::kAnswered:
        break;
    }
    Verdict v =
        a.expected ? Of(kHealthy) : Of(kUnhealthy, "unexpected status " + std::to_string(a.status));
    // Reached only when an answer came, so a target without a status code is one that never got an
    // HTTP response.
    v.status_code = a.status;
    return v;
  }

  protocol::HealthCheckPayload p_;
  Deps deps_;
};

}  // namespace

void RegisterHealthCheck(Registry& registry) {
  registry.Register(std::string(protocol::kCmdHealthCheck),
                    command::DecodingFactory<HealthCheck>(protocol::DecodeHealthCheckPayload));
}

}  // namespace dovevav::dispatch
