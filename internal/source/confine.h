// Kernel confinement of the threads that unpack and pack a customer's tree, beneath what the
// descriptor rules (beneath.h) already hold: a fault in them, or in libarchive, still meets
// Landlock. The unpack thread may create, write and remove only beneath the work directory;
// the pack thread may read only beneath the directory it packs. Landlock binds the calling
// thread (and threads it starts) only, so each job runs on a thread of its own.
//
// A kernel without Landlock is reported once, at info level, through the logger given to
// SetLogger (standard error until then), and the work goes on under the descriptor rules.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>

#include "internal/base/error.h"
#include "internal/logging/logger.h"

namespace dovevav::source {

// Where the package reports that the kernel cannot confine it.
void SetLogger(logging::Logger log);

namespace internal {

enum class Confinement {
  kWriteBeneath,  // create, write, remove only beneath the directory; reads anywhere
  kReadBeneath,   // read only beneath the directory; no write, create or execute anywhere
};

// Confines the calling thread to `dir_fd` for its lifetime. Nil when confined, and when the
// kernel has no Landlock (or none that serves `how`); an error when the kernel refused a
// step it supports.
base::Error ConfineThread(Confinement how, int dir_fd);

// The Landlock ABI version the kernel reports; 0 without Landlock.
int LandlockAbi();

// Tests: run on every confined thread right after ConfineThread (null: none).
void SetConfinedHook(std::function<void(Confinement)> hook);
void RunConfinedHook(Confinement how);

}  // namespace internal
}  // namespace dovevav::source
