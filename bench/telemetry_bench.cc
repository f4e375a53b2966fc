// CPU time of one telemetry snapshot: the host collector's file reads and parsing plus the
// snapshot assembly, without a container engine (the engine's stats calls dominate wall time
// when there is one, but cost the agent little CPU).
#include <benchmark/benchmark.h>

#include "internal/protocol/messages.h"
#include "internal/telemetry/collector.h"
#include "internal/telemetry/linux_collector.h"

namespace dovevav::telemetry {
namespace {

void BM_SnapshotCollect(benchmark::State& state) {
  LinuxCollectorOptions o;  // this host's /proc and the default mount points
  LinuxCollector host(o);
  Collector collector(&host, nullptr, logging::Logger());
  AgentFigures figures;
  figures.version = "bench";
  figures.started_at = base::RealClock().Now();
  figures.clock_offset_seconds = 0.0;
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    protocol::SnapshotPayload p = collector.Collect(ctx, 60, true, figures);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SnapshotCollect)->MeasureProcessCPUTime()->UseRealTime();

// The same snapshot, serialised as it is queued.
void BM_SnapshotCollectAndEncode(benchmark::State& state) {
  LinuxCollector host;
  Collector collector(&host, nullptr, logging::Logger());
  AgentFigures figures;
  figures.version = "bench";
  figures.started_at = base::RealClock().Now();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    std::string s = protocol::ToJson(collector.Collect(ctx, 60, true, figures)).dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnapshotCollectAndEncode)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace dovevav::telemetry
