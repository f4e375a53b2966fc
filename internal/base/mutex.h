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
// Lock()/Unlock(), which the analysis sees.
//
// Thread-safety: that of std::mutex.
#pragma once

#include <mutex>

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

}  // namespace dovevav::base
