// Source preparation against GNU tar on the same files, in the same run:
//   BM_UnpackVsGnuTar     Unpack of a realistic source tarball (3000 small files in 150
//                         directories, 6 large ones; ~110 MiB unpacked) next to `tar -xzf`
//                         of the same file; counter speed_vs_tar = tar time / our time
//                         (goal: >= 0.9).
//   BM_PackVsGnuTar       PackDirectory of the same tree read to the end, next to
//                         `tar -cf - | cat >/dev/null` (through cat: GNU tar skips reading
//                         files when it writes straight to /dev/null).
//   BM_UnpackPeakRss      memory of a fresh process (this executable started again) that
//                         only unpacks, for the tarball above and for one four times larger:
//                         peak resident memory (VmHWM) rss_kib_1x, _4x, and the highest
//                         proportional and unique set sizes (Pss; Private_Clean +
//                         Private_Dirty) sampled from its smaps_rollup while it runs:
//                         pss_kib_1x, uss_kib_1x, _4x.
//
//   build/bench/source_bench --benchmark_min_time=3
// The tree and the tarballs are made under $TMPDIR by the benchmark itself (a tenth of the
// small files and 1 MiB large ones in a short run, BENCH_SHORT=1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/bench_env.h"
#include "bench/proc_memory.h"
#include "internal/source/pack.h"
#include "internal/source/source.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dovevav::bench::ProcMemory;
using dovevav::bench::ReadProcMemory;
using dovevav::source::FetchRequest;

class FileReader : public dovevav::source::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override { ::close(fd_); }
  dovevav::base::Result<size_t> Read(char* buf, size_t n) override {
    const ssize_t k = ::read(fd_, buf, n);
    if (k < 0) return dovevav::base::ErrnoError(errno);
    return static_cast<size_t>(k);
  }

 private:
  int fd_;
};

// Source-like text: words from a small vocabulary, so it compresses about as code does.
std::string Text(std::mt19937& rng, size_t n) {
  static const char* words[] = {"int ",    "return ", "const ", "std::", "value", "(",
                                ");\n",    "{\n",     "}\n",    "if ",   "for ",  "self.",
                                "import ", "def ",    "=",      " + ",   "0x1f",  "name",
                                "config",  "error",   "result", "    ",  "\n",    "// why "};
  std::string s;
  s.reserve(n + 16);
  std::uniform_int_distribution<int> pick(0, sizeof(words) / sizeof(words[0]) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  while (s.size() < n) {
    s += words[pick(rng)];
    if (pick(rng) == 0) s += static_cast<char>('a' + byte(rng) % 26);
  }
  s.resize(n);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "source_bench: %s failed\n", cmd.c_str());
    std::abort();
  }
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Fixture {
  std::string base, tree, tgz, tgz4;
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/source-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    tree = base + "/tree";
    MakeTree(tree, 1);
    tgz = base + "/src.tar.gz";
    Run("tar -czf " + tgz + " -C " + base + " tree");
    const std::string tree4 = base + "/tree4";
    MakeTree(tree4, 4);
    tgz4 = base + "/src4.tar.gz";
    Run("tar -czf " + tgz4 + " -C " + base + " tree4");
    fs::remove_all(tree4);
  }
  ~Fixture() { fs::remove_all(base); }

  // `scale` copies of the small-file tree and large files `scale` times as big.
  static void MakeTree(const std::string& root, int scale) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> small(200, 16000);
    const int dirs = dovevav::bench::Sized(150, 15);
    const size_t blob = dovevav::bench::Sized(size_t{12} << 20, size_t{1} << 20);
    for (int s = 0; s < scale; ++s) {
      for (int d = 0; d < dirs; ++d) {
        const std::string dir = root + "/pkg" + std::to_string(s) + "/mod" + std::to_string(d);
        fs::create_directories(dir);
        for (int f = 0; f < 20; ++f) {
          WriteFile(dir + "/file" + std::to_string(f) + ".py", Text(rng, small(rng)));
        }
      }
    }
    fs::create_directories(root + "/assets");
    for (int i = 0; i < 6; ++i) {
      WriteFile(root + "/assets/blob" + std::to_string(i),
                Text(rng, static_cast<size_t>(scale) * blob));
    }
  }
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

void Clean(const std::string& dir) {
  fs::remove_all(dir);
  Run("sync");
}

void BM_UnpackVsGnuTar(benchmark::State& state) {
  auto& fx = Fix();
  const std::string ours = fx.base + "/out-ours";
  const std::string theirs = fx.base + "/out-tar";
  double ours_s = 0, tar_s = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    Clean(ours);
    Clean(theirs);
    fs::create_directories(ours);
    fs::create_directories(theirs);
    auto t0 = Clock::now();
    FileReader r(fx.tgz);
    auto res = dovevav::source::Unpack(r, FetchRequest{"", "", "", ours, ""});
    auto t1 = Clock::now();
    if (!res.ok()) {
      state.SkipWithError(res.error().Message().c_str());
      return;
    }
    bytes = res->UnpackedBytes;
    Run("tar -xzf " + fx.tgz + " -C " + theirs);
    auto t2 = Clock::now();
    ours_s += Seconds(t0, t1);
    tar_s += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  state.counters["ours_s"] = ours_s / state.iterations();
  state.counters["tar_s"] = tar_s / state.iterations();
  state.counters["speed_vs_tar"] = tar_s / ours_s;
  state.SetBytesProcessed(bytes * state.iterations());
  Clean(ours);
  Clean(theirs);
}
BENCHMARK(BM_UnpackVsGnuTar)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PackVsGnuTar(benchmark::State& state) {
  auto& fx = Fix();
  double ours_s = 0, tar_s = 0;
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = dovevav::source::PackDirectory(dovevav::base::Context::Background(), fx.tree);
    for (;;) {
      auto n = s->Read(buf.data(), buf.size());
      if (!n.ok()) {
        state.SkipWithError(n.error().Message().c_str());
        return;
      }
      if (*n == 0) break;
    }
    (void)s->Close();
    auto t1 = Clock::now();
    Run("tar -cf - -C " + fx.tree + " . | cat >/dev/null");
    auto t2 = Clock::now();
    ours_s += Seconds(t0, t1);
    tar_s += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t0, t1));
  }
  state.counters["ours_s"] = ours_s / state.iterations();
  state.counters["tar_s"] = tar_s / state.iterations();
  state.counters["speed_vs_tar"] = tar_s / ours_s;
}
BENCHMARK(BM_PackVsGnuTar)->UseManualTime()->Unit(benchmark::kMillisecond);

// A process started by UnpackMemory unpacks the tarball named in kChildTgz into kChildOut,
// prints its VmHWM (KiB) and exits; see main.
constexpr const char* kChildTgz = "DOVEVAV_SOURCE_BENCH_TGZ";
constexpr const char* kChildOut = "DOVEVAV_SOURCE_BENCH_OUT";

// Memory of a fresh process that unpacks `tgz` into `out` and exits: this executable started
// again, so that neither the benchmark's own pages (a forked child shares them) nor its peak
// (ru_maxrss keeps the parent's across fork and exec) count. Pss and USS are sampled every
// 2 ms while it runs.
ProcMemory UnpackMemory(const std::string& tgz, const std::string& out) {
  Clean(out);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::setenv(kChildTgz, tgz.c_str(), 1);
  ::setenv(kChildOut, out.c_str(), 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "source_bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv(kChildTgz);
  ::unsetenv(kChildOut);
  ::close(fds[1]);
  if (pid < 0) std::abort();
  ProcMemory m;
  int status = 0;
  for (;;) {
    ProcMemory now;
    if (ReadProcMemory(std::to_string(pid), &now)) {
      m.pss_kib = std::max(m.pss_kib, now.pss_kib);
      m.uss_kib = std::max(m.uss_kib, now.uss_kib);
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) std::abort();
    ::usleep(2000);
  }
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) {
    std::fprintf(stderr, "source_bench: the unpacking process failed\n");
    std::abort();
  }
  m.hwm_kib = std::atol(buf);
  return m;
}

// The child's side: unpack, then print the peak resident memory from /proc/self/status.
int UnpackChild(const char* tgz, const char* out) {
  {
    FileReader r(tgz);
    auto res = dovevav::source::Unpack(r, FetchRequest{"", "", "", out, ""});
    if (!res.ok()) {
      std::fprintf(stderr, "source_bench: unpack: %s\n", res.error().Message().c_str());
      return 1;
    }
  }
  ProcMemory m;
  (void)ReadProcMemory("self", &m);
  if (m.hwm_kib == 0) return 1;
  std::printf("%ld\n", m.hwm_kib);
  return 0;
}

void BM_UnpackPeakRss(benchmark::State& state) {
  auto& fx = Fix();
  const std::string out = fx.base + "/out-rss";
  ProcMemory m1, m4;
  for (auto _ : state) {
    m1 = UnpackMemory(fx.tgz, out);
    m4 = UnpackMemory(fx.tgz4, out);
  }
  state.counters["rss_kib_1x"] = static_cast<double>(m1.hwm_kib);
  state.counters["rss_kib_4x"] = static_cast<double>(m4.hwm_kib);
  state.counters["pss_kib_1x"] = static_cast<double>(m1.pss_kib);
  state.counters["pss_kib_4x"] = static_cast<double>(m4.pss_kib);
  state.counters["uss_kib_1x"] = static_cast<double>(m1.uss_kib);
  state.counters["uss_kib_4x"] = static_cast<double>(m4.uss_kib);
  state.counters["tgz_mib_1x"] = static_cast<double>(fs::file_size(fx.tgz)) / (1 << 20);
  state.counters["tgz_mib_4x"] = static_cast<double>(fs::file_size(fx.tgz4)) / (1 << 20);
  Clean(out);
}
BENCHMARK(BM_UnpackPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Benchmark's own main, but a process started by UnpackMemory unpacks and exits instead.
int main(int argc, char** argv) {
  const char* tgz = std::getenv(kChildTgz);
  const char* out = std::getenv(kChildOut);
  if (tgz != nullptr && out != nullptr) return UnpackChild(tgz, out);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
