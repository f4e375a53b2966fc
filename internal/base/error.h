// Package base: the error value shared by every layer.
//
// An Error is either nil (no error: default-constructed) or a chain of nodes, each with its
// own text and an optional wrapped cause. Wrapping reads as one line from the outermost
// context to the root cause ("read config /x: open /x: permission denied"). Sentinels are
// errors whose identity is compared through every layer of wrapping with Is(). Typed
// details (an HTTP status, an errno) ride on a node and are found again with As<T>().
//
// Errors are immutable values and safe to copy and share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dovevav::base {

// A typed payload carried by an error node; found again with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil: no error

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A sentinel: an error whose identity Is() recognises through wrapping.
  static Error Sentinel(std::string text) { return New(std::move(text)); }
  // An error whose full text is `text` and whose cause is `cause` (the cause's text is
  // not appended: use this when the cause appears in the middle of the message).
  static Error WithCause(std::string text, Error cause);
  // An error that carries a typed detail.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                          Error cause = Error());

  // True when this is an error. Only a named error converts: `if (f())` reads as "if f
  // worked" and means the opposite, so a returned error is named before it is tested
  // (`if (Error err = f())`).
  explicit operator bool() const& { return node_ != nullptr; }
  explicit operator bool() const&& = delete;
  bool ok() const { return node_ == nullptr; }

  // The full text of the error ("" when nil).
  const std::string& Message() const;
  // The wrapped cause (nil when there is none).
  Error Cause() const;
  // The detail of this node only (nullptr when none).
  const ErrorDetail* Detail() const;

  // True when both refer to the same error node (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps is `target` (by identity). Is(nil, nil) is true.
bool Is(const Error& err, const Error& target);

// The first detail of type T along the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (auto* d = dynamic_cast<const T*>(e.Detail())) return d;
  }
  return nullptr;
}

// A new error from a format string: Errorf("bad value {}", v).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` with context: "<formatted>: <cause text>". Wrapping nil gives nil.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return cause;
  std::string ctx = fmt::format(f, std::forward<Args>(args)...);
  return Error::WithCause(ctx + ": " + cause.Message(), cause);
}

// Operating-system errors. The text is the C library's description with a lower-case
// first letter, as Go prints them ("no such file or directory").
class ErrnoDetail : public ErrorDetail {
 public:
  explicit ErrnoDetail(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};
Error ErrnoError(int code);
// True when the chain carries an errno detail equal to `code`.
bool IsErrno(const Error& err, int code);
// The errno carried along the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace dovevav::base

template <>
struct fmt::formatter<dovevav::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const dovevav::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
