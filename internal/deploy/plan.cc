/*
 * Turns a payload and the application's state into the plan of a deploy, and keeps the record of
 * its progress in the store. The plan is made first, the Pending record is built from it, and that
 * record is stored before steps can be marked in it. Planning and building the record are pure;
 * the other functions each load or update the store once and hand its error back.
 */
#include "internal/deploy/plan.h"

#include "internal/deploy/steps.h"
#include "internal/protocol/names.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::deploy {

std::string WorkDirOf(const std::string& work_root, const std::string& command_id) {
  return work_root.empty() ? std::string() : work_root + "/" + command_id;
}

Plan MakePlan(const protocol::DeployPayload& p, const appstate::State& st,
              const std::string& work_root, const std::string& command_id) {
  Plan plan;
  plan.PreviousColor = st.ActiveColor;
  if (p.Strategy.Kind == kStrategyRecreate) {
    // With "a" live, recreate targets "a" again, so TargetColor and PreviousColor are equal; with
    // another strategy they differ.
    plan.TargetColor = st.ActiveColor.empty() ? std::string(protocol::kColorA) : st.ActiveColor;
  } else {
    plan.TargetColor = st.TargetColor();
  }
  plan.PrevDeploymentID = st.ActiveDeploymentID;
  plan.PrevHostPort = st.ActiveHostPort;
  plan.ImageRef = protocol::ImageRef(p.ApplicationID, p.DeploymentID);
  plan.WorkDir = WorkDirOf(work_root, command_id);
  return plan;
}

appstate::Pending MakePending(const protocol::DeployPayload& p, const Plan& plan,
                              const std::string& command_id, base::SystemTime started_at) {
  appstate::Pending pd;
  pd.CommandID = command_id;
  pd.DeploymentID = p.DeploymentID;
  pd.Color = plan.TargetColor;
  pd.PreviousColor = plan.PreviousColor;
  pd.ImageRef = plan.ImageRef;
  pd.Step = std::string(StepName(Step::kFetchingSource));
  pd.StartedAt = protocol::FormatTime(started_at);
  pd.ContainerPort = p.Runtime.Port;
  pd.Replicas = p.Runtime.Replicas;
  pd.DrainSeconds = p.Strategy.Drain();
  pd.GracePeriodSeconds = p.HealthCheck.GracePeriodSeconds;
  pd.HealthType = p.HealthCheck.Type;
  pd.HealthPath = p.HealthCheck.ProbePath();
  pd.ExpectStatus = p.HealthCheck.Statuses();
  pd.Hostnames = p.Routing.Hostnames;
  pd.ForceHTTPS = p.Routing.HTTPSForced();
  pd.KeepPrevious = p.Strategy.KeepPrevious();
  pd.PreviousDeploymentID = plan.PrevDeploymentID;
  pd.PreviousHostPort = plan.PrevHostPort;
  // Stored inverted: rollback on failure true becomes KeepUnhealthy false, and RecoveryPayload
  // turns it back.
  pd.KeepUnhealthy = !p.Strategy.RollbackOnFailure();
  return pd;
}

base::Result<Plan> LoadPlan(appstate::Store& apps, const protocol::DeployPayload& p,
                            const std::string& work_root, const std::string& command_id) {
  auto st = apps.Load(p.ApplicationID);
  if (!st.ok()) return st.error();
  return MakePlan(p, *st, work_root, command_id);
}

base::Error RecordPending(appstate::Store& apps, const protocol::DeployPayload& p,
                          const appstate::Pending& pending) {
  // Both fields change in one update, so a reader does not find the new Pending beside the old
  // port.
  auto st = apps.Update(p.ApplicationID, [&](appstate::State& s) {
    s.Pending = pending;
    s.ContainerPort = p.Runtime.Port;
  });
  return st.ok() ? base::Error() : st.error();
}

base::Error MarkStep(appstate::Store& apps, const std::string& application_id,
                     const std::string& command_id, Step step) {
  auto st = apps.Update(application_id, [&](appstate::State& s) {
    // The command id keeps a late call from writing its step into another command's record.
    // Without a match nothing changes, and the result is still success.
    if (s.Pending && s.Pending->CommandID == command_id) s.Pending->Step = StepName(step);
  });
  return st.ok() ? base::Error() : st.error();
}

}  // namespace dovevav::deploy
