// Result<T>: a value or a non-nil Error. Accessing the value of a failed result (or the
// error of a successful one) is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <utility>
#include <variant>

#include "internal/base/error.h"

namespace dovevav::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT: implicit
    if (!std::get<1>(v_)) std::abort();  // a Result never holds a nil error
  }

  bool ok() const { return v_.index() == 0; }
  // Named results only, as for Error.
  explicit operator bool() const& { return ok(); }
  explicit operator bool() const&& = delete;

  T& value() & { return Check(), std::get<0>(v_); }
  const T& value() const& { return Check(), std::get<0>(v_); }
  T&& value() && { return Check(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; nil when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  void Check() const {
    if (!ok()) std::abort();
  }
  std::variant<T, Error> v_;
};

}  // namespace dovevav::base
