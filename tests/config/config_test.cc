/*
 * Checks the agent's configuration through its whole life: loading JSON over defaults, validating,
 * saving, taking updates from the control plane, and deriving the directory layout. Most tests
 * start from a minimal valid configuration, change a little, and compare all recorded fields at
 * once, so an unintended change shows as well as a missing one. Updates are ordered by revision,
 * and a failed update or save must leave both the live values and the file as they were. Later
 * tests swap in an in-memory or failing file system to reach states a real disk would not readily
 * give.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::config {
namespace {

using testutil::FileMode;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFile;

// The three ids share one ULID body and differ only in prefix, so passing the agent id as a host
// id fails on the prefix alone.
constexpr const char* kAgentID = "agt_01HZY3M8J5K2Q9W7E4R6T1Y0AB";
constexpr const char* kHostID = "hx_01HZY3M8J5K2Q9W7E4R6T1Y0AB";
constexpr const char* kOrgID = "org_01HZY3M8J5K2Q9W7E4R6T1Y0AB";

// Default() leaves the control plane address empty, which Validate refuses, so setting it gives
// the smallest change that makes a valid configuration.
Config Valid() {
  Config c = Default();
  c.ControlPlaneURL = "https://cp.example.test";
  return c;
}

// A heartbeat of 0 means the update leaves that interval alone, so Update(n) moves nothing but the
// revision.
protocol::ConfigUpdatePayload Update(int64_t revision, int64_t heartbeat_seconds = 0) {
  protocol::ConfigUpdatePayload up;
  up.Revision = revision;
  up.HeartbeatIntervalSeconds = heartbeat_seconds;
  return up;
}

// The file name is fixed, so a second call in the same directory replaces the first text, and
// tests can predict the path that appears in error messages.
base::Result<Config> LoadText(const TempDir& dir, const std::string& text) {
  const std::string path = dir.Join("config.json");
  WriteFile(path, text);
  return Load(path);
}

TEST(ConfigLoad, OnlyTheAddressGivesEveryDefault) {
  TempDir dir;
  auto cfg = LoadText(dir, R"({"controlPlaneUrl": "https://cp.example.test"})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Config want = Valid();
  // The cast compares only the fields that ConfigFields holds. The path is not among them: the two
  // objects have different paths here and still compare equal.
  EXPECT_EQ(static_cast<const ConfigFields&>(*cfg), static_cast<const ConfigFields&>(want));
  EXPECT_EQ(cfg->Path(), dir.Join("config.json"));

  // The defaults themselves, spelled out once.
  EXPECT_EQ(cfg->ProtocolVersion, "1.0");
  EXPECT_EQ(cfg->Transport, "sse");
  EXPECT_EQ(cfg->SigningKeyPath, "/etc/do-vevav/agent.key");
  EXPECT_EQ(cfg->EncryptionKeyPath, "/etc/do-vevav/agent.enc.key");
  EXPECT_EQ(cfg->StateDir, "/var/lib/do-vevav");
  EXPECT_EQ(cfg->RuntimeDir, "/run/do-vevav");
  EXPECT_EQ(cfg->DataDir, "/var/lib/harbrix");
  EXPECT_EQ(cfg->LogPath, "/var/log/do-vevav/agent.log");
  EXPECT_EQ(cfg->LogLevel, "info");
  // The order is heartbeat, telemetry, log flush, stream idle timeout, all in seconds.
  EXPECT_EQ(cfg->Intervals, (Intervals{30, 60, 5, 45}));
  EXPECT_EQ(cfg->Backoff, (Backoff{1, 60, 60}));
  EXPECT_EQ(cfg->Limits, (Limits{4, 10000, 67108864, 86400, 67108864, 1800, 33554432}));
  // The initializer above lists seven limits and leaves the port range to the struct's own
  // defaults, so the range is pinned separately here.
  EXPECT_EQ(cfg->Limits.HostPortMin, 20000);
  EXPECT_EQ(cfg->Limits.HostPortMax, 29999);
  EXPECT_EQ(cfg->EventThresholds, (protocol::EventThresholds{15.0, 5.0, 90.0, 3, 300}));
  EXPECT_EQ(cfg->MaintenancePolicy,
            (protocol::MaintenancePolicy{"sunday", "03:00", "05:00", "Europe/Oslo", true, true}));
  EXPECT_EQ(cfg->ConfigRevision, 0);
  EXPECT_EQ(cfg->HeartbeatInterval(), std::chrono::seconds(30));
  EXPECT_EQ(cfg->TelemetryInterval(), std::chrono::seconds(60));
  EXPECT_EQ(cfg->StreamIdleTimeout(), std::chrono::seconds(45));
  EXPECT_EQ(cfg->TelemetrySeconds(), 60);
}

// Each nested record in the file sets a single key. The merge must happen per key, because
// replacing a whole record would reset its other keys. The unknown key is ignored rather than
// refused.
TEST(ConfigLoad, NestedRecordsKeepDefaultsKeyByKey) {
  TempDir dir;
  auto cfg = LoadText(dir, R"({
    "controlPlaneUrl": "https://cp.example.test",
    "intervals": {"telemetrySeconds": 10},
    "backoff": {"maxSeconds": 120},
    "limits": {"outboxMaxMessages": 7},
    "eventThresholds": {"memoryWarningPercent": 80.5},
    "maintenancePolicy": {"timezone": "UTC"},
    "unknownKey": [1, 2]
  })");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // Only telemetry changes, from 60 to 10; the other three values are still the defaults.
  EXPECT_EQ(cfg->Intervals, (Intervals{30, 10, 5, 45}));
  EXPECT_EQ(cfg->Backoff, (Backoff{1, 120, 60}));
  Limits limits;
  limits.OutboxMaxMessages = 7;
  EXPECT_EQ(cfg->Limits, limits);
  EXPECT_EQ(cfg->EventThresholds, (protocol::EventThresholds{15.0, 5.0, 80.5, 3, 300}));
  EXPECT_EQ(cfg->MaintenancePolicy,
            (protocol::MaintenancePolicy{"sunday", "03:00", "05:00", "UTC", true, true}));
}

// Zero, negative and empty values count as "not set" for counters and for top-level texts.
// Thresholds and the maintenance policy are taken literally, so there only a missing key brings
// the default back.
TEST(ConfigLoad, NonPositiveCountersAndEmptyTextsTakeDefaultsButThresholdsDoNot) {
  TempDir dir;
  auto cfg = LoadText(dir, R"({
    "controlPlaneUrl": "https://cp.example.test",
    "stateDir": "", "logLevel": "", "transport": "",
    "intervals": {"heartbeatSeconds": 0, "streamIdleTimeoutSeconds": -4},
    "backoff": {"baseSeconds": 0},
    "limits": {"maxConcurrentCommands": -1, "logSpoolMaxBytes": 0},
    "eventThresholds": {"diskWarningPercent": 0},
    "maintenancePolicy": {"day": "", "rebootWhenRequired": false}
  })");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->StateDir, "/var/lib/do-vevav");
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(cfg->Transport, "sse");
  EXPECT_EQ(cfg->Intervals, (Intervals{30, 60, 5, 45}));
  EXPECT_EQ(cfg->Backoff, (Backoff{1, 60, 60}));
  EXPECT_EQ(cfg->Limits, Limits{});
  // The explicit 0 is kept; the default of 15 would apply only if the key were absent.
  EXPECT_EQ(cfg->EventThresholds, (protocol::EventThresholds{0.0, 5.0, 90.0, 3, 300}));
  // The empty day and the explicit false both survive, while the keys that were left out keep
  // their defaults.
  EXPECT_EQ(cfg->MaintenancePolicy,
            (protocol::MaintenancePolicy{"", "03:00", "05:00", "Europe/Oslo", true, false}));
}

TEST(ConfigLoad, FailuresNameTheStepAndPath) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  auto missing = Load(dir.Join("nope.json"));
  ASSERT_FALSE(missing.ok());
  // The message is built from the outside in: the step that failed, the file it concerned, then
  // the cause from the system.
  EXPECT_EQ(missing.error().Message(), "read config " + dir.Join("nope.json") + ": open " +
                                           dir.Join("nope.json") + ": no such file or directory");

  struct Case {
    std::string text;
    // Only the start of the message is compared, so the parser's detail after it may vary without
    // failing the test.
    std::string want_prefix;
  };
  // The last two texts parse without trouble and fail in validation, which is why their prefix
  // names a different step.
  const Case cases[] = {
      {"{not json", "parse config " + path + ": "},
      {"[]", "parse config " + path + ": json: cannot unmarshal array"},
      {R"({"controlPlaneUrl": 5})", "parse config " + path + ": json: cannot unmarshal number"},
      {R"({"controlPlaneUrl": "https://x", "intervals": {"heartbeatSeconds": "30"}})",
       "parse config " + path + ": json: cannot unmarshal string"},
      {R"({"controlPlaneUrl": "https://x", "limits": 3})",
       "parse config " + path + ": json: cannot unmarshal number"},
      {R"({"controlPlaneUrl": "http://cp.example.test"})",
       "validate config " + path +
           ": controlPlaneUrl \"http://cp.example.test\": scheme must be https, got \"http\""},
      {R"({})", "validate config " + path + ": controlPlaneUrl: required"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(dir, c.text);
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg.error().Message().substr(0, c.want_prefix.size()), c.want_prefix)
        << c.text << " -> " << cfg.error().Message();
  }
}

// Validate reports the first failure only, in the order address, transport, ids, paths, log level.
// The cases named "before" break two rules at once to pin that order, so moving a check changes
// which message appears.
TEST(ConfigValidate, ChecksInOrderWithExactMessages) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    // A successful result has an empty message, so one comparison serves both valid and invalid
    // cases.
    std::string want;  // "" = valid
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"upper-case scheme", [](Config& c) { c.ControlPlaneURL = "HTTPS://cp.example.test/api"; },
       ""},
      {"port and path", [](Config& c) { c.ControlPlaneURL = "https://cp.example.test:8443/a"; },
       ""},
      {"ids",
       [](Config& c) {
         c.AgentID = kAgentID;
         c.HarbrixID = kHostID;
         c.OrganizationID = kOrgID;
       },
       ""},
      {"no address", [](Config& c) { c.ControlPlaneURL = ""; }, "controlPlaneUrl: required"},
      {"plain http", [](Config& c) { c.ControlPlaneURL = "http://cp.example.test"; },
       R"(controlPlaneUrl "http://cp.example.test": scheme must be https, got "http")"},
      {"upper-case http", [](Config& c) { c.ControlPlaneURL = "HTTP://cp.example.test"; },
       R"(controlPlaneUrl "HTTP://cp.example.test": scheme must be https, got "http")"},
      {"no scheme", [](Config& c) { c.ControlPlaneURL = "cp.example.test/api"; },
       R"(controlPlaneUrl "cp.example.test/api": scheme must be https, got "")"},
      {"no host", [](Config& c) { c.ControlPlaneURL = "https:///api"; },
       R"(controlPlaneUrl "https:///api": missing host)"},
      {"opaque", [](Config& c) { c.ControlPlaneURL = "https:cp.example.test"; },
       R"(controlPlaneUrl "https:cp.example.test": missing host)"},
      {"unparsable", [](Config& c) { c.ControlPlaneURL = "://cp"; },
       R"(controlPlaneUrl "://cp": parse "://cp": missing protocol scheme)"},
      {"bad host", [](Config& c) { c.ControlPlaneURL = "https://cp example"; },
       R"(controlPlaneUrl "https://cp example": parse "https://cp example": invalid character " " in host name)"},
      {"url before transport",
       [](Config& c) {
         // Both fields are wrong, and only the address is reported because it is checked first.
         c.ControlPlaneURL = "http://x";
         c.Transport = "ws";
       },
       R"(controlPlaneUrl "http://x": scheme must be https, got "http")"},
      {"transport", [](Config& c) { c.Transport = "SSE"; },
       R"(transport "SSE": must be "sse" or "longpoll")"},
      {"longpoll", [](Config& c) { c.Transport = "longpoll"; }, ""},
      {"agent id", [](Config& c) { c.AgentID = "agt_123"; },
       R"(agentId: id "agt_123": malformed ULID body)"},
      {"host id", [](Config& c) { c.HarbrixID = kAgentID; },
       std::string("harbrixId: id \"") + kAgentID + "\": expected prefix \"hx_\""},
      {"organization id", [](Config& c) { c.OrganizationID = "org_01hzy3m8j5k2q9w7e4r6t1y0ab"; },
       R"(organizationId: id "org_01hzy3m8j5k2q9w7e4r6t1y0ab": malformed ULID body)"},
      {"transport before ids",
       [](Config& c) {
         // The empty transport is refused here, although Load replaces an empty one in the file
         // with "sse". Validate itself fills in nothing.
         c.Transport = "";
         c.AgentID = "bad";
       },
       R"(transport "": must be "sse" or "longpoll")"},
      {"relative state dir", [](Config& c) { c.StateDir = "var/lib/do-vevav"; },
       R"(stateDir "var/lib/do-vevav": must be an absolute path)"},
      {"dot-dot state dir", [](Config& c) { c.StateDir = "/var/lib/../do-vevav"; },
       R"(stateDir "/var/lib/../do-vevav": must not contain "..")"},
      {"dot-dot inside a name", [](Config& c) { c.LogPath = "/var/log/agent..log"; },
       R"(logPath "/var/log/agent..log": must not contain "..")"},
      {"signing key", [](Config& c) { c.SigningKeyPath = "agent.key"; },
       R"(signingKeyPath "agent.key": must be an absolute path)"},
      {"encryption key", [](Config& c) { c.EncryptionKeyPath = ""; },
       R"(encryptionKeyPath "": must be an absolute path)"},
      {"runtime dir", [](Config& c) { c.RuntimeDir = "/run/.."; },
       R"(runtimeDir "/run/..": must not contain "..")"},
      {"data dir", [](Config& c) { c.DataDir = "./data"; },
       R"(dataDir "./data": must be an absolute path)"},
      {"paths before level",
       [](Config& c) {
         // Both the directory and the level are invalid; the path error wins.
         c.DataDir = "x";
         c.LogLevel = "loud";
       },
       R"(dataDir "x": must be an absolute path)"},
      {"log level case", [](Config& c) { c.LogLevel = "INFO"; },
       R"(logLevel "INFO": must be debug, info, warn or error)"},
      {"log level debug", [](Config& c) { c.LogLevel = "debug"; }, ""},
      {"engine and proxy elsewhere",
       [](Config& c) {
         // None of these four values is limited to its default: another absolute socket path,
         // another network mode and other loopback ports are all accepted.
         c.DockerSocket = "/run/user/0/podman/podman.sock";
         c.ContainerNetworkMode = "slirp4netns";
         c.CaddyAdminURL = "http://127.0.0.1:20190";
         c.CaddyListen = "127.0.0.1:18080";
       },
       ""},
      {"relative socket", [](Config& c) { c.DockerSocket = "docker.sock"; },
       R"(dockerSocket "docker.sock": must be an absolute path)"},
      {"network mode", [](Config& c) { c.ContainerNetworkMode = "host;rm"; },
       R"(containerNetworkMode "host;rm": must be 1 to 64 of a-z, 0-9, ".", "_" and "-")"},
      {"admin off loopback", [](Config& c) { c.CaddyAdminURL = "http://10.0.0.5:2019"; },
       R"(caddyAdminUrl "http://10.0.0.5:2019": must be http://<loopback address>:<port>)"},
      {"admin over https", [](Config& c) { c.CaddyAdminURL = "https://127.0.0.1:2019"; },
       R"(caddyAdminUrl "https://127.0.0.1:2019": must be http://<loopback address>:<port>)"},
      {"listen on every address", [](Config& c) { c.CaddyListen = ":80"; },
       R"(caddyListen ":80": must be <loopback address>:<port>)"},
      {"listen port", [](Config& c) { c.CaddyListen = "127.0.0.1:70000"; },
       R"(caddyListen "127.0.0.1:70000": must be <loopback address>:<port>)"},
      {"host ports reversed",
       [](Config& c) {
         // Both ends lie inside 1024..65535, so only their order can be at fault. The minimum
         // exceeds the maximum by just one, which sits right at the boundary.
         c.Limits.HostPortMin = 30000;
         c.Limits.HostPortMax = 29999;
       },
       "limits.hostPortMin 30000 .. limits.hostPortMax 29999: must be a range in 1024..65535"},
      {"host ports privileged", [](Config& c) { c.Limits.HostPortMin = 80; },
       "limits.hostPortMin 80 .. limits.hostPortMax 29999: must be a range in 1024..65535"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid configuration, so one case's change cannot cause the
    // next one's error.
    Config cfg = Valid();
    c.change(cfg);
    EXPECT_EQ(cfg.Validate().Message(), c.want) << c.name;
  }
}

TEST(ConfigSave, RefusesInvalidAndWritesTheRecordInOrder) {
  TempDir dir;
  const std::string path = dir.Join("config.json");
  Config bad = Default();
  // The path is writable, so the missing file and missing ".tmp" file prove that validation
  // stopped the save before it touched the disk.
  bad.SetPath(path);
  EXPECT_EQ(bad.Save().Message(), "refusing to save invalid config: controlPlaneUrl: required");
  EXPECT_FALSE(testutil::Exists(path));
  EXPECT_FALSE(testutil::Exists(path + ".tmp"));

  // Under umask 022, a file created with the common 0666 would end up as 0644. Seeing 0640
  // therefore shows that Save picks the mode itself.
  const mode_t old = ::umask(022);
  Config cfg = Valid();
  cfg.SetPath(path);
  cfg.AgentID = kAgentID;
  ASSERT_OK(cfg.Save());
  EXPECT_EQ(FileMode(path), 0640);
  const std::string text = ReadFileOrEmpty(path);
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // test. It pins agentId as the first key written.
  EXPECT_EQ(text.rfind("{\n  \"agentId\": \"agt_", 0), 0u) << text;
  EXPECT_NE(text.find("  \"intervals\": {\n    \"heartbeatSeconds\": 30,\n"), std::string::npos);
  EXPECT_NE(text.find("\"logLevel\": \"info\",\n  \"intervals\""), std::string::npos);
  EXPECT_NE(text.find("\"rebootWhenRequired\": true\n  }\n}\n"), std::string::npos) << text;
  // A revision of 0 is left out of the file. After the update to 7 below, it appears as the last
  // key.
  EXPECT_EQ(text.find("configRevision"), std::string::npos);

  ASSERT_OK(cfg.ApplyConfigUpdate(Update(7)));
  ASSERT_OK(cfg.Save());
  EXPECT_NE(ReadFileOrEmpty(path).find("  },\n  \"configRevision\": 7\n}\n"), std::string::npos);
  ::umask(old);

  // Loading the saved file must give back equal fields, including the revision that was applied
  // after the first save.
  auto back = Load(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(static_cast<const ConfigFields&>(*back), static_cast<const ConfigFields&>(cfg));
}

TEST(ConfigExample, ShippedExampleLoadsAndIsInTheWrittenForm) {
  const std::string path = std::string(DOVEVAV_TESTDATA) + "/../../packaging/config.example.json";
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ConfigFields want = Default();
  // The address has no default, so it is copied from the example. Every other field in the example
  // must equal its default, which means a changed default also needs a changed example file.
  want.ControlPlaneURL = cfg->ControlPlaneURL;
  EXPECT_EQ(static_cast<const ConfigFields&>(*cfg), want);
  // Saving it back would not change a byte.
  EXPECT_EQ(base::DumpIndented(cfg->ToJson()).value(), ReadFileOrEmpty(path));
}

TEST(ConfigSave, DefaultPathWhenNoneIsSet) {
  // A configuration that was never loaded still has a path, so Save has a target without a call to
  // SetPath.
  EXPECT_EQ(Default().Path(), "/etc/do-vevav/config.json");
}

TEST(ConfigUpdate, StaleRevisionChangesNothing) {
  Config cfg = Valid();
  ASSERT_OK(cfg.ApplyConfigUpdate(Update(3)));
  const ConfigFields before = cfg;
  // The equal revision 3 is refused just like the older 2 and 0: an update must be strictly newer.
  for (int64_t rev : {3, 2, 0}) {
    protocol::ConfigUpdatePayload up;
    up.Revision = rev;
    // The update carries values that differ from the current ones, so even a partly applied stale
    // update would break the comparison below.
    up.HeartbeatIntervalSeconds = 5;
    up.EventThresholds = protocol::EventThresholds{1, 1, 1, 1, 1};
    base::Error err = cfg.ApplyConfigUpdate(up);
    EXPECT_EQ(err.Message(), "stale_revision: config.update revision " + std::to_string(rev) +
                                 " is not newer than 3");
    // The kind of error can be tested without reading its text, which lets a caller tell a stale
    // update from a failed save.
    EXPECT_TRUE(base::Is(err, kErrStaleRevision));
    EXPECT_EQ(static_cast<const ConfigFields&>(cfg), before);
  }
}

TEST(ConfigUpdate, NewerRevisionAppliesWhatItCarries) {
  Config cfg = Valid();
  ASSERT_OK(cfg.ApplyConfigUpdate(Update(1)));
  // Revision 1 carries no other setting, so the expected result is the valid configuration with
  // only its revision changed.
  ConfigFields want = Valid();
  want.ConfigRevision = 1;
  EXPECT_EQ(static_cast<const ConfigFields&>(cfg), want);

  protocol::ConfigUpdatePayload up;
  up.Revision = 5;
  up.HeartbeatIntervalSeconds = 15;
  // Zero and negative intervals mean "no change": telemetry stays at 60 and log flush at 5 in the
  // check below, while the heartbeat moves to 15.
  up.TelemetryIntervalSeconds = 0;
  up.LogFlushIntervalSeconds = -3;
  up.LogMaxBytesPerSecond = 1000;
  up.EventThresholds = protocol::EventThresholds{20, 10, 95, 5, 600};
  up.MaintenancePolicy =
      protocol::MaintenancePolicy{"monday", "01:00", "02:00", "UTC", false, false};
  ASSERT_OK(cfg.ApplyConfigUpdate(up));
  EXPECT_EQ(cfg.Intervals, (Intervals{15, 60, 5, 45}));
  EXPECT_EQ(cfg.Thresholds(), *up.EventThresholds);
  EXPECT_EQ(cfg.Policy(), *up.MaintenancePolicy);
  EXPECT_EQ(cfg.Revision(), 5);
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::seconds(15));
}

// Applying and saving act as one step. If the save fails, the update must be undone or never take
// effect, because otherwise the agent would run on settings that a restart would lose.
TEST(ConfigUpdate, AppliedAndSavedOrNotAtAll) {
  TempDir tmp;
  Config cfg = Valid();
  // A save that cannot happen (no such directory) leaves the live configuration as it was.
  cfg.SetPath(tmp.Join("missing/config.json"));
  // Taken before the attempt, so that a heartbeat of 15 or a revision of 4 left behind would show
  // against the defaults 30 and 0.
  const ConfigFields before = cfg;
  base::Error err = cfg.ApplyConfigUpdateAndSave(Update(4, 15));
  ASSERT_TRUE(err);
  // The failure comes from writing the file, so it must not be mistaken for a stale revision. As
  // revision 4 was not taken, the same update succeeds below once the path is usable.
  EXPECT_FALSE(base::Is(err, kErrStaleRevision));
  EXPECT_EQ(static_cast<const ConfigFields&>(cfg), before);
  EXPECT_EQ(cfg.Revision(), 0);

  // A save that succeeds: the file and the live configuration both carry the update.
  cfg.SetPath(tmp.Join("config.json"));
  ASSERT_OK(cfg.ApplyConfigUpdateAndSave(Update(4, 15)));
  EXPECT_EQ(cfg.Revision(), 4);
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::seconds(15));
  // Reading the file back shows that the new values were written, not the ones from before the
  // update.
  auto saved = Load(cfg.Path());
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(static_cast<const ConfigFields&>(*saved), static_cast<const ConfigFields&>(cfg));

  // A stale revision is refused before anything is written.
  err = cfg.ApplyConfigUpdateAndSave(Update(4, 99));
  EXPECT_TRUE(base::Is(err, kErrStaleRevision));
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::seconds(15));
}

// Zero or less leaves the current value in place, and that value may come from an earlier
// negotiation rather than from the defaults.
TEST(ConfigIntervals, NegotiatedValuesAboveZeroReplace) {
  Config cfg = Valid();
  cfg.SetNegotiatedIntervals(10, 0, -1);
  EXPECT_EQ(cfg.Intervals, (Intervals{10, 60, 5, 45}));
  // The heartbeat stays at 10 from the call before, not at the default 30, while telemetry and log
  // flush move to 120 and 2.
  cfg.SetNegotiatedIntervals(0, 120, 2);
  EXPECT_EQ(cfg.Intervals, (Intervals{10, 120, 2, 45}));
  EXPECT_EQ(cfg.TelemetryInterval(), std::chrono::seconds(120));
  EXPECT_EQ(cfg.LogFlushInterval(), std::chrono::seconds(2));
  // A value too large for a duration is capped (at a day) rather than wrapping negative.
  cfg.SetNegotiatedIntervals(INT64_MAX, 0, 0);
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::hours(24));
}

// Meaningful under the thread sanitizer: every run-time setting is read and written from
// several threads at once through the locked accessors.
TEST(ConfigIntervals, ConcurrentReadersAndWriters) {
  TempDir dir;
  Config cfg = Valid();
  cfg.SetPath(dir.Join("config.json"));
  // Counts the threads that have arrived. The three workers and the main thread each add one and
  // spin until it reaches 4, so their loops overlap instead of running one after another.
  std::atomic<int> ready{0};
  auto start = [&] {
    ready.fetch_add(1);
    while (ready.load() < 4) std::this_thread::yield();
  };
  std::thread negotiate([&] {
    start();
    // The values start at 1, so whatever the readers observe in between must stay above zero.
    for (int i = 1; i <= 500; ++i) cfg.SetNegotiatedIntervals(i, i, i);
  });
  std::thread update([&] {
    start();
    // This is the only thread that raises the revision, and it does so one at a time. No update
    // can be stale, so each call must succeed.
    for (int i = 1; i <= 500; ++i) EXPECT_OK(cfg.ApplyConfigUpdate(Update(i, i)));
  });
  std::thread saver([&] {
    start();
    // Save runs while the other two threads change the settings, and it still has to find a valid
    // configuration each time.
    for (int i = 0; i < 5; ++i) EXPECT_OK(cfg.Save());
  });
  start();
  for (int i = 0; i < 500; ++i) {
    EXPECT_GT(cfg.HeartbeatInterval(), base::Duration::zero());
    EXPECT_GT(cfg.TelemetrySeconds(), 0);
    (void)cfg.Thresholds();
    (void)cfg.StreamIdleTimeout();
  }
  negotiate.join();
  update.join();
  saver.join();
  // The revision has one writer and ends at exactly 500. The intervals have two writers, so their
  // final values depend on timing and are not checked.
  EXPECT_EQ(cfg.Revision(), 500);
  // The file may hold the values of any moment during the run, but it must be complete and valid.
  EXPECT_TRUE(Load(cfg.Path()).ok());
}

TEST(ConfigPaths, DerivedFromTheRootsAndCleaned) {
  Config cfg = Valid();
  // The doubled slash, the trailing slash and the "/." below must all disappear from the derived
  // paths, so that each directory has a single spelling.
  cfg.StateDir = "/srv//agent/";
  cfg.RuntimeDir = "/run/agent/.";
  cfg.DataDir = "/data";
  EXPECT_EQ(cfg.AgentStatePath(), "/srv/agent/state/agent.json");
  EXPECT_EQ(cfg.UpdateStatePath(), "/srv/agent/state/update.json");
  EXPECT_EQ(cfg.AppsStateDir(), "/srv/agent/state/apps");
  EXPECT_EQ(cfg.CommandsDir(), "/srv/agent/commands");
  EXPECT_EQ(cfg.OutboxDir(), "/srv/agent/outbox");
  EXPECT_EQ(cfg.TelemetrySpoolDir(), "/srv/agent/spool/telemetry");
  EXPECT_EQ(cfg.LogSpoolDir(), "/srv/agent/spool/logs");
  EXPECT_EQ(cfg.DeadLetterDir(), "/srv/agent/deadletter");
  EXPECT_EQ(cfg.SecretsDir(), "/srv/agent/secrets");
  EXPECT_EQ(cfg.WorkDir(), "/srv/agent/work");
  EXPECT_EQ(cfg.UpdatesDir(), "/srv/agent/updates");
  EXPECT_EQ(cfg.RollbackDir(), "/srv/agent/rollback");
  EXPECT_EQ(cfg.EnvDir(), "/run/agent/env");
  EXPECT_EQ(cfg.ProxyDir(), "/data/caddy");
  // The default layout puts the watchdog's record where its flag expects it.
  EXPECT_EQ(Default().UpdateStatePath(), "/var/lib/do-vevav/state/update.json");
}

// The layout must agree with the accessors path by path, since code holding a Layout and code
// calling the accessors have to reach the same directories.
TEST(ConfigPaths, DiskLayoutIsTheAccessorsAsOneValue) {
  Config cfg = Valid();
  cfg.StateDir = "/srv//agent/";
  cfg.RuntimeDir = "/run/agent/.";
  cfg.DataDir = "/data";
  const Layout l = cfg.DiskLayout();
  // The three roots are passed on as configured, so this one still reads "/srv//agent/". Only the
  // derived paths are cleaned.
  EXPECT_EQ(l.StateDir, cfg.StateDir);
  EXPECT_EQ(l.RuntimeDir, cfg.RuntimeDir);
  EXPECT_EQ(l.DataDir, cfg.DataDir);
  const std::pair<std::string, std::string> derived[] = {
      {l.AppsStateDir, cfg.AppsStateDir()},
      {l.CommandsDir, cfg.CommandsDir()},
      {l.OutboxDir, cfg.OutboxDir()},
      {l.TelemetrySpoolDir, cfg.TelemetrySpoolDir()},
      {l.LogSpoolDir, cfg.LogSpoolDir()},
      {l.DeadLetterDir, cfg.DeadLetterDir()},
      {l.SecretsDir, cfg.SecretsDir()},
      {l.WorkDir, cfg.WorkDir()},
      {l.UpdatesDir, cfg.UpdatesDir()},
      {l.RollbackDir, cfg.RollbackDir()},
      {l.EnvDir, cfg.EnvDir()},
      {l.ProxyDir, cfg.ProxyDir()},
  };
  // The structured binding gives the layout's value first and the accessor's second. A directory
  // added to Layout needs its own pair above to be covered.
  for (const auto& [got, want] : derived) EXPECT_EQ(got, want);
  EXPECT_EQ(Layout{}.StateDir, "");
}

TEST(ConfigPaths, CleanLikeGo) {
  // An empty path becomes ".", and ".." at the root stays at the root. Leading ".." parts of a
  // relative path are kept, because there is nothing before them to cancel.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"/", "/"},
      {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},  {"../../a", "../../a"},
      {"a/..", "."},    {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // Empty parts are skipped and the result is cleaned, so no doubled slash remains.
  EXPECT_EQ(JoinPath({"/x/", "", "y"}), "/x/y");
}

// Parameterized so that each test below runs once per umask listed in the instantiation.
class EnsureDirsTest : public testutil::UmaskTest {};

// A umask of 077 would cut a directory made with mode 0750 down to 0700. The expected modes
// therefore hold for both umasks only if they are set explicitly after creation.
TEST_P(EnsureDirsTest, CreatesTheTreeWithExactModes) {
  TempDir dir;
  Config cfg = Valid();
  // The parents var and var/lib do not exist yet either, so the whole chain has to be created.
  cfg.StateDir = dir.Join("var/lib/do-vevav");
  ASSERT_OK(cfg.EnsureDirs());
  // Secrets and work are open to the owner alone. The others also let the group list and enter
  // them.
  const std::pair<std::string, int> want[] = {
      {cfg.StateDir, 0750},      {cfg.StateDir + "/state", 0750}, {cfg.AppsStateDir(), 0750},
      {cfg.CommandsDir(), 0750}, {cfg.OutboxDir(), 0750},         {cfg.TelemetrySpoolDir(), 0750},
      {cfg.LogSpoolDir(), 0750}, {cfg.DeadLetterDir(), 0750},     {cfg.SecretsDir(), 0700},
      {cfg.WorkDir(), 0700},     {cfg.UpdatesDir(), 0750},        {cfg.RollbackDir(), 0750},
  };
  for (const auto& [path, mode] : want) EXPECT_EQ(FileMode(path), mode) << path;

  // Existing directories are forced back to their modes.
  ::chmod(cfg.SecretsDir().c_str(), 0755);
  ::chmod(cfg.StateDir.c_str(), 0777);
  // The second call meets existing directories whose modes were changed. It must succeed and
  // correct them, so EnsureDirs can be repeated.
  ASSERT_OK(cfg.EnsureDirs());
  EXPECT_EQ(FileMode(cfg.SecretsDir()), 0700);
  EXPECT_EQ(FileMode(cfg.StateDir), 0750);
}

TEST_P(EnsureDirsTest, FirstFailureIsReturned) {
  TempDir dir;
  // A regular file stands where the state directory should be, so the very first directory cannot
  // be made.
  WriteFile(dir.Join("file"), "x");
  Config cfg = Valid();
  cfg.StateDir = dir.Join("file");
  base::Error err = cfg.EnsureDirs();
  // The message names the state directory itself and not one below it, so the work stopped at the
  // first failure.
  EXPECT_EQ(err.Message(), "create directory " + dir.Join("file") + ": not a directory");
}

INSTANTIATE_TEST_SUITE_P(Umask, EnsureDirsTest, ::testing::Values(077, 022));

// Intervals the control plane negotiates or pushes are capped at one day: a hostile value
// cannot stop heartbeats for ever or overflow the loop's clock arithmetic.
TEST(ConfigTest, PeerIntervalsAreCapped) {
  Config cfg = Valid();
  // The second value would fit in 64 bits and is still cut to 86400, so the cap is a fixed limit
  // and not just protection against overflow. The 60 is below it and passes unchanged.
  cfg.SetNegotiatedIntervals(std::numeric_limits<int64_t>::max(), 1000000000000, 60);
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::seconds(86400));
  EXPECT_EQ(cfg.TelemetryInterval(), std::chrono::seconds(86400));
  EXPECT_EQ(cfg.LogFlushInterval(), std::chrono::seconds(60));
  protocol::ConfigUpdatePayload up;
  up.Revision = 1;
  up.HeartbeatIntervalSeconds = 15;
  up.LogFlushIntervalSeconds = std::numeric_limits<int64_t>::max();
  ASSERT_OK(cfg.ApplyConfigUpdate(up));
  // An update can lower an interval that was capped earlier, here from 86400 to 15. The next check
  // shows that the cap applies to updates as well as to negotiated values.
  EXPECT_EQ(cfg.HeartbeatInterval(), std::chrono::seconds(15));
  EXPECT_EQ(cfg.LogFlushInterval(), std::chrono::seconds(86400));
}

// The host port range is held against the kernel's ephemeral range, as the injected file
// system shows it; a host without that file keeps the configured range.
TEST(ConfigLoad, RefusesHostPortsInsideTheEphemeralRange) {
  struct Case {
    std::string limits;     // the "limits" member of the file
    std::string ephemeral;  // the kernel file's content; "" for no file
    std::string want;       // "" for a load that succeeds
  };
  const std::string prefix = "validate config /etc/do-vevav/config.json: ";
  // With empty limits the range is 20000..29999, clear of 32768..60999. An ephemeral range ending
  // at 20000 shares just that one port and is refused, so both ends are inclusive. A range
  // starting at 61000, one past 60999, is accepted. The kernel's two numbers may be separated by a
  // tab or a space.
  const Case cases[] = {
      {"{}", "32768\t60999\n", ""},
      {"{}", "", ""},
      {"{}", "10000\t20000\n",
       "limits.hostPortMin 20000 .. limits.hostPortMax 29999: overlaps the kernel's ephemeral "
       "port range 10000..20000 (/proc/sys/net/ipv4/ip_local_port_range)"},
      {R"({"hostPortMin": 40000, "hostPortMax": 40100})", "32768 60999\n",
       "limits.hostPortMin 40000 .. limits.hostPortMax 40100: overlaps the kernel's ephemeral "
       "port range 32768..60999 (/proc/sys/net/ipv4/ip_local_port_range)"},
      {R"({"hostPortMin": 61000, "hostPortMax": 61100})", "32768 60999\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits + " / " + c.ephemeral);
    testutil::MemFs fs;
    fs.PutDir("/etc/do-vevav");
    // The limits text is spliced in as raw JSON, so each case must supply a complete object.
    fs.PutFile("/etc/do-vevav/config.json",
               R"({"controlPlaneUrl": "https://cp.example.test", "limits": )" + c.limits + "}");
    // With no content the file is not created at all, which tests a missing file rather than an
    // empty one.
    if (!c.ephemeral.empty()) {
      fs.PutDir("/proc/sys/net/ipv4");
      fs.PutFile("/proc/sys/net/ipv4/ip_local_port_range", c.ephemeral);
    }
    // Passing the file system makes Load read both the configuration and the port range from
    // memory, so the result does not depend on the machine running the test.
    auto cfg = Load("/etc/do-vevav/config.json", &fs);
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), prefix + c.want);
    }
  }
}

// A configuration saves to the file system it was loaded from, and makes its directories
// there: every way a save can fail part way is reported and leaves the previous file.
TEST(ConfigFaults, FailedSaveKeepsThePreviousFile) {
  TempDir dir;  // real paths, so that going past the file layer would succeed on disk
  const std::string path = dir.Join("etc/config.json");
  for (const testutil::ReplaceFault& f : testutil::ReplaceFaults()) {
    SCOPED_TRACE(f.name);
    // Each fault gets its own file system, so nothing left by one failure can affect the next.
    testutil::FaultFs fs;
    ASSERT_OK(fs.MkdirAll(dir.Join("etc"), 0750));
    Config first = Valid();
    first.StateDir = dir.Join("state");
    first.SetPath(path);
    // This must be set before Save, or the first file would go to the real disk and the Load below
    // would not find it.
    first.SetFileSystem(&fs);
    ASSERT_OK(first.Save());
    auto cfg = Load(path, &fs);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // The loaded configuration was given no file system of its own; it keeps the one passed to
    // Load, which the Stat on the next line confirms.
    ASSERT_OK(cfg->EnsureDirs());
    EXPECT_TRUE(fs.Stat(cfg->OutboxDir()).ok());
    // The snapshot comes after the directories are made and before the fault is armed, so any
    // later difference is due to the failed save.
    const auto before = fs.Files();

    // Armed only now, because the setup's own save would otherwise use up the single failure.
    testutil::FailOnce(fs, f);
    base::Error err = cfg->ApplyConfigUpdateAndSave(Update(3));
    // The errno stays recognizable through the layers of added text, so a caller can still detect
    // a full disk.
    EXPECT_TRUE(base::IsErrno(err, ENOSPC)) << err.Message();
    EXPECT_EQ(cfg->Revision(), 0);
    // Comparing all files covers more than the configuration itself: a leftover temporary file
    // would fail the test too.
    EXPECT_EQ(fs.Files(), before);
  }
  // Nothing may have reached the real disk. These paths would have been writable, so a call that
  // bypassed the injected file system would leave a trace here.
  EXPECT_FALSE(testutil::Exists(path));
  EXPECT_FALSE(testutil::Exists(dir.Join("state")));
}

}  // namespace
}  // namespace dovevav::config
