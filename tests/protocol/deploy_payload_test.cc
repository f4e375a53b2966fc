/*
 * Checks how deploy payloads are decoded, validated, defaulted, written back and redacted. Apart
 * from EnvVarValues, the tests start from one valid JSON document, alter it and decode the result.
 * Table cases run through RunCases and compare the complete error text, so both the wording and
 * the order in which the rules run are fixed here. RedactedForm fills the struct with FromJson
 * instead, because it needs entries that the validating decoder refuses. Many expectations rely on
 * the contents of the shared document, such as list indexes, so a change there reaches across the
 * tests.
 */
#include "internal/protocol/deploy_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/protocol/secret.h"
#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

using base::Json;

// The prefix is part of the id's meaning: kDep is well formed, yet is refused where an application
// id is expected.
const std::string kApp = "app_01HZX3K7Q8M9N0P1R2S3T4V5W6";
const std::string kDep = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W7";
// Exactly 40 lowercase hex digits. Cases derive other lengths from it: substr(1) gives 39, and
// appending its first 24 digits gives 64.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kCipher = "c2VhbGVkLXNlY3JldC1ieXRlcw";  // stands for sealed bytes
// Doubles as a search marker in RedactedForm, so it must not occur in any field that redaction
// leaves visible.
const std::string kPlainSecretText = "hunter2-plain-text";

// The parameter lets a test build an envelope with the right members but unusable content, or one
// carrying text that can be searched for later.
Json Sealed(const std::string& ct = kCipher) {
  return Json{{"v", 1}, {"alg", "x25519-xsalsa20-poly1305"}, {"ct", ct}};
}

// A payload that passes every rule; each case changes one thing.
Json ValidPayload() {
  // Cases count on there being exactly one volume, one environment entry and one hostname here: an
  // appended item therefore lands at index 1, which is the index their expected messages name. The
  // optional members are mostly left out so that the defaults can be observed.
  return Json::parse(R"({
    "applicationId": ")" +
                     kApp + R"(",
    "deploymentId": ")" +
                     kDep + R"(",
    "source": {"kind": "github_tarball", "repository": "acme/web", "ref": "main",
               "commitSha": ")" +
                     kSha + R"(",
               "tarballUrl": "https://codeload.github.com/acme/web/tar.gz/main"},
    "build": {"strategy": "nodejs", "buildArgs": {"NODE_ENV": "production"}},
    "runtime": {"command": ["node", "server.js"], "port": 3000, "replicas": 2,
                "resources": {"cpuLimit": 0.5, "memoryLimitBytes": 268435456},
                "restartPolicy": "unless-stopped",
                "volumes": [{"name": "uploads", "mountPath": "/data/uploads"}]},
    "environment": [{"key": "MODE", "secret": false, "value": "live"}],
    "healthCheck": {"type": "http", "path": "/healthz", "intervalSeconds": 5,
                    "timeoutSeconds": 2, "retries": 3, "gracePeriodSeconds": 30},
    "routing": {"hostnames": ["shop.example.com"]},
    "strategy": {"kind": "blue_green"}
  })");
}

// Success becomes an empty string, so a single string comparison covers both outcomes and prints
// the actual error when it fails.
std::string ErrText(const base::Result<DeployPayload>& r) {
  return r.ok() ? "" : r.error().Message();
}

// Dumps to text first, so each case passes through parsing, typed reading and the validation
// rules, as a received payload would.
std::string Validate(const Json& j) { return ErrText(DecodeDeployPayload(j.dump())); }

TEST(DeployPayloadTest, ValidPayloadAndDefaults) {
  auto p = DecodeDeployPayload(ValidPayload().dump());
  ASSERT_TRUE(p.ok()) << ErrText(p);
  // The base document has no buildContext or cache, so these accessors supply the defaults.
  EXPECT_EQ(p->Build.Context(), ".");
  EXPECT_TRUE(p->Build.CacheEnabled());
  EXPECT_FALSE(p->Build.DockerfilePath.has_value());
  EXPECT_EQ(p->HealthCheck.ProbePath(), "/healthz");
  // With expectStatus absent, the accessor returns a list holding only 200.
  EXPECT_EQ(p->HealthCheck.Statuses(), std::vector<int64_t>{200});
  EXPECT_TRUE(p->Routing.HTTPSForced());
  EXPECT_EQ(p->Strategy.Drain(), 30);
  EXPECT_TRUE(p->Strategy.RollbackOnFailure());
  EXPECT_TRUE(p->Strategy.KeepPrevious());
  // Optionals without a default stay empty, so a caller has to test them before use.
  EXPECT_FALSE(p->Source.TarballToken.has_value());
  EXPECT_FALSE(p->Runtime.Volumes[0].SizeLimitBytes.has_value());
}

// Guards the difference between a member that is absent and one that is present with a false or
// zero value. If a default were applied whenever the value is falsy, a drainSeconds of 0 would
// turn into 30 and cache false into true.
TEST(DeployPayloadTest, PresentFalseAndZeroOverrideDefaults) {
  Json j = ValidPayload();
  j["build"]["cache"] = false;
  j["build"]["buildContext"] = "app";
  j["healthCheck"]["expectStatus"] = {204, 301};
  j["routing"]["forceHttps"] = false;
  // Replaces the whole strategy object, so nothing from the base document's strategy remains.
  j["strategy"] = {{"kind", "recreate"},
                   {"drainSeconds", 0},
                   {"rollbackOnHealthFailure", false},
                   {"keepPreviousDeployment", false}};
  auto p = DecodeDeployPayload(j.dump());
  ASSERT_TRUE(p.ok()) << ErrText(p);
  EXPECT_FALSE(p->Build.CacheEnabled());
  EXPECT_EQ(p->Build.Context(), "app");
  EXPECT_EQ(p->HealthCheck.Statuses(), (std::vector<int64_t>{204, 301}));
  EXPECT_FALSE(p->Routing.HTTPSForced());
  EXPECT_EQ(p->Strategy.Drain(), 0);
  EXPECT_FALSE(p->Strategy.RollbackOnFailure());
  EXPECT_FALSE(p->Strategy.KeepPrevious());
  // null means absent, as a missing member does.
  j["build"]["cache"] = nullptr;
  j["routing"]["forceHttps"] = nullptr;
  p = DecodeDeployPayload(j.dump());
  ASSERT_TRUE(p.ok()) << ErrText(p);
  EXPECT_TRUE(p->Build.CacheEnabled());
  EXPECT_TRUE(p->Routing.HTTPSForced());
}

// One row of a rule table: a change to the valid document and the error it must cause.
struct Case {
  const char* name;
  // May capture by reference, since RunCases calls it before the enclosing test's locals go out of
  // scope.
  std::function<void(Json&)> change;
  std::string want;  // error text after "invalid_payload: "; "" means valid
};

// Builds a fresh document for each case, so changes cannot leak from one row to the next and rows
// can be added or reordered freely. The name is streamed into the failure because all rows share
// the same two assertions.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json j = ValidPayload();
    c.change(j);
    const std::string got = Validate(j);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // The prefix also covers type errors raised while reading, not only broken rules; see the
      // "port as text" case in the Runtime test.
      EXPECT_EQ(got, "invalid_payload: " + c.want) << c.name;
    }
  }
}

TEST(DeployPayloadTest, IdentifiersAndSource) {
  // An empty expected text marks a case that must pass. The URL rows show that the host is
  // compared without regard to case and may carry port 443, while plain http, an unlisted host or
  // user information before an allowed host is refused. The expiry needs "T" between date and
  // time, and a numeric offset such as +02:00 is accepted.
  RunCases({
      {"bad app id",
       [](Json& j) {
         // A valid id of the wrong kind. The deployment id is broken as well, so the expected
         // message also proves that the application id is checked first.
         j["applicationId"] = kDep;
         j["deploymentId"] = "";
       },
       R"(application.deploy applicationId: id ")" + kDep + R"(": expected prefix "app_")"},
      {"bad dep id",
       [](Json& j) {
         // The prefix is right, so the failure comes from the body. The bad source kind below
         // shows that ids are checked before the source section.
         j["deploymentId"] = "dep_x";
         j["source"]["kind"] = "git";
       },
       R"(application.deploy deploymentId: id "dep_x": malformed ULID body)"},
      {"kind",
       [](Json& j) {
         // Breaks kind and commitSha together; only kind may be reported, so it has to be checked
         // first.
         j["source"]["kind"] = "git";
         j["source"]["commitSha"] = "x";
       },
       R"(application.deploy source.kind "git": only "github_tarball" is supported)"},
      {"sha upper",
       [](Json& j) { j["source"]["commitSha"] = "ABCDEF0123456789ABCDEF0123456789ABCDEF01"; },
       "application.deploy source.commitSha: must be 40 lowercase hex characters"},
      {"sha short", [](Json& j) { j["source"]["commitSha"] = kSha.substr(1); },
       "application.deploy source.commitSha: must be 40 lowercase hex characters"},
      {"http url", [](Json& j) { j["source"]["tarballUrl"] = "http://codeload.github.com/x"; },
       "application.deploy source.tarballUrl: not an https URL on an allowlisted host"},
      {"foreign host", [](Json& j) { j["source"]["tarballUrl"] = "https://evil.test/x"; },
       "application.deploy source.tarballUrl: not an https URL on an allowlisted host"},
      {"credentials", [](Json& j) { j["source"]["tarballUrl"] = "https://u:p@api.github.com/x"; },
       "application.deploy source.tarballUrl: not an https URL on an allowlisted host"},
      {"upper-case host with port",
       [](Json& j) { j["source"]["tarballUrl"] = "https://API.GITHUB.COM:443/repos/x/tarball"; },
       ""},
      {"good token", [](Json& j) { j["source"]["tarballToken"] = Sealed(); }, ""},
      {"token v2",
       [](Json& j) {
         j["source"]["tarballToken"] = Sealed();
         // The envelope stays well shaped and only the version differs, so this fails on the
         // version value alone.
         j["source"]["tarballToken"]["v"] = 2;
       },
       "application.deploy source.tarballToken: malformed SecretValue"},
      {"token alg case",
       [](Json& j) {
         j["source"]["tarballToken"] = Sealed();
         // The algorithm name is matched exactly, including its case, unlike the URL host above.
         j["source"]["tarballToken"]["alg"] = "X25519-XSALSA20-POLY1305";
       },
       "application.deploy source.tarballToken: malformed SecretValue"},
      {"token empty ct", [](Json& j) { j["source"]["tarballToken"] = Sealed(""); },
       "application.deploy source.tarballToken: malformed SecretValue"},
      {"sha256", [](Json& j) { j["source"]["expectedSha256"] = kSha; },
       "application.deploy source.expectedSha256: must be 64 lowercase hex characters"},
      {"sha256 present but empty", [](Json& j) { j["source"]["expectedSha256"] = ""; },
       "application.deploy source.expectedSha256: must be 64 lowercase hex characters"},
      {"sha256 ok", [](Json& j) { j["source"]["expectedSha256"] = kSha + kSha.substr(0, 24); }, ""},
      {"expiry", [](Json& j) { j["source"]["tarballExpiresAt"] = "2026-01-02 03:04:05"; },
       R"(application.deploy source.tarballExpiresAt: parse timestamp "2026-01-02 03:04:05": )"
       R"(parsing time "2026-01-02 03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05" as "T")"},
      {"expiry ok", [](Json& j) { j["source"]["tarballExpiresAt"] = "2026-01-02T03:04:05+02:00"; },
       ""},
  });
}

TEST(DeployPayloadTest, SecretErrorsStayInspectableThroughTheDecoder) {
  Json j = ValidPayload();
  // The entry has the right shape but unusable content, which leads to the malformed error rather
  // than the wrong-shape one.
  j["environment"].push_back({{"key", "TOKEN"}, {"secret", true}, {"value", Sealed("")}});
  // Calls the decoder directly because Validate keeps only the message, while this test needs the
  // error object.
  auto r = DecodeDeployPayload(j.dump());
  ASSERT_FALSE(r.ok());
  // The sentinel has to remain findable beneath the context added by the environment and decoder
  // layers. Building a new error from text alone at any layer would keep the messages identical
  // but break this check.
  EXPECT_TRUE(base::Is(r.error(), kErrMalformedSecretValue));
}

TEST(DeployPayloadTest, Build) {
  // Keys K0 to K100 make 101 entries, one over the limit. It is built outside the table because
  // the case captures it by reference, so it must outlive the RunCases call.
  Json many_args = Json::object();
  for (int i = 0; i < 101; ++i) many_args["K" + std::to_string(i)] = "v";
  // Path rules look at whole segments: "a/../../Dockerfile" is refused for its ".." parts, while
  // "a/..b/Dockerfile" passes because "..b" is an ordinary name. Lengths are tested right at the
  // edge: a target stage of 128 characters passes and 129 fails.
  RunCases({
      {"strategy",
       [](Json& j) {
         // Both fields are wrong, and the strategy must win. An empty dockerfilePath is an error
         // on its own too, although leaving the member out is fine.
         j["build"]["strategy"] = "rust";
         j["build"]["dockerfilePath"] = "";
       },
       R"(application.deploy build.strategy "rust": not a known strategy)"},
      {"dockerfile empty", [](Json& j) { j["build"]["dockerfilePath"] = ""; },
       "application.deploy build.dockerfilePath: must not be empty"},
      {"dockerfile long", [](Json& j) { j["build"]["dockerfilePath"] = std::string(257, 'd'); },
       "application.deploy build.dockerfilePath: exceeds 256 characters"},
      {"dockerfile absolute", [](Json& j) { j["build"]["dockerfilePath"] = "/etc/Dockerfile"; },
       R"(application.deploy build.dockerfilePath "/etc/Dockerfile": must be relative to the build context)"},
      {"dockerfile dotdot", [](Json& j) { j["build"]["dockerfilePath"] = "a/../../Dockerfile"; },
       R"(application.deploy build.dockerfilePath "a/../../Dockerfile": must not contain "..")"},
      {"dockerfile dotdot-ish name",
       [](Json& j) { j["build"]["dockerfilePath"] = "a/..b/Dockerfile"; }, ""},
      {"context dotdot", [](Json& j) { j["build"]["buildContext"] = ".."; },
       R"(application.deploy build.buildContext "..": must not contain "..")"},
      {"context absolute", [](Json& j) { j["build"]["buildContext"] = "/srv"; },
       R"(application.deploy build.buildContext "/srv": must be relative to the build context)"},
      {"too many args", [&](Json& j) { j["build"]["buildArgs"] = many_args; },
       "application.deploy build.buildArgs: 101 exceeds the limit of 100"},
      {"denied arg", [](Json& j) { j["build"]["buildArgs"]["PATH"] = "/x"; },
       R"(application.deploy build.buildArgs "PATH": not a permitted key)"},
      {"lower-case arg", [](Json& j) { j["build"]["buildArgs"]["node_env"] = "x"; },
       R"(application.deploy build.buildArgs "node_env": not a permitted key)"},
      {"target stage", [](Json& j) { j["build"]["targetStage"] = std::string(129, 's'); },
       "application.deploy build.targetStage: exceeds 128 characters"},
      {"target stage 128", [](Json& j) { j["build"]["targetStage"] = std::string(128, 's'); }, ""},
  });
}

TEST(DeployPayloadTest, Runtime) {
  // Mount paths must lie under an allowed root by segment, so "/database" fails although it begins
  // with "/data". A colon or comma is refused because in a container bind string it would
  // introduce options: "/data:rshared" would read as a path plus an option. That check runs before
  // the root check, which is why "/etc:ro" is reported for its colon and not for its location.
  RunCases({
      {"port 0",
       [](Json& j) {
         // Port and replicas are both out of range; the message shows that port is checked first.
         j["runtime"]["port"] = 0;
         j["runtime"]["replicas"] = 0;
       },
       "application.deploy runtime.port 0: out of range 1..65535"},
      {"port high", [](Json& j) { j["runtime"]["port"] = 65536; },
       "application.deploy runtime.port 65536: out of range 1..65535"},
      {"replicas 0", [](Json& j) { j["runtime"]["replicas"] = 0; },
       "application.deploy runtime.replicas 0: out of range 1..4"},
      {"replicas 5", [](Json& j) { j["runtime"]["replicas"] = 5; },
       "application.deploy runtime.replicas 5: out of range 1..4"},
      {"cpu", [](Json& j) { j["runtime"]["resources"]["cpuLimit"] = 0; },
       "application.deploy runtime.resources.cpuLimit: must be positive"},
      {"cpu negative", [](Json& j) { j["runtime"]["resources"]["cpuLimit"] = -0.5; },
       "application.deploy runtime.resources.cpuLimit: must be positive"},
      {"memory", [](Json& j) { j["runtime"]["resources"].erase("memoryLimitBytes"); },
       "application.deploy runtime.resources.memoryLimitBytes: must be positive"},
      {"policy", [](Json& j) { j["runtime"]["restartPolicy"] = "sometimes"; },
       R"(application.deploy runtime.restartPolicy "sometimes": not a known policy)"},
      {"command",
       [](Json& j) { j["runtime"]["command"] = Json(std::vector<std::string>(65, "x")); },
       "application.deploy runtime.command: 65 arguments exceeds the limit of 64"},
      {"volumes",
       [](Json& j) {
         // Replaces the base list instead of extending it, giving 11 distinct names, v0 to v10,
         // against a limit of 10.
         j["runtime"]["volumes"] = Json::array();
         for (int i = 0; i < 11; ++i) {
           j["runtime"]["volumes"].push_back(
               {{"name", "v" + std::to_string(i)}, {"mountPath", "/data"}});
         }
       },
       "application.deploy runtime.volumes: 11 exceeds the limit of 10"},
      {"volume name",
       [](Json& j) {
         // The mount path is also outside the allowed roots, so the expected text shows that an
         // entry's name is checked before its path.
         j["runtime"]["volumes"].push_back({{"name", "Bad"}, {"mountPath", "/etc"}});
       },
       R"(application.deploy runtime.volumes[1].name "Bad": not a valid volume name)"},
      {"volume duplicated",
       [](Json& j) {
         // Repeats the base volume's name with a forbidden path. The duplicate is what gets
         // reported, so uniqueness is also settled before the path is looked at.
         j["runtime"]["volumes"].push_back({{"name", "uploads"}, {"mountPath", "/etc"}});
       },
       R"(application.deploy runtime.volumes[1].name "uploads": duplicated)"},
      {"mount path", [](Json& j) { j["runtime"]["volumes"][0]["mountPath"] = "/database"; },
       R"(application.deploy runtime.volumes[0].mountPath "/database": not under an allowed root)"},
      {"mount path dotdot",
       [](Json& j) { j["runtime"]["volumes"][0]["mountPath"] = "/data/../etc"; },
       R"(application.deploy runtime.volumes[0].mountPath "/data/../etc": not under an allowed root)"},
      {"mount path with bind options",
       [](Json& j) { j["runtime"]["volumes"][0]["mountPath"] = "/data:rshared"; },
       R"(application.deploy runtime.volumes[0].mountPath "/data:rshared": must not contain ":" or ",")"},
      {"mount path with relabel option",
       [](Json& j) { j["runtime"]["volumes"][0]["mountPath"] = "/data/uploads:Z"; },
       R"(application.deploy runtime.volumes[0].mountPath "/data/uploads:Z": must not contain ":" or ",")"},
      {"mount path with option list",
       [](Json& j) { j["runtime"]["volumes"][0]["mountPath"] = "/data/a,b"; },
       R"(application.deploy runtime.volumes[0].mountPath "/data/a,b": must not contain ":" or ",")"},
      {"mount path outside a root with a colon",
       [](Json& j) { j["runtime"]["volumes"][0]["mountPath"] = "/etc:ro"; },
       R"(application.deploy runtime.volumes[0].mountPath "/etc:ro": must not contain ":" or ",")"},
      {"size limit", [](Json& j) { j["runtime"]["volumes"][0]["sizeLimitBytes"] = 0; },
       "application.deploy runtime.volumes[0].sizeLimitBytes: must be positive"},
      {"size limit ok", [](Json& j) { j["runtime"]["volumes"][0]["sizeLimitBytes"] = 1; }, ""},
      {"port as text", [](Json& j) { j["runtime"]["port"] = "80"; },
       "json: cannot unmarshal string into field DeployRuntime.port of type int"},
  });
}

TEST(DeployPayloadTest, Environment) {
  // For a plain value the limit is inclusive: 32768 characters pass and 32769 fail. Errors in an
  // entry's value name both its index and its key, but never print the value itself.
  RunCases({
      {"too many",
       [](Json& j) {
         j["environment"] = Json::array();
         for (int i = 0; i < 201; ++i) {
           // The secret member is left out and reads as false, so these count as plain entries.
           j["environment"].push_back({{"key", "K" + std::to_string(i)}, {"value", "v"}});
         }
       },
       "application.deploy environment: 201 exceeds the limit of 200"},
      {"denied key",
       [](Json& j) {
         j["environment"].push_back({{"key", "PATH"}, {"value", "/x"}});
       },
       R"(application.deploy environment[1].key "PATH": not a permitted key)"},
      {"duplicated",
       [](Json& j) {
         // A key may appear once even when the values differ; a repeat is an error rather than an
         // override.
         j["environment"].push_back({{"key", "MODE"}, {"value", "x"}});
       },
       R"(application.deploy environment[1].key "MODE": duplicated)"},
      {"secret ok",
       [](Json& j) {
         j["environment"].push_back({{"key", "TOKEN"}, {"secret", true}, {"value", Sealed()}});
       },
       ""},
      {"secret as string",
       [](Json& j) {
         // A string where an envelope is required is a wrong shape, and has a different message
         // from an envelope whose content is bad, as in the next case.
         j["environment"].push_back({{"key", "TOKEN"}, {"secret", true}, {"value", "plain"}});
       },
       "application.deploy environment[1]: environment TOKEN: value is not a SecretValue"},
      {"secret malformed",
       [](Json& j) {
         j["environment"].push_back({{"key", "TOKEN"}, {"secret", true}, {"value", Sealed("")}});
       },
       "application.deploy environment[1]: environment TOKEN: malformed SecretValue"},
      {"plain object",
       [](Json& j) {
         // An envelope without the secret flag is refused, so a forgotten flag cannot pass sealed
         // data along as ordinary text.
         j["environment"].push_back({{"key", "OBJ"}, {"value", Sealed()}});
       },
       "application.deploy environment[1]: environment OBJ: value is not a string"},
      {"plain missing",
       [](Json& j) {
         // A missing value is an error and is not read as an empty string.
         j["environment"].push_back({{"key", "NONE"}});
       },
       "application.deploy environment[1]: environment NONE: value is not a string"},
      {"plain long", [](Json& j) { j["environment"][0]["value"] = std::string(32769, 'x'); },
       "application.deploy environment[0].value: exceeds 32768 characters"},
      {"plain at limit", [](Json& j) { j["environment"][0]["value"] = std::string(32768, 'x'); },
       ""},
  });
}

TEST(DeployPayloadTest, EnvVarValues) {
  // Aggregate order is key, secret flag, value. Building entries directly reaches the accessors
  // without the decoder's checks in front of them.
  DeployEnvVar plain{"MODE", false, Json("live")};
  EXPECT_EQ(*plain.PlainValue(), "live");
  // The flag decides which accessor may be used, whatever the value holds; the wrong accessor
  // returns an error instead of converting.
  EXPECT_EQ(plain.SealedValue().error().Message(), "environment MODE: is not a secret");
  DeployEnvVar secret{"TOKEN", true, Sealed()};
  auto sealed = secret.SealedValue();
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->CT, kCipher);
  EXPECT_EQ(secret.PlainValue().error().Message(),
            "environment TOKEN: is a secret, use SealedValue");
  DeployEnvVar bad{"TOKEN", true, Sealed("")};
  // The sentinel is recognisable at this level as well, before the decoder adds its own context.
  EXPECT_TRUE(base::Is(bad.SealedValue().error(), kErrMalformedSecretValue));
  DeployEnvVar number{"N", false, Json(5)};
  EXPECT_EQ(number.PlainValue().error().Message(), "environment N: value is not a string");
  // A default Json is null, which counts as the wrong shape and not as a malformed envelope.
  DeployEnvVar null_secret{"S", true, Json()};
  EXPECT_EQ(null_secret.SealedValue().error().Message(),
            "environment S: value is not a SecretValue");
}

TEST(DeployPayloadTest, HealthCheck) {
  // Several rows break a field together with the one checked after it. Taken together they fix the
  // order type, interval, timeout, retries, grace period, start period, so moving a check changes
  // which message appears.
  RunCases({
      {"type",
       [](Json& j) {
         j["healthCheck"]["type"] = "grpc";
         // Without a path an http check would fail too, so the unknown type has to be rejected
         // before any path rule runs.
         j["healthCheck"].erase("path");
       },
       R"(application.deploy healthCheck.type "grpc": not a known type)"},
      {"http without path", [](Json& j) { j["healthCheck"].erase("path"); },
       "application.deploy healthCheck.path: an http check requires a path starting with /"},
      {"http relative path", [](Json& j) { j["healthCheck"]["path"] = "health"; },
       "application.deploy healthCheck.path: an http check requires a path starting with /"},
      {"http empty path", [](Json& j) { j["healthCheck"]["path"] = ""; },
       "application.deploy healthCheck.path: an http check requires a path starting with /"},
      {"path long", [](Json& j) { j["healthCheck"]["path"] = "/" + std::string(256, 'p'); },
       "application.deploy healthCheck.path: exceeds 256 characters"},
      {"status",
       [](Json& j) {
         // Entries are checked one by one and the message names the offender: 200 passes, then 99
         // falls below 100.
         j["healthCheck"]["expectStatus"] = {200, 99};
       },
       "application.deploy healthCheck.expectStatus 99: out of range 100..599"},
      {"status high", [](Json& j) { j["healthCheck"]["expectStatus"] = {600}; },
       "application.deploy healthCheck.expectStatus 600: out of range 100..599"},
      {"interval",
       [](Json& j) {
         j["healthCheck"]["intervalSeconds"] = 0;
         j["healthCheck"]["timeoutSeconds"] = 0;
       },
       "application.deploy healthCheck.intervalSeconds 0: out of range 1..300"},
      {"timeout",
       [](Json& j) {
         j["healthCheck"]["timeoutSeconds"] = 61;
         j["healthCheck"]["retries"] = 0;
       },
       "application.deploy healthCheck.timeoutSeconds 61: out of range 1..60"},
      {"retries",
       [](Json& j) {
         j["healthCheck"]["retries"] = 11;
         j["healthCheck"]["gracePeriodSeconds"] = 0;
       },
       "application.deploy healthCheck.retries 11: out of range 1..10"},
      {"grace",
       [](Json& j) {
         // 9 is one below the minimum of 10, and the negative start period must stay unreported
         // behind it.
         j["healthCheck"]["gracePeriodSeconds"] = 9;
         j["healthCheck"]["startPeriodSeconds"] = -1;
       },
       "application.deploy healthCheck.gracePeriodSeconds 9: out of range 10..900"},
      {"start period", [](Json& j) { j["healthCheck"]["startPeriodSeconds"] = 601; },
       "application.deploy healthCheck.startPeriodSeconds 601: out of range 0..600"},
      {"none with zeros",
       [](Json& j) {
         // Replacing the object drops the interval, timeout, retries and grace period, which then
         // read as zero. Type "none" skips their ranges, so the payload remains valid.
         j["healthCheck"] = {{"type", "none"}};
       },
       ""},
      {"none start period",
       [](Json& j) {
         // The start period is the exception: its range applies even when the check is "none".
         j["healthCheck"] = {{"type", "none"}, {"startPeriodSeconds", -1}};
       },
       "application.deploy healthCheck.startPeriodSeconds -1: out of range 0..600"},
      {"tcp with zeros",
       [](Json& j) {
         // The same missing numbers that "none" tolerates are errors for a real probe, and the
         // interval is the first one reported.
         j["healthCheck"] = {{"type", "tcp"}};
       },
       "application.deploy healthCheck.intervalSeconds 0: out of range 1..300"},
  });
}

TEST(DeployPayloadTest, RoutingAndStrategy) {
  // A hostname needs more than one label and no wildcard, while upper-case letters are accepted.
  // Drain is limited to 0..300 inclusive, hence the probes at -1 and 301.
  RunCases({
      {"hostnames",
       [](Json& j) {
         j["routing"]["hostnames"] = Json(std::vector<std::string>(21, "a.example.com"));
       },
       "application.deploy routing.hostnames: 21 exceeds the limit of 20"},
      {"single label", [](Json& j) { j["routing"]["hostnames"].push_back("localhost"); },
       R"(application.deploy routing.hostnames[1] "localhost": not a valid hostname)"},
      {"wildcard", [](Json& j) { j["routing"]["hostnames"][0] = "*.example.com"; },
       R"(application.deploy routing.hostnames[0] "*.example.com": not a valid hostname)"},
      {"upper case", [](Json& j) { j["routing"]["hostnames"][0] = "Shop.Example.COM"; }, ""},
      {"kind",
       [](Json& j) {
         // The negative drain would fail on its own; the expected text shows that kind is checked
         // first.
         j["strategy"]["kind"] = "canary";
         j["strategy"]["drainSeconds"] = -1;
       },
       R"(application.deploy strategy.kind "canary": not a known strategy)"},
      {"negative drain", [](Json& j) { j["strategy"]["drainSeconds"] = -1; },
       "application.deploy strategy.drainSeconds -1: out of range 0..300"},
      {"long drain", [](Json& j) { j["strategy"]["drainSeconds"] = 301; },
       "application.deploy strategy.drainSeconds 301: out of range 0..300"},
  });
}

TEST(DeployPayloadTest, SectionsInOrder) {
  // Every section broken: the source's error is the one reported, then build's, and so on.
  Json j = ValidPayload();
  j["source"]["kind"] = "x";
  j["build"]["strategy"] = "x";
  j["runtime"]["port"] = 0;
  j["environment"][0]["key"] = "x";
  j["healthCheck"]["type"] = "x";
  j["routing"]["hostnames"][0] = "x";
  j["strategy"]["kind"] = "x";
  // Must stay in step with the sections array below: entry i is the error expected while section i
  // is the first one still broken.
  const char* const wants[] = {
      R"(application.deploy source.kind "x": only "github_tarball" is supported)",
      R"(application.deploy build.strategy "x": not a known strategy)",
      "application.deploy runtime.port 0: out of range 1..65535",
      R"(application.deploy environment[0].key "x": not a permitted key)",
      R"(application.deploy healthCheck.type "x": not a known type)",
      R"(application.deploy routing.hostnames[0] "x": not a valid hostname)",
      R"(application.deploy strategy.kind "x": not a known strategy)",
  };
  const Json fixed = ValidPayload();
  const char* const sections[] = {"source",      "build",   "runtime", "environment",
                                  "healthCheck", "routing", "strategy"};
  // Each pass checks the first remaining error and then restores that section from the valid
  // document, which uncovers the next one. Passes 0 and 1, for example, report source and then
  // build. The bound has to match the length of both arrays.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Validate(j), std::string("invalid_payload: ") + wants[i]);
    j[sections[i]] = fixed[sections[i]];
  }
  // With the seven sections restored nothing else may be wrong, so the errors above came only from
  // the edits made here.
  EXPECT_EQ(Validate(j), "");
}

TEST(DeployPayloadTest, RoundTrip) {
  Json j = ValidPayload();
  j["source"]["tarballToken"] = Sealed();
  // 40 digits plus the first 24 of the same text make the required 64.
  j["source"]["expectedSha256"] = kSha + kSha.substr(0, 24);
  j["build"]["dockerfilePath"] = "docker/Dockerfile";
  // False here, and zero for drainSeconds below, are the values that would be lost if writing
  // treated a falsy optional as unset.
  j["build"]["cache"] = false;
  j["runtime"]["volumes"][0]["sizeLimitBytes"] = 1024;
  j["environment"].push_back({{"key", "TOKEN"}, {"secret", true}, {"value", Sealed()}});
  j["strategy"]["drainSeconds"] = 0;
  auto first = DecodeDeployPayload(j.dump());
  ASSERT_TRUE(first.ok()) << ErrText(first);
  const std::string wire = ToJson(*first).dump();
  auto second = DecodeDeployPayload(wire);
  ASSERT_TRUE(second.ok()) << ErrText(second);
  EXPECT_EQ(*second, *first);
  // Comparing text as well as structs shows that the written form is stable: writing, reading and
  // writing again changes nothing.
  EXPECT_EQ(ToJson(*second).dump(), wire);
  // Absent optionals are written as null and read back as absent.
  auto minimal = DecodeDeployPayload(ValidPayload().dump());
  ASSERT_TRUE(minimal.ok());
  // Unlike the config update payload, unset members appear here as explicit nulls, so the reader
  // has to treat null as absent for the equality below to hold.
  const auto written = ToJson(*minimal);
  EXPECT_TRUE(written["build"]["cache"].is_null());
  EXPECT_TRUE(written["source"]["tarballToken"].is_null());
  EXPECT_TRUE(written["strategy"]["drainSeconds"].is_null());
  auto again = DecodeDeployPayload(written.dump());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *minimal);
}

TEST(DeployPayloadTest, RedactedForm) {
  Json j = ValidPayload();
  // Places the marker text inside the envelope, so that even sealed content showing up in the
  // redacted output is caught.
  j["source"]["tarballToken"] = {
      {"v", 1}, {"alg", "x25519-xsalsa20-poly1305"}, {"ct", kPlainSecretText}};
  j["environment"].push_back(
      {{"key", "TOKEN"}, {"secret", true}, {"value", Sealed(kPlainSecretText + "-sealed")}});
  // Secret entries with values of the wrong shape are masked too.
  j["environment"].push_back({{"key", "WRONG"}, {"secret", true}, {"value", kPlainSecretText}});
  // Not flagged secret, but not a string either; such a value is masked too instead of being
  // printed.
  j["environment"].push_back({{"key", "NUM"}, {"value", 42}});
  DeployPayload p;
  // Reads without validating. DecodeDeployPayload would refuse the WRONG and NUM entries, yet
  // redaction has to cope with a payload that was never validated.
  ASSERT_OK(FromJson(j, p));
  const std::string redacted = p.Redact().dump();
  // Searches the whole output for the marker, so a leak is caught wherever it appears, even if the
  // exact text expected below is later updated.
  EXPECT_EQ(redacted.find(kPlainSecretText), std::string::npos) << redacted;
  // The redacted form is a chosen subset: build arguments, command, resources, volumes and the
  // health check do not appear at all. Defaults are filled in, so context shows "." and
  // drainSeconds 30 although the document gives neither. A member added to the payload therefore
  // does not show up here by itself.
  EXPECT_EQ(
      redacted,
      R"({"applicationId":")" + kApp + R"(","deploymentId":")" + kDep +
          R"(","source":{"kind":"github_tarball","repository":"acme/web","ref":"main",)"
          R"("commitSha":")" +
          kSha +
          R"(","tarballUrl":"https://codeload.github.com/acme/web/tar.gz/main","tarballToken":"***"},)"
          R"("build":{"strategy":"nodejs","context":"."},"runtime":{"port":3000,"replicas":2},)"
          R"("environment":[{"key":"MODE","secret":false,"value":"live"},)"
          R"({"key":"TOKEN","secret":true,"value":"***"},{"key":"WRONG","secret":true,"value":"***"},)"
          R"({"key":"NUM","secret":false,"value":"***"}],)"
          R"("routing":{"hostnames":["shop.example.com"]},"strategy":{"kind":"blue_green","drainSeconds":30}})");
  // A pre-signed URL's query is a credential: it is not shown.
  j["source"]["tarballUrl"] =
      "https://codeload.github.com/acme/web/tar.gz/main?token=AAAsignedBBB&X-Expires=1";
  DeployPayload signed_url;
  ASSERT_OK(FromJson(j, signed_url));
  // Scheme, host and path stay readable, and everything after the "?" becomes a single ellipsis
  // character, so even the parameter names are hidden.
  EXPECT_EQ(signed_url.Redact()["source"]["tarballUrl"],
            "https://codeload.github.com/acme/web/tar.gz/main?\u2026");
  // Without a token the mask is still shown.
  DeployPayload none;
  // Because the mask is constant, seeing it in redacted output does not tell whether a token was
  // supplied. A default payload also shows that Redact copes with unset optionals.
  EXPECT_EQ(none.Redact()["source"]["tarballToken"], "***");
}

}  // namespace
}  // namespace dovevav::protocol
