// The container engine's JSON answers on arbitrary bytes, read as the client reads them
// (first JSON value of the body, then the record): container lists, inspections, stats
// samples, image inspections and creation answers. Checked besides "no crash": a body that is
// one whole JSON document decodes to exactly that document; the memory in use derived from a
// stats sample is never negative (and its arithmetic never overflows: UBSan watches).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/docker/decode.h"
#include "internal/docker/records.h"

namespace {

using namespace dovevav;
using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dovevav::docker;
  const std::string body(reinterpret_cast<const char*>(data), size);

  if (auto whole = base::ParseJson(body); whole.ok()) {
    auto first = internal::DecodeFirst(body);
    Check(first.ok() && *first == *whole, "a whole document decoded to something else");
  }

  if (auto list = internal::DecodeBody<std::vector<Container>>(body, "/containers/json");
      list.ok()) {
    for (const auto& c : *list) (void)c.Name();
  }
  if (auto in = internal::DecodeBody<Inspect>(body, "/containers/x/json"); in.ok()) {
    for (const int port : {80, 8080}) (void)in->HostPort(port);
  }
  if (auto st = internal::DecodeBody<Stats>(body, "/containers/x/stats"); st.ok()) {
    const int64_t used = st->MemoryUsed();
    Check(used >= 0, "memory in use is negative");
  }
  (void)internal::DecodeBody<ImageInspect>(body, "/images/x/json");
  (void)internal::DecodeBody<CreateResponse>(body, "/containers/create");
  return 0;
}
