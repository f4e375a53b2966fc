// Mutex and MutexLock: a std::mutex that clang's thread-safety analysis (-Wthread-safety)
// can follow, so that a member declared GUARDED_BY(mu_) read or written without mu_ held,
// or a function declared EXCLUDES(mu_) called with it held, fails the clang build.
// libstdc++'s std::mutex carries no annotations, hence the wrapper. The annotation macros
// expand to nothing outside clang.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Bump() EXCLUDES(mu_) { base::MutexLock lock(mu_); count_++; }
//   void BumpLocked() REQUIRES(mu_) { count_++; }
//
// Mutex also has the standard lock()/unlock()/try_lock() names, so that
// std::condition_variable_any can wait on it; code that locks it itself uses MutexLock or
// Lock()/Unlock(), which the analysis sees. CondVar waits on a Mutex the caller holds;
// SharedMutex with ReaderLock and WriterLock is the annotated std::shared_mutex.
//
// Thread-safety: that of std::mutex, std::condition_variable and std::shared_mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DOVEVAV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DOVEVAV_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (locks) of the named kind.
#define CAPABILITY(x) DOVEVAV_THREAD_ANNOTATION(capability(x))
// On a class: an RAII holder of a capability.
#define SCOPED_CAPABILITY DOVEVAV_THREAD_ANNOTATION(scoped_lockable)
// On a data member: read and written only with the capability held.
#define GUARDED_BY(x) DOVEVAV_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points at is used only with the capability held.
#define PT_GUARDED_BY(x) DOVEVAV_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the capabilities.
#define REQUIRES(...) DOVEVAV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold the capabilities (the function takes them).
#define EXCLUDES(...) DOVEVAV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, releases, or tries to take (returning the first argument on
// success) the capabilities; without arguments, the object's own.
#define ACQUIRE(...) DOVEVAV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DOVEVAV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DOVEVAV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The same for a capability held shared (a reader's hold of a SharedMutex).
#define REQUIRES_SHARED(...) DOVEVAV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DOVEVAV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DOVEVAV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: the analysis skips its body. Each use says why it is sound.
#define NO_THREAD_SAFETY_ANALYSIS DOVEVAV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dovevav::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // BasicLockable, for std::condition_variable_any.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // Takes over a Mutex the caller already holds (after a successful TryLock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over a Mutex the caller holds. The caller loops on its own condition,
// so that the analysis sees the guarded members read under the lock:
//
//   base::MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
//
// It is a std::condition_variable on the Mutex's own std::mutex, not a
// std::condition_variable_any, so a wait costs what it did before.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases mu while blocked; holds it again on return (which may be spurious).
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, up to `deadline`; false when the deadline passed first.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A std::shared_mutex the analysis can follow: members GUARDED_BY it are read under a
// ReaderLock or a WriterLock and written only under a WriterLock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace dovevav::base
