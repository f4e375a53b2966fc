#include "internal/base/task_group.h"

#include <vector>

namespace dovevav::base {

void TaskGroup::Go(std::function<void()> f) {
  Reap();
  std::lock_guard lock(mu_);
  ++count_;
  auto it = tasks_.emplace(tasks_.end());
  it->thread = std::jthread([this, it, f = std::move(f)] {
    f();
    std::lock_guard lock(mu_);
    it->finished = true;
    --count_;
    cv_.notify_all();
  });
}

void TaskGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void TaskGroup::Done() {
  std::lock_guard lock(mu_);
  --count_;
  cv_.notify_all();
}

void TaskGroup::Wait() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

int TaskGroup::Active() const {
  std::lock_guard lock(mu_);
  return count_;
}

void TaskGroup::Reap() {
  std::list<Task> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  done.clear();  // joins outside the lock
}

}  // namespace dovevav::base
