/*
 * Turns pipeline steps into names, percentages and progress messages, builds the JSON results, and
 * edits the application state for promotion and clean-up. The step names are the link between
 * running and recovering: StepName writes them, and StepNamed reads them back so that ResumeStep
 * can compare two records by position. ApplyPromotion relies on PromotionApplied to make a
 * repeated promotion harmless. The state functions change only the object passed in; saving it is
 * left to the caller.
 */
#include "internal/deploy/steps.h"

#include <fmt/format.h>

#include <array>

#include "internal/base/strings.h"
#include "internal/protocol/names.h"

namespace dovevav::deploy {

namespace {

// By StepIndex - 1.
constexpr std::array<std::string_view, kStepCount> kStepNames = {
    "fetching_source", "building", "starting", "health_checking", "promoting", "draining_old",
};
// Ties the last step to the table size: a step appended without raising kStepCount stops the
// build. A raised count without a new name would leave an empty entry, which StepNamed would match
// for "".
static_assert(StepIndex(Step::kDrainingOld) == kStepCount);

}  // namespace

// The index is not checked, so `step` must be one of the enumerators.
std::string_view StepName(Step step) { return kStepNames[StepIndex(step) - 1]; }

// The inverse of StepName: position 0 is step 1, hence i + 1. The match is exact, including case.
std::optional<Step> StepNamed(std::string_view name) {
  for (size_t i = 0; i < kStepNames.size(); ++i) {
    if (kStepNames[i] == name) return static_cast<Step>(i + 1);
  }
  return std::nullopt;
}

std::string ResumeStep(std::string_view journalled, std::string_view marked) {
  const std::optional<Step> j = StepNamed(journalled);
  const std::optional<Step> m = StepNamed(marked);
  // An unknown name is returned as it stands, the journal's first, so the caller sees the text
  // that was not understood.
  if (!journalled.empty() && !j) return std::string(journalled);
  if (!marked.empty() && !m) return std::string(marked);
  // From here a missing step can only mean an empty name, so the other record decides; with both
  // empty this returns "".
  if (!j) return std::string(marked);
  if (!m) return std::string(journalled);
  // With "building" (2) journalled and "starting" (3) marked, the result is "starting".
  return std::string(StepIndex(*j) >= StepIndex(*m) ? journalled : marked);
}

// Rounds down: step 1 gives 16, step 3 gives 50, step 5 gives 83 and step 6 gives 100.
int64_t StepPercent(int64_t index) { return index * 100 / kStepCount; }

std::string FetchMessage(const protocol::DeployPayload& p, bool image_exists,
                         const std::string& image_ref) {
  if (image_exists) {
    return "image " + image_ref + " is already present, skipping source fetch";
  }
  // A commit id shorter than eight characters is shown whole.
  return "fetching " + p.Source.Repository + " at " + p.Source.CommitSha.substr(0, 8);
}

std::string BuildMessage(const std::string& image_ref) { return "building " + image_ref; }

std::string StartMessage(const std::string& application_id, const std::string& color) {
  return "starting compose project " + protocol::ComposeProjectName(application_id, color);
}

std::string ProbeMessage(int port) { return fmt::format("probing 127.0.0.1:{}", port); }

std::string PromoteMessage(const std::vector<std::string>& hostnames, const std::string& color) {
  const std::string hosts = hostnames.empty() ? "(no hostnames)" : base::Join(hostnames, ", ");
  return "pointing " + hosts + " at colour " + color;
}

std::string DrainMessage(const std::string& color, int64_t seconds) {
  // Colours are "a" or "b": quoting needs no escapes.
  return fmt::format("draining colour \"{}\" for {}s", color, seconds);
}

std::string DrainedMessage(const std::string& color, int64_t milliseconds, const std::string& why) {
  // The remainder is padded to three digits, so 1050 ms reads "1.050s" and not "1.50s".
  return fmt::format("drained colour \"{}\" in {}.{:03}s ({})", color, milliseconds / 1000,
                     milliseconds % 1000, why);
}

// Each key is present even when its value is empty, so a reader need not test for missing ones.
base::Json SuccessResult(const SuccessFields& f) {
  return base::Json{{"deploymentId", f.DeploymentID},
                    {"imageDigest", f.ImageDigest},
                    {"activeColor", f.ActiveColor},
                    {"previousColor", f.PreviousColor},
                    {"containerNames", f.ContainerNames},
                    {"startedServingAt", f.StartedServingAt},
                    {"previousDeploymentId", f.PreviousDeploymentID},
                    {"previousRetainedUntil", f.PreviousRetainedUntil},
                    {"drainMilliseconds", f.DrainMilliseconds},
                    {"drainEndedBy", f.DrainEndedBy}};
}

base::Json HealthFailureResult(const std::string& application_id, const std::string& deployment_id,
                               const std::string& attempted_color, const std::string& active_color,
                               bool rolled_back) {
  return base::Json{{"applicationId", application_id},
                    {"deploymentId", deployment_id},
                    {"attemptedColor", attempted_color},
                    {"activeColor", active_color},
                    {"rolledBack", rolled_back}};
}

// The previous colour and deployment are compared too, so the same target promoted over a
// different predecessor counts as a new promotion. Ports, hostnames and containers are not
// compared.
bool PromotionApplied(const appstate::State& st, const Promotion& pr) {
  return st.ActiveColor == pr.TargetColor && st.ActiveDeploymentID == pr.DeploymentID &&
         st.PreviousColor == pr.PreviousColor && st.PreviousDeploymentID == pr.PrevDeploymentID;
}

void ApplyPromotion(appstate::State& st, const Promotion& pr) {
  // Done before the early return, so a repeated promotion still moves the pending record on to
  // draining.
  if (st.Pending) st.Pending->Step = std::string(StepName(Step::kDrainingOld));
  // Without this, a second run would raise Revision again and, with PrevHostPort 0, record the new
  // colour's own port as the previous one.
  if (PromotionApplied(st, pr)) return;
  st.PreviousColor = pr.PreviousColor;
  st.PreviousDeploymentID = pr.PrevDeploymentID;
  // Must run before ActiveHostPort is overwritten below. With PrevHostPort 0, an active port of
  // 20010 and a new one of 20020, the state ends with previous 20010 and active 20020.
  st.PreviousHostPort = pr.PrevHostPort > 0 ? pr.PrevHostPort : st.ActiveHostPort;
  // Without a previous colour, or when the target replaces itself, no separate colour is left to
  // retain, so the deadline is cleared.
  st.PreviousRetainedUntil =
      !pr.PreviousColor.empty() && pr.PreviousColor != pr.TargetColor ? pr.RetainedUntil : "";
  st.ActiveColor = pr.TargetColor;
  st.ActiveDeploymentID = pr.DeploymentID;
  st.ActiveContainers = pr.ContainerNames;
  st.ActiveHostPort = pr.HostPort;
  st.ContainerPort = pr.ContainerPort;
  st.Hostnames = pr.Hostnames;
  st.ForceHTTPS = pr.ForceHTTPS;
  st.Revision += 1;
}

void ClearOwnPending(appstate::State& st, const std::string& command_id) {
  // The id check keeps a late clean-up from erasing the record of a command that has since taken
  // over; calling it again does no harm.
  if (st.Pending && st.Pending->CommandID == command_id) st.Pending.reset();
}

}  // namespace dovevav::deploy
