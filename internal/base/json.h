// Lenient JSON reading in the house style: unknown members are ignored, missing members keep
// their defaults, a JSON null leaves the field as it was, and member names match without
// regard to ASCII case (an exact match is preferred). Type mismatches are errors naming
// the field. Parse errors from nlohmann are turned into Errors, never thrown.
//
//   base::JsonReader r(obj, "Config");
//   r.Get("controlPlaneUrl", cfg.control_plane_url);
//   r.Get("heartbeatIntervalSec", cfg.heartbeat_interval_sec);
//   if (auto err = r.Err()) return err;
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/result.h"

namespace dovevav::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole JSON document. Trailing non-space bytes are an error.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);
// Parses the JSON document at the start of `text`; whatever follows it is not read.
Result<Json> ParseFirstJson(std::string_view text);

// The member named `name` (exact match first, then ASCII case-insensitive), or nullptr.
// `obj` that is not an object has no members.
const Json* FindMember(const Json& obj, std::string_view name);

// The JSON type name as Go reports it in unmarshal errors ("string", "number", "bool",
// "array", "object").
std::string JsonTypeName(const Json& v);

// Where a value sits, for error texts: record (unqualified) and key.
struct FieldRef {
  std::string_view record;
  std::string_view key;

  // "json: cannot unmarshal <got> into field <record>.<key> of type <want>"
  Error Mismatch(std::string_view got, std::string_view want) const;
};

// Decodes one member value (never null) with the codec its type gets by default
// (json_record.h): scalars, containers, nested records.
template <typename T>
Error ReadMember(const Json& v, T& out, const FieldRef& f);

class JsonReader {
 public:
  // `record` names the record in error texts ("json: cannot unmarshal string into field
  // Config.heartbeatIntervalSec of type int").
  JsonReader(const Json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  // Reads the member into `out` when present and not null; records the first error.
  // Nested records (types with FromJson/ToJson overloads), optional records and lists of
  // records are decoded by their own readers.
  template <typename T>
  JsonReader& Get(std::string_view name, T& out) {
    if (err_) return *this;
    const Json* v = FindMember(obj_, name);
    if (v == nullptr || v->is_null()) return *this;
    err_ = ReadMember(*v, out, FieldRef{record_, name});
    return *this;
  }

  // The member's raw JSON value (for nested records decoded by their own reader).
  const Json* Member(std::string_view name) const { return FindMember(obj_, name); }

  Error Err() const { return err_; }
  // Records an error (for checks the caller makes itself), unless one is already recorded.
  void Fail(Error e) {
    if (!err_ && e) err_ = std::move(e);
  }

  // Decoders, public so that nested containers and callers can reuse them.
  static bool Decode(const Json& v, std::string& out);
  static bool Decode(const Json& v, bool& out);
  static bool Decode(const Json& v, double& out);
  static bool Decode(const Json& v, Json& out) {
    out = v;
    return true;
  }
  template <typename T>
  static std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, bool> Decode(
      const Json& v, T& out) {
    if (!v.is_number()) return false;
    if (v.is_number_integer()) {
      if constexpr (std::is_signed_v<T>) {
        if (v.is_number_unsigned()) {
          const auto u = v.get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
          out = static_cast<T>(u);
          return true;
        }
        const auto i = v.get<int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(i);
      } else {
        if (!v.is_number_unsigned()) return false;
        const auto u = v.get<uint64_t>();
        if (u > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(u);
      }
      return true;
    }
    // A float is accepted only when it is integral and in range (Go rejects 1.5 for int).
    const double d = v.get<double>();
    // The upper bound is max+1 (a power of two, exact as a double) and is itself out of
    // range: 2^63 passes "d > (double)INT64_MAX" since that bound rounds up to 2^63.
    if (std::floor(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      return false;
    }
    out = static_cast<T>(d);
    return true;
  }
  template <typename T>
  static bool Decode(const Json& v, std::optional<T>& out) {
    T tmp{};
    if (!Decode(v, tmp)) return false;
    out = std::move(tmp);
    return true;
  }
  template <typename T>
  static bool Decode(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return false;
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (!e.is_null() && !Decode(e, item)) return false;
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return true;
  }
  template <typename T>
  static bool Decode(const Json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return false;
    std::map<std::string, T> tmp;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T item{};
      if (!it.value().is_null() && !Decode(it.value(), item)) return false;
      tmp[it.key()] = std::move(item);
    }
    out = std::move(tmp);
    return true;
  }

  // The Go type name of T in mismatch errors ("string", "int", "float64"; "value" for
  // containers).
  template <typename T>
  static std::string TypeName() {
    if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_floating_point_v<T>)
      return "float64";
    else if constexpr (std::is_integral_v<T>)
      return std::is_signed_v<T> ? "int" : "uint";
    else
      return "value";
  }

 private:
  const Json& obj_;
  std::string record_;
  Error err_;
};

// Serialises with two-space indentation and a final newline, as every indented file is
// written. Invalid UTF-8 in strings is an error, not an exception; so is a NaN or infinity
// ("json: unsupported value: NaN", "+Inf", "-Inf"), never written as null.
Result<std::string> DumpIndented(const Json& v);
Result<std::string> DumpIndented(const OrderedJson& v);
// Compact serialisation (no spaces) as sent on the wire.
Result<std::string> DumpCompact(const Json& v);
Result<std::string> DumpCompact(const OrderedJson& v);

}  // namespace dovevav::base

#include "internal/base/json_record.h"  // IWYU pragma: export
