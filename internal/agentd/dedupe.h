// The event de-duplicator: an event whose dedupe key was raised within the window is not
// raised again. The window counts from the last time the key was let through, on the
// caller's monotonic clock, so a condition that persists is reported once per window.
//
//   EventDeduper d(std::chrono::minutes(5));
//   if (d.Admit("disk_pressure:/", clock.SteadyNow())) { ...raise the event... }
//
// Thread-safety: Admit may be called from any thread.
#pragma once

#include <map>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace dovevav::agentd {

// How long a raised event's dedupe key keeps the same event from being raised again.
inline constexpr base::Duration kEventDedupeWindow = std::chrono::seconds(300);

class EventDeduper {
 public:
  explicit EventDeduper(base::Duration window) : window_(window) {}

  // True when `key` was not let through within the window before `now`; records `now` as
  // its last time then. Keys last let through a whole window ago are forgotten, so the map
  // holds only the keys of the last window.
  bool Admit(const std::string& key, base::SteadyTime now);

  // How many keys are remembered, for tests.
  size_t Size() const;

 private:
  const base::Duration window_;
  mutable base::Mutex mu_;  // guards seen_
  std::map<std::string, base::SteadyTime> seen_ GUARDED_BY(mu_);
};

}  // namespace dovevav::agentd
