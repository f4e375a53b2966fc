// Package deploy: the blue/green "application.deploy" command (command.h) and the building
// blocks it is made of, which need no command machinery: the plan a deploy starts from
// (colours, image, work directory) and its Pending record in the application state; the
// engine's create request for each replica of the new colour; and the probes that decide
// whether the new colour is healthy. The command implements the contract of package command;
// nothing here depends on the executor (dispatch).
//
// Errors are values; texts are listed at each function. Thread-safe: pure functions, or
// functions whose only shared state is the thread-safe appstate::Store they are given.
#pragma once

#include <cstdint>
#include <string>

#include "internal/appstate/appstate.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::deploy {

enum class Step;  // steps.h

// The deploy strategy that replaces the live colour in place.
inline constexpr std::string_view kStrategyRecreate = "recreate";

// What preflight decides before anything is touched.
struct Plan {
  std::string TargetColor;       // "a" or "b"
  std::string PreviousColor;     // live at the start; "" for a first deploy
  std::string PrevDeploymentID;  // live deployment at the start; "" for a first deploy
  std::string ImageRef;          // "hx-local/<app id lower case>:<deployment id>"
  std::string WorkDir;           // WorkDirOf the layout's work directory
  int64_t PrevHostPort = 0;      // loopback port the live colour serves on; 0 when none

  bool operator==(const Plan&) const = default;
};

// A deploy's own work directory: "<work_root>/<commandId>"; "" when there is no work root.
std::string WorkDirOf(const std::string& work_root, const std::string& command_id);

// The plan for `p` given the application's current state: "recreate" targets the live colour
// ("a" when none is live); any other strategy the colour that is not live. `work_root` is
// the layout's work directory.
Plan MakePlan(const protocol::DeployPayload& p, const appstate::State& st,
              const std::string& work_root, const std::string& command_id);

// The Pending record preflight stores: step "fetching_source", `started_at` (the command's
// start) as a protocol timestamp, and the payload's settings with their defaults applied
// (drain 30 s, statuses [200], force-HTTPS and keep-previous true when absent).
appstate::Pending MakePending(const protocol::DeployPayload& p, const Plan& plan,
                              const std::string& command_id, base::SystemTime started_at);

// Preflight's two touches of the state store: the application's state (its load error is
// returned unchanged) and the plan made from it.
base::Result<Plan> LoadPlan(appstate::Store& apps, const protocol::DeployPayload& p,
                            const std::string& work_root, const std::string& command_id);
// Stores `pending` and ContainerPort = runtime.port in one update; the store's error as is.
base::Error RecordPending(appstate::Store& apps, const protocol::DeployPayload& p,
                          const appstate::Pending& pending);

// Writes the step's name into Pending.Step when the application has a Pending record of this
// command; errors are the caller's to ignore.
base::Error MarkStep(appstate::Store& apps, const std::string& application_id,
                     const std::string& command_id, Step step);

}  // namespace dovevav::deploy
