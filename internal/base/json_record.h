// Records whose JSON keys are written once: each record type has ONE field table (key,
// member, omit rule, codec of the member's type) that drives both its reader and its writer,
// so the two can never disagree on a key, an order or an omission.
//
// Reading is lenient in the house style (see json.h): unknown members are ignored, names
// match without regard to ASCII case with an exact match preferred, missing or null members
// keep the field's current value, the first type mismatch is the error (naming record.key).
// Writing emits the members in table order, absent optionals as null, lists as [] (never
// omitted unless the field says so), floats in the peers' form (JsonFloat) and free-form
// objects with sorted keys.
//
// Adding a record (in its package's .cc; the header declares ToJson/FromJson as usual):
//
//   constexpr auto kPortMapping = base::JsonRecord<PortMapping>(
//       "docker.PortMapping",                                  // qualified name, for errors
//       base::Field("hostPort", &PortMapping::HostPort),
//       base::Field("containerPort", &PortMapping::ContainerPort),
//       base::Field("protocol", &PortMapping::Protocol, base::Omit::kEmpty),
//       base::Field("labels", &PortMapping::Labels, base::Omit::kNever, base::kFreeFormObject));
//
//   base::OrderedJson ToJson(const PortMapping& v) { return kPortMapping.Write(v); }
//   base::Error FromJson(const base::Json& j, PortMapping& out) {
//     return kPortMapping.Read(j, out);
//   }
//
// Member types understood without a codec argument: std::string, bool, integers, double,
// base::Json (any value), std::optional / std::vector / std::map<std::string, ...> of those,
// std::array<T, N> (a fixed-size array: extra elements ignored, missing ones kept), and any
// record (a type with ADL-visible FromJson/ToJson overloads), also as optional and vector.
// A member needing another form takes a codec: a type with
//   Error Read(const Json& v, M& out, const FieldRef& f) const;  // v is never null
//   OrderedJson Write(const M& v) const;
//   bool Empty(const M& v) const;                                 // for Omit::kEmpty
//
// Thread-safe: tables are immutable values, built at compile time (constexpr), so no
// static-initialisation order can observe one half-built.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace dovevav::base {

// A float as the peers write it: whole numbers up to 2^53 carry no fraction ("15", not
// "15.0"). Non-finite values stay floats so that serialising them can be refused upstream.
OrderedJson JsonFloat(double v);

// A free-form object written with sorted keys; anything but an object is written as {}.
OrderedJson ObjectJson(const Json& v);

// "json: cannot unmarshal <kind> into Go value of type <qualified>": the error for a record
// whose JSON is not an object (qualified is "package.Record").
Error NotAnObject(const Json& v, std::string_view qualified);

// When a member is left out of the written object.
enum class Omit {
  kNever,  // always written (absent optionals as null, empty lists as [])
  kEmpty,  // left out when empty: "", 0, false, empty list/map, absent optional
};

namespace json_internal {

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(FromJson(std::declval<const Json&>(), std::declval<T&>())),
                               decltype(ToJson(std::declval<const T&>()))>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// The generic "empty" of Omit::kEmpty.
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null() || (v.is_structured() && v.empty());
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// Writes a plain value (scalars and containers of scalars or records).
template <typename T>
OrderedJson WriteValue(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return JsonFloat(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return WriteValue(*v);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(WriteValue(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, e] : v) o[k] = WriteValue(e);
    return o;
  } else if constexpr (IsRecord<T>::value) {
    return OrderedJson(ToJson(v));
  } else {
    return OrderedJson(v);
  }
}

}  // namespace json_internal

// Scalars, base::Json, and optionals/vectors/maps of them: read as JsonReader reads them.
template <typename T>
struct ValueCodec {
  Error Read(const Json& v, T& out, const FieldRef& f) const {
    if (JsonReader::Decode(v, out)) return {};
    std::string got = JsonTypeName(v);
    if (v.is_number()) got = "number " + v.dump();
    return f.Mismatch(got, JsonReader::TypeName<T>());
  }
  OrderedJson Write(const T& v) const { return json_internal::WriteValue(v); }
  bool Empty(const T& v) const { return json_internal::IsEmpty(v); }
};

// A nested record: its own FromJson/ToJson (found by argument-dependent lookup).
template <typename T>
struct RecordCodec {
  Error Read(const Json& v, T& out, const FieldRef&) const { return FromJson(v, out); }
  OrderedJson Write(const T& v) const { return OrderedJson(ToJson(v)); }
  bool Empty(const T&) const { return false; }
};

// An optional record: null when absent; a present member replaces the value.
template <typename T>
struct OptionalRecordCodec {
  Error Read(const Json& v, std::optional<T>& out, const FieldRef&) const {
    T tmp{};
    if (Error err = FromJson(v, tmp)) return err;
    out = std::move(tmp);
    return {};
  }
  OrderedJson Write(const std::optional<T>& v) const {
    return v ? OrderedJson(ToJson(*v)) : OrderedJson(nullptr);
  }
  bool Empty(const std::optional<T>& v) const { return !v.has_value(); }
};

// A list of records: null elements are default records.
template <typename T>
struct RecordListCodec {
  Error Read(const Json& v, std::vector<T>& out, const FieldRef& f) const {
    if (!v.is_array()) return f.Mismatch(JsonTypeName(v), "array");
    std::vector<T> tmp;
    tmp.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (!e.is_null()) {
        if (Error err = FromJson(e, item)) return err;
      }
      tmp.push_back(std::move(item));
    }
    out = std::move(tmp);
    return {};
  }
  OrderedJson Write(const std::vector<T>& v) const { return json_internal::WriteValue(v); }
  bool Empty(const std::vector<T>& v) const { return v.empty(); }
};

// A fixed-size array: extra elements are ignored, missing or null ones keep their value.
template <typename T, size_t N>
struct FixedArrayCodec {
  Error Read(const Json& v, std::array<T, N>& out, const FieldRef& f) const {
    if (!v.is_array()) {
      return f.Mismatch(JsonTypeName(v), "[" + std::to_string(N) + "]" + JsonReader::TypeName<T>());
    }
    for (size_t i = 0; i < v.size() && i < N; ++i) {
      const Json& e = v[i];
      if (e.is_null()) continue;
      if (!JsonReader::Decode(e, out[i])) {
        return f.Mismatch(JsonTypeName(e), JsonReader::TypeName<T>());
      }
    }
    return {};
  }
  OrderedJson Write(const std::array<T, N>& v) const { return json_internal::WriteValue(v); }
  bool Empty(const std::array<T, N>&) const { return false; }
};

// A free-form object (base::Json): read only from an object (or null, which keeps the
// value); written with sorted keys, anything but an object as {}; empty unless it is an
// object with members.
struct FreeFormObjectCodec {
  Error Read(const Json& v, Json& out, const FieldRef& f) const;
  OrderedJson Write(const Json& v) const { return ObjectJson(v); }
  bool Empty(const Json& v) const { return !v.is_object() || v.empty(); }
};
inline constexpr FreeFormObjectCodec kFreeFormObject{};

// The codec a member type gets when the field names none.
template <typename T>
constexpr auto DefaultCodec() {
  using namespace json_internal;
  if constexpr (IsRecord<T>::value) {
    return RecordCodec<T>{};
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsRecord<typename T::value_type>::value) {
      return OptionalRecordCodec<typename T::value_type>{};
    } else {
      return ValueCodec<T>{};
    }
  } else if constexpr (IsVector<T>::value) {
    if constexpr (IsRecord<typename T::value_type>::value) {
      return RecordListCodec<typename T::value_type>{};
    } else {
      return ValueCodec<T>{};
    }
  } else if constexpr (IsStdArray<T>::value) {
    return FixedArrayCodec<typename T::value_type, std::tuple_size_v<T>>{};
  } else {
    return ValueCodec<T>{};
  }
}

// One row of a field table.
template <typename R, typename M, typename C>
struct JsonFieldSpec {
  std::string_view key;
  M R::*member;
  Omit omit;
  C codec;
};

template <typename R, typename M>
constexpr auto Field(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return JsonFieldSpec<R, M, decltype(DefaultCodec<M>())>{key, member, omit, DefaultCodec<M>()};
}
template <typename R, typename M, typename C>
constexpr auto Field(std::string_view key, M R::*member, Omit omit, C codec) {
  return JsonFieldSpec<R, M, C>{key, member, omit, codec};
}

template <typename T>
Error ReadMember(const Json& v, T& out, const FieldRef& f) {
  return DefaultCodec<T>().Read(v, out, f);
}

// A record's field table: its qualified name ("package.Record") and its fields in written
// order (reading visits them in the same order, so the first error is the first field's).
template <typename R, typename... Fs>
class JsonRecordTable {
 public:
  constexpr JsonRecordTable(std::string_view qualified, Fs... fields)
      : qualified_(qualified),
        name_(qualified.substr(
            qualified.rfind('.') == std::string_view::npos ? 0 : qualified.rfind('.') + 1)),
        fields_(std::move(fields)...) {}

  // Decodes `j` into `out` leniently; `out` keeps what `j` does not mention. On error `out`
  // may hold the fields decoded before the failing one.
  Error Read(const Json& j, R& out) const {
    if (!j.is_object()) return NotAnObject(j, qualified_);
    Error err;
    std::apply([&](const auto&... f) { (ReadOne(j, f, out, err) && ...); }, fields_);
    return err;
  }

  OrderedJson Write(const R& v) const {
    OrderedJson j = OrderedJson::object();
    std::apply([&](const auto&... f) { (WriteOne(f, v, j), ...); }, fields_);
    return j;
  }

  std::string_view Name() const { return name_; }

 private:
  template <typename F>
  bool ReadOne(const Json& j, const F& f, R& out, Error& err) const {
    const Json* v = FindMember(j, f.key);
    if (v == nullptr || v->is_null()) return true;
    err = f.codec.Read(*v, out.*(f.member), FieldRef{name_, f.key});
    return !err;
  }
  template <typename F>
  void WriteOne(const F& f, const R& v, OrderedJson& j) const {
    const auto& m = v.*(f.member);
    if (f.omit == Omit::kEmpty && f.codec.Empty(m)) return;
    j[std::string(f.key)] = f.codec.Write(m);
  }

  std::string_view qualified_;
  std::string_view name_;
  std::tuple<Fs...> fields_;
};

template <typename R, typename... Fs>
constexpr JsonRecordTable<R, Fs...> JsonRecord(std::string_view qualified, Fs... fields) {
  return JsonRecordTable<R, Fs...>(qualified, std::move(fields)...);
}

}  // namespace dovevav::base
