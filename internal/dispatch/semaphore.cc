#include "internal/dispatch/semaphore.h"

namespace dovevav::dispatch {

base::Error Semaphore::Acquire(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (free_ > 0) {
      --free_;
      return base::Error();
    }
  }
  // Registered without holding mu_: an already ended context runs the callback at once on
  // this thread, and the callback takes mu_ so that its wake-up cannot fall between the
  // waiter's check and its wait.
  base::Registration wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  bool took = false;
  {
    base::MutexLock lock(mu_);
    ++waiting_;
    while (free_ <= 0 && !ctx.Done()) cv_.Wait(mu_);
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
    base::MutexLock lock(mu_);
    ++free_;
  }
  cv_.NotifyOne();
}

int Semaphore::Free() const {
  base::MutexLock lock(mu_);
  return free_;
}

int Semaphore::Waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

}  // namespace dovevav::dispatch
