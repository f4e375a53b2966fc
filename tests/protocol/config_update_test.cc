/*
 * Pins the JSON form of the config update records in both directions: the exact text ToJson
 * writes, and what FromJson accepts, keeps or refuses. Written forms are compared as whole dumps,
 * so member order and number formatting count too. Reads fill a record the caller already owns, so
 * what that record held beforehand affects the result.
 */
#include "internal/protocol/config_update.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON; the errors under test
// come from FromJson.
base::Json Parse(std::string_view s) { return *base::ParseJson(s); }

TEST(ConfigUpdateTest, DefaultsAndWrittenForm) {
  EXPECT_EQ(ToJson(EventThresholds{}).dump(),
            R"({"diskWarningPercent":15,"diskCriticalPercent":5,"memoryWarningPercent":90,)"
            R"("restartLoopCount":3,"restartLoopWindowSeconds":300})");
  EXPECT_EQ(
      ToJson(MaintenancePolicy{}).dump(),
      R"({"day":"sunday","startLocal":"03:00","endLocal":"05:00",)"
      R"("timezone":"Europe/Oslo","automaticSecurityUpdates":true,"rebootWhenRequired":true})");
  // Unset optional members are left out rather than written as null.
  EXPECT_EQ(ToJson(ConfigUpdatePayload{}).dump(), R"({"revision":0})");

  ConfigUpdatePayload p;
  p.Revision = 7;
  p.TelemetryIntervalSeconds = 30;
  // The optional must be engaged before the -> below; the untouched thresholds are then written
  // with their defaults.
  p.EventThresholds = EventThresholds{};
  p.EventThresholds->DiskWarningPercent = 12.5;
  EXPECT_EQ(ToJson(p).dump(),
            R"({"revision":7,"telemetryIntervalSeconds":30,"eventThresholds":{)"
            R"("diskWarningPercent":12.5,"diskCriticalPercent":5,"memoryWarningPercent":90,)"
            R"("restartLoopCount":3,"restartLoopWindowSeconds":300}})");
}

TEST(ConfigUpdateTest, ReadsLeniently) {
  ConfigUpdatePayload p;
  // Member names match regardless of case, unknown members are ignored, and 5.0 fits an integer
  // field because it has no fraction.
  ASSERT_OK(FromJson(Parse(R"({"REVISION":3,"unknown":1,"maintenancePolicy":null,
      "eventThresholds":{"diskWarningPercent":0,"restartLoopCount":5.0}})"),
                     p));
  EXPECT_EQ(p.Revision, 3);
  EXPECT_FALSE(p.MaintenancePolicy.has_value());
  ASSERT_TRUE(p.EventThresholds.has_value());
  EXPECT_EQ(p.EventThresholds->DiskWarningPercent, 0.0);  // an explicit 0 stays 0
  EXPECT_EQ(p.EventThresholds->RestartLoopCount, 5);
  // A partly given section starts from the defaults, so the missing member reads 5.
  EXPECT_EQ(p.EventThresholds->DiskCriticalPercent, 5.0);

  // Decoding over an existing record keeps what the document leaves out.
  MaintenancePolicy m;
  m.Day = "monday";
  ASSERT_OK(FromJson(Parse(R"({"timezone":"UTC"})"), m));
  EXPECT_EQ(m.Day, "monday");
  EXPECT_EQ(m.Timezone, "UTC");

  // Round trip.
  ConfigUpdatePayload back;
  ASSERT_OK(FromJson(Parse(ToJson(p).dump()), back));
  EXPECT_EQ(back, p);
}

TEST(ConfigUpdateTest, RejectsWrongTypes) {
  ConfigUpdatePayload p;
  EXPECT_EQ(FromJson(Parse(R"({"revision":"3"})"), p).Message(),
            "json: cannot unmarshal string into field ConfigUpdatePayload.revision of type int");
  EXPECT_EQ(
      FromJson(Parse(R"({"revision":1.5})"), p).Message(),
      "json: cannot unmarshal number 1.5 into field ConfigUpdatePayload.revision of type int");
  // The returned error converts to true when set, so EXPECT_TRUE here means the read was refused.
  EXPECT_TRUE(FromJson(Parse(R"({"eventThresholds":[]})"), p));
  EXPECT_TRUE(FromJson(Parse(R"({"maintenancePolicy":{"day":7}})"), p));
  // No field is involved at the top level, so the message names the type instead.
  EXPECT_EQ(FromJson(Parse("[]"), p).Message(),
            "json: cannot unmarshal array into Go value of type protocol.ConfigUpdatePayload");
}

}  // namespace
}  // namespace dovevav::protocol
