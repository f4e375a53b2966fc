#include "internal/base/json.h"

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

template <typename J>
Result<std::string> Dump(const J& v, int indent, bool newline) {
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

Error JsonReader::Mismatch(std::string_view name, const Json& v, const std::string& want) const {
  std::string got = JsonTypeName(v);
  if (v.is_number()) got = "number " + v.dump();
  return Errorf("json: cannot unmarshal {} into field {}.{} of type {}", got, record_, name, want);
}

Result<std::string> DumpIndented(const Json& v) { return Dump(v, 2, true); }
Result<std::string> DumpIndented(const OrderedJson& v) { return Dump(v, 2, true); }
Result<std::string> DumpCompact(const Json& v) { return Dump(v, -1, false); }
Result<std::string> DumpCompact(const OrderedJson& v) { return Dump(v, -1, false); }

}  // namespace dovevav::base
