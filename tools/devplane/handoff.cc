#include "tools/devplane/handoff.h"

#include <sys/stat.h>

#include <optional>
#include <thread>

#include "internal/base/strings.h"
#include "internal/fsutil/fsutil.h"
#include "internal/protocol/rawjson.h"
#include "tools/devplane/agents.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {

base::Result<protocol::CommandEnvelope> HandOverCommand(const std::string& dir,
                                                        const CommandOrder& order, bool forge) {
  if (auto err = CheckPrivateDir(dir)) return err;
  auto agents = LoadAgents(dir);
  if (!agents.ok()) return agents.error();
  std::optional<AgentRecord> agent;
  for (const auto& a : *agents) {
    if (order.agent_id.empty() || a.AgentID == order.agent_id) agent = a;
  }
  if (!agent) {
    return order.agent_id.empty() ? base::Errorf("no agent has enrolled with {} yet", dir)
                                 : base::Errorf("unknown agent {}", base::Quote(order.agent_id));
  }
  auto env = BuildCommand(order, *agent);
  if (!env.ok()) return env.error();
  if (auto err = env->Validate()) return base::Wrap(err, "command envelope");

  std::optional<SigningKey> key;
  if (forge) {
    auto k = SigningKey::Generate();
    if (!k.ok()) return k.error();
    key.emplace(std::move(*k));
  } else {
    auto material = LoadMaterial(dir);
    if (!material.ok()) return material.error();
    key.emplace(std::move(material->signing_key));
  }
  const protocol::SignedCommandFrame frame = SignCommandFrame(*key, env->Marshal());

  std::string file;
  protocol::ObjectWriter w(file);
  w.String("agentId", agent->AgentID)
      .String("event", "command")
      .String("commandId", env->CommandID)
      .Raw("data", frame.Marshal());
  w.Close();
  file += '\n';
  const std::string outgoing = PathIn(dir, kOutgoingDir);
  if (auto err = fsutil::EnsureDir(outgoing, 0700)) return err;
  // The server reads only "*.json" names, and WriteAtomic renames into place, so a frame is
  // never picked up half written.
  if (auto err = fsutil::WriteAtomic(PathIn(outgoing, env->CommandID + ".json"), file, 0600)) {
    return err;
  }
  return env;
}

off_t ResultsOffset(const std::string& dir) {
  struct stat st {};
  return ::stat(PathIn(dir, kResultsFile).c_str(), &st) == 0 ? st.st_size : 0;
}

base::Result<std::string> FollowResult(const std::string& dir, const std::string& command_id,
                                       off_t offset, std::chrono::milliseconds timeout) {
  const std::string path = PathIn(dir, kResultsFile);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string pending;
  for (;;) {
    auto text = fsutil::ReadFile(path);
    if (text.ok() && static_cast<off_t>(text->size()) > offset) {
      pending += text->substr(static_cast<size_t>(offset));
      offset = static_cast<off_t>(text->size());
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto payload = protocol::RawMember(line, "payload");
        if (!payload.ok() || !*payload) continue;
        auto id = protocol::RawMember(**payload, "commandId");
        if (id.ok() && *id && protocol::DecodeRawString(**id).value_or("") == command_id) {
          return std::string(**payload);
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Errorf("no result for {} within {} s", command_id,
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace dovevav::devplane
