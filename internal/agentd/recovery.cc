// Start-up recovery, before the first session opens: the plain environment files live on
// the volatile runtime directory and are gone after a reboot, so they are written again
// from their sealed copies; commands the journal still shows as running were interrupted by
// the end of the previous process: the executor settles each one and their results are
// queued. Commands accepted but never started whose time has run out are settled as expired
// then, and at every journal collection.
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "internal/agentd/agent.h"
#include "internal/deploy/command.h"
#include "internal/protocol/catalog.h"

namespace dovevav::agentd {

using namespace std::chrono_literals;

// The env files are meant never to reach persistent disk. Development set-ups and tests run
// on ordinary directories, so this is a warning and the agent keeps working.
void Agent::WarnIfRuntimeDirPersistent() {
  const std::string dir = app_env_->EnvDir();
  auto volatile_fs = appenv::OnVolatileFileSystem(dir);
  if (!volatile_fs.ok()) {
    log_.Warn("could not tell whether the runtime directory is on tmpfs",
              {{"directory", dir}, {"error", volatile_fs.error()}});
  } else if (!*volatile_fs) {
    log_.Warn(
        "runtime directory is not on tmpfs or ramfs; environment files may reach "
        "persistent disk",
        {{"directory", dir}});
  }
}

void Agent::RematerializeEnvironments() {
  auto states = apps_->List();
  if (!states.ok()) {
    log_.Warn("could not list application state at startup", {{"error", states.error()}});
    return;
  }
  for (const appstate::State& st : *states) {
    base::Error err = app_env_->Materialize(st.ApplicationID);
    if (!err) {
      log_.Info("re-materialised the environment file from the sealed copy",
                {{"applicationId", st.ApplicationID}});
    } else if (!base::IsErrno(err, ENOENT)) {
      log_.Warn("could not re-materialise the environment file",
                {{"applicationId", st.ApplicationID}, {"error", err}});
    }
  }
}

void Agent::AdoptQueuedResults() {
  const std::vector<std::string> running = journal_->RunningCommandIDs();
  if (running.empty()) return;
  const std::set<std::string> wanted(running.begin(), running.end());
  // The last result queued for each command: a finished command whose result the journal
  // could not write (a full disk) left it only there.
  std::map<std::string, protocol::ResultPayload> queued;
  for (const protocol::Envelope& env :
       control_->Peek(std::numeric_limits<int>::max(), std::numeric_limits<int64_t>::max())) {
    if (env.Type != protocol::kMsgCommandResult) continue;
    auto doc = base::ParseJson(env.Payload);
    if (!doc.ok()) continue;
    protocol::ResultPayload p;
    if (!protocol::FromJson(*doc, p).ok() || p.Status.empty() || wanted.count(p.CommandID) == 0) {
      continue;
    }
    queued[p.CommandID] = std::move(p);
  }
  for (const auto& [id, result] : queued) {
    if (auto stored = journal_->Complete(id, result); !stored.ok()) {
      log_.Warn("could not journal a queued command result",
                {{"commandId", id}, {"error", stored.error()}});
      continue;  // kept in memory by the journal all the same: recovery skips it
    }
    log_.Info("interrupted command already has a queued result",
              {{"commandId", id}, {"status", result.Status}});
  }
}

void Agent::RecoverInterruptedCommands(const base::Context& ctx) {
  // A result still on the control lane is the command's real end: it wins over the
  // "agent_restarted" recovery would report, and is not queued a second time.
  AdoptQueuedResults();
  // Each recovery runs under its own command type's time limit (the executor's): one budget
  // for all of them would leave the last ones no time to reconcile anything.
  const std::vector<dispatch::RecoveryOutcome> outcomes = executor_->RecoverAll(ctx);
  QueueSettledResults(outcomes);
  SettleExpiredCommands();
  ClearFinishedDeployRecords();
}

void Agent::ClearFinishedDeployRecords() {
  // A deploy's record in its application's state goes once its result is journalled; a
  // kill between the two leaves the record of a command the journal has already finished.
  auto states = apps_->List();
  if (!states.ok()) {
    log_.Warn("could not list application states", {{"error", states.error()}});
    return;
  }
  for (const appstate::State& st : *states) {
    if (!st.Pending) continue;
    const std::string id = st.Pending->CommandID;
    auto e = journal_->Get(id);
    if (!e.ok() || !e->Result || e->State == journal::kStateRunning ||
        e->State == journal::kStateReceived) {
      continue;
    }
    if (base::Error err = deploy::ClearOwnPending(*apps_, st.ApplicationID, id)) {
      log_.Warn("could not clear a finished deploy's record",
                {{"applicationId", st.ApplicationID}, {"commandId", id}, {"error", err}});
    }
  }
}

void Agent::SettleExpiredCommands() { QueueSettledResults(executor_->SettleExpired()); }

void Agent::QueueSettledResults(const std::vector<dispatch::RecoveryOutcome>& outcomes) {
  for (const dispatch::RecoveryOutcome& o : outcomes) {
    if (!o.Result) continue;
    if (o.Reconciled) {
      RaiseEvent(protocol::kEventDeployRecovered, "warning", "deploy_recovered:" + o.CommandID,
                 {{"commandId", o.CommandID}, {"type", o.Type}, {"status", o.Result->Status}});
    }
    auto env = NewEnvelope(protocol::kMsgCommandResult, protocol::ToJson(*o.Result));
    if (!env.ok()) {
      log_.Error("could not build the recovered command.result envelope",
                 {{"commandId", o.CommandID}, {"error", env.error()}});
      continue;
    }
    if (base::Error err = EmitControl(*env)) {
      log_.Error("could not queue the recovered command.result",
                 {{"commandId", o.CommandID}, {"error", err}});
      continue;
    }
    log_.Info("recovered an interrupted command", {{"commandId", o.CommandID},
                                                   {"type", o.Type},
                                                   {"status", o.Result->Status},
                                                   {"reconciled", o.Reconciled}});
  }
}

}  // namespace dovevav::agentd
