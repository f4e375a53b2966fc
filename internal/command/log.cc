/*
 * Keeps one process-wide logger behind a mutex and hands out copies of it.
 */
#include "internal/command/log.h"

#include <iostream>
#include <memory>
#include <mutex>

namespace dovevav::command {

namespace {

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

Logger& DefaultSlot() {
  // Created on first use; both callers hold DefaultMu(), so a copy never overlaps a replacement.
  static Logger l =
      logging::New("info", "text", std::cerr, std::make_shared<const redact::Redactor>());
  return l;
}

}  // namespace

Logger DefaultLogger() {
  std::lock_guard l(DefaultMu());
  return DefaultSlot();
}

void SetDefaultLogger(Logger l) {
  std::lock_guard g(DefaultMu());
  DefaultSlot() = std::move(l);
}

}  // namespace dovevav::command
