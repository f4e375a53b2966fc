/*
 * Table tests for the pure functions that turn engine values into wire values: container state,
 * health, proxy state and CPU percentage. They need no engine, and each row is independent.
 */
#include "internal/telemetry/containers.h"

#include <gtest/gtest.h>

#include <limits>

namespace dovevav::telemetry {
namespace {

TEST(Containers, StateHealthAndProxyState) {
  struct StateCase {
    const char* in;
    const char* state;
    const char* proxy;
  } states[] = {
      {"running", "running", "running"},  {"Running", "running", "running"},
      {"created", "created", "creating"}, {"restarting", "restarting", "creating"},
      {"exited", "exited", "stopped"},    {"paused", "paused", "stopped"},
      {"DEAD", "dead", "failed"},         {"removing", "unknown", "unknown"},
      {"", "unknown", "unknown"},
  };
  for (const auto& c : states) {
    EXPECT_EQ(NormalizeContainerState(c.in), c.state) << c.in;
    // The proxy mapping is fed the normalized state, not the raw one, so "DEAD" becomes "dead" and
    // then "failed".
    EXPECT_EQ(ProxyStateFor(NormalizeContainerState(c.in)), c.proxy) << c.in;
  }

  // No health check, whether absent or empty, reads as "none"; a word that is not recognised reads
  // as "unknown".
  EXPECT_EQ(NormalizeHealth(std::nullopt), "none");
  EXPECT_EQ(NormalizeHealth(std::string()), "none");
  EXPECT_EQ(NormalizeHealth(std::string("Healthy")), "healthy");
  EXPECT_EQ(NormalizeHealth(std::string("starting")), "starting");
  EXPECT_EQ(NormalizeHealth(std::string("unhealthy")), "unhealthy");
  EXPECT_EQ(NormalizeHealth(std::string("None")), "none");
  EXPECT_EQ(NormalizeHealth(std::string("degraded")), "unknown");
}

TEST(Containers, CPUPercent) {
  struct Case {
    int64_t total, pre_total, sys, pre_sys, cpus;
    double want;
  } cases[] = {
      {200, 100, 2000, 1000, 4, 40},
      {200, 100, 2000, 1000, 0, 10},   // online CPUs not reported: 1
      {500, 100, 1100, 1000, 1, 400},  // no upper bound
      {200, 100, 1000, 1000, 2, 0},    // system delta 0
      {100, 200, 2000, 1000, 2, 0},    // negative cpu delta
      {200, 100, 900, 1000, 2, 0},     // negative system delta
      // Counters that would overflow a signed subtraction wrap instead.
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 2000, 1000, 1,
       1e-1},
  };
  // CPU delta over system delta, times CPUs, times 100: the first row is 100 / 1000 * 4 * 100 =
  // 40. A delta that is zero or negative gives 0. In the last row the minimum less the maximum
  // wraps to 1, so 1 / 1000 * 100 = 0.1.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ContainerCPUPercent(c.total, c.pre_total, c.sys, c.pre_sys, c.cpus), c.want)
        << c.total << " " << c.pre_total << " " << c.sys << " " << c.pre_sys;
  }
}

}  // namespace
}  // namespace dovevav::telemetry
