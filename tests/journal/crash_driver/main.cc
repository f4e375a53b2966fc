// Drives commands through the journal's states in a loop, for the crash test that kills it at
// random moments. Usage: journal_crash_driver <dir> <first-index> [once]
//
// Before each command it prints the command's index. The first command is a redelivery of
// whatever the previous (killed) run was doing, so every way the journal can be found after a
// kill is taken up again: nothing, a stale creation file, "received", "running", finished.
// With "once" it settles that one command and exits 0. Any journal error exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/clock.h"
#include "internal/journal/journal.h"
#include "tests/journal/crash_check.h"
#include "tests/journal/journal_fixtures.h"

namespace dj = dovevav::journal;

namespace {

[[noreturn]] void Die(const std::string& what, const dovevav::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

const char* const kStatuses[] = {"succeeded", "failed",   "partial",
                                 "aborted",   "rejected", "unsupported"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string dir = argv[1];
  const int first = std::atoi(argv[2]);
  const bool once = argc > 3 && std::string(argv[3]) == "once";
  // One simulated day per command, so that age-based collection happens within a run.
  dovevav::base::FakeClock clock;
  auto opened = dj::Journal::Open(dir, {&clock, nullptr});
  if (!opened.ok()) Die("open", opened.error());
  dj::Journal& j = **opened;

  for (int k = first;; ++k) {
    std::printf("%d\n", k);
    std::fflush(stdout);
    clock.Set(dovevav::base::SystemTime(std::chrono::seconds(1767225600)) +
              std::chrono::hours(24) * k);
    const std::string id = dj::fixtures::IndexedID(k);
    auto r = j.Receive(std::string(64, 'e'), dj::fixtures::MakeEnvelope(id));
    if (!r.ok()) Die("receive", r.error());
    switch (r->second) {
      case dj::DispositionNew:
      case dj::DispositionPending: {
        if (auto e = j.MarkRunning(id); !e.ok()) Die("mark running", e.error());
        for (const auto& [step, status] : dj::fixtures::FullSteps()) {
          if (auto err = j.AppendStep(id, step, status)) Die("append step", err);
        }
        auto c = j.Complete(id, dj::fixtures::MakeResult(id, kStatuses[k % 6]));
        if (!c.ok()) Die("complete", c.error());
        break;
      }
      case dj::DispositionRunning: {  // interrupted by the kill: settle it as recovery would
        auto c = j.Complete(id, dj::fixtures::MakeResult(id, "aborted"));
        if (!c.ok()) Die("complete interrupted", c.error());
        break;
      }
      case dj::DispositionFinished:
        break;
    }
    if (auto err = j.MarkAcknowledged(id)) Die("acknowledge", err);
    if (k % 5 == 0) {
      if (auto [n, err] = j.GC(); err) Die("gc", err);
    }
    if (once) return 0;
  }
}
