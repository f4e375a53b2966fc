// Drives commands through the executor in a loop, for the crash test that kills it at random
// moments. Usage: dispatch_crash_driver <journal-dir> <exec-log> <first-index> [once]
//
// At start it recovers whatever the previous (killed) run left running, then redelivers
// the command that run was working on and goes on with new ones, printing each command's
// index before delivering it. Every execution appends its index to <exec-log> first, so the
// test can count executions across kills. Acknowledges each result as the control plane
// would. Any unexpected outcome exits 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/clock.h"
#include "internal/command/handle.h"
#include "internal/dispatch/executor.h"
#include "tests/journal/crash_check.h"
#include "tests/journal/journal_fixtures.h"

namespace dc = dovevav::command;
namespace dd = dovevav::dispatch;
namespace dj = dovevav::journal;
using dovevav::base::Context;
using dovevav::base::Error;
using dovevav::base::Result;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

class LoggedCommand : public dc::Command {
 public:
  explicit LoggedCommand(int log_fd) : log_fd_(log_fd) {}
  Error Cleanup(const Context&, dc::Handle&) override { return Error(); }
  Result<dc::Outcome> Execute(const Context&, dc::Handle& h) override {
    const std::string line = h.CommandID + "\n";
    if (::write(log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      Die("exec log write failed");
    }
    for (const auto* step : {"first", "second"}) {
      if (Error err = h.Progress(step, 1, 2, "")) Die("progress: " + err.Message());
      h.CompleteStep(step, "succeeded");
    }
    return dc::Succeeded({{"index", h.CommandID}});
  }
  Result<dc::Outcome> Recover(const Context&, dc::Handle&) override {
    Die("no command of this driver is recoverable");
  }

 private:
  int log_fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string dir = argv[1];
  const int log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) Die("cannot open the exec log");
  const int first = std::atoi(argv[3]);
  const bool once = argc > 4 && std::string(argv[4]) == "once";

  dovevav::base::FakeClock clock;
  auto opened = dj::Journal::Open(dir, {&clock, nullptr});
  if (!opened.ok()) Die("open: " + opened.error().Message());
  dj::Journal& j = **opened;
  dc::Registry registry;
  registry.Register(
      "container.stop",
      [log_fd](std::string_view, const dc::Deps&) -> Result<std::unique_ptr<dc::Command>> {
        return std::unique_ptr<dc::Command>(new LoggedCommand(log_fd));
      });
  dc::Deps deps;
  dc::SetDefaultLogger(dc::Logger());  // quiet: the test reads the journal, not the log
  dd::Executor ex(&j, deps, 2, {nullptr, &registry});

  for (const auto& o : ex.RecoverAll(Context::Background())) {
    if (!o.Result || o.Result->Status != "aborted") Die("recovery did not settle " + o.CommandID);
  }
  if (!j.RunningCommandIDs().empty()) Die("entries still running after recovery");

  for (int k = first;; ++k) {
    std::printf("%d\n", k);
    std::fflush(stdout);
    clock.Set(dovevav::base::SystemTime(std::chrono::seconds(1767225600)) +
              std::chrono::hours(24) * k);
    const std::string id = dj::fixtures::IndexedID(k);
    auto out = ex.Run(Context::Background(), "signed " + id, dj::fixtures::MakeEnvelope(id));
    if (!out.ok()) Die("run: " + out.error().Message());
    if (!out->Result) Die("no result for " + id);
    if (!out->Duplicate && out->Result->Status != "succeeded") {
      Die("unexpected status " + out->Result->Status);
    }
    if (Error err = j.MarkAcknowledged(id)) Die("acknowledge: " + err.Message());
    if (k % 5 == 0) {
      if (auto [n, err] = j.GC(); err) Die("gc: " + err.Message());
    }
    if (once) return 0;
  }
}
