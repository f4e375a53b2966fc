// The "application.deploy" payload: the records, the defaults (read only through the
// accessors), the validation rules in their fixed order, the environment entries that carry
// either a plain string or a sealed SecretValue, and the redacted view that is safe to log.
//
// Optional members (std::optional) stay absent when the JSON leaves them out or writes null,
// distinct from false, 0 or "", and are written as null when absent.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/protocol/secret.h"

namespace dovevav::protocol {

// The one supported source kind.
inline constexpr std::string_view kSourceGithubTarball = "github_tarball";

struct DeploySource {
  std::string Kind;                           // "kind": only "github_tarball"
  std::string Repository;                     // "repository"
  std::string Ref;                            // "ref"
  std::string CommitSha;                      // "commitSha": 40 lower-case hex digits
  std::string TarballURL;                     // "tarballUrl": ValidFetchURL
  std::optional<SecretValue> TarballToken;    // "tarballToken": sealed bearer token
  std::string TarballExpiresAt;               // "tarballExpiresAt": timestamp or empty
  std::optional<std::string> ExpectedSHA256;  // "expectedSha256": 64 lower-case hex digits

  bool operator==(const DeploySource&) const = default;
};

struct DeployBuild {
  std::string Strategy;                          // "strategy"
  std::optional<std::string> DockerfilePath;     // "dockerfilePath": relative path
  std::string BuildContext;                      // "buildContext": relative; "" means "."
  std::map<std::string, std::string> BuildArgs;  // "buildArgs": at most 100
  std::optional<std::string> TargetStage;        // "targetStage": at most 128 bytes
  std::optional<bool> Cache;                     // "cache"

  // "buildContext", or "." when empty.
  std::string Context() const { return BuildContext.empty() ? "." : BuildContext; }
  // "cache", or true when absent.
  bool CacheEnabled() const { return Cache.value_or(true); }
  bool operator==(const DeployBuild&) const = default;
};

struct DeployResources {
  double CPULimit = 0;           // "cpuLimit": > 0
  int64_t MemoryLimitBytes = 0;  // "memoryLimitBytes": >= 1

  bool operator==(const DeployResources&) const = default;
};

struct DeployVolume {
  std::string Name;                       // "name": ValidVolumeName, unique
  std::string MountPath;                  // "mountPath": ValidMountPath
  std::optional<int64_t> SizeLimitBytes;  // "sizeLimitBytes": >= 1 (carried, not applied)

  bool operator==(const DeployVolume&) const = default;
};

struct DeployRuntime {
  std::vector<std::string> Command;   // "command": at most 64
  int64_t Port = 0;                   // "port": 1..65535
  int64_t Replicas = 0;               // "replicas": 1..4
  DeployResources Resources;          // "resources"
  std::string RestartPolicy;          // "restartPolicy"
  std::vector<DeployVolume> Volumes;  // "volumes": at most 10

  bool operator==(const DeployRuntime&) const = default;
};

// One environment entry: a JSON string when Secret is false, a SecretValue object when true.
struct DeployEnvVar {
  std::string Key;      // "key": ValidEnvKey, unique
  bool Secret = false;  // "secret"
  base::Json Value;     // "value": the member as received (null when missing)

  // The plain string: "environment <key>: is a secret, use SealedValue" for a secret entry,
  // "environment <key>: value is not a string" when the value is anything but a string.
  base::Result<std::string> PlainValue() const;
  // The sealed value: "environment <key>: is not a secret", "environment <key>: value is not
  // a SecretValue", or "environment <key>: malformed SecretValue" (wrapping
  // kErrMalformedSecretValue).
  base::Result<SecretValue> SealedValue() const;
  bool operator==(const DeployEnvVar&) const = default;
};

struct DeployHealthCheck {
  std::string Type;                   // "type": "http", "tcp" or "none"
  std::optional<std::string> Path;    // "path"
  std::vector<int64_t> ExpectStatus;  // "expectStatus"
  int64_t IntervalSeconds = 0;        // "intervalSeconds"
  int64_t TimeoutSeconds = 0;         // "timeoutSeconds"
  int64_t StartPeriodSeconds = 0;     // "startPeriodSeconds"
  int64_t Retries = 0;                // "retries"
  int64_t GracePeriodSeconds = 0;     // "gracePeriodSeconds"

  // "path", or "" when absent.
  std::string ProbePath() const { return Path.value_or(""); }
  // "expectStatus", or [200] when empty.
  std::vector<int64_t> Statuses() const {
    return ExpectStatus.empty() ? std::vector<int64_t>{200} : ExpectStatus;
  }
  bool operator==(const DeployHealthCheck&) const = default;
};

struct DeployRouting {
  std::vector<std::string> Hostnames;  // "hostnames": at most 20, ValidHostname
  std::optional<bool> ForceHTTPS;      // "forceHttps"

  // "forceHttps", or true when absent.
  bool HTTPSForced() const { return ForceHTTPS.value_or(true); }
  bool operator==(const DeployRouting&) const = default;
};

struct DeployStrategyBlock {
  std::string Kind;                             // "kind": "blue_green" or "recreate"
  std::optional<int64_t> DrainSeconds;          // "drainSeconds"
  std::optional<bool> RollbackOnHealthFailure;  // "rollbackOnHealthFailure"
  std::optional<bool> KeepPreviousDeployment;   // "keepPreviousDeployment"

  // "drainSeconds", or 30 when absent.
  int64_t Drain() const { return DrainSeconds.value_or(30); }
  // "rollbackOnHealthFailure", or true when absent.
  bool RollbackOnFailure() const { return RollbackOnHealthFailure.value_or(true); }
  // "keepPreviousDeployment", or true when absent.
  bool KeepPrevious() const { return KeepPreviousDeployment.value_or(true); }
  bool operator==(const DeployStrategyBlock&) const = default;
};

// "application.deploy"
struct DeployPayload {
  std::string ApplicationID;              // "applicationId": an "app" identifier
  std::string DeploymentID;               // "deploymentId": a "dep" identifier
  DeploySource Source;                    // "source"
  DeployBuild Build;                      // "build"
  DeployRuntime Runtime;                  // "runtime"
  std::vector<DeployEnvVar> Environment;  // "environment": at most 200
  DeployHealthCheck HealthCheck;          // "healthCheck"
  DeployRouting Routing;                  // "routing"
  DeployStrategyBlock Strategy;           // "strategy"

  // The identifiers, then the sections source, build, runtime, environment, healthCheck,
  // routing and strategy; the first failing rule's error.
  base::Error Validate() const;
  // A loggable view: identifiers, the source without its token ("tarballToken" always
  // "***"), build strategy and context, port and replicas, the environment with every secret
  // (and every plain value that is not a string) as "***", host names, strategy kind and
  // drain. Nothing else of the payload.
  base::OrderedJson Redact() const;
  bool operator==(const DeployPayload&) const = default;
};

base::OrderedJson ToJson(const DeploySource& v);
base::OrderedJson ToJson(const DeployBuild& v);
base::OrderedJson ToJson(const DeployResources& v);
base::OrderedJson ToJson(const DeployVolume& v);
base::OrderedJson ToJson(const DeployRuntime& v);
base::OrderedJson ToJson(const DeployEnvVar& v);
base::OrderedJson ToJson(const DeployHealthCheck& v);
base::OrderedJson ToJson(const DeployRouting& v);
base::OrderedJson ToJson(const DeployStrategyBlock& v);
base::OrderedJson ToJson(const DeployPayload& v);
base::Error FromJson(const base::Json& j, DeploySource& out);
base::Error FromJson(const base::Json& j, DeployBuild& out);
base::Error FromJson(const base::Json& j, DeployResources& out);
base::Error FromJson(const base::Json& j, DeployVolume& out);
base::Error FromJson(const base::Json& j, DeployRuntime& out);
base::Error FromJson(const base::Json& j, DeployEnvVar& out);
base::Error FromJson(const base::Json& j, DeployHealthCheck& out);
base::Error FromJson(const base::Json& j, DeployRouting& out);
base::Error FromJson(const base::Json& j, DeployStrategyBlock& out);
base::Error FromJson(const base::Json& j, DeployPayload& out);

// The deploy command's decoder: the validated payload or "invalid_payload: <cause>".
base::Result<DeployPayload> DecodeDeployPayload(std::string_view payload);

}  // namespace dovevav::protocol
