// An owned file descriptor: closed when the owner goes, handed on by moving. For code that
// must work on descriptors itself (a walk beneath a directory descriptor, checks made on the
// opened file rather than on its path); files of the agent's stores go through fsutil.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <unistd.h>

namespace dovevav::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, still owned here; -1 when there is none.
  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held (a failure to close is not reported) and takes `f`.
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

}  // namespace dovevav::base
