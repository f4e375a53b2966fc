#include "internal/source/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/source/beneath.h"
#include "internal/source/confine.h"

namespace dovevav::source {

namespace {

using base::Error;

const Error kErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

// A pipe without a buffer: Write returns once the reader took every byte, or with the
// context's error once it ends.
class Pipe {
 public:
  explicit Pipe(const base::Context& ctx) : ctx_(ctx) {
    done_ = ctx_.OnDone([this] {
      base::MutexLock lock(mu_);
      ctx_done_ = true;
      cv_.NotifyAll();
    });
  }

  Error Write(const char* p, size_t n) {
    base::MutexLock lock(mu_);
    if (read_closed_) return kErrClosedPipe;
    if (ctx_done_) return ctx_.Err();
    data_ = p;
    left_ = n;
    cv_.NotifyAll();
    while (left_ != 0 && !read_closed_ && !ctx_done_) cv_.Wait(mu_);
    const bool failed = left_ != 0;
    data_ = nullptr;
    left_ = 0;
    if (!failed) return Error();
    return read_closed_ ? kErrClosedPipe : ctx_.Err();
  }

  base::Result<size_t> Read(char* buf, size_t n) {
    base::MutexLock lock(mu_);
    while (left_ == 0 && !write_closed_ && !read_closed_) cv_.Wait(mu_);
    if (read_closed_) return kErrClosedPipe;
    if (left_ > 0) {
      const size_t k = std::min(n, left_);
      std::memcpy(buf, data_, k);
      data_ += k;
      left_ -= k;
      if (left_ == 0) cv_.NotifyAll();
      return k;
    }
    if (write_err_) return write_err_;
    return size_t{0};
  }

  void CloseWrite(Error err) {
    base::MutexLock lock(mu_);
    write_closed_ = true;
    write_err_ = std::move(err);
    cv_.NotifyAll();
  }

  void CloseRead() {
    base::MutexLock lock(mu_);
    read_closed_ = true;
    cv_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  const char* data_ GUARDED_BY(mu_) = nullptr;
  size_t left_ GUARDED_BY(mu_) = 0;
  bool read_closed_ GUARDED_BY(mu_) = false;
  bool write_closed_ GUARDED_BY(mu_) = false;
  bool ctx_done_ GUARDED_BY(mu_) = false;
  Error write_err_ GUARDED_BY(mu_);
  base::Context ctx_;
  base::Registration done_;  // last: unregistered before the members it touches go
};

std::string ErrnoText(int e) { return base::ErrnoError(e).Message(); }

// Packs the tree beneath one directory descriptor, on its own thread, which it confines to
// reading beneath that directory first. Only directories, regular files and symbolic links
// (as links) go into the archive; a FIFO, socket or device carries nothing a build could use
// and opening one could block.
class Packer {
 public:
  // `root` is the open directory, or none to open `dir` (a path of the caller's own);
  // `open_err`, when set, is what the stream reports at once.
  Packer(const base::Context& ctx, Fd root, std::string dir, Error open_err, Pipe& pipe)
      : ctx_(ctx),
        root_(std::move(root)),
        dir_(std::move(dir)),
        open_err_(std::move(open_err)),
        pipe_(pipe) {}

  void Run() {
    if (Error err = Start()) {
      pipe_.CloseWrite(base::Wrap(err, "pack build context {}", dir_));
      return;
    }
    a_ = archive_write_new();
    archive_write_set_format_pax_restricted(a_);
    archive_write_set_bytes_per_block(a_, 64 * 1024);
    archive_write_set_bytes_in_last_block(a_, 1);
    Error err;
    if (archive_write_open2(a_, this, nullptr, &Packer::OnWrite, nullptr, nullptr) != ARCHIVE_OK) {
      err = ArchiveError("open archive");
    } else {
      err = WalkRoot();
    }
    const int close_rc = archive_write_close(a_);
    Error close_err = close_rc == ARCHIVE_OK ? Error() : ArchiveError("close archive");
    archive_write_free(a_);
    if (err) {
      pipe_.CloseWrite(base::Wrap(err, "pack build context {}", dir_));
    } else {
      pipe_.CloseWrite(close_err);
    }
  }

 private:
  static la_ssize_t OnWrite(archive* a, void* self_ptr, const void* buf, size_t n) {
    auto* self = static_cast<Packer*>(self_ptr);
    if (Error e = self->pipe_.Write(static_cast<const char*>(buf), n)) {
      self->write_err_ = e;
      archive_set_error(a, EPIPE, "%s", e.Message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  Error ArchiveError(const char* what) {
    if (write_err_) return write_err_;
    const char* s = archive_error_string(a_);
    return base::Errorf("{}: {}", what, s ? s : "unknown error");
  }

  // Opens the root when only its path was given, then confines this thread beneath it. The
  // names of the agent's own user and group (the owner of what it unpacked) are looked up
  // first: the confined thread cannot read the user database.
  Error Start() {
    if (open_err_) return open_err_;
    if (root_.get() < 0) {
      root_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (root_.get() < 0) return base::Errorf("open {}: {}", dir_, ErrnoText(errno));
    }
    (void)UserName(::geteuid());
    (void)GroupName(::getegid());
    if (Error e = internal::ConfineThread(internal::Confinement::kReadBeneath, root_.get())) {
      return base::Wrap(e, "confine the pack");
    }
    internal::RunConfinedHook(internal::Confinement::kReadBeneath);
    return Error();
  }

  Error WalkRoot() {
    const int fd = ::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Errorf("open {}: {}", dir_, ErrnoText(errno));
    entry_ = archive_entry_new();
    Error err = Walk(fd, "");
    archive_entry_free(entry_);
    return err;
  }

  // Packs the entries of the open directory `fd` (relative path `rel`, "" for the root),
  // taking ownership of `fd`.
  Error Walk(int fd, const std::string& rel) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int e = errno;
      ::close(fd);
      return base::Errorf("open {}: {}", Abs(rel), ErrnoText(e));
    }
    std::vector<std::string> names;
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
    while (dirent* de = ::readdir(d)) {
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      names.emplace_back(de->d_name);
    }
    if (errno != 0) {
      const int e = errno;
      ::closedir(d);
      return base::Errorf("readdirent {}: {}", Abs(rel), ErrnoText(e));
    }
    std::sort(names.begin(), names.end());
    const int dfd = ::dirfd(d);
    Error err;
    for (const auto& name : names) {
      if ((err = ctx_.Err()) || (err = One(dfd, rel, name))) break;
    }
    ::closedir(d);
    return err;
  }

  Error One(int dfd, const std::string& parent, const std::string& name) {
    const std::string rel = parent.empty() ? name : parent + "/" + name;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Errorf("lstat {}: {}", Abs(rel), ErrnoText(errno));
    }
    if (S_ISDIR(st.st_mode) && rel == ".git") return Error();
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Error();
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
      // Non-blocking, and checked again once open: whatever took the name since, only a
      // regular file is read.
      fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return base::Errorf("open {}: {}", Abs(rel), ErrnoText(errno));
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error();
      }
    }
    archive_entry_clear(entry_);
    archive_entry_copy_stat(entry_, &st);
    archive_entry_copy_pathname(entry_, rel.c_str());
    archive_entry_copy_uname(entry_, UserName(st.st_uid).c_str());
    archive_entry_copy_gname(entry_, GroupName(st.st_gid).c_str());
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dfd, name.c_str(), target.data(), target.size());
      if (n < 0) {
        if (fd >= 0) ::close(fd);
        return base::Errorf("readlink {}: {}", Abs(rel), ErrnoText(errno));
      }
      target.resize(static_cast<size_t>(n));
      archive_entry_copy_symlink(entry_, target.c_str());
    }
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry_, 0);
    // Hard-link detection is the reader's business; every file is packed whole.
    archive_entry_set_nlink(entry_, 1);
    if (archive_write_header(a_, entry_) < ARCHIVE_WARN) {
      if (fd >= 0) ::close(fd);
      return ArchiveError(("write header " + rel).c_str());
    }
    if (S_ISREG(st.st_mode)) {
      Error err = Copy(fd, rel);
      ::close(fd);
      return err;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return base::Errorf("open {}: {}", Abs(rel), ErrnoText(errno));
      return Walk(sub, rel);
    }
    return Error();
  }

  Error Copy(int fd, const std::string& rel) {
    if (buf_.empty()) buf_.resize(size_t{256} * 1024);
    for (;;) {
      if (Error e = ctx_.Err()) return e;
      const ssize_t n = ::read(fd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("read {}: {}", Abs(rel), ErrnoText(errno));
      }
      if (n == 0) return Error();
      if (archive_write_data(a_, buf_.data(), static_cast<size_t>(n)) < 0) {
        return ArchiveError(("write " + rel).c_str());
      }
    }
  }

  std::string Abs(const std::string& rel) const { return rel.empty() ? dir_ : dir_ + "/" + rel; }

  const std::string& UserName(uid_t uid) {
    return CachedName(users_, uid, ::getpwuid_r, &passwd::pw_name);
  }

  const std::string& GroupName(gid_t gid) {
    return CachedName(groups_, gid, ::getgrgid_r, &group::gr_name);
  }

  // The name `lookup` (getpwuid_r or getgrgid_r) finds for `id`, "" when there is none; each
  // id is looked up once.
  template <typename Id, typename Entry>
  static const std::string& CachedName(std::map<Id, std::string>& cache, Id id,
                                       int (*lookup)(Id, Entry*, char*, size_t, Entry**),
                                       char* Entry::*name) {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    std::string found;
    Entry entry{};
    Entry* res = nullptr;
    std::vector<char> buf(4096);
    if (lookup(id, &entry, buf.data(), buf.size(), &res) == 0 && res) found = entry.*name;
    return cache[id] = found;
  }

  base::Context ctx_;
  Fd root_;
  std::string dir_;
  Error open_err_;
  Pipe& pipe_;
  archive* a_ = nullptr;
  archive_entry* entry_ = nullptr;
  Error write_err_;
  std::vector<char> buf_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

class PackStream : public Stream {
 public:
  PackStream(const base::Context& ctx, Fd root, std::string dir, Error open_err) : pipe_(ctx) {
    task_ = std::jthread([this, ctx, root = std::move(root), dir = std::move(dir),
                          err = std::move(open_err)]() mutable {
      Packer(ctx, std::move(root), std::move(dir), std::move(err), pipe_).Run();
    });
  }
  ~PackStream() override { (void)Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override { return pipe_.Read(buf, n); }

  Error Close() override {
    pipe_.CloseRead();
    if (task_.joinable()) task_.join();
    return Error();
  }

 private:
  Pipe pipe_;
  std::jthread task_;
};

}  // namespace

std::unique_ptr<Stream> PackDirectory(const base::Context& ctx, const std::string& dir) {
  return std::make_unique<PackStream>(ctx, Fd(), dir, Error());
}

std::unique_ptr<Stream> PackDirectory(const base::Context& ctx, int dir_fd,
                                      const std::string& dir) {
  // The stream's own descriptor, so the caller may close theirs at once.
  Fd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  Error err;
  if (own.get() < 0) err = base::Errorf("open {}: {}", dir, ErrnoText(errno));
  return std::make_unique<PackStream>(ctx, std::move(own), dir, std::move(err));
}

}  // namespace dovevav::source
