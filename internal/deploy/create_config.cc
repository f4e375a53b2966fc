/*
 * Builds the engine's create request for one replica out of the payload and the values the caller
 * resolved into Replica. CreateConfig is the top: it takes labels, probe and restart policy from
 * the helpers above it, and copies binds and environment as given. VolumeBinds and
 * EnsureVolumeDirs derive host paths through the same AppVolumePath call, so the directory created
 * is the one that gets mounted. Only VolumeBinds checks names and mount paths, so it has to
 * succeed before EnsureVolumeDirs touches the host.
 */
#include "internal/deploy/create_config.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/docker/client.h"
#include "internal/docker/labels.h"
#include "internal/protocol/names.h"

namespace dovevav::deploy {
namespace {

// The engine takes health check durations in nanoseconds: 5 seconds becomes 5000000000.
int64_t Nanos(int64_t seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(seconds))
      .count();
}

// Wraps `s` in single quotes for a POSIX shell; each quote inside becomes '\''.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the word, adds an escaped
      // quote and opens it again: a'b comes out as 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::vector<std::string> ContainerNames(const protocol::DeployPayload& p,
                                        const std::string& color) {
  std::vector<std::string> names;
  // Counts from 1 like Replica::Index; zero replicas give an empty list.
  for (int64_t n = 1; n <= p.Runtime.Replicas; ++n) {
    names.push_back(protocol::AppContainerName(p.ApplicationID, color, n));
  }
  return names;
}

// ExpireRetained finds a retained colour by the application, colour and deployment labels set
// here; changing one of them hides the containers from it.
docker::Labels ContainerLabels(const protocol::DeployPayload& p, const std::string& command_id,
                               const std::string& color, int64_t index) {
  return docker::Labels{
      {docker::kLabelManaged, "true"},
      {"hx.role", std::string(protocol::kRoleApplication)},
      {"com.docker.compose.service", "web"},
      {docker::kLabelApplicationID, p.ApplicationID},
      {docker::kLabelDeploymentID, p.DeploymentID},
      {docker::kLabelCommandID, command_id},
      {docker::kLabelColor, color},
      {"hx.port", std::to_string(p.Runtime.Port)},
      {"com.docker.compose.project", protocol::ComposeProjectName(p.ApplicationID, color)},
      {"com.docker.compose.container-number", std::to_string(index)},
  };
}

base::Result<std::vector<std::string>> VolumeBinds(const protocol::DeployPayload& p,
                                                   const std::string& data_dir) {
  std::vector<std::string> binds;
  for (const auto& v : p.Runtime.Volumes) {
    // Checked before the join, because a bind is one colon-separated string. The first bad volume
    // ends the call and no binds are returned.
    if (!protocol::ValidVolumeName(v.Name)) {
      return base::Error::New(fmt::format("volume name \"{}\" is not permitted", v.Name));
    }
    if (!protocol::ValidMountPath(v.MountPath)) {
      return base::Error::New(
          fmt::format("mountPath \"{}\" is not under an allowed root", v.MountPath));
    }
    binds.push_back(protocol::AppVolumePath(data_dir, p.ApplicationID, v.Name) + ":" + v.MountPath);
  }
  return binds;
}

// Stops at the first failure; directories made before it stay.
base::Error EnsureVolumeDirs(const protocol::DeployPayload& p, const std::string& data_dir) {
  for (const auto& v : p.Runtime.Volumes) {
    if (auto err = docker::EnsureHostDir(protocol::AppVolumePath(data_dir, p.ApplicationID, v.Name),
                                         0750)) {
      return err;
    }
  }
  return {};
}

// Runs inside the container, so the image must provide a shell and wget. wget has several failure
// codes, and "|| exit 1" folds them into the one Docker reads as unhealthy.
std::string HealthcheckShell(int64_t container_port, const std::string& path) {
  const std::string url = fmt::format("http://127.0.0.1:{}{}", container_port, path);
  return "wget -q -O /dev/null " + ShellQuote(url) + " || exit 1";
}

docker::RestartPolicy RestartPolicyOf(const protocol::DeployPayload& p) {
  docker::RestartPolicy rp;
  rp.Name = p.Runtime.RestartPolicy;
  // The count is set for this policy alone, as Docker refuses a retry count with the others.
  if (rp.Name == "on-failure") rp.MaximumRetryCount = 5;
  return rp;
}

docker::CreateConfig CreateConfig(const protocol::DeployPayload& p, const Replica& r) {
  // The same key goes into ExposedPorts and PortBindings, for example "3000/tcp"; the two must
  // match for the port to be published.
  const std::string port_key = std::to_string(p.Runtime.Port) + "/tcp";
  docker::CreateConfig c;
  c.Image = r.ImageRef;
  c.Cmd = p.Runtime.Command;
  c.Env = r.Env;
  c.Labels = ContainerLabels(p, r.CommandID, r.Color, r.Index);
  c.ExposedPorts = {port_key};
  if (p.HealthCheck.Type == "http") {
    docker::HealthcheckConfig hc;
    hc.Test = {"CMD-SHELL", HealthcheckShell(p.Runtime.Port, p.HealthCheck.ProbePath())};
    hc.Interval = Nanos(p.HealthCheck.IntervalSeconds);
    hc.Timeout = Nanos(p.HealthCheck.TimeoutSeconds);
    hc.StartPeriod = Nanos(p.HealthCheck.StartPeriodSeconds);
    hc.Retries = static_cast<int>(p.HealthCheck.Retries);
    c.Healthcheck = hc;
  }
  docker::HostConfig h;
  h.Binds = r.Binds;
  // Turns the 1-based Index into a position: Index 2 reads HostPorts[1]. An Index below 1 falls
  // back to 0 instead of wrapping around as an unsigned number. With two ports and Index 3,
  // host_port stays empty.
  const size_t replica = r.Index > 0 ? static_cast<size_t>(r.Index - 1) : 0;
  const std::string host_port =
      replica < r.HostPorts.size() ? std::to_string(r.HostPorts[replica]) : "";
  h.PortBindings[port_key] = {docker::PortBinding{"127.0.0.1", host_port}};
  h.RestartPolicy = RestartPolicyOf(p);
  h.Memory = p.Runtime.Resources.MemoryLimitBytes;
  // Billionths of a CPU: a limit of 0.5 becomes 500000000.
  h.NanoCPUs = static_cast<int64_t>(p.Runtime.Resources.CPULimit * 1e9);
  h.SecurityOpt = {"no-new-privileges"};
  // The engine's init runs as process 1, passing signals on to the application and reaping
  // orphaned children.
  h.Init = true;
  // At most three files of 10 MB, so about 30 MB of logs per container.
  h.LogConfig = docker::LogConfig{"json-file", {{"max-size", "10m"}, {"max-file", "3"}}};
  h.NetworkMode = r.NetworkMode;
  c.HostConfig = h;
  return c;
}

}  // namespace dovevav::deploy
