#include "internal/redact/automaton.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

namespace dovevav::redact {

namespace {

constexpr uint64_t kFilterMul = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kSlotMul = 0xC2B2AE3D27D4EB4FULL;

uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

unsigned CeilLog2(uint64_t v) { return v <= 1 ? 0 : 64 - std::countl_zero(v - 1); }

// The trie while it is being built: children as small unsorted lists.
struct BuildNode {
  std::vector<std::pair<uint8_t, uint32_t>> kids;
  uint32_t output = 0;
  uint32_t depth = 0;
};

}  // namespace

Automaton::Automaton(const std::vector<std::string_view>& values) {
  // 1-2. The trie of every value, each end node remembering the longest value ending there.
  std::vector<BuildNode> t(1);
  for (std::string_view v : values) {
    uint32_t cur = kRoot;
    for (unsigned char b : v) {
      uint32_t next = kRoot;
      for (const auto& [kb, kid] : t[cur].kids) {
        if (kb == b) {
          next = kid;
          break;
        }
      }
      if (next == kRoot) {
        next = static_cast<uint32_t>(t.size());
        const uint32_t depth = t[cur].depth + 1;
        t[cur].kids.emplace_back(b, next);
        t.emplace_back().depth = depth;
      }
      cur = next;
    }
    t[cur].output = std::max(t[cur].output, static_cast<uint32_t>(v.size()));
  }

  // Flatten the trie so that scanning touches a few dense arrays.
  const size_t n = t.size();
  edge_begin_.resize(n + 1);
  fail_.assign(n, kRoot);
  output_.resize(n);
  depth_.resize(n);
  size_t edges = 0;
  for (size_t v = 0; v < n; ++v) edges += t[v].kids.size();
  edge_byte_.reserve(edges);
  edge_child_.reserve(edges);
  for (size_t v = 0; v < n; ++v) {
    auto& kids = t[v].kids;
    std::sort(kids.begin(), kids.end());
    edge_begin_[v] = static_cast<uint32_t>(edge_byte_.size());
    for (const auto& [b, kid] : kids) {
      edge_byte_.push_back(b);
      edge_child_.push_back(kid);
    }
    output_[v] = t[v].output;
    depth_[v] = t[v].depth;
    std::vector<std::pair<uint8_t, uint32_t>>().swap(kids);
  }
  edge_begin_[n] = static_cast<uint32_t>(edge_byte_.size());
  for (uint32_t e = edge_begin_[kRoot]; e < edge_begin_[kRoot + 1]; ++e) {
    root_next_[edge_byte_[e]] = edge_child_[e];
  }

  // 3. Failure links breadth-first, so that a node's failure target is final before its
  // children need it; outputs inherit the longest value that is a proper suffix.
  std::deque<uint32_t> queue;
  for (uint32_t e = edge_begin_[kRoot]; e < edge_begin_[kRoot + 1]; ++e) {
    queue.push_back(edge_child_[e]);  // fail = root
  }
  while (!queue.empty()) {
    const uint32_t p = queue.front();
    queue.pop_front();
    for (uint32_t e = edge_begin_[p]; e < edge_begin_[p + 1]; ++e) {
      const uint8_t b = edge_byte_[e];
      const uint32_t c = edge_child_[e];
      uint32_t f = fail_[p];
      while (f != kRoot && Child(f, b) == kRoot) f = fail_[f];
      const uint32_t x = Child(f, b);
      fail_[c] = (x != kRoot && x != c) ? x : kRoot;
      output_[c] = std::max(output_[c], output_[fail_[c]]);
      queue.push_back(c);
    }
  }

  // The start filter over the first 8 bytes of every value.
  std::unordered_set<uint64_t> prefixes;
  for (std::string_view v : values) prefixes.insert(Load8(v.data()));
  const unsigned filter_bits = std::clamp(CeilLog2(prefixes.size() * 64), 10u, 24u);
  filter_shift_ = 64 - filter_bits;
  filter_.assign((size_t{1} << filter_bits) / 64, 0);
  const unsigned slot_bits = std::max(4u, CeilLog2(prefixes.size() * 2));
  prefix_mask_ = (uint64_t{1} << slot_bits) - 1;
  while (prefixes.count(prefix_empty_) != 0) ++prefix_empty_;
  prefix_slots_.assign(prefix_mask_ + 1, prefix_empty_);
  for (uint64_t x : prefixes) {
    const uint64_t h = (x * kFilterMul) >> filter_shift_;
    filter_[h >> 6] |= uint64_t{1} << (h & 63);
    uint64_t slot = ((x ^ (x >> 31)) * kSlotMul) >> 32;
    while (prefix_slots_[slot & prefix_mask_] != prefix_empty_) ++slot;
    prefix_slots_[slot & prefix_mask_] = x;
  }
}

uint32_t Automaton::Child(uint32_t node, uint8_t b) const {
  const uint32_t lo = edge_begin_[node];
  const uint32_t hi = edge_begin_[node + 1];
  if (hi - lo <= 8) {
    for (uint32_t e = lo; e < hi; ++e) {
      if (edge_byte_[e] == b) return edge_child_[e];
    }
    return kRoot;
  }
  const auto* first = edge_byte_.data() + lo;
  const auto* last = edge_byte_.data() + hi;
  const auto* it = std::lower_bound(first, last, b);
  return (it != last && *it == b) ? edge_child_[lo + (it - first)] : kRoot;
}

uint32_t Automaton::Next(uint32_t node, uint8_t b) const {
  for (;;) {
    if (node == kRoot) return root_next_[b];
    const uint32_t c = Child(node, b);
    if (c != kRoot) return c;
    node = fail_[node];
  }
}

bool Automaton::HasPrefix(uint64_t window) const {
  uint64_t slot = ((window ^ (window >> 31)) * kSlotMul) >> 32;
  for (;; ++slot) {
    const uint64_t k = prefix_slots_[slot & prefix_mask_];
    if (k == window) return true;
    if (k == prefix_empty_) return false;
  }
}

size_t Automaton::NextCandidate(const char* p, size_t from, size_t n) const {
  if (n < kMinValueLen) return kNone;
  const size_t last = n - kMinValueLen;
  const uint64_t* filter = filter_.data();
  const unsigned shift = filter_shift_;
  for (size_t s = from; s <= last; ++s) {
    const uint64_t x = Load8(p + s);
    const uint64_t h = (x * kFilterMul) >> shift;
    if ((filter[h >> 6] >> (h & 63)) & 1) {
      if (HasPrefix(x)) return s;
    }
  }
  return kNone;
}

void Automaton::Scan(std::string_view text, std::vector<Span>& spans) const {
  const char* p = text.data();
  const size_t n = text.size();
  // Every match starts at a candidate. The automaton runs from a candidate on and, once the
  // longest partial match in progress began after the last candidate, jumps to the next
  // one from the root: nothing in between can be part of a match.
  size_t cand = NextCandidate(p, 0, n);
  if (cand == kNone) return;
  uint32_t s = kRoot;
  size_t pos = cand;
  while (pos < n) {
    s = Next(s, static_cast<uint8_t>(p[pos]));
    ++pos;
    if (const uint32_t len = output_[s]; len > 0) spans.push_back({pos - len, pos});
    const size_t live_from = pos - depth_[s];
    if (cand < live_from) {
      cand = NextCandidate(p, live_from, n);
      if (cand == kNone) return;
    }
    if (cand >= pos) {
      s = kRoot;
      pos = cand;
    }
  }
}

}  // namespace dovevav::redact
