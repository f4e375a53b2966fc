/*
 * Pins the wire form of envelopes, command envelopes, signed frames and batches, and the fixed
 * tables of command, event and error names. JSON text goes through Parse into a struct, Validate
 * checks that struct's fields in a fixed order, and Marshal writes it back with the payload bytes
 * untouched. Parsing and validation are separate steps, so a parsed envelope may still be empty or
 * ill-formed until Validate is called. ValidCommand supplies a passing record that the two
 * validation tables then break. Error texts are compared in full, so a reworded message fails
 * here.
 */
#include "internal/protocol/envelope.h"

#include <gtest/gtest.h>

#include "internal/protocol/catalog.h"
#include "internal/protocol/config_update.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

// The four ids share one ULID body up to its last character, which runs from 2 to 5, so a value
// that lands in the wrong field shows up by its ending as well as by its prefix.
constexpr char kMsg[] = "msg_01HZY3M8Q4W5X6Y7Z8A9B0C1D2";
constexpr char kAgt[] = "agt_01HZY3M8Q4W5X6Y7Z8A9B0C1D3";
constexpr char kHx[] = "hx_01HZY3M8Q4W5X6Y7Z8A9B0C1D4";
constexpr char kCmd[] = "cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1D5";

// Builds the passing baseline that the validation tables mutate, so a field added to the checks
// needs a good value here too. Expiry is 600 seconds after issue while the timeout is 900, and the
// record still passes: Validate does not compare the two.
CommandEnvelope ValidCommand() {
  CommandEnvelope c;
  c.ID = kMsg;
  c.Type = "application.deploy";
  c.Version = "1.0";
  c.Timestamp = "2026-01-02T03:04:05.000Z";
  c.AgentID = kAgt;
  c.HarbrixID = kHx;
  c.Payload = "{}";
  c.CommandID = kCmd;
  c.IssuedAt = "2026-01-02T03:04:05.000Z";
  c.ExpiresAt = "2026-01-02T03:14:05.000Z";
  c.TimeoutSeconds = 900;
  c.ResourceKey = "app:1";
  c.Attempt = 1;
  return c;
}

TEST(EnvelopeTest, PayloadBytesSurviveParseAndMarshal) {
  const std::string payload = "{ \"z\" : [1, 2.50,\n {\"a\":null}],\t\"b\":\"<&>\\u00e9\" }";
  // The members come out of order, with a capitalised Payload and an unknown member named extra.
  // Parse has to match the name without regard to case and skip the unknown member for the next
  // checks to hold.
  const std::string wire = std::string("{\"Payload\": ") + payload + ", \"id\":\"" + kMsg +
                           "\", \"extra\": {\"x\": 1}, \"type\":\"agent.hello\","
                           "\"version\":\"1.0\",\"timestamp\":\"2026-01-02T03:04:05.000Z\"}";
  auto env = Envelope::Parse(wire);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->Payload, payload);
  EXPECT_EQ(env->Type, "agent.hello");
  EXPECT_OK(env->Validate());
  const std::string out = env->Marshal();
  // Marshal uses its own member order and lower-case names whatever the input looked like. The
  // unset agentId and harbrixId are left out, not written as empty strings.
  EXPECT_EQ(out, std::string("{\"id\":\"") + kMsg +
                     "\",\"type\":\"agent.hello\",\"version\":\"1.0\",\"timestamp\":"
                     "\"2026-01-02T03:04:05.000Z\",\"payload\":" +
                     payload + "}");
  // The first Marshal normalises the member order and drops extra, so the output differs from
  // wire. From then on the text is a fixed point: parsing and writing it again gives the same
  // bytes.
  auto again = Envelope::Parse(out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *env);
  EXPECT_EQ(again->Marshal(), out);
}

TEST(EnvelopeTest, CommandEnvelopeRoundTripAndOrder) {
  CommandEnvelope c = ValidCommand();
  c.Payload = "{\"b\": 1, \"a\" : 2}";
  const std::string out = c.Marshal();
  // agentId and harbrixId sit between timestamp and payload, and the command's own members follow
  // the payload. The payload keeps b before a and its odd spacing, since it is copied in as text.
  EXPECT_EQ(out, std::string("{\"id\":\"") + kMsg +
                     "\",\"type\":\"application.deploy\",\"version\":\"1.0\",\"timestamp\":"
                     "\"2026-01-02T03:04:05.000Z\",\"agentId\":\"" +
                     kAgt + "\",\"harbrixId\":\"" + kHx +
                     "\",\"payload\":{\"b\": 1, \"a\" : 2},\"commandId\":\"" + kCmd +
                     "\",\"issuedAt\":\"2026-01-02T03:04:05.000Z\",\"expiresAt\":"
                     "\"2026-01-02T03:14:05.000Z\",\"timeoutSeconds\":900,\"resourceKey\":"
                     "\"app:1\",\"attempt\":1}");
  auto back = CommandEnvelope::Parse(out);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, c);
  // ExpiresAt is held as text and converted on request, which can fail, hence the check before the
  // value is used. Formatting the result gives back the three millisecond digits, even when they
  // are zero.
  auto exp = back->ExpiresAtTime();
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(FormatTime(*exp), "2026-01-02T03:14:05.000Z");
}

TEST(EnvelopeTest, MissingAndNullPayload) {
  auto env = Envelope::Parse(R"({"id":"x","payload":null})");
  ASSERT_TRUE(env.ok());
  // An explicit null is stored as the four characters null, whereas a missing payload leaves the
  // string empty.
  EXPECT_EQ(env->Payload, "null");
  env = Envelope::Parse(R"({"id":"x"})");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Payload, "");
  // Both forms are written as null, so the difference between a missing and a null payload is lost
  // after one Marshal. Empty id, type, version and timestamp are still written, unlike the two
  // optional ids.
  EXPECT_EQ(env->Marshal(), R"({"id":"x","type":"","version":"","timestamp":"","payload":null})");
  // Null at the top level decodes to an empty envelope, as the peers' decoders do.
  env = Envelope::Parse(" null ");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, Envelope{});
}

// Parse reports errors in the wording of Go's encoding/json, including Go type names and the
// position-dependent phrases. The table covers truncated text, wrong types and syntax errors; the
// checks after it cover integers and the choice between spellings of a name.
TEST(EnvelopeTest, ParseErrors) {
  struct Case {
    std::string in, want;
  };
  // A syntax error names the first character that cannot continue the text. In 01 the 0 is already
  // a whole number, so the 1 is reported as following a finished pair; in tru} the brace is
  // reported where the e of true was due.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"{\"id\":\"a\"", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into Go value of type protocol.Envelope"},
      {"{\"id\":1}", "json: cannot unmarshal number into field Envelope.id of type string"},
      {"{\"id\":\"a\"} x", "invalid character 'x' after top-level value"},
      {"{\"id\":'a'}", "invalid character '\\'' looking for beginning of value"},
      {"{\"id\" \"a\"}", "invalid character '\"' after object key"},
      {"{\"payload\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"payload\":01}", "invalid character '1' after object key:value pair"},
      // Every member naming a field must fit it, not only the one whose value is kept: the
      // spool's record checker rejects these too.
      {"{\"id\":\"x\",\"ID\":5}",
       "json: cannot unmarshal number into field Envelope.id of type string"},
      {"{\"Type\":[],\"type\":\"t\"}",
       "json: cannot unmarshal array into field Envelope.type of type string"},
      {"{\"type\":null,\"Type\":[0]}",  // also when the member kept is null
       "json: cannot unmarshal array into field Envelope.type of type string"},
  };
  for (const auto& c : cases) {
    auto r = Envelope::Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  auto r = CommandEnvelope::Parse(R"({"timeoutSeconds":"5"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal string into field CommandEnvelope.timeoutSeconds of type int");
  // A fraction is refused, not truncated to 1. Here the message quotes the number itself, while a
  // plain type mismatch such as a string names just the kind of value.
  r = CommandEnvelope::Parse(R"({"attempt":1.5})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal number 1.5 into field CommandEnvelope.attempt of type int");
  // Names match without regard to case, an exact match preferred; the last occurrence wins.
  r = CommandEnvelope::Parse(R"({"ATTEMPT":3,"attempt":2,"Attempt":4,"TIMEOUTSECONDS":60})");
  ASSERT_TRUE(r.ok());
  // Three spellings compete: 3, 2 and 4. The exact name gives 2 although the 4 comes later, and
  // TIMEOUTSECONDS is accepted because no exact spelling is present.
  EXPECT_EQ(r->Attempt, 2);
  EXPECT_EQ(r->TimeoutSeconds, 60);
  // The exact member holds a good 2 and would be the one kept, yet the string under the other
  // spelling still fails the parse.
  r = CommandEnvelope::Parse(R"({"attempt":2,"Attempt":"2"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal string into field CommandEnvelope.attempt of type int");
  // A null leaves the field alone whatever its case.
  auto e = Envelope::Parse(R"({"id":"x","ID":null})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ID, "x");
}

// Fixes the order of the envelope checks: id, type, version, timestamp, agentId, harbrixId.
// Several cases break two fields at once and expect the message for the earlier one, so swapping
// two checks in Validate fails the test even if both still work.
TEST(EnvelopeTest, EnvelopeValidationOrderAndMessages) {
  struct Case {
    std::string name;
    std::function<void(Envelope&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Envelope&) {}, ""},
      {"no agent or host", [](Envelope& e) { e.AgentID.clear(), e.HarbrixID.clear(); }, ""},
      {"version with more parts", [](Envelope& e) { e.Version = "10.25"; }, ""},
      {"bad id",
       [](Envelope& e) {
         // A well-formed id of another kind, so the prefix is what gets refused. The empty type
         // set with it must stay unreported.
         e.ID = "cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1D5";
         e.Type = "";
       },
       "envelope id: id \"cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1D5\": expected prefix \"msg_\""},
      {"empty type",
       [](Envelope& e) {
         // Type is checked for length, with 64 characters as the upper limit; the next case goes
         // one over with 65.
         e.Type = "";
         e.Version = "";
       },
       "envelope type \"\": must be 1..64 characters"},
      {"long type", [](Envelope& e) { e.Type = std::string(65, 'a'); },
       "envelope type \"" + std::string(65, 'a') + "\": must be 1..64 characters"},
      {"version 1",
       [](Envelope& e) {
         // A version needs exactly two parts: 1 and 1.0.0 are refused, while 10.25 passes because
         // a part may have several digits.
         e.Version = "1";
         e.Timestamp = "";
       },
       "envelope version \"1\": expected <major>.<minor>"},
      {"version 1.0.0", [](Envelope& e) { e.Version = "1.0.0"; },
       "envelope version \"1.0.0\": expected <major>.<minor>"},
      {"version .1", [](Envelope& e) { e.Version = ".1"; },
       "envelope version \".1\": expected <major>.<minor>"},
      {"timestamp",
       [](Envelope& e) {
         // A space stands where the layout wants a T, so parsing stops there and the message
         // quotes the rest of the text from the space on.
         e.Timestamp = "2026-01-02 03:04:05";
         e.AgentID = "x";
       },
       "envelope timestamp: parse timestamp \"2026-01-02 03:04:05\": parsing time "
       "\"2026-01-02 03:04:05\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 03:04:05\" "
       "as \"T\""},
      {"agent",
       [](Envelope& e) {
         // The host's id is valid in its own field but has the wrong prefix here. A set agentId is
         // checked by prefix, while an empty one passes, as the case without agent or host shows.
         e.AgentID = kHx;
         e.HarbrixID = "x";
       },
       std::string("envelope agentId: id \"") + kHx + "\": expected prefix \"agt_\""},
      {"host", [](Envelope& e) { e.HarbrixID = "hx_"; },
       "envelope harbrixId: id \"hx_\": malformed ULID body"},
  };
  for (const auto& c : cases) {
    // The assignment copies just the Envelope part of the command, so the call below runs the base
    // checks and none of the command's own.
    Envelope e = ValidCommand();
    // This text is not JSON, and the valid case still passes with it: Validate leaves the payload
    // to whoever decodes it.
    e.Payload = "not examined";
    c.mutate(e);
    EXPECT_EQ(e.Validate().Message(), c.want) << c.name;
  }
}

// Command checks run after the envelope checks, in the order commandId, issuedAt, expiresAt,
// timeoutSeconds, resourceKey, attempt, then presence of agentId and harbrixId. As above, paired
// faults pin that order. The values 5, 7200 and 128 pass and their neighbours 4, 7201 and 129
// fail, so the limits are inclusive.
TEST(EnvelopeTest, CommandValidationOrderAndMessages) {
  struct Case {
    std::string name;
    std::function<void(CommandEnvelope&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](CommandEnvelope&) {}, ""},
      {"timeout 5", [](CommandEnvelope& c) { c.TimeoutSeconds = 5; }, ""},
      {"timeout 7200", [](CommandEnvelope& c) { c.TimeoutSeconds = 7200; }, ""},
      {"key 128", [](CommandEnvelope& c) { c.ResourceKey = std::string(128, 'k'); }, ""},
      {"envelope error unchanged",
       [](CommandEnvelope& c) {
         // A fault in the shared fields is returned as the envelope reported it, without the
         // "command envelope" prefix that the later checks add.
         c.Version = "1";
         c.CommandID = "";
       },
       "envelope version \"1\": expected <major>.<minor>"},
      {"command id",
       [](CommandEnvelope& c) {
         c.CommandID = "cmd_";
         c.IssuedAt = "";
       },
       "command envelope commandId: id \"cmd_\": malformed ULID body"},
      {"issuedAt",
       [](CommandEnvelope& c) {
         c.IssuedAt = "x";
         c.ExpiresAt = "";
       },
       "command envelope issuedAt: parse timestamp \"x\": parsing time \"x\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
      {"expiresAt",
       [](CommandEnvelope& c) {
         // An empty time is an error, not a command without expiry. It is reported ahead of the
         // timeout of 0, which is also out of range.
         c.ExpiresAt = "";
         c.TimeoutSeconds = 0;
       },
       "command envelope expiresAt: parse timestamp \"\": parsing time \"\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""},
      {"timeout 4",
       [](CommandEnvelope& c) {
         c.TimeoutSeconds = 4;
         c.ResourceKey = "";
       },
       "command envelope timeoutSeconds 4: out of range 5..7200"},
      {"timeout 7201", [](CommandEnvelope& c) { c.TimeoutSeconds = 7201; },
       "command envelope timeoutSeconds 7201: out of range 5..7200"},
      {"empty key",
       [](CommandEnvelope& c) {
         c.ResourceKey = "";
         c.Attempt = 0;
       },
       "command envelope resourceKey \"\": must be 1..128 characters"},
      {"key 129", [](CommandEnvelope& c) { c.ResourceKey = std::string(129, 'k'); },
       "command envelope resourceKey \"" + std::string(129, 'k') + "\": must be 1..128 characters"},
      {"attempt",
       [](CommandEnvelope& c) {
         // Clearing the agent id as well shows that its presence is tested after attempt. Attempts
         // count from 1, so a zero left by default is refused.
         c.Attempt = 0;
         c.AgentID = "";
       },
       "command envelope attempt 0: must be >= 1"},
      {"no agent",
       [](CommandEnvelope& c) {
         // Both ids are optional in the base checks, which is why their absence gets through to
         // this last step. The agent is reported before the host.
         c.AgentID = "";
         c.HarbrixID = "";
       },
       "command envelope agentId: required"},
      {"no host", [](CommandEnvelope& c) { c.HarbrixID = ""; },
       "command envelope harbrixId: required"},
  };
  for (const auto& c : cases) {
    CommandEnvelope e = ValidCommand();
    c.mutate(e);
    EXPECT_EQ(e.Validate().Message(), c.want) << c.name;
  }
  // Without an agent id an envelope is fine, a command envelope is not.
  CommandEnvelope e = ValidCommand();
  e.AgentID.clear();
  // The cast selects the base class's Validate, which relies on that method not being virtual; a
  // virtual call would reach the command's check and demand the agent id.
  EXPECT_OK(static_cast<const Envelope&>(e).Validate());
}

TEST(EnvelopeTest, NewEnvelope) {
  // A fixed clock makes the timestamp predictable: these milliseconds since the epoch are
  // 2026-01-02 03:04:05.120 UTC, the value expected below.
  base::FakeClock clock(base::SystemTime(std::chrono::milliseconds(1767323045120)));
  ConfigUpdatePayload p;
  p.Revision = 2;
  // The id is generated and thus differs on each run, so it is checked by form with ValidateID.
  // The empty host id is accepted and later left out of the output.
  auto env = NewEnvelope("config.update", kAgt, "", p, clock);
  ASSERT_TRUE(env.ok());
  EXPECT_OK(ValidateID("msg", env->ID));
  EXPECT_EQ(env->Version, "1.0");
  EXPECT_EQ(env->Timestamp, "2026-01-02T03:04:05.120Z");
  EXPECT_EQ(env->Payload, R"({"revision":2})");
  EXPECT_OK(env->Validate());
  EXPECT_EQ(env->Marshal().find("harbrixId"), std::string::npos);

  // JSON has no form for NaN, so writing the payload fails. NewEnvelope passes that on as an error
  // naming the message type instead of returning an envelope with a damaged payload.
  base::OrderedJson bad = {{"x", std::nan("")}};
  auto failed = NewEnvelope("event.raised", kAgt, kHx, bad, clock);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "marshal event.raised payload: json: unsupported value: NaN");
}

// Parse takes both members as plain text and does not verify anything; the unknown member is
// dropped when the frame is written again.
TEST(EnvelopeTest, SignedCommandFrame) {
  auto f = SignedCommandFrame::Parse(R"({"sig":"c2ln","env":"ZW52","other":1})");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Sig, "c2ln");
  EXPECT_EQ(f->Env, "ZW52");
  EXPECT_EQ(f->Marshal(), R"({"sig":"c2ln","env":"ZW52"})");
  // Missing members decode as empty (verification then fails on them).
  f = SignedCommandFrame::Parse("{}");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Sig.empty() && f->Env.empty());
}

// The batch is assembled by joining texts that are already JSON, so the spaces in the first
// element survive. No elements gives an empty array, not null.
TEST(EnvelopeTest, MarshalBatchSplicesEnvelopes) {
  EXPECT_EQ(MarshalBatch("msg_1", {"{\"a\" : 1}", "{}"}),
            "{\"batchId\":\"msg_1\",\"messages\":[{\"a\" : 1},{}]}");
  EXPECT_EQ(MarshalBatch("msg_1", {}), "{\"batchId\":\"msg_1\",\"messages\":[]}");
}

// The sizes are pinned, so adding or removing a command, event kind or error code means updating
// the numbers here on purpose. Lookups are exact and case-sensitive: Clock_Skew and System do not
// match.
TEST(CatalogTest, Catalogues) {
  EXPECT_EQ(CommandTimeouts().size(), 20u);
  EXPECT_EQ(CommandTimeouts().at("application.deploy"), 900);
  EXPECT_EQ(DefaultTimeoutSeconds("telemetry.request"), 60);
  // An unlisted command has no default timeout at all; the caller must handle the empty optional.
  EXPECT_EQ(DefaultTimeoutSeconds("nope"), std::nullopt);
  int implemented = 0;
  // Each flag adds as 0 or 1, so the sum is the number of command types marked implemented, 8 out
  // of the catalogue.
  for (const auto& t : CommandTypes()) implemented += t.implemented;
  EXPECT_EQ(implemented, 8);
  EXPECT_EQ(KnownEventKinds().size(), 17u);
  EXPECT_EQ(KnownErrorCodes().size(), 28u);
  EXPECT_EQ(DefaultCapabilities(),
            (std::vector<std::string>{"docker", "compose", "caddy", "postgres", "minio",
                                      "maintenance", "logs.follow"}));
  // A code outside the table is replaced by unknown, whereas a listed one passes through
  // unchanged.
  EXPECT_EQ(NormalizeErrorCode("no_such_code"), "unknown");
  EXPECT_EQ(NormalizeErrorCode("stale_revision"), "stale_revision");
  EXPECT_EQ(NormalizeErrorCode("postgres_already_exists"), "postgres_already_exists");
  EXPECT_EQ(NormalizeEventKind("clock_skew"), "clock_skew");
  EXPECT_EQ(NormalizeEventKind("Clock_Skew"), "unknown");
  EXPECT_TRUE(IsExclusiveResource("system"));
  EXPECT_FALSE(IsExclusiveResource("System"));
  EXPECT_FALSE(IsExclusiveResource("system:1"));
}

}  // namespace
}  // namespace dovevav::protocol
