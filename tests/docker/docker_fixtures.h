// Small builders the engine client's tests share.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/docker/client.h"

namespace dovevav::docker::fixtures {

inline const base::Context kBg = base::Context::Background();

inline CreateConfig ImageOnly(std::string image) {
  CreateConfig c;
  c.Image = std::move(image);
  return c;
}

inline BuildOptions Tagged(std::string tag) {
  BuildOptions o;
  o.tag = std::move(tag);
  return o;
}

inline Container Named(std::vector<std::string> names) {
  Container c;
  c.Names = std::move(names);
  return c;
}

// A build context reader over a string, handing out at most `step` bytes at a time.
inline BodyReader StringReader(std::string data, size_t step = std::numeric_limits<size_t>::max()) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, step](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

}  // namespace dovevav::docker::fixtures
