// Attribute values of structured log records.
//
// A Value is a text, a number, a boolean, a duration, a point in time, an error, a JSON
// value (lists and maps) or a group of attributes. Values are built implicitly, so records
// read naturally:
//
//   log.Info("command finished", {{"commandId", id}, {"durationMs", 12},
//                                 {"probe", {{"kind", "http"}, {"port", 8080}}}});
//
// A type that can log itself (it has a LogValue() member, as protocol::Secret and
// protocol::SecretValue do) is resolved when the Value is built: a Secret becomes "***", so
// its clear text is never held by a record, whatever the redactor knows.
//
// Values are immutable and cheap to copy (groups and JSON values are shared).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace dovevav::logging {

struct Attr;

class Value;

// Types that resolve themselves to a loggable value (a masked form, a summary).
template <typename T>
concept LogValuer = requires(const T& v) {
  {v.LogValue()};
};

class Value {
 public:
  enum class Kind {
    kString,
    kInt64,
    kUint64,
    kFloat64,
    kBool,
    kDuration,
    kTime,
    kError,
    kJson,
    kGroup
  };

  Value() = default;
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}  // NOLINT: implicit by design
  Value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}        // NOLINT
  template <typename T>
  requires std::is_same_v<T, bool> Value(T b) : v_(std::in_place_type<bool>, b) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) Value(T i)
      : v_(std::in_place_type<int64_t>, i) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T u)
      : v_(std::in_place_type<uint64_t>, u) {}  // NOLINT
  template <typename T>
  requires std::is_floating_point_v<T> Value(T f) : v_(std::in_place_type<double>, f) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::in_place_type<base::Duration>, std::chrono::duration_cast<base::Duration>(d)) {}
  Value(base::SystemTime t) : v_(std::in_place_type<base::SystemTime>, t) {}   // NOLINT
  Value(base::Error e) : v_(std::in_place_type<base::Error>, std::move(e)) {}  // NOLINT
  Value(std::initializer_list<Attr> group);                                    // NOLINT
  Value(std::vector<Attr> group);                                              // NOLINT
  template <LogValuer T>
  Value(const T& v) : Value(v.LogValue()) {}  // NOLINT

  // A JSON value (a list, a map, a record): written as JSON in JSON lines (a record as a
  // nested object, not a text holding JSON), compact JSON in text lines. An ordered value (a
  // record built in its documented member order) keeps that order. Explicit because nearly
  // anything converts to a JSON value.
  static Value FromJson(const base::Json& j);
  static Value FromJson(const base::OrderedJson& j);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Accessors; each requires the matching kind.
  const std::string& String() const { return std::get<std::string>(v_); }
  int64_t Int64() const { return std::get<int64_t>(v_); }
  uint64_t Uint64() const { return std::get<uint64_t>(v_); }
  double Float64() const { return std::get<double>(v_); }
  bool Bool() const { return std::get<bool>(v_); }
  base::Duration Duration() const { return std::get<base::Duration>(v_); }
  base::SystemTime Time() const { return std::get<base::SystemTime>(v_); }
  const base::Error& Err() const { return std::get<base::Error>(v_); }
  // A JSON value's compact text.
  const std::string& JsonText() const { return *std::get<std::shared_ptr<const std::string>>(v_); }
  const std::vector<Attr>& Group() const {
    return *std::get<std::shared_ptr<const std::vector<Attr>>>(v_);
  }

  // The value's default text form: texts as they are, numbers in decimal, durations as
  // "1.5s", times in RFC 3339 with milliseconds, errors as their text, JSON compact,
  // groups as "[k=v ...]".
  std::string Text() const;

 private:
  // The order matches Kind.
  std::variant<std::string, int64_t, uint64_t, double, bool, base::Duration, base::SystemTime,
               base::Error, std::shared_ptr<const std::string>,
               std::shared_ptr<const std::vector<Attr>>>
      v_;
};

// One key/value pair of a record.
struct Attr {
  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

// A named group of attributes: Group("request", {{"method", "GET"}, {"status", 200}}).
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr(std::move(key), Value(std::move(attrs)));
}

// Go's Duration.String: "0s", "250ms", "1.5s", "2h3m4.5s".
std::string DurationText(base::Duration d);
// RFC 3339 with exactly three fractional digits and the local offset ("Z" when UTC).
std::string LogTime(base::SystemTime t);

}  // namespace dovevav::logging
