// Small JSON helpers shared by the record readers and writers of this package: a field reader
// that also understands nested records (any type with a `FromJson(const base::Json&, T&)`
// overload), and number writing in the peers' form (integral floats without ".0").
//
// Thread-safe (no shared state).
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json.h"

namespace dovevav::protocol {

// A float as the peers write it: whole numbers carry no fraction ("15", not "15.0").
// Non-finite values are kept as floats so that serialising them can be refused upstream.
base::OrderedJson JsonFloat(double v);

// "json: cannot unmarshal <kind> into Go value of type protocol.<record>": the error for a
// document whose top level is not an object.
base::Error NotAnObject(const base::Json& v, std::string_view record);

// True when the document holds a non-finite float anywhere (those cannot be sent).
bool HasNonFiniteNumber(const base::OrderedJson& v);

// An optional value: null when absent (floats in the peers' form).
template <typename T>
base::OrderedJson OptJson(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return JsonFloat(*v);
  } else {
    return base::OrderedJson(*v);
  }
}

// A list the producer owns: always an array, [] when empty.
template <typename T>
base::OrderedJson ListJson(const std::vector<T>& v) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& e : v) {
    if constexpr (std::is_same_v<T, std::string>) {
      a.push_back(e);
    } else {
      a.push_back(ToJson(e));
    }
  }
  return a;
}

// A free-form object written with sorted keys; anything but an object is written as {}.
base::OrderedJson ObjectJson(const base::Json& v);

namespace internal {
template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(FromJson(std::declval<const base::Json&>(),
                                                 std::declval<T&>()))>> : std::true_type {};
}  // namespace internal

// JsonReader plus nested records, lists and maps of records, and optional records.
class FieldReader {
 public:
  FieldReader(const base::Json& obj, std::string record)
      : obj_(obj), record_(record), reader_(obj, std::move(record)) {}

  template <typename T>
  FieldReader& Get(std::string_view name, T& out) {
    if (err_) return *this;
    if constexpr (internal::IsRecord<T>::value) {
      const base::Json* v = base::FindMember(obj_, name);
      if (v != nullptr && !v->is_null()) Fail(FromJson(*v, out));
    } else if constexpr (IsOptionalRecord<T>::value) {
      const base::Json* v = base::FindMember(obj_, name);
      if (v != nullptr && !v->is_null()) {
        typename T::value_type tmp{};
        if (auto e = FromJson(*v, tmp)) {
          Fail(e);
        } else {
          out = std::move(tmp);
        }
      }
    } else if constexpr (IsRecordVector<T>::value) {
      const base::Json* v = base::FindMember(obj_, name);
      if (v == nullptr || v->is_null()) return *this;
      if (!v->is_array()) {
        Fail(Mismatch(name, *v, "array"));
        return *this;
      }
      T tmp;
      tmp.reserve(v->size());
      for (const auto& e : *v) {
        typename T::value_type item{};
        if (!e.is_null()) {
          if (auto err = FromJson(e, item)) {
            Fail(err);
            return *this;
          }
        }
        tmp.push_back(std::move(item));
      }
      out = std::move(tmp);
    } else {
      reader_.Get(name, out);
      if (auto e = reader_.Err()) Fail(e);
    }
    return *this;
  }

  base::Error Err() const { return err_; }
  void Fail(base::Error e) {
    if (!err_ && e) err_ = std::move(e);
  }

 private:
  template <typename T>
  struct IsOptionalRecord : std::false_type {};
  template <typename T>
  struct IsOptionalRecord<std::optional<T>> : internal::IsRecord<T> {};
  template <typename T>
  struct IsRecordVector : std::false_type {};
  template <typename T>
  struct IsRecordVector<std::vector<T>> : internal::IsRecord<T> {};

  base::Error Mismatch(std::string_view name, const base::Json& v, std::string_view want) const;

  const base::Json& obj_;
  std::string record_;
  base::JsonReader reader_;
  base::Error err_;
};

}  // namespace dovevav::protocol
