// The contract between the executor and the command implementations: the Command interface,
// what a command returns (Outcome and its constructors), the factories the registry holds,
// and Deps, the shared services every command is built with.
//
// Commands report expected failures as an Outcome (status "failed", "rejected", ...); they
// return an error only for the unexpected or when their context ended, and the executor
// classifies it (ClassifyError).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/command/log.h"
#include "internal/config/config.h"
#include "internal/journal/journal.h"
#include "internal/protocol/config_update.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"

// Services owned by other packages; commands that use them include their headers.
namespace dovevav::docker {
class Client;
}
namespace dovevav::identity {
class Identity;
}
namespace dovevav::redact {
class Redactor;
}
namespace dovevav::appstate {
class Store;
}
namespace dovevav::appenv {
class Store;
}
namespace dovevav::proxy {
class Router;
}
namespace dovevav::source {
struct Transport;
}

namespace dovevav::command {

class Handle;

// Outcome statuses (defined once, in protocol/messages.h).
using protocol::kStatusAborted;
using protocol::kStatusFailed;
using protocol::kStatusPartial;
using protocol::kStatusRejected;
using protocol::kStatusSucceeded;
using protocol::kStatusUnsupported;

// What a command returns.
struct Outcome {
  std::string Status;                           // empty is treated as "failed"
  base::Json Result = base::Json::object();     // command-specific fields; {} when none
  std::optional<protocol::CommandError> Error;  // absent on success
  std::vector<protocol::StepResult> Steps;      // empty: the handle's completed steps
};

// Status "succeeded" with `fields` ({} when none).
Outcome Succeeded(base::Json fields = base::Json::object());
// Status "failed", result {}, the code normalised.
Outcome Failed(std::string_view code, std::string message, bool retryable);
// Status "rejected", result {}, the code normalised, not retryable.
Outcome Rejected(std::string_view code, std::string message);
// Status "unsupported", code "unsupported_command", not retryable.
Outcome Unsupported(std::string message);
// The result of a command closed because the agent restarted while it ran.
Outcome Interrupted(const std::string& type);

// What a command needs of an application's live state (kept by the application state store).
struct LiveApplication {
  std::string ActiveColor;    // "a" or "b"; empty before the first promotion
  int64_t ContainerPort = 0;  // the application's port inside its containers; 0 when unknown
};

// The services handed to every factory and kept by every command. Pointers may be null
// where a service is not configured; callbacks may be empty.
struct Deps {
  std::shared_ptr<docker::Client> Docker;  // the container engine; null: none configured
  std::shared_ptr<const identity::Identity> Identity;
  std::shared_ptr<redact::Redactor> Redactor;
  Logger Log;             // without a handler: the default logger
  config::Layout Layout;  // the on-disk directories; all empty when none is configured
  std::shared_ptr<appstate::Store> Apps;  // application state
  std::shared_ptr<appenv::Store> AppEnv;  // application environments
  std::shared_ptr<proxy::Router> Router;  // the route table and Caddy
  // How source downloads reach the network; null: the system's roots and resolver.
  std::shared_ptr<const source::Transport> SourceTransport;
  // The engine network mode of application containers; empty leaves it to the engine.
  std::string ContainerNetworkMode;
  // The loopback ports application containers are given (limits.hostPortMin/Max).
  int64_t HostPortMin = config::Limits{}.HostPortMin;
  int64_t HostPortMax = config::Limits{}.HostPortMax;

  // A fresh snapshot of the host (and its packages when asked).
  std::function<base::Result<protocol::SnapshotPayload>(const base::Context&, bool)> SnapshotFn;
  // Queues an envelope on the control lane.
  std::function<base::Error(const protocol::Envelope&)> EmitFn;
  // Wraps a payload in an envelope carrying the agent's identifiers.
  std::function<base::Result<protocol::Envelope>(std::string_view, const base::OrderedJson&)>
      NewEnvelopeFn;
  // Applies a configuration update and saves it.
  std::function<base::Error(const protocol::ConfigUpdatePayload&)> ApplyConfigFn;
  // The live state of an application; nullopt when none is known. Unset, or without an
  // active colour, commands take colour "a" and no container port.
  std::function<std::optional<LiveApplication>(const std::string& application_id)>
      LiveApplicationFn;
};

// Every command type implements this. The executor calls Execute (or, after a restart,
// Recover), then always Cleanup, on a context of its own, then journals the result, then
// Settled.
class Command {
 public:
  virtual ~Command() = default;
  // Releases whatever Execute or Recover left behind.
  virtual base::Error Cleanup(const base::Context& ctx, Handle& h) = 0;
  // The result is journalled: what a restart needed to find the run again (its own record
  // of where it stood) may go. A kill before this leaves that record for recovery, a kill
  // after it finds the journalled result.
  virtual void Settled(Handle& h) {}
  virtual base::Result<Outcome> Execute(const base::Context& ctx, Handle& h) = 0;
  // Finishes or settles a command that an agent restart interrupted. Failing with
  // kErrNotReconciled leaves the command unsettled, to be recovered again at the next start.
  virtual base::Result<Outcome> Recover(const base::Context& ctx, Handle& h) = 0;
  // The application the command works on ("" when none). A command left unsettled keeps
  // that application's resource key, so nothing else runs over what it left.
  virtual std::string ApplicationID() const { return ""; }
};

// A command that holds nothing to release and settles an interrupted run by doing its work
// again: Recover runs Execute, Cleanup does nothing.
class SimpleCommand : public Command {
 public:
  base::Error Cleanup(const base::Context& ctx, Handle& h) override { return base::Error(); }
  base::Result<Outcome> Recover(const base::Context& ctx, Handle& h) override {
    return Execute(ctx, h);
  }
};

// Decodes and validates a raw payload; every failure is a payload error
// ("invalid_payload: <cause>").
using Factory =
    std::function<base::Result<std::unique_ptr<Command>>(std::string_view payload, const Deps&)>;
// Rebuilds a command for recovery from its journal entry; may fail with kErrNoRecoveryState.
using RecoveryFactory =
    std::function<base::Result<std::unique_ptr<Command>>(const journal::Entry&, const Deps&)>;

// A recovery factory's way of saying that nothing needs resuming (not logged).
extern const base::Error kErrNoRecoveryState;  // "no recovery state for this command"
// A recovery's way of saying that it reconciled nothing (the engine did not answer, say): no
// result is reported, the journal keeps the command running, and the next start tries again.
extern const base::Error kErrNotReconciled;  // "nothing was reconciled"
// The step of the entry's last journal record ("" when none): how far a command got.
std::string LastJournalledStep(const journal::Entry& e);

}  // namespace dovevav::command
