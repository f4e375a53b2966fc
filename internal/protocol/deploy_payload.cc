/*
 * Converts the application.deploy payload between JSON and its records, checks it section by
 * section, and builds a view for logs. The JsonRecord tables pair JSON member names with struct
 * members, and the FromJson and ToJson overloads hand their work to them. DecodeDeployPayload
 * parses the text and then runs DeployPayload::Validate, which calls one helper per section and
 * returns the first error. An empty Error means success, which is why the helpers chain as "if
 * (Error err = ...) return err". The tables carry no ranges or formats; those rules live in the
 * Validate helpers.
 */
#include "internal/protocol/deploy_payload.h"

#include <set>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/protocol/command_payloads.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/jsonutil.h"
#include "internal/protocol/messages.h"
#include "internal/protocol/names.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::protocol {

namespace {

using base::Error;
using base::Errorf;
using base::Field;
using base::JsonRecord;
using base::Omit;
using base::Quote;

// clang-format off
constexpr auto kDeploySource = JsonRecord<DeploySource>(
    "protocol.DeploySource",
    Field("kind", &DeploySource::Kind),
    Field("repository", &DeploySource::Repository),
    Field("ref", &DeploySource::Ref),
    Field("commitSha", &DeploySource::CommitSha),
    Field("tarballUrl", &DeploySource::TarballURL),
    Field("tarballToken", &DeploySource::TarballToken),
    Field("tarballExpiresAt", &DeploySource::TarballExpiresAt),
    Field("expectedSha256", &DeploySource::ExpectedSHA256));

// Absent optional members and an empty buildContext are kept as received. The defaults come from
// accessors such as Context() and CacheEnabled(), so writing a record back does not turn a missing
// member into an explicit default.
constexpr auto kDeployBuild = JsonRecord<DeployBuild>(
    "protocol.DeployBuild",
    Field("strategy", &DeployBuild::Strategy),
    Field("dockerfilePath", &DeployBuild::DockerfilePath),
    Field("buildContext", &DeployBuild::BuildContext),
    Field("buildArgs", &DeployBuild::BuildArgs),
    Field("targetStage", &DeployBuild::TargetStage),
    Field("cache", &DeployBuild::Cache));

constexpr auto kDeployResources = JsonRecord<DeployResources>(
    "protocol.DeployResources",
    Field("cpuLimit", &DeployResources::CPULimit),
    Field("memoryLimitBytes", &DeployResources::MemoryLimitBytes));

constexpr auto kDeployVolume = JsonRecord<DeployVolume>(
    "protocol.DeployVolume",
    Field("name", &DeployVolume::Name),
    Field("mountPath", &DeployVolume::MountPath),
    Field("sizeLimitBytes", &DeployVolume::SizeLimitBytes));

constexpr auto kDeployRuntime = JsonRecord<DeployRuntime>(
    "protocol.DeployRuntime",
    Field("command", &DeployRuntime::Command),
    Field("port", &DeployRuntime::Port),
    Field("replicas", &DeployRuntime::Replicas),
    Field("resources", &DeployRuntime::Resources),
    Field("restartPolicy", &DeployRuntime::RestartPolicy),
    Field("volumes", &DeployRuntime::Volumes));

// The value member is bound to a raw Json, so reading an entry does not settle its type.
// PlainValue and SealedValue interpret it later, according to the secret flag.
constexpr auto kDeployEnvVar = JsonRecord<DeployEnvVar>(
    "protocol.DeployEnvVar",
    Field("key", &DeployEnvVar::Key),
    Field("secret", &DeployEnvVar::Secret),
    Field("value", &DeployEnvVar::Value));

constexpr auto kDeployHealthCheck = JsonRecord<DeployHealthCheck>(
    "protocol.DeployHealthCheck",
    Field("type", &DeployHealthCheck::Type),
    Field("path", &DeployHealthCheck::Path),
    Field("expectStatus", &DeployHealthCheck::ExpectStatus),
    Field("intervalSeconds", &DeployHealthCheck::IntervalSeconds),
    Field("timeoutSeconds", &DeployHealthCheck::TimeoutSeconds),
    Field("startPeriodSeconds", &DeployHealthCheck::StartPeriodSeconds),
    Field("retries", &DeployHealthCheck::Retries),
    Field("gracePeriodSeconds", &DeployHealthCheck::GracePeriodSeconds));

constexpr auto kDeployRouting = JsonRecord<DeployRouting>(
    "protocol.DeployRouting",
    Field("hostnames", &DeployRouting::Hostnames),
    Field("forceHttps", &DeployRouting::ForceHTTPS));

constexpr auto kDeployStrategyBlock = JsonRecord<DeployStrategyBlock>(
    "protocol.DeployStrategyBlock",
    Field("kind", &DeployStrategyBlock::Kind),
    Field("drainSeconds", &DeployStrategyBlock::DrainSeconds),
    Field("rollbackOnHealthFailure", &DeployStrategyBlock::RollbackOnHealthFailure),
    Field("keepPreviousDeployment", &DeployStrategyBlock::KeepPreviousDeployment));

constexpr auto kDeployPayload = JsonRecord<DeployPayload>(
    "protocol.DeployPayload",
    Field("applicationId", &DeployPayload::ApplicationID),
    Field("deploymentId", &DeployPayload::DeploymentID),
    Field("source", &DeployPayload::Source),
    Field("build", &DeployPayload::Build),
    Field("runtime", &DeployPayload::Runtime),
    Field("environment", &DeployPayload::Environment),
    Field("healthCheck", &DeployPayload::HealthCheck),
    Field("routing", &DeployPayload::Routing),
    Field("strategy", &DeployPayload::Strategy));
// clang-format on

// Limits of the deploy payload.
constexpr size_t kMaxBuildArgs = 100;
// The error texts below repeat these limits as literal numbers, so changing a constant means
// changing its message too. String limits are compared with size(), which counts bytes: a two-byte
// UTF-8 letter uses up two.
constexpr size_t kMaxTargetStage = 128;
constexpr size_t kMaxRelPath = 256;
constexpr size_t kMaxCommandArgs = 64;
constexpr size_t kMaxVolumes = 10;
constexpr size_t kMaxEnvironment = 200;
constexpr size_t kMaxPlainValue = 32768;
constexpr size_t kMaxProbePath = 256;
constexpr size_t kMaxHostnames = 20;

// Names in these tables are matched exactly, so "Python" is refused where "python" passes.
constexpr std::string_view kBuildStrategies[] = {"nextjs", "nodejs", "python", "fastapi",
                                                 "dockerfile"};
constexpr std::string_view kRestartPolicies[] = {"no", "always", "on-failure", "unless-stopped"};
constexpr std::string_view kHealthTypes[] = {"http", "tcp", "none"};
constexpr std::string_view kStrategyKinds[] = {"blue_green", "recreate"};

// Takes the table by array reference so that N is deduced and a table can grow without touching
// the callers. None of the tables holds an empty name, so a member left empty is refused as
// unknown.
template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// Demands exactly n characters from 0-9 and a-f. Upper-case digits fail, so a digest has just one
// accepted spelling.
bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<min>..<max>" range rule with its message.
Error OutOfRange(std::string_view field, int64_t v, int64_t lo, int64_t hi) {
  // Both ends are allowed. For runtime.port with 1..65535, the value 65535 passes and 0 gives
  // "application.deploy runtime.port 0: out of range 1..65535".
  if (v >= lo && v <= hi) return {};
  return Errorf("application.deploy {} {}: out of range {}..{}", field, v, lo, hi);
}

// Checks the path as text only, without touching the file system. The empty test must stay first,
// because v[0] is read further down.
Error ValidateRelPath(std::string_view label, std::string_view v) {
  if (v.empty()) return Errorf("application.deploy {}: must not be empty", label);
  if (v.size() > kMaxRelPath) return Errorf("application.deploy {}: exceeds 256 characters", label);
  if (v[0] == '/') {
    return Errorf("application.deploy {} {}: must be relative to the build context", label,
                  Quote(v));
  }
  // Compares whole segments rather than searching for two dots: "docs/v1..2" passes, while
  // "src/../etc" is refused even though it would resolve inside the context.
  for (const auto& seg : base::Split(v, "/")) {
    if (seg == "..") {
      return Errorf("application.deploy {} {}: must not contain {}", label, Quote(v), Quote(".."));
    }
  }
  return {};
}

// Applies the source rules from the kind downwards. Optional parts are checked only when they are
// present, so their absence is not an error.
Error ValidateSource(const DeploySource& s) {
  if (s.Kind != kSourceGithubTarball) {
    return Errorf("application.deploy source.kind {}: only {} is supported", Quote(s.Kind),
                  Quote(kSourceGithubTarball));
  }
  if (!IsLowerHex(s.CommitSha, 40)) {
    return Error::New("application.deploy source.commitSha: must be 40 lowercase hex characters");
  }
  // The message leaves the URL out, unlike the one for kind, which quotes its value. Redact is
  // similarly careful and drops the query part of the same URL.
  if (!ValidFetchURL(s.TarballURL)) {
    return Error::New(
        "application.deploy source.tarballUrl: not an https URL on an allowlisted host");
  }
  if (s.TarballToken) {
    if (Error err = s.TarballToken->Validate()) {
      return base::Wrap(err, "application.deploy source.tarballToken");
    }
  }
  // An absent digest passes, but a present empty string fails, because its length is 0 and not 64.
  if (s.ExpectedSHA256 && !IsLowerHex(*s.ExpectedSHA256, 64)) {
    return Error::New(
        "application.deploy source.expectedSha256: must be 64 lowercase hex characters");
  }
  // Only the format is checked here. A timestamp that already lies in the past still passes.
  if (!s.TarballExpiresAt.empty()) {
    if (auto t = ParseTime(s.TarballExpiresAt); !t.ok()) {
      return base::Wrap(t.error(), "application.deploy source.tarballExpiresAt");
    }
  }
  return {};
}

Error ValidateBuild(const DeployBuild& b) {
  if (!OneOf(b.Strategy, kBuildStrategies)) {
    return Errorf("application.deploy build.strategy {}: not a known strategy", Quote(b.Strategy));
  }
  // The path is checked for every strategy whenever it is present. Leaving it out passes, also for
  // "dockerfile".
  if (b.DockerfilePath) {
    if (Error err = ValidateRelPath("build.dockerfilePath", *b.DockerfilePath)) return err;
  }
  // Goes through Context() because an empty buildContext is legal and means "."; passing the raw
  // member would fail the "must not be empty" rule.
  if (Error err = ValidateRelPath("build.buildContext", b.Context())) return err;
  if (b.BuildArgs.size() > kMaxBuildArgs) {
    return Errorf("application.deploy build.buildArgs: {} exceeds the limit of 100",
                  b.BuildArgs.size());
  }
  // Only the keys have a rule. The error names the key and leaves the value out.
  for (const auto& [key, value] : b.BuildArgs) {
    if (!ValidEnvKey(key)) {
      return Errorf("application.deploy build.buildArgs {}: not a permitted key", Quote(key));
    }
  }
  if (b.TargetStage && b.TargetStage->size() > kMaxTargetStage) {
    return Error::New("application.deploy build.targetStage: exceeds 128 characters");
  }
  return {};
}

// Checks the scalar settings first, then the size of the command and volume lists, then each
// volume in turn. Both list limits are inclusive: 64 arguments and 10 volumes still pass.
Error ValidateRuntime(const DeployRuntime& r) {
  if (Error err = OutOfRange("runtime.port", r.Port, 1, 65535)) return err;
  if (Error err = OutOfRange("runtime.replicas", r.Replicas, 1, 4)) return err;
  // Written as a negated comparison so that NaN is refused as well: NaN > 0 is false, whereas a
  // test for CPULimit <= 0 would let NaN through. Fractions such as 0.5 are accepted.
  if (!(r.Resources.CPULimit > 0)) {
    return Error::New("application.deploy runtime.resources.cpuLimit: must be positive");
  }
  if (r.Resources.MemoryLimitBytes < 1) {
    return Error::New("application.deploy runtime.resources.memoryLimitBytes: must be positive");
  }
  if (!OneOf(r.RestartPolicy, kRestartPolicies)) {
    return Errorf("application.deploy runtime.restartPolicy {}: not a known policy",
                  Quote(r.RestartPolicy));
  }
  if (r.Command.size() > kMaxCommandArgs) {
    return Errorf("application.deploy runtime.command: {} arguments exceeds the limit of 64",
                  r.Command.size());
  }
  if (r.Volumes.size() > kMaxVolumes) {
    return Errorf("application.deploy runtime.volumes: {} exceeds the limit of 10",
                  r.Volumes.size());
  }
  // Holds views into the names in r.Volumes, so no strings are copied. This works because r is
  // const and outlives the set.
  std::set<std::string_view> seen;
  for (size_t i = 0; i < r.Volumes.size(); ++i) {
    const DeployVolume& v = r.Volumes[i];
    if (!ValidVolumeName(v.Name)) {
      return Errorf("application.deploy runtime.volumes[{}].name {}: not a valid volume name", i,
                    Quote(v.Name));
    }
    // insert reports false in second when the name is already there. For the names data, logs,
    // data the error points at index 2, the repeat and not the first use.
    if (!seen.insert(v.Name).second) {
      return Errorf("application.deploy runtime.volumes[{}].name {}: duplicated", i, Quote(v.Name));
    }
    // Docker reads whatever follows a ":" or "," of a bind as mount options (rshared, Z).
    if (v.MountPath.find_first_of(":,") != std::string::npos) {
      return Errorf(
          "application.deploy runtime.volumes[{}].mountPath {}: must not contain {} or {}", i,
          Quote(v.MountPath), Quote(":"), Quote(","));
    }
    // Runs after the separator test above, so a path such as "/data:Z" gets the message about ":"
    // and not the general one about roots.
    if (!ValidMountPath(v.MountPath)) {
      return Errorf(
          "application.deploy runtime.volumes[{}].mountPath {}: not under an allowed root", i,
          Quote(v.MountPath));
    }
    // An absent limit passes, but an explicit 0 is refused, so 0 cannot be used to mean "no
    // limit".
    if (v.SizeLimitBytes && *v.SizeLimitBytes < 1) {
      return Errorf("application.deploy runtime.volumes[{}].sizeLimitBytes: must be positive", i);
    }
  }
  return {};
}

// Checks each entry's key before its value, and picks the value rule by the secret flag. Errors
// give the index of the entry, and none of the messages built here includes a value.
Error ValidateEnvironment(const std::vector<DeployEnvVar>& env) {
  if (env.size() > kMaxEnvironment) {
    return Errorf("application.deploy environment: {} exceeds the limit of 200", env.size());
  }
  std::set<std::string_view> seen;
  for (size_t i = 0; i < env.size(); ++i) {
    const DeployEnvVar& e = env[i];
    if (!ValidEnvKey(e.Key)) {
      return Errorf("application.deploy environment[{}].key {}: not a permitted key", i,
                    Quote(e.Key));
    }
    // Plain and secret entries share one set, so a key given once as plain text and once as a
    // secret counts as a duplicate.
    if (!seen.insert(e.Key).second) {
      return Errorf("application.deploy environment[{}].key {}: duplicated", i, Quote(e.Key));
    }
    // The value is unsealed from its JSON form only to see whether that succeeds; the result is
    // dropped. The length limit further down applies to plain values alone, because this branch
    // continues first.
    if (e.Secret) {
      if (auto sealed = e.SealedValue(); !sealed.ok()) {
        return base::Wrap(sealed.error(), "application.deploy environment[{}]", i);
      }
      continue;
    }
    auto plain = e.PlainValue();
    if (!plain.ok()) return base::Wrap(plain.error(), "application.deploy environment[{}]", i);
    // The limit is inclusive: 32768 bytes pass and 32769 fail.
    if (plain->size() > kMaxPlainValue) {
      return Errorf("application.deploy environment[{}].value: exceeds 32768 characters", i);
    }
  }
  return {};
}

// Which rules apply depends on the type: the path rule is for "http", the timing rules are for
// "http" and "tcp", and the status codes and start period are checked for every type.
Error ValidateHealthCheck(const DeployHealthCheck& h) {
  if (!OneOf(h.Type, kHealthTypes)) {
    return Errorf("application.deploy healthCheck.type {}: not a known type", Quote(h.Type));
  }
  // The tests run from absent to empty to first character, so the path is dereferenced and indexed
  // only when that is valid. For "tcp" and "none" a path is accepted without any check.
  if (h.Type == "http") {
    if (!h.Path || h.Path->empty() || (*h.Path)[0] != '/') {
      return Error::New(
          "application.deploy healthCheck.path: an http check requires a path starting with /");
    }
    if (h.Path->size() > kMaxProbePath) {
      return Error::New("application.deploy healthCheck.path: exceeds 256 characters");
    }
  }
  // An empty list passes, since Statuses() then supplies 200.
  for (int64_t status : h.ExpectStatus) {
    if (status < 100 || status > 599) {
      return Errorf("application.deploy healthCheck.expectStatus {}: out of range 100..599",
                    status);
    }
  }
  // A check of type "none" may leave these at their zero defaults, which the lower bounds would
  // otherwise refuse. With "http" or "tcp" all four must be given, as 0 is out of range for each.
  if (h.Type != "none") {
    if (Error err = OutOfRange("healthCheck.intervalSeconds", h.IntervalSeconds, 1, 300))
      return err;
    if (Error err = OutOfRange("healthCheck.timeoutSeconds", h.TimeoutSeconds, 1, 60)) return err;
    if (Error err = OutOfRange("healthCheck.retries", h.Retries, 1, 10)) return err;
    if (Error err = OutOfRange("healthCheck.gracePeriodSeconds", h.GracePeriodSeconds, 10, 900)) {
      return err;
    }
  }
  // Applies to every type. It cannot trip a "none" check that leaves the member out, because the
  // default 0 is within 0..600.
  return OutOfRange("healthCheck.startPeriodSeconds", h.StartPeriodSeconds, 0, 600);
}

// An empty list is accepted, so a deployment need not have a hostname. Repeated hostnames are not
// looked for.
Error ValidateRouting(const DeployRouting& r) {
  if (r.Hostnames.size() > kMaxHostnames) {
    return Errorf("application.deploy routing.hostnames: {} exceeds the limit of 20",
                  r.Hostnames.size());
  }
  for (size_t i = 0; i < r.Hostnames.size(); ++i) {
    if (!ValidHostname(r.Hostnames[i])) {
      return Errorf("application.deploy routing.hostnames[{}] {}: not a valid hostname", i,
                    Quote(r.Hostnames[i]));
    }
  }
  return {};
}

Error ValidateStrategy(const DeployStrategyBlock& s) {
  if (!OneOf(s.Kind, kStrategyKinds)) {
    return Errorf("application.deploy strategy.kind {}: not a known strategy", Quote(s.Kind));
  }
  // Checks the effective value: an absent drainSeconds is read as 30 and passes, and an explicit 0
  // is allowed too.
  return OutOfRange("strategy.drainSeconds", s.Drain(), 0, 300);
}

}  // namespace

base::OrderedJson ToJson(const DeploySource& v) { return kDeploySource.Write(v); }
base::OrderedJson ToJson(const DeployBuild& v) { return kDeployBuild.Write(v); }
base::OrderedJson ToJson(const DeployResources& v) { return kDeployResources.Write(v); }
base::OrderedJson ToJson(const DeployVolume& v) { return kDeployVolume.Write(v); }
base::OrderedJson ToJson(const DeployRuntime& v) { return kDeployRuntime.Write(v); }
base::OrderedJson ToJson(const DeployEnvVar& v) { return kDeployEnvVar.Write(v); }
base::OrderedJson ToJson(const DeployHealthCheck& v) { return kDeployHealthCheck.Write(v); }
base::OrderedJson ToJson(const DeployRouting& v) { return kDeployRouting.Write(v); }
base::OrderedJson ToJson(const DeployStrategyBlock& v) { return kDeployStrategyBlock.Write(v); }
base::OrderedJson ToJson(const DeployPayload& v) { return kDeployPayload.Write(v); }
// The readers fill in the record and do not call the Validate helpers. Code that reads a record
// through these overloads must run DeployPayload::Validate itself before relying on the ranges.
base::Error FromJson(const base::Json& j, DeploySource& out) { return kDeploySource.Read(j, out); }
base::Error FromJson(const base::Json& j, DeployBuild& out) { return kDeployBuild.Read(j, out); }
base::Error FromJson(const base::Json& j, DeployResources& out) {
  return kDeployResources.Read(j, out);
}
base::Error FromJson(const base::Json& j, DeployVolume& out) { return kDeployVolume.Read(j, out); }
base::Error FromJson(const base::Json& j, DeployRuntime& out) {
  return kDeployRuntime.Read(j, out);
}
base::Error FromJson(const base::Json& j, DeployEnvVar& out) { return kDeployEnvVar.Read(j, out); }
base::Error FromJson(const base::Json& j, DeployHealthCheck& out) {
  return kDeployHealthCheck.Read(j, out);
}
base::Error FromJson(const base::Json& j, DeployRouting& out) {
  return kDeployRouting.Read(j, out);
}
base::Error FromJson(const base::Json& j, DeployStrategyBlock& out) {
  return kDeployStrategyBlock.Read(j, out);
}
base::Error FromJson(const base::Json& j, DeployPayload& out) {
  return kDeployPayload.Read(j, out);
}

// Tests the secret flag before the value, so a secret entry is refused even if its value happens
// to be a string. A missing value is null and fails as "not a string", while an empty string is a
// valid result.
base::Result<std::string> DeployEnvVar::PlainValue() const {
  if (Secret) return Errorf("environment {}: is a secret, use SealedValue", Key);
  if (!Value.is_string()) return Errorf("environment {}: value is not a string", Key);
  return Value.get<std::string>();
}

// Counterpart of PlainValue: for a given entry at most one of the two succeeds, depending on the
// secret flag.
base::Result<SecretValue> DeployEnvVar::SealedValue() const {
  if (!Secret) return Errorf("environment {}: is not a secret", Key);
  SecretValue v;
  // The reader's own error is replaced by a fixed text that holds only the key, so nothing from
  // the value reaches the message through it.
  if (!Value.is_object() || !FromJson(Value, v).ok()) {
    return Errorf("environment {}: value is not a SecretValue", Key);
  }
  if (Error err = v.Validate()) return base::Wrap(err, "environment {}", Key);
  return v;
}

// The order of the calls decides which error is reported when several rules are broken: a bad port
// hides a bad hostname, because runtime comes before routing. Moving a call changes what senders
// see.
base::Error DeployPayload::Validate() const {
  if (Error err = ValidateID(kPrefixApplication, ApplicationID)) {
    return base::Wrap(err, "application.deploy applicationId");
  }
  if (Error err = ValidateID(kPrefixDeployment, DeploymentID)) {
    return base::Wrap(err, "application.deploy deploymentId");
  }
  if (Error err = ValidateSource(Source)) return err;
  if (Error err = ValidateBuild(Build)) return err;
  if (Error err = ValidateRuntime(Runtime)) return err;
  if (Error err = ValidateEnvironment(Environment)) return err;
  if (Error err = ValidateHealthCheck(HealthCheck)) return err;
  if (Error err = ValidateRouting(Routing)) return err;
  return ValidateStrategy(Strategy);
}

// Builds the view from named members instead of copying the payload and removing parts. A field
// added to the records therefore stays out of the logs until it is added here. It does not depend
// on Validate, so a payload that breaks the rules can be shown too.
base::OrderedJson DeployPayload::Redact() const {
  const std::string mask(kSecretMask);
  base::OrderedJson env = base::OrderedJson::array();
  for (const DeployEnvVar& e : Environment) {
    base::OrderedJson entry = base::OrderedJson::object();
    entry["key"] = e.Key;
    entry["secret"] = e.Secret;
    auto plain = e.PlainValue();  // fails for every secret entry
    // A failed PlainValue also covers entries that are not secret but have another type: the
    // number 8080 appears masked, the string "8080" appears as it is.
    entry["value"] = plain.ok() ? *plain : mask;
    env.push_back(std::move(entry));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["applicationId"] = ApplicationID;
  out["deploymentId"] = DeploymentID;
  // The query is cut from the URL before it is shown. The token is written as the mask even when
  // the payload has none, so the view does not tell whether there was one.
  out["source"] = {{"kind", Source.Kind},
                   {"repository", Source.Repository},
                   {"ref", Source.Ref},
                   {"commitSha", Source.CommitSha},
                   {"tarballUrl", base::WithoutQuery(Source.TarballURL)},
                   {"tarballToken", mask}};
  // Context() here and Drain() below give the effective values, so the log shows "." and 30 where
  // the payload left them out.
  out["build"] = {{"strategy", Build.Strategy}, {"context", Build.Context()}};
  out["runtime"] = {{"port", Runtime.Port}, {"replicas", Runtime.Replicas}};
  out["environment"] = std::move(env);
  out["routing"] = {{"hostnames", Routing.Hostnames}};
  out["strategy"] = {{"kind", Strategy.Kind}, {"drainSeconds", Strategy.Drain()}};
  return out;
}

// Parse errors and rule violations both go through InvalidPayload, so the caller sees one form of
// error for either. Validate runs only after a successful parse, since there is no record to check
// before that.
base::Result<DeployPayload> DecodeDeployPayload(std::string_view payload) {
  auto decoded = ParseMessage<DeployPayload>(payload);
  if (!decoded.ok()) return InvalidPayload(decoded.error());
  if (Error err = decoded->Validate()) return InvalidPayload(err);
  return decoded;
}

}  // namespace dovevav::protocol
