// Cost of one command's life cycle in the journal: receive -> running -> two steps (each
// journalled as started and as done) -> complete -> acknowledge, on the real file system,
// with the number of flushes (file fsyncs and directory fsyncs) it takes. The second
// benchmark runs the same life cycle through the executor (handle progress and steps
// included). Both are timed by the wall clock: the life cycle mostly waits on fsync, so its
// CPU time is a small part of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_env.h"
#include "bench/counting_fs.h"
#include "internal/command/handle.h"
#include "internal/dispatch/executor.h"
#include "internal/fsutil/file_system.h"
#include "internal/journal/journal.h"

namespace {

using namespace dovevav;

using bench::CountingFs;

// A fresh directory, removed with all its contents on destruction. Each benchmark declares it
// first, so it is destroyed last, after the journal that writes in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/journal-bench-XXXXXX";
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl holds the real
    // path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pads the number with zeros to 26 characters after the prefix: 12 gives "cmd_", 24 zeros and
// "12". An int64_t has at most 19 digits, so a count from 1 up always fits.
std::string ID(int64_t i) {
  std::string body = std::to_string(i);
  return "cmd_" + std::string(26 - body.size(), '0') + body;
}

// Only the command ID and the resource key, which is built from it, differ between envelopes, so
// no two commands of a run share a key. The expiry lies decades ahead of the issue time.
protocol::CommandEnvelope Envelope(const std::string& id) {
  protocol::CommandEnvelope env;
  env.ID = "msg_01JAAAAAAAAAAAAAAAAAAAAAAA";
  env.Type = "container.stop";
  env.Version = "1.0";
  env.Timestamp = "2026-01-01T00:00:00.000Z";
  env.Payload = "{}";
  env.CommandID = id;
  env.IssuedAt = env.Timestamp;
  env.ExpiresAt = "2099-01-01T00:00:00.000Z";
  env.TimeoutSeconds = 60;
  env.ResourceKey = "app_" + id;
  env.Attempt = 1;
  return env;
}

// Call after the loop, when the iteration count is final. The counters start at zero with each
// CountingFs, so flushes made while opening the journal are included and spread over the
// iterations: 1000 file fsyncs in 100 iterations report 10.
void Report(benchmark::State& state, const CountingFs& fs) {
  const double n = static_cast<double>(state.iterations());
  state.counters["fsync_file"] = static_cast<double>(fs.file_syncs.load()) / n;
  state.counters["fsync_dir"] = static_cast<double>(fs.dir_syncs.load()) / n;
}

void BM_JournalLifecycle(benchmark::State& state) {
  ScratchDir dir;
  CountingFs fs;
  auto j = std::move(journal::Journal::Open(dir.path(), {nullptr, &fs}).value());
  protocol::ResultPayload result;
  result.Status = "succeeded";
  // Restarting at zero is fine because each call of this function opens a journal in a new
  // directory, so no ID repeats within it.
  int64_t i = 0;
  for (auto _ : state) {
    const std::string id = ID(++i);
    result.CommandID = id;
    if (!j->Receive(std::string(64, 'a'), Envelope(id)).ok()) state.SkipWithError("receive");
    if (!j->MarkRunning(id).ok()) state.SkipWithError("running");
    for (const char* step : {"first", "second"}) {
      if (!j->AppendStep(id, step, "started").ok()) state.SkipWithError("step");
      if (!j->AppendStep(id, step, "succeeded").ok()) state.SkipWithError("step");
    }
    if (!j->Complete(id, result).ok()) state.SkipWithError("complete");
    if (!j->MarkAcknowledged(id).ok()) state.SkipWithError("acknowledge");
  }
  Report(state, fs);
}
BENCHMARK(BM_JournalLifecycle)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::MinTime(2.0))
    ->UseRealTime();

// A command that does no work of its own, so the time measured is that of the executor, the handle
// and the journal. Its steps have the names used in BM_JournalLifecycle, to keep the two
// comparable.
class TwoSteps : public command::Command {
 public:
  base::Error Cleanup(const base::Context&, command::Handle&) override { return base::Error(); }
  base::Result<command::Outcome> Execute(const base::Context&, command::Handle& h) override {
    for (const char* step : {"first", "second"}) {
      if (auto err = h.Progress(step, 1, 2, "")) return err;
      h.CompleteStep(step, "succeeded");
    }
    return command::Succeeded();
  }
  base::Result<command::Outcome> Recover(const base::Context&, command::Handle&) override {
    return command::Succeeded();
  }
};

void BM_ExecutorLifecycle(benchmark::State& state) {
  ScratchDir dir;
  CountingFs fs;
  auto j = std::move(journal::Journal::Open(dir.path(), {nullptr, &fs}).value());
  command::Registry registry;
  // Registered under the type that Envelope sets, so the executor's lookup yields TwoSteps and no
  // container is involved.
  registry.Register("container.stop",
                    [](std::string_view,
                       const command::Deps&) -> base::Result<std::unique_ptr<command::Command>> {
                      return std::unique_ptr<command::Command>(new TwoSteps);
                    });
  command::Deps deps;
  command::SetDefaultLogger(command::Logger());  // records would only cost time here
  // Declared after the journal and the registry it points to, so it is destroyed before them.
  dispatch::Executor ex(j.get(), deps, 4, {nullptr, &registry});
  int64_t i = 0;
  for (auto _ : state) {
    const std::string id = ID(++i);
    auto out = ex.Run(base::Context::Background(), id, Envelope(id));
    // A run without an error is not enough: the outcome must also carry a result, and that result
    // must say the command succeeded.
    if (!out.ok() || !out->Result || out->Result->Status != "succeeded") {
      state.SkipWithError("run");
    }
    // The acknowledgement goes straight to the journal, which ends the life cycle at the same
    // point as in BM_JournalLifecycle.
    if (!j->MarkAcknowledged(id).ok()) state.SkipWithError("acknowledge");
  }
  Report(state, fs);
}
BENCHMARK(BM_ExecutorLifecycle)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::MinTime(2.0))
    ->UseRealTime();

}  // namespace
