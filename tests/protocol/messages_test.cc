/*
 * Pins the JSON form of the typed message records in both directions. Marshal must produce the
 * exact bytes, including member order and which empty members are left out, while ParseMessage
 * reads more loosely: it ignores unknown members, accepts other letter case and lets null keep the
 * default. The later tests cover what must not get through: damaged UTF-8, integers out of range,
 * printed tokens and nesting that is too deep.
 */
#include "internal/protocol/messages.h"

#include <gtest/gtest.h>

#include "internal/protocol/catalog.h"

namespace dovevav::protocol {
namespace {

// Returns an empty string after a failed Marshal, so the table below can still be built and the
// other cases compared. The error text is streamed just when the expectation fails, so error() is
// not called on a good result.
template <typename T>
std::string Wire(const T& v) {
  auto s = Marshal(v);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : "";
}

// Member order, omission, and null vs [] vs {} for a representative set of records.
TEST(MessagesTest, WrittenForms) {
  HelloPayload hello;
  hello.AgentVersion = "1.2.3";
  hello.ProtocolVersions = {"1.0"};
  hello.Capabilities = DefaultCapabilities();
  hello.StartedAt = "2026-01-02T03:04:05.000Z";
  hello.BootID = "b";
  hello.ReconnectReason = "network_error";
  // Copied before the acknowledgement is set, so the two records differ in just the last
  // acknowledged id and the running commands.
  HelloPayload hello_acked = hello;
  hello_acked.LastAcknowledgedMessageID = "msg_1";
  hello_acked.RunningCommandIDs = {"cmd_a", "cmd_b"};

  ResultPayload ok;
  ok.CommandID = "cmd_1";
  ok.Status = "succeeded";
  ok.StartedAt = "s";
  ok.FinishedAt = "f";
  ok.DurationMs = 12;
  ok.Attempt = 1;
  // A null result is written as an empty object, while an absent error is written as null. Readers
  // of the output can count on both members being there.
  ok.Result = nullptr;  // never written as null
  ResultPayload failed = ok;
  failed.Status = "failed";
  // The keys are given out of order, z before a, to show that free-form objects are written with
  // sorted keys at every level, unlike record members, which keep a fixed order.
  failed.Result = base::Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  failed.Error = CommandError{"timeout", "took <too> long & more", true, base::Json::object()};
  failed.Steps = {{"pull", "succeeded", 5}, {"start", "failed", 7}};

  ProgressPayload progress;
  progress.CommandID = "cmd_1";
  progress.Sequence = 2;
  progress.Step = "build";
  progress.StepIndex = 1;
  progress.StepCount = 3;
  // One of three steps gives 33, which is the percent value expected in the progress case.
  progress.Percent = ProgressPercent(1, 3);
  progress.StartedAt = "s";

  EventPayload event;
  event.EventID = "evt_1";
  event.Kind = "disk_pressure";
  event.Severity = "warning";
  event.ObservedAt = "t";
  event.DedupeKey = "disk_pressure:/";
  event.Data = base::Json{{"mountpoint", "/"}, {"freePercent", 4.5}};

  // These records are filled by position, so a reordered or inserted member would shift the values
  // after it. The last string here is empty, and the expected text has no member for it.
  HostFact host{"h", "Debian 12", "6.1", "amd64", 4, 8, 16, "10.0.0.1", ""};
  // Just the first interval is set. Members of the config that are zero are left out, so a config
  // of all zeros becomes an empty object, whereas a zero pendingOutboxCount in the hello is still
  // written.
  HelloAck ack{"hello.ack", "1.0", "t", "", NegotiatedConf{30, 0, 0, 0, 0}, 2};
  CommandError with_details{"internal_error", "x", false, base::Json{{"b", 1}, {"a", 2}}};

  struct Case {
    std::string name, got, want;
  };
  // Empty lists are written as [] and not null, for instance runningCommandIds and
  // degradedReasons. Steps are the exception and vanish when empty, as the successful result
  // shows. The second hello case compares just the text from "pending" on, because the part before
  // it is covered by the first.
  const std::vector<Case> cases = {
      {"hello without ack id", Wire(hello),
       R"({"agentVersion":"1.2.3","protocolVersions":["1.0"],"capabilities":["docker","compose",)"
       R"("caddy","postgres","minio","maintenance","logs.follow"],"startedAt":)"
       R"("2026-01-02T03:04:05.000Z","bootId":"b","reconnectReason":"network_error",)"
       R"("pendingOutboxCount":0,"runningCommandIds":[]})"},
      {"hello with ack id", Wire(hello_acked).substr(Wire(hello_acked).find("\"pending")),
       R"("pendingOutboxCount":0,"runningCommandIds":["cmd_a","cmd_b"],)"
       R"("lastAcknowledgedMessageId":"msg_1"})"},
      {"successful result", Wire(ok),
       R"({"commandId":"cmd_1","status":"succeeded","startedAt":"s","finishedAt":"f",)"
       R"("durationMs":12,"attempt":1,"result":{},"error":null})"},
      {"failed result", Wire(failed),
       R"({"commandId":"cmd_1","status":"failed","startedAt":"s","finishedAt":"f",)"
       R"("durationMs":12,"attempt":1,"result":{"a":{"b":null,"y":true},"z":1},"error":)"
       R"({"code":"timeout","message":"took \u003ctoo\u003e long \u0026 more","retryable":true},)"
       R"("steps":[{"step":"pull","status":"succeeded","durationMs":5},)"
       R"({"step":"start","status":"failed","durationMs":7}]})"},
      {"error details sorted", Wire(with_details),
       R"({"code":"internal_error","message":"x","retryable":false,"details":{"a":2,"b":1}})"},
      {"progress without message", Wire(progress),
       R"({"commandId":"cmd_1","sequence":2,"step":"build","stepIndex":1,"stepCount":3,)"
       R"("percent":33,"startedAt":"s"})"},
      {"event", Wire(event),
       R"({"eventId":"evt_1","kind":"disk_pressure","severity":"warning","observedAt":"t",)"
       R"("dedupeKey":"disk_pressure:/","data":{"freePercent":4.5,"mountpoint":"/"}})"},
      {"event without data", Wire(EventPayload{}),
       R"({"eventId":"","kind":"","severity":"","observedAt":"","dedupeKey":"","data":{}})"},
      {"heartbeat", Wire(HeartbeatPayload{}),
       R"({"agentVersion":"","uptimeSeconds":0,"agentUptimeSeconds":0,"runningCommandIds":[],)"
       R"("outboxDepth":0,"telemetrySpoolDepth":0,"degraded":false,"degradedReasons":[]})"},
      {"negotiated zero", Wire(NegotiatedConf{}), "{}"},
      {"hello ack", Wire(ack),
       R"({"type":"hello.ack","protocolVersion":"1.0","serverTime":"t","config":)"
       R"({"heartbeatIntervalSeconds":30},"pendingCommandCount":2})"},
      {"host fact without ipv6", Wire(host),
       R"({"hostname":"h","os":"Debian 12","kernel":"6.1","arch":"amd64","cpuCores":4,)"
       R"("memoryTotalBytes":8,"diskTotalBytes":16,"primaryIpv4":"10.0.0.1"})"},
      {"enroll request nests payload", Wire(EnrollRequest{"msg_1", "agent.enroll", "1.0", "t", {}}),
       R"({"id":"msg_1","type":"agent.enroll","version":"1.0","timestamp":"t","payload":)"
       R"({"agentVersion":"","protocolVersions":[],"signingPublicKey":"",)"
       R"("encryptionPublicKey":"","machineId":"","host":{"hostname":"","os":"","kernel":"",)"
       R"("arch":"","cpuCores":0,"memoryTotalBytes":0,"diskTotalBytes":0,"primaryIpv4":""},)"
       R"("capabilities":[]}})"},
      {"batch response", Wire(BatchResponse{{"msg_1"}, {{"msg_2", "bad", "no", true}}, "t"}),
       R"({"accepted":["msg_1"],"rejected":[{"id":"msg_2","code":"bad","message":"no",)"
       R"("permanent":true}],"serverTime":"t"})"},
      {"error body", Wire(ErrorBody{{"unauthorized", "token expired"}}),
       R"({"error":{"code":"unauthorized","message":"token expired"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The share is step times 100 over the total, so 1 of 3 gives 33. A total of zero or less gives 0
// in place of a division.
TEST(MessagesTest, ProgressPercent) {
  EXPECT_EQ(ProgressPercent(1, 3), 33);
  EXPECT_EQ(ProgressPercent(3, 3), 100);
  EXPECT_EQ(ProgressPercent(2, 0), 0);
  EXPECT_EQ(ProgressPercent(2, -1), 0);
}

TEST(MessagesTest, ReadsLenientlyAndRoundTrips) {
  // TYPE is matched despite its case, and the unknown members are skipped both at the top and
  // inside config. The null leaves its field at the default instead of failing on a string type.
  auto ack = ParseMessage<HelloAck>(
      R"({"TYPE":"hello.ack","serverTime":"t","config":{"telemetryIntervalSeconds":15,"x":1},)"
      R"("minimumAgentVersion":null,"unknown":[1,2]})");
  ASSERT_TRUE(ack.ok()) << ack.error().Message();
  EXPECT_EQ(ack->Type, "hello.ack");
  EXPECT_EQ(ack->Config.TelemetryIntervalSeconds, 15);
  // The count is missing from the input, and a missing member keeps its initial value.
  EXPECT_EQ(ack->PendingCommandCount, 0);

  auto close = ParseMessage<StreamClose>(R"({"reason":"maintenance","reconnectAfterSeconds":30})");
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->ReconnectAfterSeconds, 30);

  ResultPayload r;
  r.CommandID = "cmd_1";
  r.Status = "failed";
  r.Attempt = 2;
  r.Result = base::Json{{"k", "v"}};
  r.Error = CommandError{"timeout", "slow", true, base::Json{{"d", 1}}};
  r.Steps = {{"a", "succeeded", 1}};
  // Writing and reading back must give an equal record, with the optional error, its details and
  // the steps intact. The comparison is between records, so it does not depend on how the text is
  // spaced.
  auto back = ParseMessage<ResultPayload>(Wire(r));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, r);

  // "error": null leaves it absent; a result that is not an object is a type error.
  back = ParseMessage<ResultPayload>(R"({"error":null,"steps":null})");
  ASSERT_TRUE(back.ok());
  // Error is an optional, which keeps "no error" apart from an error whose fields are empty.
  EXPECT_FALSE(back->Error.has_value());
  back = ParseMessage<ResultPayload>(R"({"result":[1]})");
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Message(),
            "json: cannot unmarshal array into field ResultPayload.result of type map[string]any");

  auto batch = ParseMessage<BatchResponse>(R"({"accepted":["a",null],"rejected":[{"id":"b",)"
                                           R"("permanent":true}],"serverTime":"t"})");
  ASSERT_TRUE(batch.ok());
  // A null inside a list of strings becomes an empty string and keeps its place, so the list still
  // has two entries.
  EXPECT_EQ(batch->Accepted, (std::vector<std::string>{"a", ""}));
  // This has to stop the test on a wrong size, since the next line indexes the first entry.
  ASSERT_EQ(batch->Rejected.size(), 1u);
  EXPECT_TRUE(batch->Rejected[0].Permanent);

  // Three kinds of failure: text that ends early, a top-level value of the wrong kind, and a field
  // of the wrong type. The last names the record and the JSON member, which is how a bad frame can
  // be traced.
  EXPECT_EQ(ParseMessage<StreamClose>("{\"reason\":").error().Message(),
            "unexpected end of JSON input");
  EXPECT_EQ(ParseMessage<StreamClose>("[]").error().Message(),
            "json: cannot unmarshal array into Go value of type protocol.StreamClose");
  EXPECT_EQ(
      ParseMessage<StreamClose>(R"({"reconnectAfterSeconds":"5"})").error().Message(),
      "json: cannot unmarshal string into field StreamClose.reconnectAfterSeconds of type int");
}

// One ill-formed byte in a batch response must not fail the whole response (an accepted
// batch would be sent again): it reads as U+FFFD.
TEST(MessagesTest, IllFormedUTF8ReadsAsReplacementCharacter) {
  // The byte FF can never occur in UTF-8, and C3 opens a two-byte character that the parenthesis
  // does not complete. Each of them is replaced on its own and the parenthesis is kept, as the
  // expected message shows.
  auto resp = ParseMessage<BatchResponse>(
      "{\"accepted\":[\"msg_1\"],\"rejected\":[{\"id\":\"msg_2\",\"message\":\"bad \xff\xc3(\"}],"
      "\"serverTime\":\"x\"}");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->Accepted, std::vector<std::string>{"msg_1"});
  ASSERT_EQ(resp->Rejected.size(), 1u);
  EXPECT_EQ(resp->Rejected[0].Message, "bad \xEF\xBF\xBD\xEF\xBF\xBD(");
}

// A control frame's integer written as the float 2^63 is refused, not cast out of range.
TEST(MessagesTest, FloatAtTwoToThe63IsRefused) {
  // The number is 2^63, one more than the largest 64-bit signed integer, and a double holds it
  // exactly. A bounds test that compared with "greater than" after rounding the limit to a double
  // would let it through.
  auto close = ParseMessage<StreamClose>(R"({"reconnectAfterSeconds":9223372036854775808.0})");
  ASSERT_FALSE(close.ok());
  // Matches just the field and type, so the test does not depend on how the number is spelled in
  // the message.
  EXPECT_NE(close.error().Message().find("StreamClose.reconnectAfterSeconds of type int"),
            std::string::npos)
      << close.error().Message();
}

// A token is read normally and its text is available through Reveal, but Marshal writes three
// asterisks. A response that has been written out can therefore not be read back to recover the
// token; code that needs to keep it must call Reveal.
TEST(MessagesTest, TokensNeverPrint) {
  auto resp = ParseMessage<EnrollResponse>(
      R"({"agentId":"agt_1","agentToken":"tok-SECRET-123","agentTokenExpiresAt":"t",)"
      R"("config":{"heartbeatIntervalSeconds":10}})");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->AgentToken.Reveal(), "tok-SECRET-123");
  EXPECT_EQ(resp->Config.HeartbeatIntervalSeconds, 10);
  const std::string shown = Wire(*resp);
  // Looks for a fragment of the token, so that a partly masked form would fail as well.
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  EXPECT_NE(shown.find(R"("agentToken":"***")"), std::string::npos);

  auto refresh =
      ParseMessage<TokenRefreshResponse>(R"({"agentToken":"abc","agentTokenExpiresAt":"t"})");
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh->AgentToken.Reveal(), "abc");
  // A token of the wrong type is an error, as for an ordinary string field.
  EXPECT_TRUE(ParseMessage<TokenRefreshResponse>(R"({"agentToken":5})").error());
}

TEST(MessagesTest, BatchSplicesEnvelopeBytes) {
  Envelope e;
  e.ID = "msg_1";
  e.Type = "agent.heartbeat";
  e.Version = "1.0";
  e.Timestamp = "t";
  e.Payload = "{\"b\":1, \"a\":2}";
  Batch b{"msg_2", {e}};
  // The payload keeps the space after its comma and its order of b before a, so the envelope text
  // is spliced in without being decoded. The timestamp is not a valid time, and Marshal writes it
  // all the same.
  EXPECT_EQ(b.Marshal(), R"({"batchId":"msg_2","messages":[{"id":"msg_1","type":"agent.heartbeat",)"
                         R"("version":"1.0","timestamp":"t","payload":{"b":1, "a":2}}]})");
}

// The outcome of these parses is ignored on purpose: what counts is that each returns. Inputs are
// tried against several record types because a shape that one rejects early may reach deeper code
// in another.
TEST(MessagesTest, MalformedInputNeverCrashes) {
  // Among these are wrong kinds at different levels, a number too large for a double, a stray byte
  // and 100000 open brackets, which would exhaust the stack of a recursive reader without a depth
  // limit.
  const std::vector<std::string> inputs = {
      "", "null", "[]", "{}", "\"x\"", "{\"system\":[]}", "{\"system\":{\"loadAverage\":7}}",
      "{\"system\":{\"loadAverage\":[1,\"x\"]}}", "{\"containers\":[1]}", "{\"containers\":{}}",
      "{\"error\":\"x\"}", "{\"result\":1e400}", "{\"steps\":[null,{}]}", "{\"a\":\"\xff\"}",
      std::string(100000, '['),
      // As deep as records admit: read, copied and written again within any thread's stack.
      "{\"data\":{\"x\":" + std::string(198, '[') + std::string(198, ']') + "}}"};
  for (const auto& in : inputs) {
    (void)ParseMessage<SnapshotPayload>(in);
    (void)ParseMessage<ResultPayload>(in);
    (void)ParseMessage<EventPayload>(in);
    (void)ParseMessage<HelloAck>(in);
    (void)ParseMessage<BatchResponse>(in);
    (void)ParseMessage<EnrollResponse>(in);
    // A record that was accepted must also survive being written, since writing walks the same
    // nesting.
    if (auto ev = ParseMessage<EventPayload>(in); ev.ok()) (void)Marshal(*ev);
  }
  // The record and its data object add two levels, so 199 brackets make 201 and are refused, while
  // the 198 used above make 200.
  auto deep = ParseMessage<EventPayload>("{\"data\":{\"x\":" + std::string(199, '[') +
                                         std::string(199, ']') + "}}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "exceeded max depth");
  auto snap = ParseMessage<SnapshotPayload>("{\"system\":{\"loadAverage\":[1,\"x\"]}}");
  ASSERT_FALSE(snap.ok());
  // The message names the element type, float64, and the list's field, but not which entry was
  // wrong.
  EXPECT_EQ(snap.error().Message(),
            "json: cannot unmarshal string into field SystemTelemetry.loadAverage of type float64");
}

}  // namespace
}  // namespace dovevav::protocol
