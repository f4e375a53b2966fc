// The command registry: command type -> Factory, and command type -> RecoveryFactory. The
// process-wide registry (DefaultRegistry) is filled once at start-up, before any command can
// arrive; tests build registries of their own.
//
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/command/command.h"

namespace dovevav::command {

// Wrapped by Dispatch for a type without a factory: "unsupported command: <type>".
extern const base::Error kErrUnsupportedCommand;  // "unsupported command"

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A second registration for a type is a programming error: the process stops with
  // "dispatch: duplicate registration for command type <type>".
  void Register(std::string type, Factory factory);
  // Same, with "dispatch: duplicate recovery registration for <type>".
  void RegisterRecovery(std::string type, RecoveryFactory factory);

  // Builds the command from the envelope's payload. Unknown type: an error wrapping
  // kErrUnsupportedCommand; factory failure: "build <type>: <cause>".
  base::Result<std::unique_ptr<Command>> Dispatch(const protocol::CommandEnvelope& env,
                                                  const Deps& deps) const;
  // The recovery factory for `type`, or an empty function.
  RecoveryFactory Recovery(std::string_view type) const;

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, Factory, std::less<>> factories_ GUARDED_BY(mu_);
  std::map<std::string, RecoveryFactory, std::less<>> recoveries_ GUARDED_BY(mu_);
};

// The factory of a command of type T made as T(payload, deps, extra...) from the payload
// record that `decode` reads from the envelope's payload (a base::Result of the record; its
// error is the factory's).
template <typename T, typename Decode, typename... Extra>
Factory DecodingFactory(Decode decode, Extra... extra) {
  return [decode = std::move(decode), extra...](
             std::string_view payload, const Deps& deps) -> base::Result<std::unique_ptr<Command>> {
    auto p = decode(payload);
    if (!p.ok()) return p.error();
    return std::unique_ptr<Command>(new T(std::move(*p), deps, extra...));
  };
}

// The process-wide registry.
Registry& DefaultRegistry();

// Shorthands on DefaultRegistry().
inline void Register(std::string type, Factory factory) {
  DefaultRegistry().Register(std::move(type), std::move(factory));
}
inline void RegisterRecovery(std::string type, RecoveryFactory factory) {
  DefaultRegistry().RegisterRecovery(std::move(type), std::move(factory));
}
inline base::Result<std::unique_ptr<Command>> Dispatch(const protocol::CommandEnvelope& env,
                                                       const Deps& deps) {
  return DefaultRegistry().Dispatch(env, deps);
}

}  // namespace dovevav::command
