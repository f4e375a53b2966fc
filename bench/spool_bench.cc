// Spool lanes: durable appends against the physical floor, draining a backlog, reading a
// full lane back at start-up against reading the same files with cat, and the resident memory
// a full lane costs against an idle one.
//
// Lanes live under $TMPDIR (or /tmp); run with TMPDIR on the disk that matters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "bench/proc_memory.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/ids.h"
#include "internal/spool/envelope_codec.h"
#include "internal/spool/record.h"
#include "internal/spool/spool.h"

namespace {

namespace fs = std::filesystem;
using dovevav::protocol::Envelope;
using dovevav::spool::Policy;
using dovevav::spool::Spool;
using Clock = std::chrono::steady_clock;

std::string ScratchDir(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t != nullptr && *t != '\0' ? t : "/tmp") +
                          "/dovevav-spool-bench-" + std::to_string(::getpid()) + "-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A telemetry-like message whose payload is about `payload_size` bytes of JSON.
Envelope Message(size_t payload_size, int n) {
  std::string p =
      R"({"seq":)" + std::to_string(n) +
      R"(,"host":{"cpu":{"usage":12.5,"load1":0.42},"mem":{"used":123456789}},"note":")";
  if (p.size() + 2 < payload_size) p.append(payload_size - p.size() - 2, 'x');
  p += "\"}";
  return dovevav::protocol::NewEnvelopeRaw("telemetry.snapshot", "agt_01HZX3Q7R8S9T0V1W2X3Y4Z5A6",
                                           "", std::move(p));
}

Policy Lane(const std::string& dir) {
  Policy p;
  p.lane = "telemetry";
  p.dir = dir;
  return p;
}

// Writes segment files of about `segment_bytes` each holding records of `payload_size`, until
// `total_bytes` or `max_messages` is reached.
void WriteLane(const std::string& dir, int64_t total_bytes, int64_t max_messages,
               int64_t segment_bytes, size_t payload_size, int64_t* messages) {
  int64_t written = 0;
  int n = 0;
  while (written < total_bytes && n < max_messages) {
    std::string data;
    while (static_cast<int64_t>(data.size()) < segment_bytes &&
           written + static_cast<int64_t>(data.size()) < total_bytes && n < max_messages) {
      const std::string body = dovevav::spool::EncodeEnvelope(Message(payload_size, n++));
      data += dovevav::spool::RecordHeader(static_cast<uint32_t>(body.size()));
      data += body;
    }
    const std::string path = dir + "/" + dovevav::protocol::NewULID() + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::abort();
    }
    ::close(fd);
    written += static_cast<int64_t>(data.size());
    ::usleep(2000);  // names from different milliseconds
  }
  *messages = n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Append with a flush per message, against write+fsync of the same bytes to a plain file in
// the same directory. The two alternate in small rounds so that both see the same disk
// weather; the ratio is appends per second over plain writes per second.
void BM_AppendFsyncVsFloor(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const std::string dir = ScratchDir("append");
  auto spool = Spool::Open(Lane(dir + "/lane"), nullptr);
  if (!spool.ok()) std::abort();
  const std::string floor_path = dir + "/floor.bin";
  const int fd = ::open(floor_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  Clock::duration spool_time{}, floor_time{};
  int64_t appends = 0;
  int n = 0;
  for (auto _ : state) {
    const Envelope e = Message(payload, n++);
    const std::string body = dovevav::spool::EncodeEnvelope(e);
    const std::string record =
        dovevav::spool::RecordHeader(static_cast<uint32_t>(body.size())) + body;
    auto t0 = Clock::now();
    if (!(*spool)->Append(e).ok()) std::abort();
    auto t1 = Clock::now();
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::fsync(fd) != 0) {
      std::abort();
    }
    auto t2 = Clock::now();
    spool_time += t1 - t0;
    floor_time += t2 - t1;
    ++appends;
    state.SetIterationTime(Seconds(t1 - t0));
  }
  ::close(fd);
  state.counters["appends_per_s"] = appends / Seconds(spool_time);
  state.counters["floor_writes_per_s"] = appends / Seconds(floor_time);
  state.counters["ratio"] = Seconds(floor_time) / Seconds(spool_time);
  spool->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendFsyncVsFloor)
    ->Arg(200)
    ->Arg(4096)
    ->UseManualTime()
    ->MinTime(dovevav::bench::MinTime(5.0))
    ->Unit(benchmark::kMicrosecond);

// Drains 10,000 pending small messages with Peek(100, 1 MiB) + Ack, as the flusher does.
void BM_PeekAckDrain(benchmark::State& state) {
  const std::string dir = ScratchDir("drain");
  int64_t drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    int64_t messages = 0;
    WriteLane(dir, int64_t{1} << 40, 10000, int64_t{8} << 20, 200, &messages);
    auto spool = Spool::Open(Lane(dir), nullptr);
    if (!spool.ok() || (*spool)->Depth() != 10000) std::abort();
    state.ResumeTiming();
    for (;;) {
      const auto batch = (*spool)->Peek(100, 1048576);
      if (batch.empty()) break;
      std::vector<std::string> ids;
      ids.reserve(batch.size());
      for (const auto& e : batch) ids.push_back(e.ID);
      if (!(*spool)->Ack(ids).ok()) std::abort();
      drained += static_cast<int64_t>(batch.size());
    }
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(drained), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_PeekAckDrain)->UseRealTime()->Unit(benchmark::kMillisecond);

// Opens a lane of 64 MiB in 8 MiB segments, against `cat` of the same files into /dev/null
// (both from the page cache; the two alternate). With `fresh`, each Open runs in a child
// process that then exits, as at agent start-up: the lane's memory is new to the process
// and must be faulted in. Otherwise the allocator keeps freed memory, and the figure is the
// spool's own work: reading, checking and indexing every record.
void Open64MiB(benchmark::State& state, bool fresh) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const std::string dir = ScratchDir("open");
  int64_t messages = 0;
  WriteLane(dir, int64_t{64} << 20, int64_t{1} << 40, int64_t{8} << 20, payload, &messages);
  const std::string cat = "cat " + dir + "/*.log > /dev/null";
  if (std::system(cat.c_str()) != 0) std::abort();  // both start from the page cache
  if (!fresh) {
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  auto open_once = [&] {
    auto spool = Spool::Open(Lane(dir), nullptr);
    if (!spool.ok() || (*spool)->Depth() != messages) std::abort();
  };
  Clock::duration open_time{}, cat_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (fresh) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        open_once();
        ::_exit(0);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) std::abort();
    } else {
      open_once();
    }
    auto t1 = Clock::now();
    if (std::system(cat.c_str()) != 0) std::abort();
    auto t2 = Clock::now();
    open_time += t1 - t0;
    cat_time += t2 - t1;
    state.SetIterationTime(Seconds(t1 - t0));
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["cat_ms"] = Seconds(cat_time) * 1000 / static_cast<double>(state.iterations());
  state.counters["open_over_cat"] = Seconds(open_time) / Seconds(cat_time);
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(Open64MiB, in_process, false)
    ->Arg(1024)
    ->Arg(200)
    ->UseManualTime()
    ->MinTime(dovevav::bench::MinTime(3.0))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Open64MiB, fresh_process, true)
    ->Arg(1024)
    ->Arg(200)
    ->UseManualTime()
    ->MinTime(dovevav::bench::MinTime(3.0))
    ->Unit(benchmark::kMillisecond);

// This process's memory now.
dovevav::bench::ProcMemory Resident() {
  dovevav::bench::ProcMemory m;
  if (!dovevav::bench::ReadProcMemory("self", &m) || m.rss_kib == 0) std::abort();
  return m;
}

// The resident-memory benchmarks measure in a fresh process (this executable run again with
// kChildEnv set), so that memory the benchmark process freed earlier does not hide what a lane
// takes. The child does the work named in kChildEnv before main and prints its resident set,
// Pss and USS (KiB) with the idle lane, then with the full one.
constexpr const char* kChildEnv = "DOVEVAV_SPOOL_BENCH_CHILD";

struct IdleAndFull {
  dovevav::bench::ProcMemory idle, full;
};

IdleAndFull InChild(const std::string& work) {
  const std::string cmd =
      std::string(kChildEnv) + "='" + work + "' /proc/" + std::to_string(::getpid()) + "/exe";
  FILE* f = ::popen(cmd.c_str(), "r");
  IdleAndFull r;
  if (f == nullptr ||
      std::fscanf(f, "%ld %ld %ld %ld %ld %ld", &r.idle.rss_kib, &r.idle.pss_kib, &r.idle.uss_kib,
                  &r.full.rss_kib, &r.full.pss_kib, &r.full.uss_kib) != 6 ||
      ::pclose(f) != 0) {
    std::abort();
  }
  return r;
}

// Counters in MiB: resident set, Pss and USS with the idle lane and with the full one.
void MemoryCounters(benchmark::State& state, const IdleAndFull& m) {
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
  state.counters["idle_rss_mib"] = mib(m.idle.rss_kib);
  state.counters["full_rss_mib"] = mib(m.full.rss_kib);
  state.counters["full_minus_idle_mib"] = mib(m.full.rss_kib - m.idle.rss_kib);
  state.counters["idle_pss_mib"] = mib(m.idle.pss_kib);
  state.counters["full_pss_mib"] = mib(m.full.pss_kib);
  state.counters["idle_uss_mib"] = mib(m.idle.uss_kib);
  state.counters["full_uss_mib"] = mib(m.full.uss_kib);
}

Policy ControlLane(const std::string& dir) {
  Policy p;
  p.lane = "control";
  p.dir = dir;
  p.max_bytes = int64_t{64} << 20;
  return p;
}

// Resident memory of a control lane holding a 64 MiB backlog (records of the given payload
// size), read back at start-up, against the same process with an idle (empty) lane open. A
// batch is peeked from the full lane before measuring, as the flusher would. Counters in MiB
// (resident set, Pss and USS); `full_over_idle` is the ratio of the two resident sets.
void BM_ResidentFullLane(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const std::string dir = ScratchDir("rss");
  int64_t messages = 0;
  fs::create_directories(dir + "/full");
  WriteLane(dir + "/full", int64_t{64} << 20, int64_t{1} << 40, int64_t{8} << 20, payload,
            &messages);
  for (auto _ : state) {
    const IdleAndFull m = InChild("full " + dir + " " + std::to_string(messages));
    MemoryCounters(state, m);
    state.counters["full_over_idle"] =
        static_cast<double>(m.full.rss_kib) / static_cast<double>(m.idle.rss_kib);
  }
  state.counters["messages"] = static_cast<double>(messages);
  fs::remove_all(dir);
}
BENCHMARK(BM_ResidentFullLane)
    ->Arg(200)
    ->Arg(1024)
    ->Arg(4096)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same for a backlog built by Append in the running process (16 MiB of 4 KiB payloads, an
// fsync each; 2 MiB in a short run): what the lane keeps of the bodies it was given.
void BM_ResidentAfterAppends(benchmark::State& state) {
  const std::string dir = ScratchDir("rss-append");
  for (auto _ : state) {
    MemoryCounters(state, InChild("append " + dir));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ResidentAfterAppends)->Iterations(1)->Unit(benchmark::kMillisecond);

// Child side: "full <dir> <messages>" opens <dir>/idle then <dir>/full; "append <dir>" fills
// <dir>/lane by Append. The memory with the idle lane, then with the full one.
IdleAndFull ChildWork(const std::string& work) {
  std::istringstream in(work);
  std::string mode, dir;
  int64_t messages = 0;
  in >> mode >> dir >> messages;
  auto idle_lane = Spool::Open(ControlLane(dir + (mode == "full" ? "/idle" : "/lane")), nullptr);
  if (!idle_lane.ok()) std::abort();
  (void)(*idle_lane)->Peek(100, 1048576);
  const dovevav::bench::ProcMemory idle = Resident();
  if (mode == "full") {
    auto full_lane = Spool::Open(ControlLane(dir + "/full"), nullptr);
    if (!full_lane.ok() || (*full_lane)->Depth() != messages) std::abort();
    if ((*full_lane)->Peek(100, 1048576).empty()) std::abort();
    return {idle, Resident()};
  }
  Spool& lane = **idle_lane;
  const int64_t backlog = dovevav::bench::Sized(int64_t{16} << 20, int64_t{2} << 20);
  for (int n = 0; lane.Bytes() < backlog; ++n) {
    if (!lane.Append(Message(4096, n)).ok()) std::abort();
  }
  if (lane.Peek(100, 1048576).empty()) std::abort();
  return {idle, Resident()};
}

}  // namespace

// Benchmark's own main, but a child started by InChild does its work and exits instead.
int main(int argc, char** argv) {
  if (const char* work = std::getenv(kChildEnv); work != nullptr) {
    const IdleAndFull m = ChildWork(work);
    std::printf("%ld %ld %ld %ld %ld %ld\n", m.idle.rss_kib, m.idle.pss_kib, m.idle.uss_kib,
                m.full.rss_kib, m.full.pss_kib, m.full.uss_kib);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
