// Throughput of Redactor::Line over 16 MiB of agent-like log text that holds no secret, with
// 0, 100 and 10,000 known values, next to `grep -F -f <values>` over the same bytes measured
// in the same run (counter grep_MB/s, from grep's CPU time; the benchmark's own rates are per
// CPU second too, which keeps the comparison fair on a busy machine).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/protocol/ids.h"
#include "internal/redact/redactor.h"

namespace {

using dovevav::redact::Redactor;

constexpr size_t kTextSize = size_t{16} << 20;

std::string RandomToken(std::mt19937_64& rng, size_t len, std::string_view alphabet) {
  std::string s(len, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kCrockford = dovevav::protocol::kULIDAlphabet;

// Lines like the agent writes and relays: JSON records, text records, build output and
// proxy access lines, with identifiers, paths, numbers and hashes.
const std::string& LogText() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    const char* msgs[] = {"command finished",          "flush batch sent",
                          "spool segment rotated",     "heartbeat sent",
                          "deploy step completed",     "health probe passed",
                          "telemetry snapshot queued", "stream reconnected"};
    const char* build[] = {
        "Step 4/11 : RUN npm ci --omit=dev",
        " ---> Running in 3f2a9c1b7d44",
        "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory.",
        "added 412 packages, and audited 413 packages in 9s",
        "Successfully built 9c1e2f3a4b5d",
        "#12 [build 5/7] COPY --from=deps /app/node_modules ./node_modules",
        "#14 exporting layers 0.8s done"};
    std::string out;
    out.reserve(kTextSize + 1024);
    int n = 0;
    while (out.size() < kTextSize) {
      const std::string id = RandomToken(rng, 26, kCrockford);
      switch (n++ % 4) {
        case 0:
          out += "{\"time\":\"2026-03-14T09:26:53.589+01:00\",\"level\":\"INFO\",\"msg\":\"";
          out += msgs[rng() % 8];
          out += "\",\"commandId\":\"cmd_" + id + "\",\"applicationId\":\"app_" +
                 RandomToken(rng, 26, kCrockford) +
                 "\",\"durationMs\":" + std::to_string(rng() % 5000) + ",\"lane\":\"control\"}\n";
          break;
        case 1:
          out += "time=2026-03-14T09:26:53.590+01:00 level=WARN msg=\"";
          out += msgs[rng() % 8];
          out += "\" deploymentId=dep_" + id + " image=sha256:" + RandomToken(rng, 64, kHex) +
                 " error=\"dial unix /var/run/docker.sock: connect: connection refused\"\n";
          break;
        case 2:
          out += build[rng() % 7];
          out += "\n";
          break;
        default:
          out += "127.0.0.1 - - [14/Mar/2026:09:26:53 +0100] \"GET /api/v1/items/" +
                 std::to_string(rng() % 100000) +
                 "?page=2 HTTP/1.1\" 200 5120 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n";
      }
    }
    return out;
  }();
  return text;
}

std::vector<std::string> Secrets(size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0:
        v.push_back(RandomToken(rng, 16 + rng() % 33, kAlnum));
        break;
      case 1:
        v.push_back(RandomToken(rng, 32 + rng() % 33, kHex));
        break;
      default:
        v.push_back("pw-" + RandomToken(rng, 12 + rng() % 12, kAlnum));
        break;
    }
  }
  return v;
}

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/redact_bench_" +
         std::to_string(::getpid()) + "_" + name;
}

// MB/s of `grep -F -c -f values` over the text (the best of three runs); -c keeps grep
// scanning the whole input whatever its output is.
double GrepMBps(size_t nvalues) {
  static std::map<size_t, double> cache;
  if (auto it = cache.find(nvalues); it != cache.end()) return it->second;
  const std::string text_path = TempPath("text");
  const std::string values_path = TempPath("values");
  std::ofstream(text_path, std::ios::binary) << LogText();
  {
    std::ofstream values(values_path, std::ios::binary);
    for (const std::string& v : Secrets(nvalues)) values << v << '\n';
  }
  const std::string cmd = "LC_ALL=C grep -F -c -f '" + values_path + "' '" + text_path + "'";
  // CPU time of the children (grep and its shell), comparable with the CPU-time rates that
  // the benchmarks report on a shared machine.
  auto children_cpu = [] {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double start = children_cpu();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) break;
    char buf[64];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
    }
    ::pclose(p);
    best = std::min(best, children_cpu() - start);
  }
  std::remove(text_path.c_str());
  std::remove(values_path.c_str());
  return cache[nvalues] = static_cast<double>(LogText().size()) / 1e6 / best;
}

void Report(benchmark::State& state, size_t nvalues) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LogText().size()));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * LogText().size()) / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["grep_MB/s"] = GrepMBps(nvalues);
}

// The whole text as one string, moved in and out: a text without a match is never copied.
void BM_LineWhole(benchmark::State& state) {
  const size_t nvalues = static_cast<size_t>(state.range(0));
  Redactor r;
  r.Add(Secrets(nvalues));
  std::string text = LogText();
  text = r.Line(std::move(text));  // builds the automaton outside the timed loop
  for (auto _ : state) {
    text = r.Line(std::move(text));
    benchmark::DoNotOptimize(text.data());
  }
  if (text != LogText()) state.SkipWithError("the text changed");
  Report(state, nvalues);
}

// One call per log line, as the log handler calls it.
void BM_LinePerLine(benchmark::State& state) {
  const size_t nvalues = static_cast<size_t>(state.range(0));
  Redactor r;
  r.Add(Secrets(nvalues));
  const std::string& text = LogText();
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text.data() + at, end - at);
    at = end;
  }
  (void)r.LineIfChanged(lines.front());
  size_t changed = 0;
  for (auto _ : state) {
    for (std::string_view line : lines) changed += r.LineIfChanged(line).has_value();
  }
  if (changed != 0) state.SkipWithError("a line changed");
  Report(state, nvalues);
}

BENCHMARK(BM_LineWhole)->Arg(0)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinePerLine)->Arg(0)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
