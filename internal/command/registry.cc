/*
 * Keeps command factories and recovery factories by type name, in two maps behind one
 * reader-writer lock. Dispatch looks up the factory for an envelope's type, runs it on the payload
 * and turns each failure into an error naming the type, whereas a duplicate registration ends the
 * process.
 */
#include "internal/command/registry.h"

#include <cstdio>
#include <cstdlib>

namespace dovevav::command {

const base::Error kErrUnsupportedCommand = base::Error::Sentinel("unsupported command");

namespace {

[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

}  // namespace

void Registry::Register(std::string type, Factory factory) {
  base::WriterLock lock(mu_);
  if (factories_.count(type) != 0) {
    Fatal("dispatch: duplicate registration for command type " + type);
  }
  factories_.emplace(std::move(type), std::move(factory));
}

void Registry::RegisterRecovery(std::string type, RecoveryFactory factory) {
  base::WriterLock lock(mu_);
  if (recoveries_.count(type) != 0) {
    Fatal("dispatch: duplicate recovery registration for " + type);
  }
  recoveries_.emplace(std::move(type), std::move(factory));
}

base::Result<std::unique_ptr<Command>> Registry::Dispatch(const protocol::CommandEnvelope& env,
                                                          const Deps& deps) const {
  // The factory is copied out and run after the lock is released, so a slow one does not hold up
  // registration.
  Factory factory;
  {
    base::ReaderLock lock(mu_);
    auto it = factories_.find(env.Type);
    if (it != factories_.end()) factory = it->second;
  }
  if (!factory) {
    return base::Error::WithCause(kErrUnsupportedCommand.Message() + ": " + env.Type,
                                  kErrUnsupportedCommand);
  }
  auto cmd = factory(env.Payload, deps);
  if (!cmd.ok()) return base::Wrap(cmd.error(), "build {}", env.Type);
  // A factory may report success yet hand back null; this turns that into an error, so callers
  // need no null check.
  if (*cmd == nullptr) return base::Errorf("build {}: factory returned no command", env.Type);
  return cmd;
}

RecoveryFactory Registry::Recovery(std::string_view type) const {
  base::ReaderLock lock(mu_);
  auto it = recoveries_.find(type);
  return it == recoveries_.end() ? RecoveryFactory() : it->second;
}

Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

}  // namespace dovevav::command
