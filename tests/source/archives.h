// Test archives for the source package: the tar and gzip writers of testutil::tar, plus
// streams of any size generated on the fly (a gzip bomb is a run of small gzip members that
// each inflate to 1 MiB of zeros, so it is never held).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/source/source.h"
#include "tests/testutil/archives.h"

namespace dovevav::sourcetest {

using namespace testutil::tar;  // NOLINT: the archive builders read as a small language here

// A stream made of pieces, each repeated a number of times, produced as it is read.
class PiecesReader : public source::Reader {
 public:
  void Add(std::string piece, uint64_t times = 1) { pieces_.push_back({std::move(piece), times}); }
  // A run of `n` zero bytes (produced without holding them).
  void AddZeros(uint64_t n) {
    const uint64_t chunk = 1 << 20;
    if (n >= chunk) Add(std::string(chunk, '\0'), n / chunk);
    if (n % chunk) Add(std::string(n % chunk, '\0'));
  }
  uint64_t size() const {
    uint64_t s = 0;
    for (const auto& p : pieces_) s += p.data.size() * p.times;
    return s;
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads_;
    while (i_ < pieces_.size() && (pieces_[i_].times == 0 || pieces_[i_].data.empty())) Next();
    if (i_ == pieces_.size()) return size_t{0};
    const auto& p = pieces_[i_];
    const size_t k = std::min(n, p.data.size() - off_);
    std::memcpy(buf, p.data.data() + off_, k);
    off_ += k;
    if (off_ == p.data.size()) {
      off_ = 0;
      if (--pieces_[i_].times == 0) Next();
    }
    return k;
  }
  uint64_t reads() const { return reads_; }

 private:
  struct Piece {
    std::string data;
    uint64_t times;
  };
  void Next() {
    ++i_;
    off_ = 0;
  }
  std::vector<Piece> pieces_;
  size_t i_ = 0;
  size_t off_ = 0;
  uint64_t reads_ = 0;
};

// A gzip stream (several members) of a tar holding files of the given sizes, all zeros
// ("big0", "big1", ...), never held in memory whole.
inline void AddZeroFilesTarGz(PiecesReader& r, const std::vector<uint64_t>& sizes) {
  const uint64_t mib = 1 << 20;
  const std::string mib_member = Gzip(std::string(mib, '\0'), 9);
  std::string pending;  // tar bytes not yet compressed
  for (size_t i = 0; i < sizes.size(); ++i) {
    pending += RawHeader("big" + std::to_string(i), '0', sizes[i]);
    uint64_t left = sizes[i];
    const uint64_t head = std::min(left, mib - pending.size() % mib);
    pending += std::string(head, '\0');
    left -= head;
    r.Add(Gzip(pending));
    pending.clear();
    if (left / mib) r.Add(mib_member, left / mib);
    pending = std::string(left % mib, '\0') + Pad(sizes[i]);
  }
  pending += std::string(1024, '\0');
  r.Add(Gzip(pending));
}

class StringReader : public source::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace dovevav::sourcetest
