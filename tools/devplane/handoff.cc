/*
 * Turns a command order into a signed frame file in the state directory and later finds the
 * command's result by tailing JSON-lines files there. HandOverCommand returns the envelope whose
 * CommandID the follow functions then search for. Start offsets have to be read before the
 * hand-over, because a result appended before the offset was taken lies outside what the follower
 * reads. A follower polls, and its read positions live in two LineTail objects local to the call.
 */
#include "tools/devplane/handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/rawjson.h"
#include "tools/devplane/agents.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {

base::Result<AgentRecord> FindAgent(const std::string& dir, const std::string& agent_id) {
  auto agents = LoadAgents(dir);
  if (!agents.ok()) return agents.error();
  std::optional<AgentRecord> agent;
  // There is no break, so the last match wins: with records A, B, A, an empty id and the id A both
  // give the third record.
  for (const auto& a : *agents) {
    if (agent_id.empty() || a.AgentID == agent_id) agent = a;
  }
  if (!agent) {
    return agent_id.empty() ? base::Errorf("no agent has enrolled with {} yet", dir)
                            : base::Errorf("unknown agent {}", base::Quote(agent_id));
  }
  return *agent;
}

base::Result<protocol::CommandEnvelope> HandOverCommand(const std::string& dir,
                                                        const CommandOrder& order, bool forge) {
  if (auto err = CheckPrivateDir(dir)) return err;
  auto agent = FindAgent(dir, order.agent_id);
  if (!agent.ok()) return agent.error();
  auto env = BuildCommand(order, *agent);
  if (!env.ok()) return env.error();
  // Checked before a key is loaded or a file written, so an invalid command leaves nothing in the
  // outgoing directory.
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
  // The envelope is marshalled once, and the same bytes are signed and carried in the frame; the
  // signature holds for exactly those bytes.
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
  if (auto err = fsutil::Real().EnsureDir(outgoing, 0700)) return err;
  // The server reads only "*.json" names, and WriteAtomic renames into place, so a frame is
  // never picked up half written.
  if (auto err =
          fsutil::Real().WriteAtomic(PathIn(outgoing, env->CommandID + ".json"), file, 0600)) {
    return err;
  }
  return env;
}

namespace {

// A file that does not exist yet counts as size 0, so a follower then reads it from its first
// line.
off_t FileEnd(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The whole lines appended to a JSON-lines file since `offset`.
class LineTail {
 public:
  LineTail(std::string path, off_t offset) : path_(std::move(path)), offset_(offset) {}

  // pending_ carries an unfinished last line over to the next call. Reading "a\nb" returns "a",
  // keeps "b" and moves the offset by 3; once "c\n" is appended, the next call returns "bc". A
  // file that cannot be opened yields no lines, and the next call tries again.
  std::vector<std::string> Next() {
    std::vector<std::string> lines;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    char buf[64 << 10];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, offset_);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
      offset_ += n;
    }
    ::close(fd);
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      lines.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return lines;
  }

 private:
  std::string path_;
  off_t offset_;
  std::string pending_;
};

// The payload of a recorded line when it belongs to `command_id`.
std::optional<std::string_view> PayloadFor(std::string_view line, const std::string& command_id) {
  // The returned view points into `line`, so it must be used or copied while that string lives.
  auto payload = protocol::RawMember(line, "payload");
  if (!payload.ok() || !*payload) return std::nullopt;
  auto id = protocol::RawMember(**payload, "commandId");
  if (id.ok() && *id && protocol::DecodeRawString(**id).value_or("") == command_id) {
    return **payload;
  }
  return std::nullopt;
}

}  // namespace

off_t ResultsOffset(const std::string& dir) { return FileEnd(PathIn(dir, kResultsFile)); }

FollowFrom FollowStart(const std::string& dir) {
  return FollowFrom{FileEnd(PathIn(dir, kResultsFile)), FileEnd(PathIn(dir, kProgressFile))};
}

base::Result<std::string> FollowResult(const std::string& dir, const std::string& command_id,
                                       off_t offset, std::chrono::milliseconds timeout) {
  // The progress offset of 0 has no effect: without a callback that file is not even opened.
  return FollowCommand(dir, command_id, FollowFrom{offset, 0}, timeout, nullptr);
}

base::Result<std::string> FollowCommand(const std::string& dir, const std::string& command_id,
                                        FollowFrom from, std::chrono::milliseconds timeout,
                                        const std::function<void(std::string_view)>& on_progress) {
  LineTail results(PathIn(dir, kResultsFile), from.results);
  LineTail progress(PathIn(dir, kProgressFile), from.progress);
  auto report_progress = [&] {
    if (!on_progress) return;
    for (const auto& line : progress.Next()) {
      if (auto p = PayloadFor(line, command_id)) on_progress(*p);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    report_progress();
    for (const auto& line : results.Next()) {
      if (auto p = PayloadFor(line, command_id)) {
        // Progress recorded between the read above and the result.
        report_progress();
        return std::string(*p);
      }
    }
    // Checked after a read, so even a zero timeout looks at the files once. With 250 ms the passes
    // fall at about 0, 100, 200 and 300 ms before it gives up.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Errorf("no result for {} within {} s", command_id,
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace dovevav::devplane
