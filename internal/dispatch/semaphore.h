// A counting semaphore whose wait ends early when a context ends, so that a command queued
// behind the concurrency limit can still be given up by its caller.
//
// Thread-safe.
#pragma once

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace dovevav::dispatch {

class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}

  // Takes a slot; returns ctx.Err() instead when ctx ends first. A slot that is free when
  // the context has also ended is still taken.
  base::Error Acquire(const base::Context& ctx);
  void Release();
  int Free() const;
  // How many callers are blocked in Acquire.
  int Waiting() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  int free_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace dovevav::dispatch
