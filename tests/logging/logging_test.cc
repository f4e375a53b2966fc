/*
 * Checks the logger by the text it writes. A Fixture ties a logger to a string stream, a redactor
 * and a clock that stands at kT0, so whole lines can be compared, time stamp included; Lines()
 * splits the stream for tests that look at records one by one. Tests that cover both output forms
 * loop over the format names "json" and "text" with a new Fixture each time. The time zone is
 * state of the whole process: it is set to UTC before the tests run, and a test that changes it
 * has to put it back. Level filtering and the duration and time texts are tested without needing
 * redaction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/logging/logger.h"
#include "internal/protocol/secret.h"

namespace dovevav::logging {
namespace {

using namespace std::chrono_literals;

// Fixes the local zone for the whole test binary, so that times print predictably.
class UtcEnvironment : public ::testing::Environment {
 public:
  // tzset() makes the C library read TZ again; setenv() alone need not affect local times that are
  // computed later.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registration has to happen before the tests start, so it is done while statics are initialized;
// the constant exists to make that call. GoogleTest owns the environment and deletes it, so it
// must not be deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// 2026-01-01T00:00:00.123Z
const base::SystemTime kT0 = base::SystemTime(std::chrono::milliseconds(1767225600123));

struct Fixture {
  // The level defaults to "debug" so that a test sees its records at every level unless it asks
  // for filtering.
  explicit Fixture(std::string_view format, std::string_view level = "debug")
      : redactor(std::make_shared<redact::Redactor>()),
        clock(kT0),
        log(New(level, format, out, redactor, &clock)) {}
  // Splits on newlines and drops them. No output gives an empty vector, and a last piece without
  // its newline would still count as a line, so the exact ending is only checked where a test
  // compares out.str().
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The declaration order matters: members are built in this order whatever the initializer list
  // says, and log is given out, the redactor and the address of clock. Keep log last, so that
  // these exist before it and outlive it.
  std::shared_ptr<redact::Redactor> redactor;
  base::FakeClock clock;
  std::ostringstream out;
  Logger log;
};

TEST(LoggerTest, JsonLine) {
  Fixture f("json");
  f.log.Info("command finished", {{"commandId", "cmd_1"},
                                  {"durationMs", 12},
                                  {"ok", true},
                                  {"ratio", 0.5},
                                  {"wait", 1500ms},
                                  {"at", kT0},
                                  {"error", base::Errorf("open {}: denied", "/x")},
                                  {"nil", base::Error()},
                                  {"probe", {{"kind", "http"}, {"port", 8080u}}},
                                  {"empty", std::vector<Attr>{}},
                                  {"data", Value::FromJson(base::Json{{"b", 1}, {"a", {1, 2}}})},
                                  {"quote", "a \"b\"\n\xff"}});
  EXPECT_EQ(f.out.str(),
            R"({"time":"2026-01-01T00:00:00.123Z","level":"INFO","msg":"command finished",)"
            R"("commandId":"cmd_1","durationMs":12,"ok":true,"ratio":0.5,"wait":1500000000,)"
            R"("at":"2026-01-01T00:00:00.123Z","error":"open /x: denied","nil":"<nil>",)"
            R"("probe":{"kind":"http","port":8080},"data":{"a":[1,2],"b":1},)"
            R"("quote":"a \"b\"\n\ufffd"})"
            "\n");
  // The comparison above fixes the bytes; parsing also proves that they form valid JSON.
  ASSERT_TRUE(base::ParseJson(f.Lines().at(0)).ok());
}

// The format name is accepted in upper case. A value is quoted when it is empty or holds a space
// or an equals sign, while a backslash alone does not cause quoting. Nested groups become dotted
// keys, as in g.deeper.x, and a group with an empty key adds its members without a prefix.
TEST(LoggerTest, TextLine) {
  Fixture f("TEXT");
  f.log.Warn("disk pressure high", {{"path", "/var/lib"},
                                    {"used", 91.5},
                                    {"note", "two words"},
                                    {"eq", "a=b"},
                                    {"blank", ""},
                                    {"back\\slash", "c:\\x"},
                                    {"wait", 90s},
                                    {"error", base::Errorf("no space left")},
                                    {"g", {{"inner", 1}, {"deeper", {{"x", "y"}}}}},
                                    {"", {{"inlined", 2}}}});
  EXPECT_EQ(f.out.str(),
            "time=2026-01-01T00:00:00.123Z level=WARN msg=\"disk pressure high\" path=/var/lib "
            "used=91.5 note=\"two words\" eq=\"a=b\" blank=\"\" back\\slash=c:\\x wait=1m30s "
            "error=\"no space left\" g.inner=1 g.deeper.x=y inlined=2\n");
}

// The order of the calls decides the nesting: agentId is attached before WithGroup and stays at
// the top level, while id and step come after it and land under cmd. The group "unused" receives
// no attributes, so it leaves no trace in the line.
TEST(LoggerTest, WithAttrsAndGroups) {
  for (const char* format : {"json", "text"}) {
    Fixture f(format);
    Logger l = f.log.With({{"agentId", "agt_1"}}).WithGroup("cmd").With({{"id", "cmd_1"}});
    l.Info("started", {{"step", 2}});
    l.WithGroup("unused").Info("no attrs");
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 2u);
    if (std::string(format) == "json") {
      EXPECT_EQ(lines[0], R"({"time":"2026-01-01T00:00:00.123Z","level":"INFO","msg":"started",)"
                          R"("agentId":"agt_1","cmd":{"id":"cmd_1","step":2}})");
      EXPECT_EQ(lines[1], R"({"time":"2026-01-01T00:00:00.123Z","level":"INFO","msg":"no attrs",)"
                          R"("agentId":"agt_1","cmd":{"id":"cmd_1"}})");
    } else {
      EXPECT_EQ(lines[0],
                "time=2026-01-01T00:00:00.123Z level=INFO msg=started agentId=agt_1 "
                "cmd.id=cmd_1 cmd.step=2");
    }
  }
}

TEST(LoggerTest, Levels) {
  struct Case {
    const char* configured;
    std::vector<std::string> written;
  };
  // Level names match in any case. A name that is not known, the empty one included, falls back to
  // info instead of silencing the logger.
  const Case cases[] = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"WARN", {"WARN", "ERROR"}},
      {"Error", {"ERROR"}},
      {"warning", {"INFO", "WARN", "ERROR"}},  // not a level name: info
      {"", {"INFO", "WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    Fixture f("text", c.configured);
    f.log.Debug("m");
    f.log.Info("m");
    f.log.Warn("m");
    f.log.Error("m");
    std::vector<std::string> got;
    for (const std::string& l : f.Lines()) {
      // The 6 is the length of "level=", so the cut starts at the level name and runs up to the
      // next space.
      const auto at = l.find("level=") + 6;
      got.push_back(l.substr(at, l.find(' ', at) - at));
    }
    EXPECT_EQ(got, c.written) << c.configured;
  }
}

// A value that logs itself in a masked form, as protocol::Secret does.
struct Masked {
  // Holds the real secret, so that a logger that bypassed LogValue() would put it in the output,
  // where the test looks for it.
  std::string clear;
  std::string LogValue() const { return "***"; }
};

// Writes ten records per format, each with the secret in another place: message, key, wrapped
// error, nested group, JSON value, attached attribute, group name and masked value. The checks
// below go by line index, so a new record must be added with the indices in mind.
TEST(LoggerTest, RegisteredSecretNeverWritten) {
  const std::string secret = "s3cr3t-T0ken-value";
  for (const char* format : {"json", "text"}) {
    Fixture f(format);
    f.redactor->Add(secret);
    f.log.Info("connecting with " + secret, {{"token", secret}});
    f.log.Info("m", {{"key-" + secret, 1}});
    f.log.Error("m", {{"error", base::Wrap(base::Errorf("bad token {}", secret), "auth")}});
    f.log.Info("m", {{"outer", {{"inner", {{"value", "x" + secret + "x"}}}}}});
    f.log.Info("m", {{"data", Value::FromJson(base::Json{{"env", {{"K", secret}}}})}});
    f.log.With({{"attached", secret}}).Info("m");
    f.log.WithGroup(secret).Info("m", {{"a", 1}});
    f.log.Info("m", {{"masked", Masked{secret}}});
    // Only known from now on: attributes attached earlier keep what they had.
    const std::string later = "added-after-attach";
    // Must come before the Add() below: the attribute is redacted with what the redactor knows
    // when it is attached.
    Logger attached = f.log.With({{"later", later}});
    f.redactor->Add(later);
    f.log.Info("m", {{"later", later}});
    attached.Info("m");

    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 10u) << format;
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find(later), std::string::npos) << lines[i];
      const bool masked_only = i == 7;
      EXPECT_NE(lines[i].find(masked_only ? "***" : "***redacted***"), std::string::npos)
          << lines[i];
    }
    // The last line comes from the logger that got its attribute before Add(), so it still shows
    // the value in clear.
    EXPECT_NE(lines[9].find(later), std::string::npos);
  }
}

TEST(LoggerTest, SecretPrintsMasked) {
  // The clear text is not registered with the redactor: the Secret masks itself.
  const protocol::Secret secret("opened-env-value");
  for (const char* format : {"json", "text"}) {
    Fixture f(format);
    f.log.Info("m", {{"value", secret}, {"env", {{"DB_PASSWORD", secret}}}});
    f.log.With({{"attached", secret}}).Info("m");
    EXPECT_EQ(f.out.str().find("opened-env-value"), std::string::npos) << f.out.str();
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 2u);
    if (std::string(format) == "json") {
      EXPECT_THAT(lines[0], ::testing::EndsWith(R"("value":"***","env":{"DB_PASSWORD":"***"}})"));
      EXPECT_THAT(lines[1], ::testing::EndsWith(R"("attached":"***"})"));
    } else {
      EXPECT_THAT(lines[0], ::testing::EndsWith(" value=*** env.DB_PASSWORD=***"));
    }
  }
}

// Numbers and booleans keep their type even when their digits equal a registered secret, so n
// stays 12345678. A JSON value is searched as text instead; once something in it is replaced it is
// written as a string, since {"n":***redacted***} is no longer valid JSON.
TEST(LoggerTest, RedactionKeepsKinds) {
  Fixture f("json");
  f.redactor->Add({"12345678", "hunter2hunter2"});
  f.log.Info("m", {{"n", 12345678},
                   {"u", uint64_t{12345678}},
                   {"b", true},
                   {"error", base::Errorf("plain failure")},
                   {"data", Value::FromJson(base::Json{{"n", 12345678}})},
                   {"leaky", Value::FromJson(base::Json{{"p", "hunter2hunter2"}})}});
  auto j = base::ParseJson(f.Lines().at(0));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["n"], 12345678);
  EXPECT_EQ((*j)["u"], 12345678);
  EXPECT_EQ((*j)["b"], true);
  EXPECT_EQ((*j)["error"], "plain failure");
  // JSON values are redacted in their text form, where digits are text like any other.
  EXPECT_EQ((*j)["data"], R"({"n":***redacted***})");
  EXPECT_EQ((*j)["leaky"], R"({"p":"***redacted***"})");
}

// The counterpart of the case above: a secret is registered but does not occur, so the value stays
// a nested object and is not turned into a string.
TEST(LoggerTest, JsonValueWithoutSecretStaysJson) {
  Fixture f("json");
  f.redactor->Add("a-registered-secret");
  f.log.Info("m", {{"data", Value::FromJson(base::Json{{"k", "v"}})}});
  auto j = base::ParseJson(f.Lines().at(0));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["data"], (base::Json{{"k", "v"}}));
}

// A record (a payload in its documented member order) is a nested object of the JSON line,
// members in that order, and compact JSON in a text line; once redaction changed its text,
// it is that text.
TEST(LoggerTest, RecordAttributeIsANestedObjectUnlessRedacted) {
  // deploymentId is put before applicationId on purpose for the check: sorted keys would swap
  // them, so the expected text shows that insertion order is kept.
  base::OrderedJson record = base::OrderedJson::object();
  record["deploymentId"] = "dep_1";
  record["applicationId"] = "app_1";
  record["runtime"] = {{"port", 8080}};
  base::OrderedJson leaky = record;
  leaky["token"] = "hunter2hunter2";
  const std::string plain =
      R"({"deploymentId":"dep_1","applicationId":"app_1","runtime":{"port":8080}})";
  for (const char* format : {"json", "text"}) {
    Fixture f(format);
    f.redactor->Add("hunter2hunter2");
    f.log.Info("deploy starting", {{"payload", Value::FromJson(record)}});
    f.log.Info("deploy starting", {{"payload", Value::FromJson(leaky)}});
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Drops the closing brace of plain and appends the token member, which is last because leaky
    // was copied from the finished record.
    const std::string redacted =
        plain.substr(0, plain.size() - 1) + R"(,"token":"***redacted***"})";
    if (std::string(format) == "json") {
      EXPECT_THAT(lines[0], ::testing::EndsWith(R"("payload":)" + plain + "}"));
      EXPECT_THAT(lines[1], ::testing::EndsWith(R"("payload":)" + base::Quote(redacted) + "}"));
    } else {
      EXPECT_THAT(lines[0], ::testing::EndsWith(" payload=" + base::Quote(plain)));
      EXPECT_THAT(lines[1], ::testing::EndsWith(" payload=" + base::Quote(redacted)));
    }
  }
}

TEST(LoggerTest, DisabledLevelsBuildNothing) {
  // Counts what a record costs: reading the clock for its stamp, and handing it over.
  struct CountingClock : base::FakeClock {
    CountingClock() : base::FakeClock(base::SystemTime{}) {}
    base::SystemTime Now() const override {
      reads++;
      return base::FakeClock::Now();
    }
    mutable std::atomic<int> reads{0};
  };
  // Accepts warnings and above, so the three records below that level must be turned away by
  // Enabled() before the clock is read or Handle() is called.
  struct CountingHandler : RecordHandler {
    bool Enabled(Level level) const override { return level >= Level::kWarn; }
    base::Error Handle(const Record&) const override {
      handled++;
      return base::Error();
    }
    // Null is enough here because the test never derives a logger with With() or WithGroup().
    std::shared_ptr<const RecordHandler> WithAttrs(std::vector<Attr>) const override {
      return nullptr;
    }
    std::shared_ptr<const RecordHandler> WithGroup(std::string) const override { return nullptr; }
    mutable std::atomic<int> handled{0};
  };
  CountingClock clock;
  auto handler = std::make_shared<CountingHandler>();
  Logger log(handler, &clock);
  log.Debug("below the level", {{"k", "v"}});
  log.Info("below the level");
  log.Log(Level::kInfo, "below the level", std::vector<Attr>{{"k", 1}});
  EXPECT_EQ(handler->handled.load(), 0);
  EXPECT_EQ(clock.reads.load(), 0);
  log.Warn("at the level");
  EXPECT_EQ(handler->handled.load(), 1);
  EXPECT_EQ(clock.reads.load(), 1);

  // A default-constructed Logger has no handler to write to: it accepts calls, and reports even
  // the error level as disabled.
  Logger discard;
  discard.Error("nothing happens");
  EXPECT_FALSE(discard.Enabled(Level::kError));
}

// Below one second a single unit is used with a decimal fraction, so 1500ns gives 1.5 and the
// micro sign, here in its UTF-8 bytes. From one minute on the smaller units are always shown: 60s
// gives 1m0s, and 3723s is 3600 + 120 + 3, so 1h2m3s.
TEST(ValueTest, DurationText) {
  const std::pair<base::Duration, const char*> cases[] = {
      {0s, "0s"},        {150ns, "150ns"}, {1500ns, "1.5\xc2\xb5s"},
      {2ms, "2ms"},      {1500ms, "1.5s"}, {60s, "1m0s"},
      {3723s, "1h2m3s"}, {-90s, "-1m30s"}, {100ms + 1ns, "100.000001ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want);
}

TEST(ValueTest, LogTimeUsesTheLocalOffset) {
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ::tzset();
  EXPECT_EQ(LogTime(kT0), "2026-01-01T02:00:00.123+02:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Stepping back 124ms from .123 crosses midnight and the year. With TZ back at UTC the offset is
  // written as Z.
  EXPECT_EQ(LogTime(kT0 - 124ms), "2025-12-31T23:59:59.999Z");
}

// Four threads write 200 records each while new secrets are added halfway through, so a torn or
// interleaved line would show up as a parse failure or a wrong count. The threads are joined
// before the stream is read, as Lines() takes no lock.
TEST(LoggerTest, ConcurrentRecordsStayWholeLines) {
  Fixture f("json");
  f.redactor->Add("concurrent-secret");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; f is shared by
    // reference and outlives them through the join.
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) {
        f.log.Info("tick", {{"thread", t}, {"i", i}, {"s", "concurrent-secret"}});
        if (i == 100) f.redactor->Add("another-secret-" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) {
    auto j = base::ParseJson(l);
    ASSERT_TRUE(j.ok()) << l;
    EXPECT_EQ((*j)["s"], "***redacted***");
  }
}

}  // namespace
}  // namespace dovevav::logging
