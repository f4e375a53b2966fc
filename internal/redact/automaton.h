// The Aho-Corasick automaton of a Redactor: immutable once built, so any number of threads
// may scan with it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/redactor.h"

namespace dovevav::redact {

class Automaton {
 public:
  // Builds the automaton over `values` (each at least kMinValueLen bytes long).
  explicit Automaton(const std::vector<std::string_view>& values);

  // Appends [i - L + 1, i + 1) for every byte position i where a known value of length L
  // (the longest one) ends, in order of i.
  void Scan(std::string_view text, std::vector<Span>& spans) const;

  size_t NodeCount() const { return fail_.size(); }

 private:
  static constexpr uint32_t kRoot = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  uint32_t Child(uint32_t node, uint8_t b) const;
  uint32_t Next(uint32_t node, uint8_t b) const;
  // The first position >= from where an 8-byte window equals the start of a known value.
  size_t NextCandidate(const char* p, size_t from, size_t n) const;
  bool HasPrefix(uint64_t window) const;

  // The trie, children stored contiguously per node and sorted by byte: the children of
  // node v are edge_byte_/edge_child_[edge_begin_[v] .. edge_begin_[v + 1]).
  std::vector<uint32_t> edge_begin_;
  std::vector<uint8_t> edge_byte_;
  std::vector<uint32_t> edge_child_;
  std::vector<uint32_t> fail_;
  // Length of the longest known value that is a suffix of the path to the node (0: none).
  std::vector<uint32_t> output_;
  std::vector<uint32_t> depth_;
  std::array<uint32_t, 256> root_next_{};  // the root's children, kRoot where there is none

  // The start filter: a bitmap over hashes of the first 8 bytes of every value, then an
  // exact open-addressing set of those 8-byte prefixes.
  unsigned filter_shift_ = 0;
  std::vector<uint64_t> filter_;
  std::vector<uint64_t> prefix_slots_;
  uint64_t prefix_empty_ = 0;  // a key that is not a prefix, marking empty slots
  uint64_t prefix_mask_ = 0;
};

}  // namespace dovevav::redact
