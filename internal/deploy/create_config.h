// The new colour's containers as the engine is asked to create them: their names, labels,
// volume binds and the hardened create request (no new privileges, an init process, capped
// logs, a memory and CPU limit, the application port published on 127.0.0.1 only, on the
// host port the agent chose, so that a restart keeps it on every engine).
//
// Pure functions except EnsureVolumeDirs; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/docker/records.h"
#include "internal/protocol/deploy_payload.h"

namespace dovevav::deploy {

// What one replica's create request is made of, besides the payload.
struct Replica {
  std::string CommandID;
  std::string Color;               // "a" or "b"
  std::string ImageRef;            // the built image
  int64_t Index = 1;               // replica number, from 1
  std::vector<std::string> Env;    // "KEY=value" in payload order (appenv::DockerEnv)
  std::vector<std::string> Binds;  // VolumeBinds
  // The engine's network mode; empty (the default) leaves it to the engine. Rootless
  // engines need "slirp4netns" to publish a loopback port.
  std::string NetworkMode;
  // The loopback host port of each replica, from replica 1 (ChooseHostPorts). A replica
  // without one leaves the choice to the engine, which Docker then makes afresh at every start.
  std::vector<int> HostPorts;
};

// "app-<app>-<colour>-1" … "-<replicas>", in replica order.
std::vector<std::string> ContainerNames(const protocol::DeployPayload& p, const std::string& color);

// The labels every application container carries.
docker::Labels ContainerLabels(const protocol::DeployPayload& p, const std::string& command_id,
                               const std::string& color, int64_t index);

// "<dataDir>/volumes/<app>/<name>:<mountPath>" per volume, in payload order. Refuses names
// and mount paths outside the rules: "volume name \"x\" is not permitted", "mountPath \"x\"
// is not under an allowed root".
base::Result<std::vector<std::string>> VolumeBinds(const protocol::DeployPayload& p,
                                                   const std::string& data_dir);
// Creates each volume's host directory (mode 0750): "create volume directory <path>: ...".
base::Error EnsureVolumeDirs(const protocol::DeployPayload& p, const std::string& data_dir);

// The shell command of the in-container health check: fetches http://127.0.0.1:<port><path>
// quietly with wget and exits 1 when that fails; the URL is one single-quoted word, so no
// character of the path means anything to the shell.
std::string HealthcheckShell(int64_t container_port, const std::string& path);

// The deploy's restart policy as the engine takes it: "on-failure" retries at most 5 times.
docker::RestartPolicy RestartPolicyOf(const protocol::DeployPayload& p);

// The create request for one replica.
docker::CreateConfig CreateConfig(const protocol::DeployPayload& p, const Replica& r);

}  // namespace dovevav::deploy
