/*
 * Implements contexts as shared states that point to their parents. A child registers a callback
 * on its parent, so a cancellation travels down the tree, while value lookups travel up it. One
 * timer thread turns passed deadlines into Cancel calls, and Done and Err also compare the
 * deadline with the clock themselves. The first Cancel on a state fixes its error and runs its
 * callbacks; later ones do nothing.
 */
#include "internal/base/context.h"

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace dovevav::base {

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<const ContextState> value_parent;  // for Value() lookups
  std::string key;
  std::any value;
  bool has_value = false;
  bool cancellable = false;
  // Not guarded by mu: it is set only while NewChild and WithDeadline build the context and stays
  // fixed afterwards.
  std::optional<SteadyTime> deadline;

  mutable Mutex mu;
  mutable CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Callbacks taken out for running, not yet finished, and the thread running them.
  std::set<uint64_t> firing GUARDED_BY(mu);
  std::thread::id firing_thread GUARDED_BY(mu);

  // Set on children: how to detach from the parent when cancelled first.
  Registration parent_link GUARDED_BY(mu);

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      err = why;
      // Callbacks are taken out under the lock but run without it, because they may use this
      // context: the one WithCancel registers calls Err(), which locks the same mutex.
      run.swap(callbacks);
      // Done under the same lock as the swap, so Unregister finds an unfinished callback either in
      // callbacks or in firing.
      for (auto& [id, f] : run) firing.insert(id);
      firing_thread = std::this_thread::get_id();
    }
    cv.NotifyAll();
    for (auto& [id, f] : run) {
      f();
      MutexLock lock(mu);
      firing.erase(id);
      cv.NotifyAll();
    }
    Registration link;
    {
      MutexLock lock(mu);
      // Reset only after the lock is released, since it locks the parent's mutex and may wait for
      // a callback there.
      link = std::move(parent_link);
    }
    link.Reset();
  }

  void Unregister(uint64_t id) {
    MutexLock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // A callback that drops its own registration would otherwise wait for itself. Other threads
    // wait until the callback has finished, so what it uses may be destroyed after this returns.
    if (firing_thread == std::this_thread::get_id()) return;
    while (firing.count(id) != 0) cv.Wait(mu);
  }
};

namespace {

// One thread for the whole process fires deadlines. It is owned by a function-local
// static and stopped at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(SteadyTime when, std::weak_ptr<ContextState> s) {
    {
      MutexLock lock(mu_);
      queue_.emplace(when, std::move(s));
    }
    // The loop may be waiting for a later deadline, or for none at all, and must look at the queue
    // again.
    cv_.NotifyAll();
  }
  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    // thread_ is the last member and so is destroyed first, which joins the loop while the mutex
    // and queue still exist.
    cv_.NotifyAll();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) {}
  void Loop() EXCLUDES(mu_) {
    mu_.Lock();
    while (!stop_) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        cv_.WaitUntil(mu_, it->first);
        continue;
      }
      // The queue holds contexts weakly: one that was dropped before its deadline is not kept
      // alive, and its entry is discarded when due.
      auto s = it->second.lock();
      queue_.erase(it);
      if (!s) continue;
      // Cancel runs callbacks that may create a context with a deadline, and Add needs this mutex.
      mu_.Unlock();
      s->Cancel(kDeadlineExceeded);
      mu_.Lock();
    }
    mu_.Unlock();
  }
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::multimap<SteadyTime, std::weak_ptr<ContextState>> queue_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: started after the members it uses
};

}  // namespace
}  // namespace internal

using internal::ContextState;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far; overwriting the id would leave no way to remove it.
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  // Ids start at 1, so 0 marks an empty registration and a second Reset does nothing.
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // Never freed, so it stays usable while other statics are destroyed at exit.
  static const auto* root = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(*root);
}

bool Context::Done() const {
  MutexLock lock(state_->mu);
  if (state_->done) return true;
  // The timer thread may lag a little behind the clock; the deadline is authoritative.
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  {
    MutexLock lock(state_->mu);
    if (state_->done) return state_->err;
    if (!state_->deadline || std::chrono::steady_clock::now() < *state_->deadline) return Error();
  }
  // The deadline has passed before the timer fired. Cancelling here runs the callbacks on this
  // thread, and the second call then returns whichever error was recorded first.
  state_->Cancel(kDeadlineExceeded);
  return Err();
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->done) state_->cv.Wait(state_->mu);
}

bool Context::WaitFor(Duration d) const {
  if (!state_->cancellable) {
    std::this_thread::sleep_for(d);
    return false;
  }
  // An absolute deadline, saturated: wait_for(max) overflows inside the library and returns
  // at once.
  const SteadyTime until = AddSaturating(std::chrono::steady_clock::now(), d);
  MutexLock lock(state_->mu);
  while (!state_->done) {
    if (!state_->cv.WaitUntil(state_->mu, until)) return state_->done;
  }
  return true;
}

Registration Context::OnDone(std::function<void()> f) const {
  if (!state_->cancellable) return Registration();
  uint64_t id;
  {
    MutexLock lock(state_->mu);
    if (!state_->done) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(f));
      return Registration(state_, id);
    }
  }
  // Already done, so f runs at once on the caller's thread, outside the lock, and there is nothing
  // to unregister.
  f();
  return Registration();
}

const std::any* Context::Value(const std::string& key) const {
  // The nearest state wins, so a child's value hides one with the same key further up.
  for (const ContextState* s = state_.get(); s; s = s->value_parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

namespace {

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->value_parent = parent;
  child->cancellable = true;
  child->deadline = parent->deadline;
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  // Neither the parent's callback nor the cancel function keeps the child alive; once its state is
  // gone, both do nothing.
  std::weak_ptr<ContextState> weak = child;
  Context out(child);
  // The parent's cancellation (or deadline) propagates to the child.
  Registration link = parent.OnDone([weak, p = parent] {
    if (auto c = weak.lock()) c->Cancel(p.Err());
  });
  {
    MutexLock lock(child->mu);
    child->parent_link = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(kCanceled);
  };
  return {out, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  // Deadlines can only get earlier: if the parent ends in 10 seconds and 30 are asked for, the
  // child keeps 10 and relies on the parent's cancellation.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    internal::DeadlineTimer::Get().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, AddSaturating(std::chrono::steady_clock::now(), timeout));
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  // Only the value link is set, so values are still found while cancellation and the deadline are
  // left behind.
  s->value_parent = parent.state_;
  return Context(s);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  // Shares the parent's cancellation by being a child that never cancels on its own.
  auto [ctx, cancel] = WithCancel(parent);
  (void)cancel;
  auto& s = ctx.state_;
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  // Nothing can end this context, so OnDone need not register callbacks and WaitFor can simply
  // sleep.
  if (!parent.state_->cancellable) s->cancellable = false;
  return ctx;
}

Error SleepFor(const Context& ctx, Duration d) { return ctx.WaitFor(d) ? ctx.Err() : Error(); }

}  // namespace dovevav::base
