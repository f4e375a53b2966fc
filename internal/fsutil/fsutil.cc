#include "internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dovevav::fsutil {

using base::Error;
using base::ErrnoError;
using base::Wrap;

namespace {

Error WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

template <typename J>
Error WriteJSON(const std::string& path, const J& value, mode_t mode) {
  auto text = base::DumpIndented(value);
  if (!text.ok()) return Wrap(text.error(), "marshal {}", path);
  return WriteAtomic(path, *text, mode);
}

}  // namespace

std::string Dir(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Wrap(ErrnoError(errno), "open {}", tmp);
  if (Error err = WriteAll(fd, content)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(err, "write {}", tmp);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(ErrnoError(e), "fsync {}", tmp);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Wrap(ErrnoError(e), "close {}", tmp);
  }
  if (::chmod(tmp.c_str(), mode) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Wrap(ErrnoError(e), "chmod {}", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Wrap(ErrnoError(e), "rename {} -> {}", tmp, path);
  }
  return SyncDir(Dir(path));
}

Error WriteJSONAtomic(const std::string& path, const base::Json& value, mode_t mode) {
  return WriteJSON(path, value, mode);
}

Error WriteJSONAtomic(const std::string& path, const base::OrderedJson& value, mode_t mode) {
  return WriteJSON(path, value, mode);
}

Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Wrap(ErrnoError(errno), "open directory {}", dir);
  (void)::fsync(fd);  // some file systems refuse to flush directories; that is not fatal
  ::close(fd);
  return Error();
}

Error EnsureDir(const std::string& path, mode_t mode) {
  // Create missing parents first, root downwards; existing ones are left alone.
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Wrap(ErrnoError(errno), "create directory {}", path);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Wrap(ErrnoError(errno), "create directory {}", path);
  if (!S_ISDIR(st.st_mode)) return Wrap(ErrnoError(ENOTDIR), "create directory {}", path);
  if (::chmod(path.c_str(), mode) != 0) return Wrap(ErrnoError(errno), "chmod directory {}", path);
  return Error();
}

base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrap(ErrnoError(errno), "open {}", path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Wrap(ErrnoError(e), "read {}", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace dovevav::fsutil
