// The per-execution handle of a command: its identity and start instant, progress messages
// to the control plane ("command.progress"), the completed steps that end up in the result,
// and the step trail in the command's journal entry that recovery reads.
//
// Thread-safe: a command may call its handle from several of its own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/command/command.h"
#include "internal/journal/journal.h"

namespace dovevav::command {

class Handle {
 public:
  // `step_clock` times completed steps; the real wall clock outside tests.
  Handle(std::string command_id, std::string type, std::string resource_key, int64_t attempt,
         base::SystemTime started_at, journal::Journal* j, Deps deps,
         base::Clock& step_clock = base::RealClock());
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const std::string CommandID;
  const std::string Type;
  const std::string ResourceKey;
  const int64_t Attempt;  // 1 in recovery
  const base::SystemTime StartedAt;

  const Deps& deps() const { return deps_; }

  // The Deps logger with "commandId" and "commandType" added; the default logger without
  // them when Deps has none.
  Logger Log() const;

  // Journals the step as "started" and sends a progress message (when the Deps can wrap and
  // emit envelopes). Sequence numbers start at 1 per handle and stay distinct even when a
  // send fails. Returns the journal's, the wrapping's or the emit's error.
  base::Error Progress(const std::string& step, int64_t index, int64_t count,
                       const std::string& message);
  // Records a completed step, timed from the previous one (or from the start), and journals
  // it; a journal failure is ignored.
  void CompleteStep(const std::string& step, const std::string& status);
  // A copy of the completed steps.
  std::vector<protocol::StepResult> Steps() const;
  // The command's journal entry as it now stands.
  base::Result<journal::Entry> Entry() const;

 private:
  journal::Journal* const j_;
  const Deps deps_;
  base::Clock& step_clock_;

  mutable base::Mutex mu_;
  int64_t sequence_ GUARDED_BY(mu_) = 0;
  std::vector<protocol::StepResult> steps_ GUARDED_BY(mu_);
  base::SystemTime step_at_ GUARDED_BY(mu_);
};

std::unique_ptr<Handle> NewHandle(std::string command_id, std::string type,
                                  std::string resource_key, int64_t attempt,
                                  base::SystemTime started_at, journal::Journal* j,
                                  const Deps& deps);

}  // namespace dovevav::command
