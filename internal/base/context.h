// Cancellation scopes. A Context is a cheap, copyable handle on a node of a tree: cancelling
// a node cancels every node below it; a node with a deadline cancels itself when the
// deadline passes (kDeadlineExceeded). WithoutCancel keeps the parent's values but is never
// cancelled. Blocking code either polls Done(), waits with Wait()/SleepFor(), or registers a
// callback with OnDone() that interrupts its I/O (wakes a poll, shuts a socket down).
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace dovevav::base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// t + d, saturated at the time point's range instead of overflowing (a peer's "retry after
// forever" becomes the far future, not a time in the past).
template <typename TimePoint>
TimePoint AddSaturating(TimePoint t, Duration d) {
  using Rep = typename TimePoint::duration;
  static_assert(std::is_same_v<Rep, Duration>, "nanosecond time points only");
  const auto since = t.time_since_epoch().count();
  const auto add = d.count();
  using Lim = std::numeric_limits<typename Rep::rep>;
  if (add > 0 && since > Lim::max() - add) return TimePoint::max();
  if (add < 0 && since < Lim::min() - add) return TimePoint::min();
  return t + d;
}

// Err() of a cancelled context.
extern const Error kCanceled;  // "context canceled"
// Err() of a context whose deadline passed.
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ContextState;
}

class Context;

// Unregisters an OnDone callback when destroyed. Once Reset() or the destructor returns,
// the callback is not running and never will.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept { *this = std::move(o); }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<internal::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

// Cancels the context it came with. Safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // nil while live; kCanceled or kDeadlineExceeded afterwards.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks up to `d`; true when the context ended.
  bool WaitFor(Duration d) const;

  // Runs `f` once when the context ends, on the thread that ends it (at once, on this
  // thread, when it has already ended). `f` must not block for long.
  Registration OnDone(std::function<void()> f) const;

  // The value stored under `key` by WithValue on this node or an ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  friend Context WithValue(const Context&, std::string, std::any);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context with the parent's values that is never cancelled (for clean-up work that must
// finish after its caller was cancelled).
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, std::string key, std::any value);

// Sleeps for `d` or until `ctx` ends; returns ctx.Err() when it ended first, nil otherwise.
Error SleepFor(const Context& ctx, Duration d);

}  // namespace dovevav::base
