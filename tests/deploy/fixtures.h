// A deploy payload that passes validation, for the deploy package's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/deploy/start.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::deploy {
// Readable failures in assertion messages.
inline void PrintTo(const StepFailure& f, std::ostream* os) {
  *os << "{" << f.Code << ", \"" << f.Message << "\", " << (f.Retryable ? "retryable" : "final")
      << "}";
}
}  // namespace dovevav::deploy

namespace dovevav::deploy_test {

// The ids hold upper-case letters on purpose of no test setup: image names need the application id
// in lower case, and plan_test.cc checks that conversion.
inline const std::string kApp = "app_01HZX3K7Q8M9N0P1R2S3T4V5W6";
inline const std::string kDep = "dep_01HZX3K7Q8M9N0P1R2S3T4V5W7";
inline const std::string kCmd = "cmd_01HZX3K7Q8M9N0P1R2S3T4V5W8";

// Returns a new document on each call, so a test can change fields freely without affecting
// others. Optional fields such as drainSeconds, forceHttps and expectStatus are absent, which lets
// plan_test.cc check their defaults. The raw string is interrupted twice to splice in kApp and
// kDep.
inline base::Json ValidPayloadJson() {
  return base::Json::parse(R"({
    "applicationId": ")" + kApp +
                           R"(",
    "deploymentId": ")" + kDep +
                           R"(",
    "source": {"kind": "github_tarball", "repository": "acme/web", "ref": "main",
               "commitSha": "0123456789abcdef0123456789abcdef01234567",
               "tarballUrl": "https://codeload.source.test/acme/web/tar.gz/main"},
    "build": {"strategy": "nodejs"},
    "runtime": {"command": ["node", "server.js"], "port": 3000, "replicas": 2,
                "resources": {"cpuLimit": 0.5, "memoryLimitBytes": 268435456},
                "restartPolicy": "unless-stopped",
                "volumes": [{"name": "uploads", "mountPath": "/data/uploads"}]},
    "environment": [{"key": "MODE", "secret": false, "value": "live"}],
    "healthCheck": {"type": "http", "path": "/healthz", "intervalSeconds": 5,
                    "timeoutSeconds": 2, "startPeriodSeconds": 1, "retries": 3,
                    "gracePeriodSeconds": 30},
    "routing": {"hostnames": ["shop.example.com"]},
    "strategy": {"kind": "blue_green"}
  })");
}

// Decodes `j`, which must be valid (the test fails otherwise).
inline protocol::DeployPayload Payload(const base::Json& j = ValidPayloadJson()) {
  // Goes through the text form and the production decoder, so a test's edits to the JSON are
  // validated as a received payload would be.
  auto p = protocol::DecodeDeployPayload(j.dump());
  if (!p.ok()) ADD_FAILURE() << p.error().Message();
  // ADD_FAILURE does not stop the test, so a default payload is returned instead of dereferencing
  // a failed result.
  return p.ok() ? *p : protocol::DeployPayload{};
}

}  // namespace dovevav::deploy_test
