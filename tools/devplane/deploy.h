// `deploy`: turns a small description of an application into a signed "application.deploy"
// command for an enrolled agent.
//
// The description (JSON) names the application, its source (a directory or a .tar.gz file;
// a relative path is taken from the description's own directory), its port, host names,
// environment and secrets, and optionally the build, health check, strategy and resources.
// PrepareDeploy stores the source as DIR/tarballs/<sha256>.tar.gz, issues a random download
// token for it (only its digest is kept, tarball.h), seals the token and every secret to the
// agent's encryption key, builds the payload, checks it with the agent's own decoder and
// writes it to DIR/deployments/<deploymentId>.json. Secrets exist in the clear only in the
// description file and in memory: no error text, file or output of this package holds one.
//
// Errors are values. Safe to call from several threads for different deployments.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/protocol/envelope.h"
#include "tools/devplane/agents.h"
#include "tools/devplane/tarball.h"

namespace dovevav::devplane {

struct DeployOrder {
  std::string description_path;  // the description file
  std::string agent_id;          // the most recently enrolled agent when empty
  // "https://host:port" of the running server as the agent reaches it; the address the
  // server recorded in DIR/serve.url when empty.
  std::string url;
};

struct PreparedDeploy {
  AgentRecord agent;
  std::string payload;  // the payload JSON as it will be signed
  std::string deployment_id;
  int64_t timeout_seconds = 0;  // the description's "timeoutSeconds"; 0: the catalogue's
  StoredTarball tarball;
};

// Everything up to the command: tarball, token digest, payload (validated) and its file.
base::Result<PreparedDeploy> PrepareDeploy(const std::string& dir, const DeployOrder& order);

// PrepareDeploy, then signs the command and hands it to the running server like `send`.
base::Result<protocol::CommandEnvelope> Deploy(const std::string& dir, const DeployOrder& order);

}  // namespace dovevav::devplane
