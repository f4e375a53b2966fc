// The build stream reader on arbitrary engine output, fed in arbitrary pieces: it must never
// crash, never hold more than its line limit, and keep its log within the cap plus one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/docker/build_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dovevav::docker::BuildStreamReader;
  if (size == 0) return 0;
  // The first byte chooses the piece size, so line ends fall anywhere.
  const size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  BuildStreamReader r;
  for (size_t i = 0; i < in.size(); i += step) {
    if (!r.Feed(in.substr(i, step)).ok()) break;
  }
  (void)r.Finish();
  if (r.Result().Log.size() > BuildStreamReader::kLogCap + BuildStreamReader::kMaxLine) {
    std::abort();
  }
  return 0;
}
