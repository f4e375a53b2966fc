/*
 * Restarts, starts, stops and removes containers through the docker::Client held in Deps.
 * Registration ties a command name to a factory that decodes the payload, and the object it makes
 * does its work in one Execute call. Start and stop share a class and differ only in an action
 * value, while restart picks a group of containers itself and removal has its own rule about
 * volumes. Failures are built together with a code and a retryable flag, so the choice of flag is
 * part of each command's contract.
 */
#include "internal/dispatch/container_commands.h"

#include <chrono>

#include "internal/command/engine_results.h"
#include "internal/command/handle.h"
#include "internal/docker/client.h"
#include "internal/docker/labels.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/command_payloads.h"
#include "internal/protocol/names.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::dispatch {

using command::Command;
using command::Deps;
using command::DockerDown;
using command::EngineFailure;
using command::Failed;
using command::Handle;
using command::kStatusFailed;
using command::kStatusPartial;
using command::kStatusSucceeded;
using command::NoDockerClient;
using command::Outcome;
using command::Registry;
using command::Rejected;
using command::SimpleCommand;
using command::Succeeded;

namespace {

using base::Error;
using protocol::kCodeInternalError;
using protocol::kCodeInvalidPayload;

using docker::kLabelApplicationID;
// Stop time-out of a graceful stop whose payload gives none, and the least restart time-out.
constexpr int kDefaultStopSeconds = 30;
constexpr int kMinRestartSeconds = 10;

// A container's blue/green colour: its label, else the one its name carries; "" for one
// that belongs to no colour.
std::string ContainerColor(const docker::Container& c, const std::string& application_id) {
  // The label wins whenever it is present. An empty label value therefore yields "", and the name
  // is not consulted.
  auto label = c.Labels.find(docker::kLabelColor);
  if (label != c.Labels.end()) return label->second;
  const std::string name = c.Name();
  for (std::string_view color : {protocol::kColorA, protocol::kColorB}) {
    // The trailing "-" makes the project name end where the container's own part begins. Without
    // it a longer project name that merely starts with this one would match too.
    const std::string prefix = protocol::ComposeProjectName(application_id, color) + "-";
    if (name.compare(0, prefix.size(), prefix) == 0) return std::string(color);
  }
  return "";
}

// A time-out below 1 counts as not given: 0 becomes 30, while 45 stays 45.
int GracefulStopSeconds(const protocol::ContainerPayload& p) {
  return p.TimeoutSeconds < 1 ? kDefaultStopSeconds : static_cast<int>(p.TimeoutSeconds);
}

// Restarts the selected containers one after another and stops at the first failure. Containers
// restarted before that point stay restarted, and the result lists them.
class ApplicationRestart final : public SimpleCommand {
 public:
  ApplicationRestart(protocol::RestartPayload p, Deps deps)
      : p_(std::move(p)), deps_(std::move(deps)) {}

  base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) override {
    docker::Client* engine = deps_.Docker.get();
    if (engine == nullptr) return NoDockerClient();
    auto listed = engine->List(ctx);
    if (!listed.ok()) {
      // The context is checked first, because a cancelled call also fails and would otherwise be
      // reported as an engine problem.
      if (ctx.Done()) return ctx.Err();
      if (base::Is(listed.error(), docker::kErrUnavailable)) return DockerDown();
      return listed.error();
    }
    // Only the live colour is restarted: the other one is stopped on purpose (retained for
    // a rollback, or left by a failed deploy) and would run unrouted.
    std::string live;
    // Without the callback, or when it knows no such application, live stays empty. The colour
    // filter below then lets everything through, so containers of both colours are restarted.
    if (deps_.LiveApplicationFn) {
      if (auto app = deps_.LiveApplicationFn(p_.ApplicationID)) live = app->ActiveColor;
    }
    std::vector<std::string> selected;
    std::vector<std::string> untouched;
    for (const docker::Container& c : *listed) {
      const std::string name = c.Name();
      if (name.empty()) continue;
      auto label = c.Labels.find(kLabelApplicationID);
      // Either sign of ownership is enough, the label or the name, so containers without the
      // application label are still found.
      if ((label != c.Labels.end() && label->second == p_.ApplicationID) ||
          protocol::ApplicationIDFromContainer(name) == p_.ApplicationID) {
        const std::string color = ContainerColor(c, p_.ApplicationID);
        // Skipping needs both colours to be known and different. A container without a colour is
        // restarted along with the live ones.
        if (!live.empty() && !color.empty() && color != live) {
          untouched.push_back(name);
        } else {
          selected.push_back(name);
        }
      }
    }
    // This is also the result when the application has containers but they all belong to the
    // colour that is not live.
    if (selected.empty()) {
      return Failed(kCodeInvalidPayload,
                    "no managed containers found for application " + p_.ApplicationID, false);
    }

    int t = p_.Graceful ? static_cast<int>(p_.DrainSeconds) : 0;
    // The constant replaces only values below 1. A restart that is not graceful gets 10, as does a
    // graceful one with a drain of 0, but a graceful drain of 5 is passed on as 5.
    if (t < 1) t = kMinRestartSeconds;
    const int64_t n = static_cast<int64_t>(selected.size());
    std::vector<std::string> restarted;
    for (int64_t i = 0; i < n; ++i) {
      if (ctx.Done()) return ctx.Err();
      const std::string& name = selected[static_cast<size_t>(i)];
      (void)h.Progress("starting", i + 1, n, "restarting " + name);
      if (Error err = engine->Restart(ctx, name, t)) {
        // A restart cut short by the command's own deadline or cancellation is reported
        // as such, not as a failed restart.
        if (ctx.Done()) return ctx.Err();
        h.CompleteStep("starting", std::string(kStatusFailed));
        Outcome r = Failed(kCodeInternalError, "restart failed for container " + name, true);
        // With three containers selected and the second failing, the status is partial, the first
        // is listed as restarted, the second as failed, and the third is not tried. If the first
        // one fails the status stays failed.
        if (!restarted.empty()) r.Status = std::string(kStatusPartial);
        r.Result = {{"applicationId", p_.ApplicationID},
                    {"restartedContainers", restarted},
                    {"failedContainer", name},
                    {"untouchedContainers", untouched}};
        r.Steps = h.Steps();
        return r;
      }
      restarted.push_back(name);
    }
    const std::string restarted_at = protocol::FormatTime(std::chrono::system_clock::now());
    h.CompleteStep("starting", std::string(kStatusSucceeded));
    // The drainSeconds value is the time-out handed to the engine, after the substitution above,
    // and can differ from the one in the payload.
    Outcome r = Succeeded({{"applicationId", p_.ApplicationID},
                           {"restartedContainers", restarted},
                           {"drainSeconds", t},
                           {"restartedAt", restarted_at},
                           {"untouchedContainers", untouched}});
    r.Steps = h.Steps();
    return r;
  }

 private:
  protocol::RestartPayload p_;
  Deps deps_;
};

enum class ContainerAction { kStart = 0, kStop = 1 };

std::string ActionText(ContainerAction a) {
  return a == ContainerAction::kStart ? "start" : "stop";
}

// Starts or stops one named container in three moves: inspect it, act on it, inspect it again for
// the state to report.
class ContainerOp final : public SimpleCommand {
 public:
  ContainerOp(protocol::ContainerPayload p, Deps deps, ContainerAction action)
      : p_(std::move(p)), deps_(std::move(deps)), action_(action) {}

  base::Result<Outcome> Execute(const base::Context& ctx, Handle&) override {
    docker::Client* engine = deps_.Docker.get();
    if (engine == nullptr) return NoDockerClient();
    const std::string& name = p_.ContainerName;
    // Looking first separates a wrong name, offered as an invalid payload that is not worth
    // retrying, from a failure of the action itself, offered below as internal and retryable.
    if (auto ins = engine->Inspect(ctx, name); !ins.ok()) {
      return EngineFailure(ctx, ins.error(),
                           Failed(kCodeInvalidPayload, "container not found: " + name, false));
    }
    const Error err = action_ == ContainerAction::kStart
                          ? engine->Start(ctx, name)
                          : engine->Stop(ctx, name, p_.Graceful ? GracefulStopSeconds(p_) : 0);
    if (err) {
      return EngineFailure(
          ctx, err,
          Failed(kCodeInternalError, "container " + ActionText(action_) + " failed for " + name,
                 true));
    }
    // The second look only fills in the result. If it fails, the action has still succeeded and
    // the state is reported as "unknown".
    std::string state = "unknown";
    if (auto after = engine->Inspect(ctx, name); after.ok() && !after->State.Status.empty()) {
      state = after->State.Status;
    }
    return Succeeded({{"containerName", name}, {"action", ActionText(action_)}, {"state", state}});
  }

 private:
  protocol::ContainerPayload p_;
  Deps deps_;
  ContainerAction action_;
};

// Removes one container. One that is already absent counts as success, so repeating the command
// does no harm to its outcome.
class ContainerRemove final : public SimpleCommand {
 public:
  ContainerRemove(protocol::ContainerPayload p, Deps deps)
      : p_(std::move(p)), deps_(std::move(deps)) {}

  base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) override {
    const std::string& name = p_.ContainerName;
    const std::string role(protocol::ContainerRole(name));
    // This is decided from the name and payload alone, before the engine is touched, so the
    // refusal is the same whether or not Docker can be reached.
    if (p_.RemoveVolumes && role != protocol::kRoleApplication) {
      return Rejected(kCodeInvalidPayload,
                      "removeVolumes is refused for " + role +
                          " containers: " + "customer data is only removed " +
                          "through postgres.control with a matching confirmDatabaseId");
    }
    docker::Client* engine = deps_.Docker.get();
    if (engine == nullptr) return NoDockerClient();
    auto ins = engine->Inspect(ctx, name);
    if (!ins.ok()) {
      // Only a container the engine does not know is already removed; any other refusal
      // says nothing about whether it is still there.
      if (docker::IsNotFound(ins.error())) {
        return Succeeded({{"containerName", name}, {"action", "remove"}, {"state", "absent"}});
      }
      return EngineFailure(ctx, ins.error(), CouldNotRemove());
    }
    // A failed stop is only logged, because the removal below gives the final verdict.
    if (p_.Graceful && ins->State.Running) {
      if (Error err = engine->Stop(ctx, name, GracefulStopSeconds(p_))) {
        h.Log().Warn("graceful stop before removal failed", {{"container", name}, {"error", err}});
      }
    }
    // Force is the opposite of Graceful. A graceful removal is not forced, so Docker refuses it if
    // the container is still running after a failed stop.
    if (Error err = engine->RemoveContainer(ctx, name, !p_.Graceful, p_.RemoveVolumes)) {
      return EngineFailure(ctx, err, CouldNotRemove());
    }
    return Succeeded({{"containerName", name},
                      {"action", "remove"},
                      {"state", "absent"},
                      {"volumesRemoved", p_.RemoveVolumes}});
  }

 private:
  Outcome CouldNotRemove() const {
    return Failed(kCodeInternalError, "could not remove container " + p_.ContainerName, true);
  }

  protocol::ContainerPayload p_;
  Deps deps_;
};

}  // namespace

void RegisterContainerCommands(Registry& registry) {
  registry.Register(std::string(protocol::kCmdApplicationRestart),
                    command::DecodingFactory<ApplicationRestart>(protocol::DecodeRestartPayload));
  for (const auto& [type, action] :
       {std::pair{protocol::kCmdContainerStart, ContainerAction::kStart},
        std::pair{protocol::kCmdContainerStop, ContainerAction::kStop}}) {
    // The init-capture copies the command name into the lambda, since the factory is called long
    // after this loop has ended. The payload is decoded under the same name it is registered with.
    registry.Register(std::string(type), command::DecodingFactory<ContainerOp>(
                                             [type = type](std::string_view payload) {
                                               return protocol::DecodeContainerPayload(type,
                                                                                       payload);
                                             },
                                             action));
  }
  registry.Register(std::string(protocol::kCmdContainerRemove),
                    command::DecodingFactory<ContainerRemove>([](std::string_view payload) {
                      return protocol::DecodeContainerPayload(protocol::kCmdContainerRemove,
                                                              payload);
                    }));
}

}  // namespace dovevav::dispatch
