// TaskGroup: a wait group that also owns the threads it starts. Go() runs a function on a
// new std::jthread counted by the group; Add()/Done() count work started elsewhere; Wait()
// blocks until the count is zero and joins every thread. The destructor waits.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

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
  void Reap();  // joins threads that have finished; called with mu_ not held
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  struct Task {
    std::jthread thread;
    bool finished = false;
  };
  std::list<Task> tasks_;
};

}  // namespace dovevav::base
