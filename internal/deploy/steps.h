// The pipeline's fixed texts and records: the six steps with their progress messages and
// percentages, the result objects of a success and of a failed health check, and the changes
// promotion and clean-up make to the application's state.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appstate/appstate.h"
#include "internal/base/json.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::deploy {

// The pipeline's steps in order, numbered 1..kStepCount. Their names (StepName) are what the
// journal, the progress messages and Pending.Step record, and what recovery reads back.
enum class Step {
  kFetchingSource = 1,
  kBuilding,
  kStarting,
  kHealthChecking,
  kPromoting,
  kDrainingOld,
};
inline constexpr int64_t kStepCount = 6;

constexpr int64_t StepIndex(Step step) { return static_cast<int64_t>(step); }
// "fetching_source", "building", "starting", "health_checking", "promoting", "draining_old".
std::string_view StepName(Step step);
// The step of that name; nullopt for any other text.
std::optional<Step> StepNamed(std::string_view name);
// How long a replaced colour stays available for a rollback.
inline constexpr int64_t kRetentionSeconds = 86400;

// The step a recovery resumes from, given the last step of the journal's trail and the
// Pending record's: the later one. Pending.Step is written, and flushed, before each step
// acts; the trail is written with the journal entry's life cycle, so it may lag (or, written
// by an earlier agent before each step, lead). A name that is no step wins over a step, so
// recovery reports it; "" when both are empty.
std::string ResumeStep(std::string_view journalled, std::string_view marked);

// index × 100 / 6, in integers.
int64_t StepPercent(int64_t index);

// "fetching <repo> at <sha, first 8>" or "image <ref> is already present, skipping source
// fetch".
std::string FetchMessage(const protocol::DeployPayload& p, bool image_exists,
                         const std::string& image_ref);
std::string BuildMessage(const std::string& image_ref);  // "building <ref>"
// "starting compose project app-<app>-<colour>"
std::string StartMessage(const std::string& application_id, const std::string& color);
std::string ProbeMessage(int port);  // "probing 127.0.0.1:<port>"
// "pointing <host, host> at colour <colour>", "(no hostnames)" without any.
std::string PromoteMessage(const std::vector<std::string>& hostnames, const std::string& color);
// "draining colour \"<colour>\" for <n>s"
std::string DrainMessage(const std::string& color, int64_t seconds);
// "drained colour \"<colour>\" in <s.sss>s (<why>)"
std::string DrainedMessage(const std::string& color, int64_t milliseconds, const std::string& why);

// What a successful deploy reports.
struct SuccessFields {
  std::string DeploymentID;
  std::string ImageDigest;
  std::string ActiveColor;
  std::string PreviousColor;
  std::vector<std::string> ContainerNames;
  std::string StartedServingAt;  // protocol timestamp
  std::string PreviousDeploymentID;
  std::string PreviousRetainedUntil;  // "" unless a different colour was live before
  int64_t DrainMilliseconds = 0;      // how long the old colour was given to drain
  std::string DrainEndedBy;           // "idle", "bound", "cancelled"; "" without a drain
};
base::Json SuccessResult(const SuccessFields& f);

// The result object of a failed health check.
base::Json HealthFailureResult(const std::string& application_id, const std::string& deployment_id,
                               const std::string& attempted_color, const std::string& active_color,
                               bool rolled_back);

// What promotion records.
struct Promotion {
  std::string TargetColor;
  std::string PreviousColor;
  std::string PrevDeploymentID;  // live at preflight
  std::string DeploymentID;
  std::vector<std::string> ContainerNames;
  int64_t HostPort = 0;
  int64_t ContainerPort = 0;
  std::vector<std::string> Hostnames;
  bool ForceHTTPS = true;
  std::string RetainedUntil;  // promotion time + 24 h, protocol timestamp
  int64_t PrevHostPort = 0;   // the live colour's port at preflight; 0: the state's own
};
// The new colour becomes active and the old one previous (its host port kept), Revision + 1,
// Pending.Step "draining_old" when a Pending record is present. PreviousRetainedUntil only
// when a previous colour exists and differs from the target. A state that already records
// this promotion (a recovery doing it again) keeps everything but Pending.Step.
void ApplyPromotion(appstate::State& st, const Promotion& pr);

// Whether `st` already records `pr`: the target colour and deployment active, the previous
// ones as preflight saw them.
bool PromotionApplied(const appstate::State& st, const Promotion& pr);

// Clears Pending when it belongs to `command_id`; another command's record stays.
void ClearOwnPending(appstate::State& st, const std::string& command_id);

}  // namespace dovevav::deploy
