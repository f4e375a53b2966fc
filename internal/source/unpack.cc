// Unpack: body -> SHA-256 and count -> gunzip (zlib) -> untar (libarchive) -> files, in one
// pass on the calling thread. Decompression is ours rather than libarchive's so that the
// gzip header is checked before anything is extracted and the first tar block can be seen
// (a leading global extended header counts as an entry, although libarchive consumes it).
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/source/beneath.h"
#include "internal/source/confine.h"
#include "internal/source/path.h"
#include "internal/source/source.h"

namespace dovevav::source {

namespace {

using base::Error;
using base::Fd;
using internal::Components;

constexpr size_t kInBuf = size_t{256} * 1024;
constexpr size_t kOutBuf = size_t{256} * 1024;
// Runs of zeros at least this long are left as holes rather than written.
constexpr size_t kHoleRun = size_t{64} * 1024;

Error Fail(const std::string& text) {
  return Error::WithCause(kErrSourceFetch.Message() + ": " + text, kErrSourceFetch);
}

std::string ErrnoText(int e) { return base::ErrnoError(e).Message(); }

// Bytes that are always written before they are read, so never zeroed: zeroing both buffers
// was most of the cost of unpacking a small archive.
class Buffer {
 public:
  explicit Buffer(size_t n) : p_(std::make_unique_for_overwrite<char[]>(n)), n_(n) {}
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_;
};

// The compressed side: ceiling, count, hash, then zlib. Hands libarchive plain tar bytes.
class Decompressor {
 public:
  Decompressor(const base::Context* ctx, Reader& body)
      : ctx_(ctx), body_(body), in_(kInBuf), out_(kOutBuf) {
    sha_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
  }
  ~Decompressor() {
    if (z_open_) inflateEnd(&zs_);
    EVP_MD_CTX_free(sha_);
  }

  // Reads and checks the gzip magic. False: not gzip (or unreadable).
  bool Start() {
    size_t have = 0;
    while (have < 10) {
      auto n = ReadRaw(in_.data() + have, 10 - have);
      if (!n.ok() || *n == 0) return false;
      have += *n;
    }
    auto* p = reinterpret_cast<unsigned char*>(in_.data());
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return false;
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return false;
    z_open_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(have);
    return true;
  }

  // Fills the output buffer with decompressed bytes; 0 at the end of the gzip stream. A
  // failure after some output is reported by the next call.
  base::Result<size_t> Decompress() {
    if (ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    auto produced = [&] { return out_.size() - zs_.avail_out; };
    while (zs_.avail_out > 0) {
      if (member_done_) {
        // Another gzip member may follow (multistream); the end of the body ends the stream.
        if (zs_.avail_in == 0) {
          auto n = Refill();
          if (!n.ok()) return produced() > 0 ? base::Result<size_t>(produced()) : n;
          if (*n == 0) break;
        }
        if (zs_.next_in[0] != 0x1f) {
          if (produced() > 0) break;
          return Error::New("gzip: invalid header");
        }
        inflateReset(&zs_);
        member_done_ = false;
      }
      if (zs_.avail_in == 0) {
        auto n = Refill();
        if (!n.ok()) return produced() > 0 ? base::Result<size_t>(produced()) : n;
        if (*n == 0) {
          if (produced() > 0) break;
          return Error::New("unexpected EOF");
        }
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (produced() > 0) break;
        return Error::New(std::string("gzip: ") + (zs_.msg ? zs_.msg : "corrupt input"));
      }
    }
    return produced();
  }
  const char* out() const { return out_.data(); }

  // Reads what is left of the body (up to the ceiling) into the hash.
  Error Drain() {
    for (;;) {
      auto n = ReadRaw(in_.data(), in_.size());
      if (!n.ok()) return n.error();
      if (*n == 0) return Error();
    }
  }

  int64_t count() const { return count_; }
  std::string Digest() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha_, md, &len);
    return base::EncodeHex(std::string_view(reinterpret_cast<char*>(md), len));
  }

 private:
  base::Result<size_t> Refill() {
    auto n = ReadRaw(in_.data(), in_.size());
    if (!n.ok()) return n;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(*n);
    return n;
  }

  base::Result<size_t> ReadRaw(char* buf, size_t n) {
    const int64_t left = kMaxCompressedBytes + 1 - count_;
    if (left <= 0) return size_t{0};
    if (ctx_ != nullptr && ctx_->Done()) return ctx_->Err();
    auto r = body_.Read(buf, std::min<int64_t>(static_cast<int64_t>(n), left));
    if (!r.ok()) return r;
    count_ += static_cast<int64_t>(*r);
    EVP_DigestUpdate(sha_, buf, *r);
    return r;
  }

  const base::Context* ctx_;
  Reader& body_;
  EVP_MD_CTX* sha_ = nullptr;
  int64_t count_ = 0;
  Buffer in_, out_;
  z_stream zs_{};
  bool z_open_ = false;
  bool member_done_ = false;
};

// One extraction into an open root directory.
class Extractor {
 public:
  explicit Extractor(int root_fd) : root_fd_(root_fd) {}

  // Extracts every entry; the error is the first failure.
  Error Run(archive* a) {
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) return Error();
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        return Fail(fmt::format("read archive: {}", ArchiveError(a)));
      if (Error e = CountEntry()) return e;
      if (Error e = Entry(a, entry)) return e;
    }
  }

  // The leading global extended header that libarchive hides.
  Error CountEntry() {
    if (++entries_ > kMaxEntries) {
      return Fail(fmt::format("archive holds more than {} entries", kMaxEntries));
    }
    return Error();
  }

  void set_archive_error(Error e) { read_error_ = std::move(e); }
  int entries() const { return entries_; }
  int64_t total() const { return total_; }

 private:
  std::string ArchiveError(archive* a) {
    if (read_error_) return read_error_.Message();
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
  }

  Error Entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto comps = internal::EntryComponents(name);
    if (!comps.ok()) return comps.error();
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        if (archive_entry_hardlink(entry) != nullptr) return Link(name, *comps, entry, true);
        return Regular(a, name, *comps, entry);
      case AE_IFLNK:
        return Link(name, *comps, entry, false);
      case AE_IFDIR: {
        auto dir = OpenDir(name, *comps, comps->size(), true);
        if (!dir.ok()) return Wrapped(dir.error(), "create directory");
        return Error();
      }
      default:
        // A hard link comes with the file type of nothing in some writers.
        if (archive_entry_hardlink(entry) != nullptr) return Link(name, *comps, entry, true);
        return Error();  // devices, FIFOs and the like are counted, never created
    }
  }

  // Failures of the directory walk keep their own text when they are the escape error.
  static Error Wrapped(const Error& e, const char* what) {
    if (base::Is(e, kErrSourceFetch)) return e;
    return Fail(fmt::format("{}: {}", what, e.Message()));
  }

  // Opens (creating with mode 0750 when `create`) the directory of the first `n` components.
  // Never follows a symbolic link: one in the way is the escape error. The result may be the
  // cached parent or the root; the caller must not close it (it is borrowed).
  base::Result<int> OpenDir(const std::string& name, const Components& comps, size_t n,
                            bool create) {
    if (n == 0) return root_fd_;
    const std::string key = JoinPrefix(comps, n);
    if (cache_fd_.get() >= 0 && key == cache_key_) return cache_fd_.get();
    Fd cur;
    int at = root_fd_;
    for (size_t i = 0; i < n; ++i) {
      const char* c = comps[i].c_str();
      int fd = ::openat(at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, c, 0750) != 0 && errno != EEXIST) {
          return base::Errorf("mkdir {}: {}", JoinPrefix(comps, i + 1), ErrnoText(errno));
        }
        fd = ::openat(at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, c, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return Fail(
              fmt::format("archive entry {} escapes the extraction root", base::Quote(name)));
        }
        return base::Errorf("mkdir {}: {}", JoinPrefix(comps, i + 1), ErrnoText(e));
      }
      cur.reset(fd);
      at = fd;
    }
    cache_fd_ = std::move(cur);
    cache_key_ = key;
    return cache_fd_.get();
  }

  static std::string JoinPrefix(const Components& c, size_t n) {
    return internal::JoinComponents(Components(c.begin(), c.begin() + n));
  }

  Error Regular(archive* a, const std::string& name, const Components& comps,
                archive_entry* entry) {
    auto dir = OpenDir(name, comps, comps.size() - (comps.empty() ? 0 : 1), true);
    if (!dir.ok()) return Wrapped(dir.error(), "create parent directory");
    if (comps.empty()) return Fail(fmt::format("create file: open .: {}", ErrnoText(EISDIR)));
    const char* base = comps.back().c_str();
    mode_t perm = archive_entry_perm(entry) & 0777;
    if (perm == 0) perm = 0640;
    // Whatever is there (a file, or a link that must be replaced rather than written
    // through) goes first; a directory stays and makes the create fail.
    int unlink_errno = 0;
    if (::unlinkat(*dir, base, 0) != 0 && errno != ENOENT) unlink_errno = errno;
    Fd fd(::openat(*dir, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.get() < 0) {
      const int e = unlink_errno == EISDIR ? EISDIR : errno;
      return Fail(
          fmt::format("create file: open {}: {}", internal::JoinComponents(comps), ErrnoText(e)));
    }
    const int64_t budget = kMaxUnpackedBytes - total_;
    if (budget <= 0) {
      return Fail(fmt::format("unpacked size exceeds {} bytes", kMaxUnpackedBytes));
    }
    int64_t pos = 0;    // logical bytes of the file so far
    int64_t alloc = 0;  // bytes up to which the file has been extended
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int rc = archive_read_data_block(a, &buf, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        return Fail(fmt::format("write file: {}", ArchiveError(a)));
      }
      const int64_t end = offset + static_cast<int64_t>(size);
      if (end > budget) {
        return Fail(fmt::format("unpacked size exceeds {} bytes", kMaxUnpackedBytes));
      }
      if (Error e = WriteAt(fd.get(), static_cast<const char*>(buf), size, offset, &alloc)) {
        return Fail(fmt::format("write file: {}", e.Message()));
      }
      pos = std::max(pos, end);
    }
    const int64_t size = std::max<int64_t>(pos, archive_entry_size(entry));
    if (size > budget) {
      return Fail(fmt::format("unpacked size exceeds {} bytes", kMaxUnpackedBytes));
    }
    if (size > alloc && ::ftruncate(fd.get(), size) != 0) {
      return Fail(fmt::format("write file: {}", ErrnoText(errno)));
    }
    if (::close(fd.release()) != 0 && errno != EINTR) {
      return Fail(fmt::format("write file: {}", ErrnoText(errno)));
    }
    total_ += size;
    return Error();
  }

  // Writes a block at its offset, leaving runs of zeros as holes (the file is extended to
  // its full size at the end), so a run of zeros costs no disk.
  static Error WriteAt(int fd, const char* p, size_t n, int64_t offset, int64_t* alloc) {
    while (n > 0) {
      size_t len = std::min(n, kHoleRun);
      if (AllZero(p, len)) {
        p += len;
        n -= len;
        offset += static_cast<int64_t>(len);
        continue;
      }
      // Write the data run in one go.
      while (len < n) {
        const size_t next = std::min(n - len, kHoleRun);
        if (AllZero(p + len, next)) break;
        len += next;
      }
      size_t done = 0;
      while (done < len) {
        ssize_t w = ::pwrite(fd, p + done, len - done, offset + static_cast<int64_t>(done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::ErrnoError(errno);
        }
        done += static_cast<size_t>(w);
      }
      p += len;
      n -= len;
      offset += static_cast<int64_t>(len);
      *alloc = std::max(*alloc, offset);
    }
    return Error();
  }

  static bool AllZero(const char* p, size_t n) {
    // Cheap on real data: the first non-zero word ends the scan.
    if (n == 0 || p[0] != 0) return n == 0;
    return std::memcmp(p, p + 1, n - 1) == 0;
  }

  Error Link(const std::string& name, const Components& comps, archive_entry* entry, bool hard) {
    const char* raw = hard ? archive_entry_hardlink(entry) : archive_entry_symlink(entry);
    const std::string target = raw ? raw : "";
    if (target.empty() || target[0] == '/') return Error();
    // A symbolic link is read relative to its own directory; tar stores a hard link's target
    // as a path from the archive root.
    Components base =
        hard ? Components{} : Components(comps.begin(), comps.end() - (comps.empty() ? 0 : 1));
    auto resolved = internal::Resolve(std::move(base), target);
    if (!resolved) return Error();
    if (comps.empty()) return Error();  // the root itself is never replaced
    auto dir = OpenDir(name, comps, comps.size() - 1, true);
    if (!dir.ok()) return Wrapped(dir.error(), "create parent directory");
    const int dir_fd = *dir;
    const char* leaf = comps.back().c_str();
    if (::unlinkat(dir_fd, leaf, 0) != 0 && errno == EISDIR) {
      (void)::unlinkat(dir_fd, leaf, AT_REMOVEDIR);
    }
    // The link may have replaced a directory that the cache still holds.
    Fd keep(dir_fd == cache_fd_.get() ? cache_fd_.release() : -1);
    cache_key_.clear();
    if (!hard) {
      int rc = 0;
      while ((rc = ::symlinkat(target.c_str(), dir_fd, leaf)) != 0 && errno == EINTR) {
      }
      if (rc == 0) links_.push_back(internal::JoinComponents(comps));
      return Error();
    }
    if (resolved->empty()) return Error();
    // The source's directories are opened without following links; a link on the way
    // (or anything missing) skips the entry.
    Fd src_dir;
    int at = root_fd_;
    for (size_t i = 0; i + 1 < resolved->size(); ++i) {
      int fd =
          ::openat(at, (*resolved)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Error();
      src_dir.reset(fd);
      at = fd;
    }
    // Without AT_SYMLINK_FOLLOW, linkat links the source itself, never what it points to;
    // so a link to a symbolic link is skipped, since its text would be read from another
    // directory than the one it was checked against.
    struct stat st {};
    if (::fstatat(at, resolved->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode)) {
      return Error();
    }
    while (::linkat(at, resolved->back().c_str(), dir_fd, leaf, 0) != 0 && errno == EINTR) {
    }
    return Error();
  }

 public:
  // Removes every symbolic link made by this extraction that resolves outside the root or
  // cannot be resolved. Each link's text was checked on its own, but together links can
  // climb out (x -> .., l -> x/..), and a later entry can turn an earlier link's path into
  // a link. All are judged on the finished tree before any goes: removing a link only makes
  // paths through it fail, so what stays was judged on a tree that let it go further.
  void SweepLinks() {
    cache_fd_.reset();
    cache_key_.clear();
    std::vector<std::string> out;
    for (std::string& rel : links_) {
      if (!StaysBeneath(root_fd_, rel)) out.push_back(std::move(rel));
    }
    links_.clear();
    for (const std::string& rel : out) {
      const size_t slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
      auto dir = OpenBeneath(root_fd_, parent, O_PATH | O_DIRECTORY);
      if (!dir.ok()) continue;  // its directory is gone, and the link with it
      struct stat st {};
      if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        (void)::unlinkat(dir->get(), leaf.c_str(), 0);
      }
    }
  }

 private:
  int root_fd_;
  Fd cache_fd_;
  std::string cache_key_;
  std::vector<std::string> links_;  // symbolic links made, relative to the root
  int entries_ = 0;
  int64_t total_ = 0;
  Error read_error_;
};

struct ReadState {
  Decompressor* dec;
  Extractor* ext;
  bool first = true;
};

la_ssize_t ReadCallback(archive* a, void* data, const void** buf) {
  auto* st = static_cast<ReadState*>(data);
  auto n = st->dec->Decompress();
  if (!n.ok()) {
    st->ext->set_archive_error(n.error());
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  if (st->first && *n >= 512) {
    st->first = false;
    // A pax global header ('g') with a valid checksum: libarchive reads it silently, but it
    // is an entry of the archive like any other.
    const auto* h = reinterpret_cast<const unsigned char*>(st->dec->out());
    if (h[156] == 'g') {
      unsigned sum = 0;
      for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
      unsigned stored = 0;
      for (int i = 148; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i)
        stored = stored * 8 + (h[i] - '0');
      if (sum == stored) {
        if (Error e = st->ext->CountEntry()) {
          st->ext->set_archive_error(e);
          archive_set_error(a, EIO, "%s", e.Message().c_str());
          return -1;
        }
      }
    }
  }
  st->first = false;
  *buf = st->dec->out();
  return static_cast<la_ssize_t>(*n);
}

// Single-root stripping: one top-level directory (not a link to one) is the root.
base::Result<std::string> StripSingleRoot(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(fmt::format("read {}: {}", dir, ErrnoText(errno)));
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n, e->d_type);
    if (names.size() > 1) break;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(fmt::format("read {}: {}", dir, ErrnoText(e)));
  if (names.size() != 1) return dir;
  const std::string only = dir + "/" + names[0].first;
  struct stat st {};
  if (::lstat(only.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return only;
  return dir;
}

// Unpack's work, on a thread that confines itself to the work directory first.
base::Result<Result> UnpackConfined(const base::Context& ctx, Reader& body,
                                    const FetchRequest& req) {
  const std::string dir = req.Dir + "/src";
  if (Error e = fsutil::Real().EnsureDir(dir, 0700)) {
    return Fail(fmt::format("create {}: {}", dir, e.Message()));
  }
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(fmt::format("create {}: {}", dir, ErrnoText(errno)));
  {
    Fd work(::open(req.Dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (work.get() < 0) return Fail(fmt::format("open {}: {}", req.Dir, ErrnoText(errno)));
    if (Error e = internal::ConfineThread(internal::Confinement::kWriteBeneath, work.get())) {
      return Fail(fmt::format("confine the unpack to {}: {}", req.Dir, e.Message()));
    }
  }
  internal::RunConfinedHook(internal::Confinement::kWriteBeneath);

  Decompressor dec(&ctx, body);
  if (!dec.Start()) return Fail("response is not gzip");

  Extractor ext(root.get());
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  ReadState st{&dec, &ext};
  Error err;
  if (archive_read_open(a.get(), &st, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    // An empty or unreadable tar stream.
    const char* s = archive_error_string(a.get());
    err = Fail(fmt::format("read archive: {}", s ? s : "unknown error"));
  } else {
    err = ext.Run(a.get());
  }
  a.reset();
  ext.SweepLinks();  // also after a failure: what was written stays
  if (err) return err;

  if (Error e = dec.Drain()) return Fail(fmt::format("drain response: {}", e.Message()));
  if (dec.count() > kMaxCompressedBytes) {
    return Fail(fmt::format("tarball exceeds the {} byte limit", kMaxCompressedBytes));
  }
  Result out;
  out.SHA256 = dec.Digest();
  if (!req.ExpectedSHA256.empty() && req.ExpectedSHA256 != out.SHA256) {
    return Fail(fmt::format("tarball digest {} does not match the expected digest", out.SHA256));
  }
  auto r = StripSingleRoot(dir);
  if (!r.ok()) return r.error();
  out.Root = *r;
  out.CompressedBytes = dec.count();
  out.UnpackedBytes = ext.total();
  out.Files = ext.entries();
  return out;
}

}  // namespace

base::Result<Result> Unpack(const base::Context& ctx, Reader& body, const FetchRequest& req) {
  // Landlock binds the thread that asks for it, for good: a thread of its own, then.
  std::optional<base::Result<Result>> out;
  std::jthread([&] { out.emplace(UnpackConfined(ctx, body, req)); }).join();
  return std::move(*out);
}

base::Result<Result> Unpack(Reader& body, const FetchRequest& req) {
  return Unpack(base::Context::Background(), body, req);
}

}  // namespace dovevav::source
