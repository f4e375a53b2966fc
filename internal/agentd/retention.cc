// The end of a retained colour's retention, checked on the background loop: the check holds
// the application's own exclusion, as a command naming the application would, so it never
// runs beside a deploy, restart or removal of that application; a busy one waits for the
// next round.
#include "internal/agentd/agent.h"
#include "internal/deploy/images.h"

namespace dovevav::agentd {

namespace {
// The holder of an application's key while its retention is checked (never a command id).
constexpr char kRetentionHolder[] = "retention-check";
}  // namespace

void Agent::ExpireRetainedColours(const base::Context& ctx) {
  if (!docker_ || !apps_ || !executor_) return;
  auto states = apps_->List();
  if (!states.ok()) return;
  const base::SystemTime now = clock_.Now();
  for (const appstate::State& st : *states) {
    if (ctx.Done()) return;
    if (st.PreviousRetainedUntil.empty() || st.Pending) continue;
    const std::string key = std::string(dispatch::kApplicationKeyPrefix) + st.ApplicationID;
    if (!executor_->Acquire(key, kRetentionHolder)) continue;
    deploy::ExpireRetained(ctx, *docker_, *apps_, st.ApplicationID, now, log_);
    executor_->Release(key, kRetentionHolder);
  }
}

}  // namespace dovevav::agentd
