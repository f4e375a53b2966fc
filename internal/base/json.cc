#include "internal/base/json.h"

#include <cmath>
#include <cstdint>

#include "internal/base/strings.h"

namespace dovevav::base {

namespace {
template <typename J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

// The first non-finite float in `v` ("NaN", "+Inf", "-Inf"), or "": JSON has no such numbers
// and nlohmann would write them as null, silently changing what is stored.
template <typename J>
std::string NonFinite(const J& v) {
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return "";
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (std::string bad = NonFinite(e); !bad.empty()) return bad;
    }
  }
  return "";
}

template <typename J>
Result<std::string> Dump(const J& v, int indent, bool newline) {
  if (std::string bad = NonFinite(v); !bad.empty()) {
    return Errorf("json: unsupported value: {}", bad);
  }
  try {
    std::string out = v.dump(indent);
    if (newline) out += '\n';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}
}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::string JsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool JsonReader::Decode(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool JsonReader::Decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool JsonReader::Decode(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

Error FieldRef::Mismatch(std::string_view got, std::string_view want) const {
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", got, record, key, want);
}

Error NotAnObject(const Json& v, std::string_view qualified) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", JsonTypeName(v), qualified);
}

Error FreeFormObjectCodec::Read(const Json& v, Json& out, const FieldRef& f) const {
  if (!v.is_object()) return f.Mismatch(JsonTypeName(v), "map[string]any");
  out = v;
  return {};
}

OrderedJson JsonFloat(double v) {
  // 2^53: beyond it not every integer is a double, and the float form is what peers print.
  constexpr double kExact = 9007199254740992.0;
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) <= kExact) {
    return static_cast<int64_t>(v);
  }
  return v;
}

OrderedJson ObjectJson(const Json& v) {
  if (!v.is_object()) return OrderedJson::object();
  // Json keeps its members sorted, so the converted object is in sorted order.
  return OrderedJson(v);
}

Result<std::string> DumpIndented(const Json& v) { return Dump(v, 2, true); }
Result<std::string> DumpIndented(const OrderedJson& v) { return Dump(v, 2, true); }
Result<std::string> DumpCompact(const Json& v) { return Dump(v, -1, false); }
Result<std::string> DumpCompact(const OrderedJson& v) { return Dump(v, -1, false); }

}  // namespace dovevav::base
