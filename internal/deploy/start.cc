/*
 * Gathers the containers of one colour, decides whether they can be taken over, and otherwise
 * creates replicas with loopback ports picked for them. A takeover runs from ColorContainers
 * through Reusable to StartRetained; a fresh colour gets its ports from ChooseHostPorts, and
 * CreateColor builds and starts its replicas in order. Both starting paths stop at the first
 * failure and leave what they already started running, so undoing it is up to the caller. The
 * state kept between calls is the map of chosen ports and the random generator, each behind its
 * own mutex.
 */
#include "internal/deploy/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "internal/base/crash_point.h"
#include "internal/deploy/plan.h"
#include "internal/docker/labels.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/names.h"
#include "internal/redact/redactor.h"

namespace dovevav::deploy {
namespace {

// A null redactor lets the engine's text through unchanged.
std::string Redacted(const redact::Redactor* r, const base::Error& err) {
  return r ? r->Line(err.Message()) : err.Message();
}

// The trailing true is Retryable: each failure built here invites another attempt.
StepFailure Internal(std::string message) {
  return StepFailure{std::string(protocol::kCodeInternalError), std::move(message), true};
}

// The ports this process chose, by "<application>/<colour>": a colour created but not yet
// started, or one whose replicas beyond the first the state does not record, keeps its
// ports from every other colour for as long as the agent runs.
std::mutex chosen_mu;
// Callers must hold chosen_mu for as long as they use the returned reference.
std::map<int, std::string>& ChosenPorts() {
  static std::map<int, std::string> ports;
  return ports;
}

// Where the search for a free port starts: anywhere in the range, so that whatever else
// binds loopback ports from the same range (another program, test runs side by side) is not
// raced for the same first ports every time.
uint32_t RandomOffset() {
  static std::mutex mu;
  // Seeded once per process; the generator changes its state on each draw, hence the mutex.
  static std::minstd_rand gen(std::random_device{}());
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen());
}

}  // namespace

// Tests by binding, without listening, and gives the port up again on return. The answer is
// therefore a snapshot, not a reservation: another program may take the port straight afterwards.
// A socket that cannot be opened, or a bind that fails for whatever reason, counts as not free.
bool LoopbackPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// Combines three sources: ports recorded in the application states, ports this process has chosen,
// and a live bind test. The result is all or nothing: either `count` distinct ports or an error.
base::Result<std::vector<int>> ChooseHostPorts(appstate::Store& apps,
                                               const std::string& application_id,
                                               const std::string& color, int64_t count,
                                               HostPortRange range) {
  auto states = apps.List();
  if (!states.ok()) return states.error();
  const std::string key = application_id + "/" + color;
  std::set<int> taken;
  for (const appstate::State& st : *states) {
    const bool same_app = st.ApplicationID == application_id;
    // The colour's own recorded port is not held against it, so choosing again for the same colour
    // may return the same port. Zero means no port is recorded.
    if (st.ActiveHostPort > 0 && !(same_app && st.ActiveColor == color)) {
      taken.insert(static_cast<int>(st.ActiveHostPort));
    }
    if (st.PreviousHostPort > 0 && !(same_app && st.PreviousColor == color)) {
      taken.insert(static_cast<int>(st.PreviousHostPort));
    }
  }
  // Held from here to the end, so that two concurrent calls cannot both find a port unclaimed and
  // choose it.
  std::lock_guard lock(chosen_mu);
  auto& chosen = ChosenPorts();
  for (auto it = chosen.begin(); it != chosen.end();) {
    // Drops what this colour chose earlier: a new choice replaces the old one instead of adding to
    // it, and the old ports become candidates again.
    it = it->second == key ? chosen.erase(it) : std::next(it);
  }
  const int size = range.Max - range.Min + 1;
  std::vector<int> out;
  // An empty range gives size 0 or less; the guard avoids a modulo by zero, and the loop below
  // then never runs.
  const uint32_t start = size > 0 ? RandomOffset() % static_cast<uint32_t>(size) : 0;
  for (int i = 0; i < size && static_cast<int64_t>(out.size()) < count; ++i) {
    // Wraps round the end so that each port is tried at most once: for 20000..20002 with start 2
    // the order is 20002, 20000, 20001.
    const int port = range.Min + static_cast<int>((start + static_cast<uint32_t>(i)) %
                                                  static_cast<uint32_t>(size));
    // The set lookups come first, which spares a socket for ports already known to be claimed.
    if (taken.count(port) != 0 || chosen.count(port) != 0 || !LoopbackPortFree(port)) continue;
    out.push_back(port);
  }
  if (static_cast<int64_t>(out.size()) < count) {
    return base::Error::New("no free host port in " + std::to_string(range.Min) + ".." +
                            std::to_string(range.Max));
  }
  // Recorded only once the full count is found, so a failed search reserves nothing.
  for (int port : out) chosen[port] = key;
  return out;
}

std::optional<StepFailure> StartRetained(const base::Context& ctx, docker::Client& engine,
                                         const protocol::DeployPayload& p,
                                         const std::vector<std::string>& names) {
  const docker::RestartPolicy policy = RestartPolicyOf(p);
  for (const std::string& name : names) {
    // The policy is restored before the start, so that no container runs with the "no" left by the
    // drain. The messages here name the container but omit the engine's text, so they need no
    // redactor.
    if (base::Error err = engine.UpdateRestartPolicy(ctx, name, policy)) {
      return Internal("could not restore the restart policy of the retained container " + name);
    }
    if (base::Error err = engine.Start(ctx, name)) {
      return Internal("could not start the retained container " + name);
    }
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> ColorContainers(const base::Context& ctx,
                                                       docker::Client& engine,
                                                       const std::string& application_id,
                                                       const std::string& color) {
  std::vector<std::string> names;
  if (color.empty()) return names;
  auto list =
      engine.ListByLabel(ctx, {std::string(docker::kLabelApplicationID) + "=" + application_id,
                               std::string(docker::kLabelColor) + "=" + color});
  if (!list.ok()) return list.error();
  for (const auto& c : *list) {
    std::string name = c.Name();
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Text order, so the result does not depend on the order in which the engine lists containers.
  std::sort(names.begin(), names.end());
  return names;
}

bool Reusable(const base::Context& ctx, docker::Client& engine, const protocol::DeployPayload& p,
              const std::vector<std::string>& names) {
  if (static_cast<int64_t>(names.size()) != p.Runtime.Replicas) return false;
  if (p.Strategy.Kind == kStrategyRecreate) return false;
  // A cancellation in the middle would show up as a failed inspection, and so as a colour that
  // cannot be reused.
  const base::Context keep = base::WithoutCancel(ctx);
  for (const auto& name : names) {
    auto in = engine.Inspect(keep, name);
    if (!in.ok()) return false;
    auto it = in->Config.Labels.find(docker::kLabelDeploymentID);
    // A missing label is treated like a different deployment: one such container rules out the
    // whole colour.
    if (it == in->Config.Labels.end() || it->second != p.DeploymentID) return false;
  }
  return true;
}

CreateColorResult CreateColor(const base::Context& ctx, docker::Client& engine,
                              const protocol::DeployPayload& p, Replica replica,
                              const std::function<void(const std::string&)>& on_created,
                              const redact::Redactor* redactor) {
  CreateColorResult out;
  for (int64_t n = 1; n <= p.Runtime.Replicas; ++n) {
    const std::string name = protocol::AppContainerName(p.ApplicationID, replica.Color, n);
    replica.Index = n;
    const docker::CreateConfig config = CreateConfig(p, replica);
    // If Inspect fails, for whatever reason, removal is skipped and CreateContainer decides
    // whether the name can be used.
    if (engine.Inspect(ctx, name).ok()) {
      if (auto err = engine.RemoveContainer(ctx, name, /*force=*/true, /*remove_volumes=*/false)) {
        out.Failure = Internal("could not remove a leftover container named " + name);
        return out;
      }
    }
    auto id = engine.CreateContainer(ctx, name, config);
    if (!id.ok()) {
      out.Failure =
          Internal("could not create container " + name + ": " + Redacted(redactor, id.error()));
      return out;
    }
    // Recorded and announced before the start, so a replica that is created but fails to start is
    // still known to the caller for clean-up.
    out.Names.push_back(name);
    if (on_created) on_created(name);
    base::CrashPoint("deploy.replica_created");
    if (auto err = engine.Start(ctx, name)) {
      const size_t i = static_cast<size_t>(n - 1);
      // Replica n uses HostPorts[n - 1]; with fewer ports than replicas, the rest get 0, meaning
      // nothing is pinned.
      const int pinned = i < replica.HostPorts.size() ? replica.HostPorts[i] : 0;
      std::string msg = "could not start container " + name + ": ";
      // Checked only after a failed start, to add a likely cause to the message; the engine's own
      // error follows either way.
      if (pinned > 0 && !LoopbackPortFree(pinned)) {
        msg += "host port 127.0.0.1:" + std::to_string(pinned) + " is taken: ";
      }
      msg += Redacted(redactor, err);
      out.Failure = Internal(msg);
      return out;
    }
    base::CrashPoint("deploy.replica_started");
  }
  return out;
}

base::Result<int> PublishedPort(const base::Context& ctx, docker::Client& engine,
                                const std::string& name, int64_t container_port) {
  // Read back from the engine's inspection, not from the ports chosen earlier.
  auto in = engine.Inspect(ctx, name);
  if (!in.ok()) return in.error();
  return in->HostPort(static_cast<int>(container_port));
}

}  // namespace dovevav::deploy
