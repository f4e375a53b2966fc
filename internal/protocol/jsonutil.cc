/*
 * Walks a JSON tree depth first and stops at the first NaN or infinite float it meets.
 */
#include "internal/protocol/jsonutil.h"

#include <cmath>

namespace dovevav::protocol {

bool HasNonFiniteNumber(const base::OrderedJson& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (HasNonFiniteNumber(e)) return true;
    }
  }
  return false;
}

}  // namespace dovevav::protocol
