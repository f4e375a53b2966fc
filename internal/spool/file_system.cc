/*
 * Implements the spool's file operations on POSIX calls. One stateless file system object is
 * shared by its callers, and each file it creates is handed out as a separate object owning its
 * descriptor. Failures are returned as errors built from errno, so errno is read or saved before a
 * clean-up call can change it. Appending, renaming and removing flush nothing themselves:
 * durability takes a separate Sync of the file or SyncDir of the directory.
 */
#include "internal/spool/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dovevav::spool {
namespace {

using base::Error;
using base::ErrnoError;

// On failure errno is still that of the last call, so callers can read it straight after.
int RetryEintr(int (*fn)(int), int fd) {
  int r;
  do {
    r = fn(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Owns the descriptor; -1 means that Close has already given it up.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Append(std::string_view head, std::string_view body) override {
    // One system call for both parts in the common case: the header and its body reach the
    // file together, and a lane pays one write per message like a plain write loop does.
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    // Each pass writes what is still left. With a head of 4 bytes and a body of 10, a write of 6
    // finishes the head and leaves 2, so the next pass starts 2 bytes into the body with 8 to go.
    while (first < 2) {
      const ssize_t n = ::writev(fd_, iov + first, 2 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      auto left = static_cast<size_t>(n);
      // The >= also steps over empty parts, so an empty body ends the loop without another write.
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
    // Cleared before closing, even if close fails, so that the destructor cannot close a
    // descriptor number that has since been reused.
    fd_ = -1;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0) return ErrnoError(errno);
    return Error();
  }

 private:
  int fd_;
};

// Works on the text alone: "a/b" gives "a", "/a" gives "/" and "a" gives ".".
std::string Parent(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

class PosixFileSystem final : public FileSystem {
 public:
  // Recurses up to the nearest ancestor that exists, then creates directories on the way back
  // down, so each parent is there before its child. A directory that already exists keeps its
  // mode.
  Error MkdirAll(const std::string& dir, mode_t mode) override {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error();
      return ErrnoError(ENOTDIR);
    }
    if (errno != ENOENT) return ErrnoError(errno);
    const std::string parent = Parent(dir);
    // "/" and "." are their own parents; without this test the recursion would not end if they
    // were missing.
    if (parent != dir) {
      if (Error err = MkdirAll(parent, mode)) return err;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
      // Someone else may have created the directory since the stat above, which is as good as
      // creating it here.
      if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
      return ErrnoError(errno);
    }
    // The new directory exists for sure after a power cut only once its parent is flushed.
    return SyncDir(parent);
  }

  base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ErrnoError(errno);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), e->d_type == DT_DIR};
      // Some file systems do not report the type, so it is looked up. Links are not followed, so a
      // link to a directory is not listed as a directory in either case.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.is_dir = S_ISDIR(st.st_mode);
        }
      }
      out.push_back(std::move(entry));
    }
    // Saved first because closedir may change errno.
    const int e = errno;
    ::closedir(d);
    if (e != 0) return ErrnoError(e);
    return out;
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno);
    FileInfo info;
    info.size = st.st_size;
    info.is_dir = S_ISDIR(st.st_mode);
    info.modified = base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }

  base::Result<FileContents> ReadAll(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno);
    try {
      return ReadOpen(fd);
    } catch (const std::bad_alloc&) {
      // A file far larger than any segment this lane writes: unreadable, not fatal.
      ::close(fd);
      return ErrnoError(ENOMEM);
    }
  }

  // Closes fd on a normal return. If an allocation throws, fd is still open and the handler in
  // ReadAll closes it.
  base::Result<FileContents> ReadOpen(int fd) {
    struct stat st {};
    size_t cap = 0;
    // The size is only a hint: if it is unknown or zero, the buffer starts at one byte and grows
    // as data arrives.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) cap = static_cast<size_t>(st.st_size);
    FileContents out;
    // One byte more than the size seen, so that reaching end of file needs no extra read
    // when the file did not grow meanwhile.
    cap += 1;
    out.data = std::make_unique_for_overwrite<char[]>(cap);
    for (;;) {
      // A full buffer doubles. A 10-byte file gets 11 bytes: the first read fills 10 and the
      // second returns 0, so nothing grows unless the file did.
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

  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t mode) override {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return ErrnoError(errno);
    // The mode is exact whatever the process's umask.
    if (::fchmod(fd, mode) != 0) {
      // Saved before the clean-up calls can change it. The file is removed because leaving it
      // would make another attempt at this path fail with EEXIST.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return ErrnoError(e);
    }
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd));
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoError(errno);
    return Error();
  }

  // An existing file at the target is replaced in one step.
  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno);
    return Error();
  }

  Error SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno);
    Error err;
    if (RetryEintr(::fsync, fd) != 0 && errno != EINVAL) err = ErrnoError(errno);
    ::close(fd);
    return err;
  }
};

}  // namespace

std::shared_ptr<FileSystem> RealFileSystem() {
  // The pointer is allocated once and deliberately not freed, so it stays usable while other
  // static objects are destroyed at exit.
  static const auto* fs = new std::shared_ptr<FileSystem>(std::make_shared<PosixFileSystem>());
  return *fs;
}

}  // namespace dovevav::spool
