// Small builders the engine client's tests share.
#pragma once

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

}  // namespace dovevav::docker::fixtures
