// The container engine's JSON answers on arbitrary bytes, read as the client reads them
// (first JSON value of the body, then the record): container lists, inspections, stats
// samples, image inspections and creation answers. Checked besides "no crash": a body that is
// one whole JSON document decodes to exactly that document; the memory in use derived from a
// stats sample is never negative (and its arithmetic never overflows: UBSan watches).
//
// The first byte picks the reader (its value modulo the number of readers, in the order of
// kReaders: 0 the first-value reader against the whole-document parser, 1 container list,
// 2 inspection, 3 stats, 4 image inspection, 5 creation answer); the rest is the body. New
// readers go at the end: the seeds name theirs by position (scripts/fuzz-seed.sh).
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/docker/decode.h"
#include "internal/docker/records.h"

namespace {

using namespace dovevav;
using fuzz::Check;

void FirstValue(const std::string& body) {
  if (auto whole = base::ParseJson(body); whole.ok()) {
    auto first = docker::internal::DecodeFirst(body);
    Check(first.ok() && *first == *whole, "a whole document decoded to something else");
  }
}

void List(const std::string& body) {
  auto list =
      docker::internal::DecodeBody<std::vector<docker::Container>>(body, "/containers/json");
  if (list.ok()) {
    for (const auto& c : *list) (void)c.Name();
  }
}

void Inspect(const std::string& body) {
  if (auto in = docker::internal::DecodeBody<docker::Inspect>(body, "/containers/x/json");
      in.ok()) {
    for (const int port : {80, 8080}) (void)in->HostPort(port);
  }
}

void Stats(const std::string& body) {
  if (auto st = docker::internal::DecodeBody<docker::Stats>(body, "/containers/x/stats"); st.ok()) {
    const int64_t used = st->MemoryUsed();
    Check(used >= 0, "memory in use is negative");
  }
}

void Image(const std::string& body) {
  (void)docker::internal::DecodeBody<docker::ImageInspect>(body, "/images/x/json");
}

void Create(const std::string& body) {
  (void)docker::internal::DecodeBody<docker::CreateResponse>(body, "/containers/create");
}

using Reader = void (*)(const std::string&);
constexpr Reader kReaders[] = {FirstValue, List, Inspect, Stats, Image, Create};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReaders[data[0] % std::size(kReaders)](body);
  return 0;
}
