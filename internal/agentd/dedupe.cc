/*
 * Admits or refuses dedupe keys under one mutex; a refused key keeps its old time, and only an
 * admission sweeps the map for expired entries.
 */
#include "internal/agentd/dedupe.h"

namespace dovevav::agentd {

bool EventDeduper::Admit(const std::string& key, base::SteadyTime now) {
  base::MutexLock lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end() && now - it->second < window_) return false;
  seen_[key] = now;
  for (auto i = seen_.begin(); i != seen_.end();) {
    if (now - i->second >= window_) {
      i = seen_.erase(i);
    } else {
      ++i;
    }
  }
  return true;
}

size_t EventDeduper::Size() const {
  base::MutexLock lock(mu_);
  return seen_.size();
}

}  // namespace dovevav::agentd
