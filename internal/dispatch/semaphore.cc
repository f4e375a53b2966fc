#include "internal/dispatch/semaphore.h"

namespace dovevav::dispatch {

base::Error Semaphore::Acquire(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return base::Error();
    }
  }
  // Registered without holding mu_: an already ended context runs the callback at once on
  // this thread, and the callback takes mu_ so that its wake-up cannot fall between the
  // waiter's check and its wait.
  base::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool took = false;
  {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    --waiting_;
    if (free_ > 0) {
      --free_;
      took = true;
    }
  }
  // Both outside mu_: the callback may be waiting for it, and Err() may fire the callback
  // on this thread (a deadline that passed before the timer noticed).
  base::Error err = took ? base::Error() : ctx.Err();
  wake.Reset();
  return err;
}

void Semaphore::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

int Semaphore::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

int Semaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace dovevav::dispatch
