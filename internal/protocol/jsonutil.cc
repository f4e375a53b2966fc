#include "internal/protocol/jsonutil.h"

#include <cstdint>

namespace dovevav::protocol {

base::OrderedJson JsonFloat(double v) {
  // 2^53: beyond it not every integer is a double, and the float form is what peers print.
  constexpr double kExact = 9007199254740992.0;
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) <= kExact) {
    return static_cast<int64_t>(v);
  }
  return v;
}

base::OrderedJson ObjectJson(const base::Json& v) {
  if (!v.is_object()) return base::OrderedJson::object();
  // Json keeps its members sorted, so the converted object is in sorted order.
  return base::OrderedJson(v);
}

base::Error NotAnObject(const base::Json& v, std::string_view record) {
  return base::Errorf("json: cannot unmarshal {} into Go value of type protocol.{}",
                      base::JsonTypeName(v), record);
}

bool HasNonFiniteNumber(const base::OrderedJson& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (HasNonFiniteNumber(e)) return true;
    }
  }
  return false;
}

base::Error FieldReader::Mismatch(std::string_view name, const base::Json& v,
                                  std::string_view want) const {
  return base::Errorf("json: cannot unmarshal {} into field {}.{} of type {}",
                      base::JsonTypeName(v), record_, name, want);
}

}  // namespace dovevav::protocol
