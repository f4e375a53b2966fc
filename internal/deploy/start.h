// The engine side of starting a colour: which containers carry it now, whether they can be
// taken over unchanged (a retained colour of the same deployment), creating and starting
// the replicas one by one, and the loopback port the first one was given.
//
// Failures that end the deploy come back as a StepFailure (code, message, retry flag) for
// the command to report; engine error texts pass through the redactor first, so a secret
// value echoed by the engine never reaches a result. Thread-safe: no shared state besides
// the docker::Client, which is thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/appstate/appstate.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/deploy/create_config.h"
#include "internal/docker/client.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::redact {
class Redactor;
}

namespace dovevav::deploy {

// A failed step as the command reports it.
struct StepFailure {
  std::string Code;
  std::string Message;
  bool Retryable = false;

  bool operator==(const StepFailure&) const = default;
};

// The application's containers of `color` (labels hx.applicationId and hx.color), by name
// without the leading "/", sorted; nameless ones are skipped. An empty colour: none.
base::Result<std::vector<std::string>> ColorContainers(const base::Context& ctx,
                                                       docker::Client& engine,
                                                       const std::string& application_id,
                                                       const std::string& color);

// Whether `names` can serve as the target colour as they are: as many as the replicas, the
// strategy is not "recreate", and every one inspects as a container of this deployment.
// Inspections run on a context that is never cancelled.
bool Reusable(const base::Context& ctx, docker::Client& engine, const protocol::DeployPayload& p,
              const std::vector<std::string>& names);

// The loopback ports application containers are given, inclusive.
struct HostPortRange {
  int Min = 20000;
  int Max = 29999;
};

// True when 127.0.0.1:<port> can be bound right now (nothing listens on it).
bool LoopbackPortFree(int port);

// Chooses `count` host ports for the replicas of `color` of the application: in `range`,
// free on 127.0.0.1, not recorded in the application state for another application or
// colour, and not chosen by this process for another one (whose containers may not have
// started yet, or are stopped and keep their port). The search starts at an offset taken
// from the application and colour, so that colours seldom meet on the same ports.
// Fails with "no free host port in <min>..<max>" or the state's read error.
base::Result<std::vector<int>> ChooseHostPorts(appstate::Store& apps,
                                               const std::string& application_id,
                                               const std::string& color, int64_t count,
                                               HostPortRange range);

// Starts the retained containers the deploy takes over, with the deploy's restart policy
// restored first (the drain set it to "no"). Failures: "internal_error", "could not restore
// the restart policy of the retained container <name>" or "could not start the retained
// container <name>"; retryable.
std::optional<StepFailure> StartRetained(const base::Context& ctx, docker::Client& engine,
                                         const protocol::DeployPayload& p,
                                         const std::vector<std::string>& names);

struct CreateColorResult {
  std::vector<std::string> Names;  // created and started, in replica order
  std::optional<StepFailure> Failure;
};

// Creates and starts replicas 1..runtime.replicas from `replica` (its Index is set per
// replica). A container already under a replica's name is force-removed first. Each name
// is handed to `on_created` as soon as the engine created it, so that clean-up can remove it
// even when a later replica fails. Failures: "internal_error" with "could not remove a
// leftover container named <name>", "could not create container <name>: <error>", "could not
// start container <name>: <error>" (error texts redacted when `redactor` is set), the latter
// as "could not start container <name>: host port 127.0.0.1:<port> is taken: <error>" when
// the replica's pinned port is held by someone else; retryable.
CreateColorResult CreateColor(const base::Context& ctx, docker::Client& engine,
                              const protocol::DeployPayload& p, Replica replica,
                              const std::function<void(const std::string&)>& on_created,
                              const redact::Redactor* redactor);

// The loopback host port the engine published for runtime.port of container `name`.
base::Result<int> PublishedPort(const base::Context& ctx, docker::Client& engine,
                                const std::string& name, int64_t container_port);

}  // namespace dovevav::deploy
