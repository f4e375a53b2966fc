/*
 * Follows a single command run, recording its steps in the journal and reporting progress to the
 * peer. Progress journals a step as started and then emits a message; CompleteStep times the step
 * and journals its status. Steps and Entry read back what was recorded. mu_ guards the sequence
 * number, the step list and the time of the last completion.
 */
#include "internal/command/handle.h"

#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::command {

Handle::Handle(std::string command_id, std::string type, std::string resource_key, int64_t attempt,
               base::SystemTime started_at, journal::Journal* j, Deps deps, base::Clock& step_clock)
    : CommandID(std::move(command_id)),
      Type(std::move(type)),
      ResourceKey(std::move(resource_key)),
      Attempt(attempt),
      StartedAt(started_at),
      j_(j),
      deps_(std::move(deps)),
      step_clock_(step_clock),
      step_at_(started_at) {}

std::unique_ptr<Handle> NewHandle(std::string command_id, std::string type,
                                  std::string resource_key, int64_t attempt,
                                  base::SystemTime started_at, journal::Journal* j,
                                  const Deps& deps) {
  return std::make_unique<Handle>(std::move(command_id), std::move(type), std::move(resource_key),
                                  attempt, started_at, j, deps);
}

Logger Handle::Log() const {
  // The default logger is returned without the command's fields.
  if (!HasLogger(deps_.Log)) return DefaultLogger();
  return deps_.Log.With({{"commandId", CommandID}, {"commandType", Type}});
}

base::Error Handle::Progress(const std::string& step, int64_t index, int64_t count,
                             const std::string& message) {
  int64_t seq;
  {
    base::MutexLock lock(mu_);
    // The number is used up even if a later call fails, so the sequence may have gaps.
    seq = ++sequence_;
  }
  if (j_ != nullptr) {
    // Journalling comes first: if it fails, no message is sent about a step the journal lacks.
    if (base::Error err = j_->AppendStep(CommandID, step, "started")) return err;
  }
  protocol::ProgressPayload p;
  p.CommandID = CommandID;
  p.Sequence = seq;
  p.Step = step;
  p.StepIndex = index;
  p.StepCount = count;
  p.Percent = protocol::ProgressPercent(index, count);
  p.Message = message;
  p.StartedAt = protocol::FormatTime(StartedAt);
  // With either callback unset this still succeeds, and the step stays journalled.
  if (!deps_.NewEnvelopeFn || !deps_.EmitFn) return base::Error();
  auto env = deps_.NewEnvelopeFn(protocol::kMsgCommandProgress, protocol::ToJson(p));
  if (!env.ok()) return env.error();
  return deps_.EmitFn(*env);
}

void Handle::CompleteStep(const std::string& step, const std::string& status) {
  base::MutexLock lock(mu_);
  const base::SystemTime now = step_clock_.Now();
  // Time runs from the previous completion, or from StartedAt for the first step: completions 120
  // ms and 200 ms after the start give 120 and 80.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - step_at_).count();
  protocol::StepResult r;
  r.Step = step;
  r.Status = status;
  r.DurationMs = ms;
  steps_.push_back(std::move(r));
  step_at_ = now;
  // A failed append is ignored; the step is already in steps_. Holding mu_ keeps both records in
  // the same order.
  if (j_ != nullptr) (void)j_->AppendStep(CommandID, step, status);
}

std::vector<protocol::StepResult> Handle::Steps() const {
  base::MutexLock lock(mu_);
  return steps_;
}

base::Result<journal::Entry> Handle::Entry() const {
  if (j_ == nullptr) return base::Error::New("command has no journal");
  return j_->Get(CommandID);
}

}  // namespace dovevav::command
