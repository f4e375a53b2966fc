// Test archives built in memory: tar streams written with libarchive, gzip with zlib, and
// streams of any size generated on the fly (a gzip bomb is a run of small gzip members that
// each inflate to 1 MiB of zeros, so it is never held).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/source/source.h"

namespace dovevav::sourcetest {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDev, kGlobalHeader };
  Kind kind = kFile;
  std::string name;
  std::string body;  // file content, or the link target
  int mode = 0644;
};

inline Entry File(std::string name, std::string body, int mode = 0644) {
  return {Entry::kFile, std::move(name), std::move(body), mode};
}
inline Entry Dir(std::string name, int mode = 0755) {
  return {Entry::kDir, std::move(name), "", mode};
}
inline Entry Symlink(std::string name, std::string target) {
  return {Entry::kSymlink, std::move(name), std::move(target), 0777};
}
inline Entry Special(Entry::Kind kind, std::string name = "") {
  return {kind, std::move(name), "", 0644};
}
inline Entry Hardlink(std::string name, std::string target) {
  return {Entry::kHardlink, std::move(name), std::move(target), 0644};
}

// A 512-byte ustar header block with a valid checksum.
inline std::string RawHeader(const std::string& name, char type, uint64_t size, int mode = 0644) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(&h[100], 8, "%07o", mode);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Zero padding of a tar entry of `size` bytes up to the next block.
inline std::string Pad(uint64_t size) { return std::string((512 - size % 512) % 512, '\0'); }

// A tar stream of the entries (pax where a name needs it, ustar otherwise). A global
// extended header, when asked for, is written raw since libarchive's writer cannot.
inline std::string Tar(const std::vector<Entry>& entries, bool ustar = false) {
  std::string out;
  archive* a = archive_write_new();
  if (ustar) {
    archive_write_set_format_ustar(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  archive_entry* e = archive_entry_new();
  for (const auto& en : entries) {
    if (en.kind == Entry::kGlobalHeader) {
      const std::string body = "52 comment=0123456789abcdef0123456789abcdef01234567\n";
      out += RawHeader("pax_global_header", 'g', body.size()) + body + Pad(body.size());
      continue;
    }
    archive_entry_clear(e);
    archive_entry_copy_pathname(e, en.name.c_str());
    archive_entry_set_perm(e, en.mode);
    switch (en.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(en.body.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_copy_symlink(e, en.body.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_copy_hardlink(e, en.body.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case Entry::kCharDev:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
      default:
        break;
    }
    if (archive_write_header(a, e) < ARCHIVE_WARN) std::abort();
    if (en.kind == Entry::kFile && !en.body.empty()) {
      archive_write_data(a, en.body.data(), en.body.size());
    }
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// One gzip member.
inline std::string Gzip(const std::string& data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string TarGz(const std::vector<Entry>& entries, bool ustar = false) {
  return Gzip(Tar(entries, ustar));
}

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
