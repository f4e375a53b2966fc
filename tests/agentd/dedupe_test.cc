/*
 * Feeds EventDeduper hand-made times, with no clock, to pin when a key is admitted again and when
 * it is forgotten.
 */
#include "internal/agentd/dedupe.h"

#include <gtest/gtest.h>

namespace dovevav::agentd {
namespace {

using namespace std::chrono_literals;

TEST(EventDeduperTest, AKeyIsLetThroughOncePerWindow) {
  struct Step {
    const char* key;
    base::Duration at;  // since the start
    bool admitted;
  };
  // One deduper sees these steps in order; the refusal at 299 s must not restart the window, or
  // 300 s would be refused too.
  const std::vector<Step> steps = {
      {"disk:/", 0s, true},    {"disk:/", 299s, false},  // inside the window
      {"inode:/", 299s, true},                           // keys are independent
      {"disk:/", 300s, true},  // the window counts from the last time let through
      {"disk:/", 599s, false}, {"disk:/", 600s, true},
  };
  EventDeduper d(300s);
  const base::SteadyTime start{};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + " at " + std::to_string(s.at.count()));
    EXPECT_EQ(d.Admit(s.key, start + s.at), s.admitted);
  }
}

TEST(EventDeduperTest, KeysOfPastWindowsAreForgotten) {
  EventDeduper d(300s);
  const base::SteadyTime start{};
  for (int i = 0; i < 50; i++) EXPECT_TRUE(d.Admit("k" + std::to_string(i), start));
  EXPECT_EQ(d.Size(), 50u);
  // At exactly 300 s the 50 earlier windows are over, so only this new key is still counted.
  EXPECT_TRUE(d.Admit("late", start + 300s));
  EXPECT_EQ(d.Size(), 1u);
}

}  // namespace
}  // namespace dovevav::agentd
