/*
 * Implements file access over POSIX calls and builds crash-resistant writes on top.
 * PosixFileSystem supplies the primitives, which return bare errno errors; FileSystem's own
 * methods are written against those virtual primitives, so another implementation gets them too.
 * The central path is WriteAtomic: write a temporary file beside the target, flush it, close it,
 * rename it over the target, then flush the directory. That order is what keeps the target whole
 * after a crash.
 */
#include "internal/fsutil/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace dovevav::fsutil {
namespace {

using base::ErrnoError;
using base::Error;
using base::Result;
using base::Wrap;

// Carries no data: its type alone marks an error raised after WriteAtomic's rename, and
// IsDirSyncError looks for it.
class DirSyncDetail final : public base::ErrorDetail {};

// On failure errno is that of the last try, for the caller to read.
int RetryEintr(int (*fn)(int), int fd) {
  int r;
  do {
    r = fn(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// The errors by which a file system says it cannot flush directories at all.
bool CannotFlushDirectories(int e) { return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP; }

// Owns the descriptor, which is -1 once Close has run.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Append(std::string_view head, std::string_view body) override {
    // One system call for both parts in the common case: a record's header and its body
    // reach the file together, at the price of one write.
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    // Index of the first part with bytes left. When both parts are empty no system call is made.
    int first = 0;
    while (first < 2 && iov[first].iov_len == 0) ++first;
    // writev may write less than asked, so the loop goes on until both parts are out. After an
    // error some bytes may already be in the file; nothing here takes them back.
    while (first < 2) {
      const ssize_t n = ::writev(fd_, iov + first, 2 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      // With a head of 8 bytes, a body of 100 and n = 50, the head is used up, left becomes 42,
      // and the body continues at offset 42 with 58 bytes to go.
      auto left = static_cast<size_t>(n);
      while (first < 2 && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return Error();
  }

  Error Sync() override {
    if (RetryEintr(::fsync, fd_) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Truncate(int64_t size) override {
    int r;
    do {
      r = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return ErrnoError(errno);
    // Later writes go to the new end of the file (the descriptor is in append mode).
    return Error();
  }

  Error Close() override {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close a number that may by then belong to
    // another file. A second Close fails with EBADF.
    fd_ = -1;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0) return ErrnoError(errno);
    return Error();
  }

 private:
  int fd_;
};

class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  explicit PosixRandomAccessFile(int fd) : fd_(fd) {}
  ~PosixRandomAccessFile() override { ::close(fd_); }

  // Repeats pread until n bytes or end of file, so a short count means the file ended: offset 100
  // and n 50 on a 120-byte file give 20. pread leaves the file position alone, so concurrent reads
  // do not disturb each other.
  Result<size_t> ReadAt(int64_t offset, size_t n, char* out) override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r =
          ::pread(fd_, out + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
};

// is_symlink can be true only for data from lstat, since stat follows links. mode holds the file
// type bits along with the permissions.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.uid = st.st_uid;
  info.mode = st.st_mode;
  info.modified = base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path, mode_t mode,
                                                   Create how) override {
    // O_NOFOLLOW makes the open fail when the last path component is a symlink; O_APPEND sends
    // each write to the current end of the file.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    flags |= how == Create::kExclusive ? O_EXCL : O_TRUNC;
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return ErrnoError(errno);
    // The mode is exact whatever the process's umask, and set before any byte is written.
    if (::fchmod(fd, mode) != 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      // Only an exclusive create proves that the file is ours to delete; in the other mode it may
      // have existed before.
      if (how == Create::kExclusive) ::unlink(path.c_str());
      return ErrnoError(e);
    }
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd));
  }

  Result<std::unique_ptr<RandomAccessFile>> OpenRead(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno);
    return std::unique_ptr<RandomAccessFile>(std::make_unique<PosixRandomAccessFile>(fd));
  }

  // A failed open is the Result's error, while a failed read is put in FileContents::err beside
  // the bytes already read.
  Result<FileContents> ReadAll(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno);
    // ReadOpen closes the descriptor at its end, which an exception from its allocations skips;
    // the handler closes it instead.
    try {
      return ReadOpen(fd);
    } catch (const std::bad_alloc&) {
      // A file far larger than memory allows: unreadable, not fatal.
      ::close(fd);
      return ErrnoError(ENOMEM);
    }
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno);
    return InfoOf(st);
  }

  // Describes a symlink itself, where Stat describes what it points to.
  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError(errno);
    return InfoOf(st);
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ErrnoError(errno);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, zeroed beforehand, tells
      // them apart.
      errno = 0;
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), e->d_type == DT_DIR};
      // Some file systems do not fill in the type, so the entry is examined without following
      // links. If that fails, it is still listed, as no directory.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.is_dir = S_ISDIR(st.st_mode);
        }
      }
      out.push_back(std::move(entry));
    }
    // Taken before closedir, which may change errno.
    const int e = errno;
    ::closedir(d);
    if (e != 0) return ErrnoError(e);
    return out;
  }

  // The umask narrows this mode; EnsureDir follows with Chmod for the exact one.
  Error CreateDir(const std::string& dir, mode_t mode) override {
    if (::mkdir(dir.c_str(), mode) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno);
    return Error();
  }

  Error SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno);
    Error err;
    // A file system unable to flush directories counts as success; otherwise each durable write on
    // it would end in an error.
    if (RetryEintr(::fsync, fd) != 0 && !CannotFlushDirectories(errno)) err = ErrnoError(errno);
    ::close(fd);
    return err;
  }

 private:
  static Result<FileContents> ReadOpen(int fd) {
    struct stat st {};
    size_t cap = 0;
    // The size is only a first guess. If fstat fails or reports 0, reading starts with one byte
    // and the buffer grows.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) cap = static_cast<size_t>(st.st_size);
    FileContents out;
    // One byte more than the size seen, so that reaching end of file needs no extra read
    // when the file did not grow meanwhile.
    cap += 1;
    out.data = std::make_unique_for_overwrite<char[]>(cap);
    for (;;) {
      // Growing while the buffer is full also keeps read from being asked for 0 bytes, whose
      // result of 0 would look like end of file.
      if (out.size == cap) {
        const size_t bigger = cap * 2;
        auto grown = std::make_unique_for_overwrite<char[]>(bigger);
        std::copy(out.data.get(), out.data.get() + out.size, grown.get());
        out.data = std::move(grown);
        cap = bigger;
      }
      const ssize_t n = ::read(fd, out.data.get() + out.size, cap - out.size);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.err = ErrnoError(errno);
        break;
      }
      if (n == 0) break;
      out.size += static_cast<size_t>(n);
    }
    ::close(fd);
    return out;
  }
};

template <typename J>
Error WriteJson(FileSystem& fs, const std::string& path, const J& value, mode_t mode) {
  // Encoded before the disk is touched, so a value that cannot be encoded leaves the existing file
  // as it was.
  auto text = base::DumpIndented(value);
  if (!text.ok()) return Wrap(text.error(), "marshal {}", path);
  return fs.WriteAtomic(path, *text, mode);
}

}  // namespace

// "a/b" gives "a", "/b" gives "/", "b" gives "." and "a/" gives "a".
std::string Dir(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool IsDirSyncError(const base::Error& err) { return base::As<DirSyncDetail>(err) != nullptr; }

// Climbs to the nearest existing ancestor, then creates downwards: for "/a/b/c" with only "/a"
// present it makes "/a/b" and flushes "/a", then makes "/a/b/c" and flushes "/a/b". Directories
// already there keep their mode.
Error FileSystem::MkdirAll(const std::string& dir, mode_t mode) {
  auto info = Stat(dir);
  if (info.ok()) {
    if (info->is_dir) return Error();
    return ErrnoError(ENOTDIR);
  }
  if (!base::IsErrno(info.error(), ENOENT)) return info.error();
  const std::string parent = Dir(dir);
  // Ends the recursion at "/", which is its own parent, and at ".".
  if (parent != dir && parent != ".") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (Error err = CreateDir(dir, mode)) {
    // Someone else may have created it since the Stat. A trailing slash leads here too: for "a/"
    // the parent "a" has just been made. Either way an existing directory is a success.
    if (base::IsErrno(err, EEXIST)) {
      auto again = Stat(dir);
      if (again.ok() && again->is_dir) return Error();
    }
    return err;
  }
  // The new directory exists for sure after a power cut only once its parent is flushed.
  return SyncDir(parent);
}

Error FileSystem::EnsureDir(const std::string& dir, mode_t mode) {
  if (Error err = MkdirAll(dir, mode)) return Wrap(err, "create directory {}", dir);
  // Runs for a directory that already existed as well, so its mode is changed. Parents created on
  // the way keep the mode mkdir gave them.
  if (Error err = Chmod(dir, mode)) return Wrap(err, "chmod directory {}", dir);
  return Error();
}

Result<std::string> FileSystem::ReadFile(const std::string& path) {
  auto contents = ReadAll(path);
  if (!contents.ok()) return Wrap(contents.error(), "open {}", path);
  // Bytes read before the failure are dropped; ReadAll is the call that keeps them.
  if (contents->err) return Wrap(contents->err, "read {}", path);
  return std::string(contents->view());
}

Error FileSystem::SyncDirOf(const std::string& dir) {
  return Wrap(SyncDir(dir), "fsync directory {}", dir);
}

// Until the rename the old file is intact, and readers see either the old content or the new,
// never a mix. The temporary name is fixed, so a path needs one writer at a time.
Error FileSystem::WriteAtomic(const std::string& path, std::string_view content, mode_t mode,
                              Durability durability) {
  const std::string tmp = path + ".tmp";
  // Whatever sits at the temporary name (left by a crash, or planted: a symlink to a file
  // that must not be written, a file with a wider mode) is removed, never reused or followed;
  // the exclusive, non-following create then fails rather than write through anything put
  // back meanwhile. The mode is set on the new descriptor before any byte is written.
  if (Error err = Remove(tmp); err && !base::IsErrno(err, ENOENT)) {
    return Wrap(err, "remove {}", tmp);
  }
  auto file = CreateFile(tmp, mode, Create::kExclusive);
  if (!file.ok()) return Wrap(file.error(), "open {}", tmp);
  WritableFile& f = **file;
  // Used only once the temporary file is this call's own; it reports the first error, not that of
  // the removal.
  auto fail = [&](const Error& err) {
    (void)Remove(tmp);
    return err;
  };
  if (Error err = f.Append(content)) {
    (void)f.Close();
    return fail(Wrap(err, "write {}", tmp));
  }
  // Must precede the rename: otherwise a power cut could leave the new name on a file whose
  // content never reached the disk.
  if (Error err = f.Sync()) {
    (void)f.Close();
    return fail(Wrap(err, "fsync {}", tmp));
  }
  if (Error err = f.Close()) return fail(Wrap(err, "close {}", tmp));
  // The temporary file sits in the target's directory, and rename replaces a target in one step
  // only within a file system.
  if (Error err = Rename(tmp, path)) return fail(Wrap(err, "rename {} -> {}", tmp, path));
  // The content is flushed but the rename may not be, so after a power cut the old file may be
  // back, whole.
  if (durability == Durability::kContentOnly) return Error();
  const std::string dir = Dir(path);
  if (Error err = SyncDir(dir)) {
    // The new content is already in place here, unlike with the failures above; the detail lets
    // callers tell the two apart.
    return Error::WithDetail("fsync directory " + dir + ": " + err.Message(),
                             std::make_shared<DirSyncDetail>(), err);
  }
  return Error();
}

Error FileSystem::WriteJsonAtomic(const std::string& path, const base::Json& value, mode_t mode) {
  return WriteJson(*this, path, value, mode);
}

Error FileSystem::WriteJsonAtomic(const std::string& path, const base::OrderedJson& value,
                                  mode_t mode) {
  return WriteJson(*this, path, value, mode);
}

std::shared_ptr<FileSystem> RealFileSystem() {
  // Allocated once and never freed, so code running during static destruction still finds it; the
  // language makes this initialisation thread-safe.
  static const auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

// The reference outlives the temporary shared_ptr because the static one above is never destroyed.
FileSystem& Real() { return *RealFileSystem(); }

}  // namespace dovevav::fsutil
