/*
 * Carries out the journal's file operations as direct POSIX calls, turning errno into an Error,
 * and hands whole-file reads and directory creation to fsutil. WriteAll and Rename flush nothing
 * themselves, so a durable replacement needs WriteAll, Sync and Close on the new file, then
 * Rename, then SyncDir on its directory. The single shared object has no fields.
 */
#include "internal/journal/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fsutil/fsutil.h"

namespace dovevav::journal {

using base::ErrnoError;
using base::Error;
using base::Result;

namespace {

class OSFs final : public FileSystem {
 public:
  Result<int> OpenFile(const std::string& path, int flags, mode_t mode) override {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return ErrnoError(errno);
    return fd;
  }

  Error WriteAll(int fd, std::string_view data) override {
    // write(2) may accept only part of the data: if it takes 4 of 10 bytes, the view shrinks to
    // the other 6 and the loop goes on. Empty data succeeds without a call.
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  Error Sync(int fd) override {
    if (::fsync(fd) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Close(int fd) override {
    // Not retried on EINTR: Linux has released the descriptor by then, and its number may already
    // belong to another thread's file.
    if (::close(fd) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError(errno);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoError(errno);
    return Error();
  }

  Error SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Wrap(ErrnoError(errno), "open directory {}", dir);
    Error err;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
      // The error is built before close(), which may overwrite errno.
      err = base::Wrap(ErrnoError(errno), "fsync directory {}", dir);
    }
    ::close(fd);
    return err;
  }

  Result<std::string> ReadFile(const std::string& path) override { return fsutil::ReadFile(path); }

  Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::Wrap(ErrnoError(errno), "open {}", dir);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir() returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(d);
        if (err != 0) return base::Wrap(ErrnoError(err), "readdirent {}", dir);
        return out;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems leave d_type unset. The lookup does not follow symbolic links, so a link
      // to a directory counts as a non-directory, as it does with DT_LNK; a failed lookup gives
      // false too.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir =
            ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back(DirEntry{name, is_dir});
    }
  }

  Error EnsureDir(const std::string& dir, mode_t mode) override {
    return fsutil::EnsureDir(dir, mode);
  }
};

}  // namespace

FileSystem& OSFileSystem() {
  static OSFs fs;
  return fs;
}

}  // namespace dovevav::journal
