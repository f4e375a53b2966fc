/*
 * Checks the decoders of command payloads with raw JSON text and compares the complete error text,
 * so a changed wording, field name or order of checks fails a test. Tables of Case hold a payload
 * and the error it should give, with ErrText() turning success into the empty string so both
 * outcomes compare alike. Several payloads break more than one rule, which fixes the rule that is
 * reported first. Other tests encode a record with ToJson(), decode the text again and compare the
 * two, which covers the written member order and the members that are left out.
 */
#include "internal/protocol/command_payloads.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protocol/catalog.h"
#include "internal/protocol/names.h"
#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

// The two ids differ only in their prefix, so using one in place of the other tests the prefix
// check and nothing else.
const std::string kApp = "app_01HZX3K7Q8M9N0P1R2S3T4V5W6";
const std::string kDb = "db_01HZX3K7Q8M9N0P1R2S3T4V5W6";

// The decoder's error text ("" on success).
template <typename T>
std::string ErrText(const base::Result<T>& r) {
  // The error is read only on failure, since a successful result has none to give.
  return r.ok() ? "" : r.error().Message();
}

// The payload is kept as text, not as a JSON value, so that a table can also hold input that does
// not parse.
struct Case {
  const char* name;
  std::string payload;
  std::string want;  // the full error text, "" for success
};

// The drain range includes its ends: 300 passes, while 301 and -1 fail. The "bad id" case also has
// a drain of -1, yet only the id is reported, because checking stops at the first broken rule. A
// missing id is checked as the empty string and so fails on its prefix.
TEST(CommandPayloadsTest, Restart) {
  const Case cases[] = {
      {"minimal", R"({"applicationId":")" + kApp + R"("})", ""},
      {"bounds", R"({"applicationId":")" + kApp + R"(","drainSeconds":300,"graceful":true})", ""},
      {"bad id", R"({"applicationId":"cmd_01HZX3K7Q8M9N0P1R2S3T4V5W6","drainSeconds":-1})",
       R"(invalid_payload: application.restart applicationId: id "cmd_01HZX3K7Q8M9N0P1R2S3T4V5W6": expected prefix "app_")"},
      {"missing id", "{}",
       R"(invalid_payload: application.restart applicationId: id "": expected prefix "app_")"},
      {"negative drain", R"({"applicationId":")" + kApp + R"(","drainSeconds":-1})",
       "invalid_payload: application.restart drainSeconds -1: out of range 0..300"},
      {"drain too long", R"({"applicationId":")" + kApp + R"(","drainSeconds":301})",
       "invalid_payload: application.restart drainSeconds 301: out of range 0..300"},
      {"wrong type", R"({"applicationId":")" + kApp + R"(","drainSeconds":"5"})",
       "invalid_payload: json: cannot unmarshal string into field RestartPayload.drainSeconds "
       "of type int"},
      {"not json", "{", "invalid_payload: unexpected end of JSON input"},
  };
  // Success is tested on its own so that a failure prints the decoder's error along with the name
  // of the case.
  for (const auto& c : cases) {
    auto r = DecodeRestartPayload(c.payload);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << ErrText(r);
    } else {
      EXPECT_EQ(ErrText(r), c.want) << c.name;
    }
  }
}

// Keys match in any case, unknown members are ignored, null leaves the field at its default, and
// 12.0 is accepted for an integer because it has no fraction.
TEST(CommandPayloadsTest, RestartDecodesLeniently) {
  auto r =
      DecodeRestartPayload(R"({"APPLICATIONID":")" + kApp +
                           R"(","Graceful":true,"drainSeconds":12.0,"extra":[1],"reason":null})");
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r->ApplicationID, kApp);
  EXPECT_TRUE(r->Graceful);
  EXPECT_EQ(r->DrainSeconds, 12);
  EXPECT_EQ(r->Reason, "");
  // Encoding goes back to the standard key names, and the empty reason and the unknown member are
  // not written.
  EXPECT_EQ(ToJson(*r).dump(),
            R"({"applicationId":")" + kApp + R"(","graceful":true,"drainSeconds":12})");
}

TEST(CommandPayloadsTest, Container) {
  const std::string name = AppContainerName(kApp, kColorA, 1);
  // Ends with a comma, so each payload built on it has to add at least one more member and the
  // closing brace.
  const std::string ok_head = R"({"applicationId":")" + kApp + R"(",)";
  // The proxy's name "caddy" is valid although it is not built from the application id. In the
  // "quoted name" case the JSON escape decodes to a real newline, which makes the name invalid and
  // is escaped again in the message.
  const Case cases[] = {
      {"ok", ok_head + R"("containerName":")" + name + R"(","timeoutSeconds":300})", ""},
      {"proxy container", ok_head + R"("containerName":"caddy","removeVolumes":true})", ""},
      // The id is checked first, then the name, then the time-out.
      {"all bad", R"({"applicationId":"x","containerName":"web-1","timeoutSeconds":-5})",
       R"(invalid_payload: container command applicationId: id "x": expected prefix "app_")"},
      {"bad name", ok_head + R"("containerName":"web 1","timeoutSeconds":-5})",
       R"(invalid_payload: container command containerName "web 1": not a valid managed container name)"},
      {"quoted name", ok_head + R"("containerName":"caddy\n"})",
       R"(invalid_payload: container command containerName "caddy\n": not a valid managed container name)"},
      {"negative timeout", ok_head + R"("containerName":"caddy","timeoutSeconds":-1})",
       "invalid_payload: container command timeoutSeconds -1: out of range 0..300"},
      {"long timeout", ok_head + R"("containerName":"caddy","timeoutSeconds":301})",
       "invalid_payload: container command timeoutSeconds 301: out of range 0..300"},
      // The name requirement comes after the payload's own rules.
      {"no name, bad timeout", ok_head + R"("timeoutSeconds":400})",
       "invalid_payload: container command timeoutSeconds 400: out of range 0..300"},
      {"no name", ok_head + R"("graceful":true})",
       "invalid_payload: container.stop requires containerName"},
  };
  for (const auto& c : cases) {
    auto r = DecodeContainerPayload(kCmdContainerStop, c.payload);
    EXPECT_EQ(ErrText(r), c.want) << c.name;
  }
  // An empty name counts as missing. The message names the command type that was passed in,
  // whereas the payload's own rules say "container command" for each type.
  EXPECT_EQ(ErrText(DecodeContainerPayload("container.remove", ok_head + R"("containerName":""})")),
            "invalid_payload: container.remove requires containerName");
  // The unknown member x is ignored, so what remains to report is the missing name.
  EXPECT_EQ(ErrText(DecodeContainerPayload("container.start", ok_head + "\"x\":1}")),
            "invalid_payload: container.start requires containerName");
}

// RemoveVolumes is set to false and still appears in the text, so an explicit false is not lost on
// the way.
TEST(CommandPayloadsTest, ContainerRoundTrip) {
  ContainerPayload p;
  p.ApplicationID = kApp;
  p.ContainerName = "minio-1";
  p.Graceful = true;
  p.TimeoutSeconds = 30;
  p.RemoveVolumes = false;
  const std::string wire = ToJson(p).dump();
  EXPECT_EQ(
      wire,
      R"({"applicationId":")" + kApp +
          R"(","containerName":"minio-1","graceful":true,"timeoutSeconds":30,"removeVolumes":false})");
  auto back = DecodeContainerPayload("container.stop", wire);
  ASSERT_TRUE(back.ok()) << ErrText(back);
  EXPECT_EQ(*back, p);
}

TEST(CommandPayloadsTest, HealthCheck) {
  // Wraps a list of targets in a payload. The extra text goes in after the closing bracket of the
  // list, so it has to begin with its own comma.
  auto targets = [](const std::string& list, const std::string& extra = "") {
    return R"({"targets":[)" + list + "]" + extra + "}";
  };
  std::string hundred_and_one;
  // Builds one target more than the limit of 100; the comma is skipped for i = 0 to keep the list
  // valid.
  for (int i = 0; i < 101; ++i)
    hundred_and_one += std::string(i ? "," : "") + R"({"kind":"system"})";
  // The index in an error counts from zero, so targets[1] is the second target. Each kind checks
  // only its own id: postgres ignores the applicationId it is given and fails on the empty
  // databaseId. An unknown kind such as "mystery" passes the decoder.
  const Case cases[] = {
      {"mixed",
       targets(
           R"({"kind":"system"},{"kind":"application","applicationId":")" + kApp +
               R"(","path":"/healthz","expectStatus":[200,204]},{"kind":"postgres","databaseId":")" +
               kDb + R"("},{"kind":"mystery"})",
           R"(,"timeoutSecondsPerTarget":300)"),
       ""},
      {"application without path",
       targets(R"({"kind":"application","applicationId":")" + kApp + "\"}"), ""},
      {"no targets", "{}", "invalid_payload: health.check targets: at least one target required"},
      {"empty list", targets(""),
       "invalid_payload: health.check targets: at least one target required"},
      {"too many", targets(hundred_and_one),
       "invalid_payload: health.check targets: 101 exceeds the limit of 100"},
      {"postgres without db",
       targets(R"({"kind":"system"},{"kind":"postgres","applicationId":")" + kApp + "\"}"),
       R"(invalid_payload: health.check targets[1]: id "": expected prefix "db_")"},
      {"application with db id",
       targets(R"({"kind":"application","applicationId":")" + kDb + "\"}"),
       R"(invalid_payload: health.check targets[0]: id ")" + kDb + R"(": expected prefix "app_")"},
      {"relative path",
       targets(R"({"kind":"application","applicationId":")" + kApp + R"(","path":"health"})"),
       R"(invalid_payload: health.check targets[0] path "health": must start with /)"},
      // A path on another kind is not examined.
      {"proxy path", targets(R"({"kind":"proxy","path":"health"})"), ""},
      // Targets are checked before the time-out.
      {"target before timeout",
       targets(R"({"kind":"postgres"})", R"(,"timeoutSecondsPerTarget":-1)"),
       R"(invalid_payload: health.check targets[0]: id "": expected prefix "db_")"},
      {"negative timeout", targets(R"({"kind":"system"})", R"(,"timeoutSecondsPerTarget":-1)"),
       "invalid_payload: health.check timeoutSecondsPerTarget -1: out of range 0..300"},
      {"long timeout", targets(R"({"kind":"system"})", R"(,"timeoutSecondsPerTarget":301)"),
       "invalid_payload: health.check timeoutSecondsPerTarget 301: out of range 0..300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(DecodeHealthCheckPayload(c.payload)), c.want) << c.name;
  }
}

// Empty strings and an empty status list are left out, so the system target shrinks to its kind.
TEST(CommandPayloadsTest, HealthRecordsWrittenForm) {
  HealthCheckPayload p;
  p.Targets.push_back(HealthTarget{"system", "", "", "", {}});
  p.Targets.push_back(HealthTarget{"application", kApp, "", "/h", {200}});
  p.TimeoutSecondsPerTarget = 5;
  const std::string wire = ToJson(p).dump();
  EXPECT_EQ(wire, R"({"targets":[{"kind":"system"},{"kind":"application","applicationId":")" +
                      kApp +
                      R"(","path":"/h","expectStatus":[200]}],"timeoutSecondsPerTarget":5})");
  auto back = DecodeHealthCheckPayload(wire);
  ASSERT_TRUE(back.ok()) << ErrText(back);
  EXPECT_EQ(*back, p);

  // An unset StatusCode is omitted, while an unset Detail is written as null.
  HealthResultTarget r;
  r.Kind = "postgres";
  r.DatabaseID = kDb;
  r.Status = "healthy";
  r.LatencyMs = 7;
  EXPECT_EQ(ToJson(r).dump(), R"({"kind":"postgres","databaseId":")" + kDb +
                                  R"(","status":"healthy","latencyMs":7,"detail":null})");
  r.StatusCode = 0;  // present, even when zero
  r.Detail = "";
  EXPECT_EQ(ToJson(r).dump(),
            R"({"kind":"postgres","databaseId":")" + kDb +
                R"(","status":"healthy","latencyMs":7,"statusCode":0,"detail":""})");
  // Reads back a zero status code and an empty detail, which must stay distinct from unset ones
  // for the records to be equal.
  HealthResultTarget back_r;
  ASSERT_OK(FromJson(base::Json::parse(ToJson(r).dump()), back_r));
  EXPECT_EQ(back_r, r);
}

TEST(CommandPayloadsTest, TelemetryAndConfigUpdate) {
  // Blank input is accepted here and gives the defaults, whereas an array is refused for its type.
  auto t = DecodeTelemetryRequestPayload("  ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, TelemetryRequestPayload{});
  t = DecodeTelemetryRequestPayload(R"({"includePackages":true,"reason":"operator"})");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->IncludePackages);
  EXPECT_EQ(t->Reason, "operator");
  EXPECT_EQ(ErrText(DecodeTelemetryRequestPayload("[1]")),
            "invalid_payload: json: cannot unmarshal array into Go value of type "
            "protocol.TelemetryRequestPayload");

  // A missing revision is read as 0, which is below the lowest one allowed.
  EXPECT_EQ(ErrText(DecodeConfigUpdatePayload("{}")),
            "invalid_payload: config.update revision 0 must be >= 1");
  auto c = DecodeConfigUpdatePayload(R"({"revision":2,"heartbeatIntervalSeconds":-3})");
  ASSERT_TRUE(c.ok()) << ErrText(c);  // values are not range-checked here
  EXPECT_EQ(c->HeartbeatIntervalSeconds, -3);
}

// The cause carries the same text without the "invalid_payload: " prefix, so a caller can get at
// the plain reason without cutting strings.
TEST(CommandPayloadsTest, CauseStaysInspectable) {
  auto r =
      DecodeHealthCheckPayload(R"({"targets":[{"kind":"system"}],"timeoutSecondsPerTarget":-1})");
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().Cause());
  EXPECT_EQ(r.error().Cause().Message(),
            "health.check timeoutSecondsPerTarget -1: out of range 0..300");
}

}  // namespace
}  // namespace dovevav::protocol
