// Shared by the journal and executor crash tests: running a driver process, killing it at
// a random moment, and checking that the journal directory it leaves is one that the
// command life cycle allows.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/journal/journal.h"

extern char** environ;

namespace dovevav::journal::fixtures {

// A driver process whose standard output is a pipe read line by line.
class DriverProcess {
 public:
  explicit DriverProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~DriverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next complete line, or nullopt at end of output.
  std::optional<std::string> ReadLine() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[256];
      const ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Kill() { ::kill(pid_, SIGKILL); }
  // The wait status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// How many times a crash test kills its driver: $DOVEVAV_CRASH_KILLS when it is a positive
// number, else 200.
inline int Kills() {
  const char* v = std::getenv("DOVEVAV_CRASH_KILLS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

// Where to aim the kills: a random moment within about one command life cycle after the
// driver's first line, so that kills land in every state of the cycle whatever the speed of
// the disk (or of a sanitized build). The estimate follows what the driver is seen to do.
struct KillAim {
  std::chrono::microseconds cycle{20000};
  std::chrono::microseconds MaxDelay() const { return cycle * 5 / 4; }
};

// Runs the driver (which prints the index of each command before starting it), kills it at
// a random moment, and returns the last index it printed (`start` when none; -1 when the
// driver ended by itself, which it only does on an error).
inline int RunAndKill(const std::vector<std::string>& argv, int start, std::mt19937& rng,
                      KillAim& aim) {
  DriverProcess p(argv);
  int last = start;
  auto first = p.ReadLine();
  int lines = 0;
  std::chrono::microseconds waited{0};
  if (first) {
    std::uniform_int_distribution<int64_t> delay(0, aim.MaxDelay().count());
    waited = std::chrono::microseconds(delay(rng));
    std::this_thread::sleep_for(waited);
    p.Kill();
    last = std::atoi(first->c_str());
  }
  while (auto line = p.ReadLine()) {
    last = std::atoi(line->c_str());
    ++lines;
  }
  const int status = p.Wait();
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) return -1;
  if (lines > 0) {
    aim.cycle = (aim.cycle + waited / lines) / 2;
  } else if (waited > aim.cycle / 2) {
    aim.cycle = aim.cycle * 5 / 4;  // not one command finished in a long wait: aim later
  }
  aim.cycle =
      std::clamp(aim.cycle, std::chrono::microseconds(2000), std::chrono::microseconds(500000));
  return last;
}

// "cmd_" and a 26-digit decimal body: valid Crockford, ordered by index.
inline std::string IndexedID(int i) {  // same form as CommandID in journal_fixtures.h
  std::string body = std::to_string(i);
  return "cmd_" + std::string(26 - body.size(), '0') + body;
}

// The step records a command writes when it runs to the end.
inline const std::vector<std::pair<std::string, std::string>>& FullSteps() {
  static const std::vector<std::pair<std::string, std::string>> steps = {
      {"first", "started"}, {"first", "succeeded"}, {"second", "started"}, {"second", "succeeded"}};
  return steps;
}

struct DirStats {
  int entries = 0;
  int stale_new = 0;  // a creation file left by the kill
  int running = 0;    // an entry left "running" by the kill
  int received = 0;   // an entry left "received" by the kill
};

// Checks the directory a killed driver left, whose last announced command is `current`.
// Commands before it must be finished and acknowledged (or collected); nothing after it may
// exist; every entry must parse and be consistent with the life cycle. Returns "" or what is
// wrong.
inline std::string CheckDir(const std::string& dir, int current, DirStats* stats) {
  fsutil::FileSystem& fs = fsutil::Real();
  auto listing = fs.ListDir(dir);
  if (!listing.ok()) return listing.error().Message();
  for (const auto& d : *listing) {
    const std::string& name = d.name;
    if (base::HasSuffix(name, ".corrupt")) return "quarantined file " + name;
    const auto dot = name.find('.');
    const std::string id = name.substr(0, dot);
    const int index = std::atoi(id.substr(4).c_str());
    if (id != IndexedID(index)) return "unexpected file " + name;
    if (index > current) return "file of a command not yet started: " + name;
    const std::string suffix = name.substr(dot);
    if (suffix == ".json.new" || suffix == ".json.tmp") {
      if (index != current) return "temporary file of an earlier command: " + name;
      if (suffix == ".json.new") ++stats->stale_new;
      continue;
    }
    if (suffix != ".json") return "unexpected file " + name;
    ++stats->entries;
    auto text = fs.ReadFile(dir + "/" + name);
    if (!text.ok()) return text.error().Message();
    auto doc = base::ParseJson(*text);
    if (!doc.ok()) return name + " does not parse: " + doc.error().Message() + "\n" + *text;
    Entry e;
    if (auto err = FromJson(*doc, e)) return name + ": " + err.Message();
    if (e.CommandID != id) return name + " holds " + e.CommandID;
    if (e.Journal.size() > FullSteps().size()) return name + ": too many steps";
    for (size_t i = 0; i < e.Journal.size(); ++i) {
      if (e.Journal[i].Step != FullSteps()[i].first ||
          e.Journal[i].Status != FullSteps()[i].second) {
        return name + ": steps out of order";
      }
    }
    const bool terminal = IsTerminal(e.State);
    if (e.ResultAcknowledged && !terminal) return name + ": acknowledged but " + e.State;
    if (index < current && !(terminal && e.ResultAcknowledged)) {
      return name + ": earlier command left " + e.State;
    }
    if (e.State == kStateReceived) {
      ++stats->received;
      if (!e.StartedAt.empty() || e.Result || !e.Journal.empty()) return name + ": bad received";
    } else if (e.State == kStateRunning) {
      ++stats->running;
      if (e.StartedAt.empty() || e.Result) return name + ": bad running";
    } else if (terminal) {
      if (!e.Result || e.Result->CommandID != id) return name + ": terminal without result";
      if (StateForStatus(e.Result->Status) != e.State) return name + ": state/status mismatch";
      if (e.FinishedAt != e.Result->FinishedAt) return name + ": finishedAt mismatch";
    } else {
      return name + ": unknown state " + e.State;
    }
  }
  return "";
}

}  // namespace dovevav::journal::fixtures
