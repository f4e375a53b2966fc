// Records exchanged with the container engine: what the agent sends (container creation) and
// what it reads back (lists, inspections, samples, images, build stream lines). Only the
// fields the agent uses are modelled; the engine ignores or supplies the rest.
//
// Reading is lenient: unknown members are ignored, missing or null members keep their zero
// values, member names match without regard to case. A member of the wrong JSON type is an
// error naming the field. Writing emits members in the order listed here, maps with sorted
// keys, and leaves out the members marked "omitted when empty".
//
// Thread-safe (plain values and pure functions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace dovevav::docker {

using Labels = std::map<std::string, std::string>;

// ---- Sent ----

struct HealthcheckConfig {
  std::vector<std::string> Test;
  int64_t Interval = 0;  // nanoseconds
  int64_t Timeout = 0;
  int64_t StartPeriod = 0;
  int Retries = 0;
};

struct PortBinding {
  std::string HostIP;  // "HostIp"
  std::string HostPort;
};

struct RestartPolicy {
  std::string Name;
  int MaximumRetryCount = 0;  // omitted when 0
};

struct LogConfig {
  std::string Type;
  std::map<std::string, std::string> Config;
};

struct HostConfig {
  std::vector<std::string> Binds;
  std::map<std::string, std::vector<PortBinding>> PortBindings;
  docker::RestartPolicy RestartPolicy;  // always sent
  int64_t Memory = 0;                   // bytes; omitted when 0
  int64_t NanoCPUs = 0;                 // "NanoCpus"; omitted when 0
  std::vector<std::string> SecurityOpt;
  std::optional<bool> Init;
  std::optional<docker::LogConfig> LogConfig;
  // The engine's network mode ("none", "slirp4netns" …); omitted when empty.
  std::string NetworkMode;
};

struct CreateConfig {
  std::string Image;  // always sent
  std::vector<std::string> Cmd;
  std::vector<std::string> Env;  // "KEY=value"
  docker::Labels Labels;
  std::vector<std::string> ExposedPorts;  // "8080/tcp"; sent as a map to empty objects
  std::optional<HealthcheckConfig> Healthcheck;
  std::optional<docker::HostConfig> HostConfig;
  std::optional<int> StopTimeout;  // seconds
  base::Json NetworkingConfig;     // free-form; omitted when null or empty
};

// The body of a container update that changes only the restart policy.
std::string EncodeRestartPolicyUpdate(const RestartPolicy& p);

// The creation body as JSON text.
base::Result<std::string> EncodeCreateConfig(const CreateConfig& c);

// ---- Read ----

struct Container {
  std::string ID;  // "Id"
  std::vector<std::string> Names;
  std::string Image;
  std::string State;
  std::string Status;
  docker::Labels Labels;
  int64_t Created = 0;  // Unix seconds

  // The first name without the engine's leading "/"; "" when there is none.
  std::string Name() const;
};

struct Health {
  std::string Status;
  int FailingStreak = 0;
};

struct ContainerState {
  std::string Status;
  bool Running = false;
  bool Restarting = false;  // the engine is bringing it back after an exit (restart policy)
  int ExitCode = 0;
  std::string StartedAt;
  std::string FinishedAt;
  bool OOMKilled = false;
  std::optional<docker::Health> Health;  // absent when the engine sent none
};

struct Inspect {
  std::string ID;  // "Id"
  std::string Name;
  ContainerState State;
  int RestartCount = 0;
  struct {
    std::string Image;
    docker::Labels Labels;
  } Config;
  struct {
    int64_t Memory = 0;
    int64_t NanoCPUs = 0;  // "NanoCpus"
    docker::RestartPolicy RestartPolicy;
  } HostConfig;
  struct {
    std::map<std::string, std::vector<PortBinding>> Ports;
  } NetworkSettings;

  // The host port bound to the container's TCP port: the first binding on 127.0.0.1 (or
  // on no address), else the first binding. Fails with "container port 8080/tcp is not
  // published" when the port has no binding.
  base::Result<int> HostPort(int container_port) const;
};

struct CPUUsage {
  int64_t total_usage = 0;
};
struct CPUStats {
  CPUUsage cpu_usage;
  int64_t system_cpu_usage = 0;
  int64_t online_cpus = 0;
};
struct MemoryStats {
  int64_t usage = 0;
  int64_t limit = 0;
  std::map<std::string, int64_t> stats;
};

struct Stats {
  CPUStats cpu_stats;
  CPUStats precpu_stats;
  MemoryStats memory_stats;

  // usage less the inactive file cache ("inactive_file", else "cache"), never below 0.
  int64_t MemoryUsed() const;
};

struct ImageInspect {
  std::string ID;  // "Id"
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::string Created;
  int64_t Size = 0;
  struct {
    docker::Labels Labels;
  } Config;
  docker::Labels Labels;  // not read: a copy of Config.Labels
};

struct CreateResponse {
  std::string ID;  // "Id"
  std::vector<std::string> Warnings;
};

// One line of a build's progress stream.
struct BuildStreamLine {
  std::string stream;
  std::string error;
  std::optional<std::string> aux_id;                // "aux": {"ID": …}
  std::optional<std::string> error_detail_message;  // "errorDetail": {"message": …}
};

struct BuildResult {
  std::string ImageID;
  std::string Log;
};

// Decoders of parsed JSON documents; a document that is not an object is an error.
base::Error FromJson(const base::Json& j, Container& out);
base::Error FromJson(const base::Json& j, std::vector<Container>& out);
base::Error FromJson(const base::Json& j, Inspect& out);
base::Error FromJson(const base::Json& j, Stats& out);
base::Error FromJson(const base::Json& j, ImageInspect& out);
base::Error FromJson(const base::Json& j, CreateResponse& out);
base::Error FromJson(const base::Json& j, BuildStreamLine& out);

}  // namespace dovevav::docker
