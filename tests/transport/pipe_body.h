// A body fed by the test: Write appends bytes, Finish ends the body, Fail makes the next read
// fail once the written bytes are consumed; Close wakes a blocked reader.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/transport/body.h"

namespace dovevav::transport {

class PipeBody : public Body {
 public:
  void Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    cv_.notify_all();
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Blocks until a reader waits on an empty pipe (all written bytes were consumed).
  void WaitDrained() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ && data_.empty(); });
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !data_.empty() || finished_ || fail_; });
    waiting_ = false;
    if (closed_) return kErrBodyClosed;
    if (!data_.empty()) {
      const size_t k = std::min(n, data_.size());
      data_.copy(buf, k);
      data_.erase(0, k);
      return k;
    }
    if (fail_) return fail_;
    return size_t{0};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool finished_ = false;
  bool closed_ = false;
  bool waiting_ = false;
  base::Error fail_;
};

}  // namespace dovevav::transport
