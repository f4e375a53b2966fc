// TaskGroup: a wait group that also owns the threads it starts. Go() runs a function on a
// new std::jthread counted by the group; Add()/Done() count work started elsewhere; Wait()
// blocks until the count is zero and joins every thread. The destructor waits.
//
// Thread-safe.
#pragma once

#include <functional>
#include <list>
#include <thread>

#include "internal/base/mutex.h"

namespace dovevav::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> f);
  void Add(int n = 1);
  void Done();
  void Wait();
  int Active() const;

 private:
  void Reap() EXCLUDES(mu_);  // joins threads that have finished
  mutable Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  struct Task {
    std::jthread thread;
    bool finished = false;
  };
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace dovevav::base
