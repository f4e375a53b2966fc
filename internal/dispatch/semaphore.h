// A counting semaphore whose wait ends early when a context ends, so that a command queued
// behind the concurrency limit can still be given up by its caller.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int waiting_ = 0;
};

}  // namespace dovevav::dispatch
