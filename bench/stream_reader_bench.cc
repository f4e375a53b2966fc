// Parse throughput of the event-stream reader: a 64 MiB stream of "command" frames whose data
// is 1 KiB of JSON, read frame by frame from memory. Reports bytes and frames per second and
// the line buffer's size at the end (it follows the longest line, not the stream's length).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/base/clock.h"
#include "internal/transport/stream.h"

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;

// A body over bytes owned elsewhere, so each iteration reads the same stream without copying.
class ViewBody : public Body {
 public:
  explicit ViewBody(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Deliver in network-sized pieces, as a socket would.
    const size_t k = std::min({n, data_.size() - pos_, size_t{16384}});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

const std::string& Stream(size_t* frames) {
  static size_t count = 0;
  static const std::string stream = [] {
    std::string json = R"({"sig":"v1=)" + std::string(88, 'A') + R"(","env":")";
    json += std::string(1024 - json.size() - 2, 'e') + "\"}";
    std::string out;
    out.reserve(64u << 20);
    while (out.size() < (64u << 20)) {
      out += "event: command\nid: " + std::to_string(count) + "\ndata: " + json + "\n\n";
      ++count;
    }
    return out;
  }();
  *frames = count;
  return stream;
}

void BM_StreamReaderParse(benchmark::State& state) {
  size_t frames = 0;
  const std::string& stream = Stream(&frames);
  size_t capacity = 0;
  for (auto _ : state) {
    Response resp;
    resp.body = std::make_shared<ViewBody>(stream);
    StreamReader reader(base::Context::Background(), resp, 45s);
    size_t n = 0;
    for (;;) {
      auto f = reader.Next();
      if (!f.ok()) break;
      benchmark::DoNotOptimize(f->Data.data());
      ++n;
    }
    if (n != frames) state.SkipWithError("frame count mismatch");
    capacity = reader.BufferCapacity();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * frames),
                                                  benchmark::Counter::kIsRate);
  state.counters["line_buffer_bytes"] = static_cast<double>(capacity);
}
BENCHMARK(BM_StreamReaderParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovevav::transport
