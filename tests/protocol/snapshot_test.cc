/*
 * Covers a snapshot from checking to wire text: Validate reports the first broken rule,
 * FormatFloatV turns a double into text, and Marshal writes members in a fixed order that
 * ParseMessage reads back to an equal value. Writing does not validate: the snapshot in the
 * written-form test has zero cores, which Validate refuses.
 */
#include "internal/protocol/snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/protocol/messages.h"

namespace dovevav::protocol {
namespace {

// The baseline that each case damages. It holds one disk, so an added one gets index 1.
SnapshotPayload ValidSnapshot() {
  SnapshotPayload s;
  s.CollectedAt = "2026-01-02T03:04:05.000Z";
  s.IntervalSeconds = 60;
  s.System.CPU.Cores = 2;
  s.System.CPU.UsagePercent = 12.5;
  s.System.UptimeSeconds = 100;
  s.System.Disk = {{"/", 10, 5, 5, std::nullopt}};
  return s;
}

TEST(SnapshotTest, ValidationOrderAndMessages) {
  struct Case {
    std::string name;
    std::function<void(SnapshotPayload&)> mutate;
    std::string want;
  };
  // Several cases break two rules at once, and the expected message shows which is checked first:
  // with 201 containers and 501 packages only the containers are reported. NaN is neither below 0
  // nor above 100, so a range test written with those two comparisons alone would let it through.
  const std::vector<Case> cases = {
      {"valid", [](SnapshotPayload&) {}, ""},
      {"limits exactly",
       [](SnapshotPayload& s) {
         // Both limits are inclusive, and so is 100 percent. The added entries are default-made,
         // so Validate does not demand filled-in fields in them.
         s.Containers.resize(200);
         s.Updates.Packages.resize(500);
         s.System.CPU.UsagePercent = 100.0;
       },
       ""},
      {"collectedAt",
       [](SnapshotPayload& s) {
         s.CollectedAt = "yesterday";
         s.IntervalSeconds = 0;
       },
       "snapshot collectedAt: parse timestamp \"yesterday\": parsing time \"yesterday\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"interval",
       [](SnapshotPayload& s) {
         s.IntervalSeconds = 0;
         s.System.CPU.Cores = 0;
       },
       "snapshot intervalSeconds 0: must be positive"},
      {"cpu 100.5",
       [](SnapshotPayload& s) {
         s.System.CPU.UsagePercent = 100.5;
         s.System.CPU.Cores = 0;
       },
       "snapshot cpu.usagePercent 100.5: out of range 0..100"},
      {"cpu negative", [](SnapshotPayload& s) { s.System.CPU.UsagePercent = -1; },
       "snapshot cpu.usagePercent -1: out of range 0..100"},
      {"cpu NaN", [](SnapshotPayload& s) { s.System.CPU.UsagePercent = std::nan(""); },
       "snapshot cpu.usagePercent NaN: out of range 0..100"},
      {"cores",
       [](SnapshotPayload& s) {
         s.System.CPU.Cores = 0;
         s.System.UptimeSeconds = -1;
       },
       "snapshot cpu.cores 0: must be positive"},
      {"uptime",
       [](SnapshotPayload& s) {
         s.System.UptimeSeconds = -1;
         s.Containers.resize(201);
       },
       "snapshot uptimeSeconds -1: must be non-negative"},
      {"containers",
       [](SnapshotPayload& s) {
         s.Containers.resize(201);
         s.Updates.Packages.resize(501);
       },
       "snapshot containers: 201 exceeds the limit of 200"},
      {"packages",
       [](SnapshotPayload& s) {
         s.Updates.Packages.resize(501);
         s.System.Disk[0].UsedBytes = -1;
       },
       "snapshot updates.packages: 501 exceeds the limit of 500"},
      {"disk index",
       [](SnapshotPayload& s) {
         // The fourth field, the available bytes, is negative. The mount point is quoted in the
         // message, with its own quotes escaped.
         s.System.Disk.push_back({"/var/lib \"data\"", 10, 5, -5, std::nullopt});
       },
       "snapshot disk[1] \"/var/lib \\\"data\\\"\": negative byte count"},
  };
  for (const auto& c : cases) {
    SnapshotPayload s = ValidSnapshot();
    c.mutate(s);
    EXPECT_EQ(s.Validate().Message(), c.want) << c.name;
  }
}

TEST(SnapshotTest, FormatFloatV) {
  // The digits are the fewest that read back as the same double. Small values switch to an
  // exponent of at least two digits, 1e-05, unlike the 1e-7 of MarshalJson. Doubles near
  // 123456789012345678 lie 16 apart, and the nearest is 123456789012345680.
  EXPECT_EQ(FormatFloatV(100.5), "100.5");
  EXPECT_EQ(FormatFloatV(101), "101");
  EXPECT_EQ(FormatFloatV(0.1), "0.1");
  EXPECT_EQ(FormatFloatV(1e-5), "1e-05");
  EXPECT_EQ(FormatFloatV(0.0001), "0.0001");
  EXPECT_EQ(FormatFloatV(1e21), "1e+21");
  EXPECT_EQ(FormatFloatV(123456789012345678.0), "123456789012345680");
  EXPECT_EQ(FormatFloatV(-INFINITY), "-Inf");
}

TEST(SnapshotTest, WrittenForm) {
  SnapshotPayload s;
  s.CollectedAt = "t";
  s.IntervalSeconds = 60;
  s.System.LoadAverage = {0.5, 1, 2.25};
  s.System.Disk = {{"/", 10, 5, 5, 12.0}};
  ContainerTelemetry c;
  c.Name = "app-x";
  c.CPUPercent = 1.5;
  s.Containers = {c};
  const std::string got = *Marshal(s);
  // Unset optional members such as startedAt are written as null and empty lists as [].
  // clockOffsetSeconds differs: while unset, it is left out altogether.
  EXPECT_EQ(
      got, R"({"collectedAt":"t","intervalSeconds":60,"system":{"uptimeSeconds":0,)"
           R"("loadAverage":[0.5,1,2.25],"cpu":{"usagePercent":0,"cores":0},"memory":)"
           R"({"totalBytes":0,"usedBytes":0,"availableBytes":0,"swapUsedBytes":0},"disk":)"
           R"([{"mountpoint":"/","totalBytes":10,"usedBytes":5,"availableBytes":5,)"
           R"("inodesUsedPercent":12}],"network":{"rxBytesTotal":0,"txBytesTotal":0},"os":)"
           R"({"name":"","version":"","kernel":""}},"agent":{"version":"","agentUptimeSeconds":0,)"
           R"("outboxDepth":0,"telemetrySpoolDepth":0,"logSpoolBytes":0},"updates":{"checkedAt":)"
           R"(null,"availableCount":0,"securityCount":0,"rebootRequired":false,)"
           R"("rebootRequiredSince":null,"packages":[]},"containers":[{"name":"app-x","role":"",)"
           R"("image":"","state":"","health":"","startedAt":null,"restartCount":0,"exitCode":null,)"
           R"("cpuPercent":1.5,"memoryUsedBytes":null,"memoryLimitBytes":null}],"postgres":[],)"
           R"("storage":[],"proxy":{"state":"","health":"","configHash":"","certificates":[]}})");
  auto back = ParseMessage<SnapshotPayload>(got);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, s);

  s.System.ClockOffsetSeconds = -0.25;
  // Once set, the offset appears as the last member of system, which the closing brace in the
  // searched text confirms.
  EXPECT_NE(
      Marshal(s)->find(R"("os":{"name":"","version":"","kernel":""},"clockOffsetSeconds":-0.25})"),
      std::string::npos);
}

}  // namespace
}  // namespace dovevav::protocol
