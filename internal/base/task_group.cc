/*
 * Runs functions on threads of its own and counts them together with outside work. One mutex
 * guards the count and the task list, and a task marks itself finished under it, so Reap can pick
 * out ended threads.
 */
#include "internal/base/task_group.h"

#include <vector>

namespace dovevav::base {

void TaskGroup::Go(std::function<void()> f) {
  Reap();
  MutexLock lock(mu_);
  ++count_;
  auto it = tasks_.emplace(tasks_.end());
  // List iterators survive changes to other elements, so the thread can keep `it`.
  it->thread = std::jthread([this, it, f = std::move(f)] {
    f();
    MutexLock lock(mu_);
    it->finished = true;
    --count_;
    cv_.NotifyAll();
  });
}

void TaskGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
}

void TaskGroup::Done() {
  MutexLock lock(mu_);
  --count_;
  cv_.NotifyAll();
}

void TaskGroup::Wait() {
  {
    MutexLock lock(mu_);
    while (count_ > 0) cv_.Wait(mu_);
  }
  // Joining happens unlocked, since a task needs mu_ to finish.
  std::list<Task> all;
  {
    MutexLock lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

int TaskGroup::Active() const {
  MutexLock lock(mu_);
  return count_;
}

void TaskGroup::Reap() {
  std::list<Task> done;
  {
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  done.clear();  // joins outside the lock
}

}  // namespace dovevav::base
