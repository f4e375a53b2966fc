// Package redact: removes secrets from text before it is logged or sent to the control plane.
//
// A Redactor knows two kinds of secret:
//  - known values, the exact secret strings the agent handled at run time (registered with
//    Add; strings shorter than 8 bytes are ignored because they would match innocent text),
//    found in one pass by an Aho-Corasick automaton over bytes;
//  - well-known secret shapes (vendor API keys and tokens, PostgreSQL URL credentials, JSON
//    Web Token segments), found by seven fixed RE2 patterns applied in a fixed order.
// Every match is replaced by "***redacted***".
//
// Thread-safety: every method may be called from any number of threads. Scans share a
// reader lock; Add takes the writer lock and only marks the automaton stale, and the first
// scan afterwards rebuilds it once under the writer lock.
//
// Speed: the common case is text holding no secret at all. Before the automaton runs, a
// filter over 8-byte windows (every known value is at least that long, so every match
// starts with the first 8 bytes of some value) finds the only places where a match can
// start; the automaton then runs from those places on, and text with no such place is
// neither walked nor copied. The fixed patterns run only when their literal prefix occurs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"

namespace dovevav::redact {

// The text that replaces every secret.
inline constexpr std::string_view kMask = "***redacted***";
// Known values shorter than this are ignored by Add.
inline constexpr size_t kMinValueLen = 8;

// A half-open byte range [start, end) of a text.
struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

class Automaton;

class Redactor {
 public:
  Redactor();
  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  // Registers secret strings; strings shorter than kMinValueLen and strings already known
  // are ignored. The automaton is rebuilt by the next scan.
  void Add(std::string_view value) { Add({value}); }
  void Add(std::initializer_list<std::string_view> values);
  void Add(const std::vector<std::string>& values);

  // The text with every known value and every fixed-pattern match replaced by kMask.
  // Text with nothing to redact is handed back as it came in, without a copy.
  std::string Line(std::string text) const;
  // As Line, but nullopt when the text has nothing to redact (nothing is copied then).
  std::optional<std::string> LineIfChanged(std::string_view text) const;

  // The number of known values.
  size_t Size() const;

  // The merged spans of known values in `text`, in order (exposed for tests).
  std::vector<Span> KnownSpans(std::string_view text) const;

 private:
  template <typename It>
  void AddRange(It first, It last);
  // Appends the spans of known values in `text` (rebuilding the automaton first if needed).
  void ScanKnown(std::string_view text, std::vector<Span>& spans) const;

  mutable base::SharedMutex mu_;
  std::unordered_set<std::string> values_ GUARDED_BY(mu_);
  // The automaton over `values_`; null until the first build. Replaced whole by a rebuild.
  mutable std::unique_ptr<const Automaton> nodes_ GUARDED_BY(mu_);
  mutable bool compiled_ GUARDED_BY(mu_) = false;
};

// Merges sorted-or-not spans: overlapping or touching spans become one. Stable insertion
// sort by start, then one pass (exposed for tests).
std::vector<Span> MergeSpans(std::vector<Span> spans);

}  // namespace dovevav::redact
