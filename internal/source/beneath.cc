#include "internal/source/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace dovevav::source {

namespace {

std::atomic<bool> force_walk{false};

// The kernel's limit on links followed in one resolution.
constexpr int kMaxLinks = 40;

// -1 with errno ENOSYS where the kernel (or the walk being forced) has no openat2.
int OpenAt2(int dir_fd, const std::string& rel, int flags, uint64_t resolve) {
  if (force_walk.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = resolve;
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    // EAGAIN: a rename raced the ".." checks; the kernel asks for another try.
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && tries < 16))) continue;
    return static_cast<int>(fd);
  }
}

std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i != rel.size() && rel[i] != '/') continue;
    std::string_view c = rel.substr(start, i - start);
    start = i + 1;
    if (!c.empty() && c != ".") out.emplace_back(c);
  }
  return out;
}

base::Result<Fd> Errno(int e) { return base::ErrnoError(e); }

// OpenBeneath without openat2: directories are opened as paths without following links,
// ".." goes back down the stack of what was opened, never above `dir_fd`.
base::Result<Fd> WalkOpen(int dir_fd, std::string_view rel, int flags) {
  const std::vector<std::string> comps = Split(rel);
  std::vector<Fd> stack;
  auto cur = [&] { return stack.empty() ? dir_fd : stack.back().get(); };
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    if (comps[i] == "..") {
      if (stack.empty()) return Errno(EXDEV);
      stack.pop_back();
      continue;
    }
    Fd fd(::openat(cur(), comps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Errno(errno);
    if (S_ISLNK(st.st_mode)) return Errno(ELOOP);
    if (!S_ISDIR(st.st_mode)) return Errno(ENOTDIR);
    stack.push_back(std::move(fd));
  }
  const char* last = comps.empty() ? "." : comps.back().c_str();
  if (std::string_view(last) == "..") {
    if (stack.empty()) return Errno(EXDEV);
    stack.pop_back();
    last = ".";
  }
  Fd fd(::openat(cur(), last, flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    // With O_DIRECTORY a link reads as "not a directory".
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(cur(), last, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Errno(ELOOP);
    }
    return Errno(e);
  }
  if ((flags & O_PATH) != 0) {
    // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Errno(errno);
    if (S_ISLNK(st.st_mode)) return Errno(ELOOP);
  }
  return fd;
}

// StaysBeneath without openat2: the kernel's resolution replayed in user space, each link's
// text spliced in front of what is left of the path.
bool WalkStaysBeneath(int dir_fd, std::string_view rel) {
  std::deque<std::string> todo;
  for (auto& c : Split(rel)) todo.push_back(std::move(c));
  std::vector<Fd> stack;
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.front());
    todo.pop_front();
    const int cur = stack.empty() ? dir_fd : stack.back().get();
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(cur, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return false;
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(cur, c.c_str(), target.data(), target.size());
      if (n <= 0) return n == 0;
      target.resize(static_cast<size_t>(n));
      if (target[0] == '/') return false;
      const std::vector<std::string> more = Split(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return true;  // the end, or a path through a file
    Fd fd(::openat(cur, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return true;
    stack.push_back(std::move(fd));
  }
  return true;
}

}  // namespace

base::Result<Fd> OpenBeneath(int dir_fd, std::string_view rel, int flags) {
  const std::string path = rel.empty() ? "." : std::string(rel);
  const int fd =
      OpenAt2(dir_fd, path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
  if (fd >= 0) return Fd(fd);
  if (errno != ENOSYS) return Errno(errno);
  return WalkOpen(dir_fd, rel, flags);
}

bool StaysBeneath(int dir_fd, std::string_view rel) {
  const int fd = OpenAt2(dir_fd, rel.empty() ? "." : std::string(rel), O_PATH,
                         RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  switch (errno) {
    case ENOSYS:
      return WalkStaysBeneath(dir_fd, rel);
    case EXDEV:
    case ELOOP:
    case EAGAIN:
      return false;
    default:
      return true;  // missing or unreadable: it leads nowhere
  }
}

namespace internal {
void ForceComponentWalk(bool on) { force_walk.store(on, std::memory_order_relaxed); }
}  // namespace internal

}  // namespace dovevav::source
