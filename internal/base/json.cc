#include "internal/base/json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/strings.h"

namespace dovevav::base {

namespace {
// nlohmann's document builder, told not to throw, with the text of the first error kept: a
// thrown exception per rejected input is the largest cost of reading untrusted text (frames,
// engine answers, files), and callers show the library's own text.
template <typename J>
class DomBuilder {
 public:
  explicit DomBuilder(J& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    if (error_.empty()) error_ = e.what();
    return dom_.parse_error(at, token, e);
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::string error_;
};

// `whole`: bytes after the document other than white space are an error; else not read.
template <typename J>
Result<J> Parse(std::string_view text, bool whole) {
  J out;
  DomBuilder<J> builder(out);
  if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                    whole)) {
    return Error::New(builder.error());
  }
  return out;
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

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text, true); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  return Parse<OrderedJson>(text, true);
}
Result<Json> ParseFirstJson(std::string_view text) { return Parse<Json>(text, false); }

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
