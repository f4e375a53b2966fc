// The agent state file (<stateDir>/state/agent.json): the identity the control plane
// assigned at enrollment, the bearer token, the boot id and connection timestamps. Only the
// agent writes it; every mutation is saved at once (mode 0600).
//
// Thread-safety: Token and every mutator take the state's mutex and write the file while
// holding it, so two mutations never interleave their writes. The identifiers are read
// directly once enrollment is over (they do not change afterwards).
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/file_system.h"

namespace dovevav::config {

// LoadState found no file: a first boot.
extern const base::Error kErrStateMissing;  // "agent state file does not exist"
// LoadState found a file it could not use and moved it aside to "<path>.corrupt".
extern const base::Error kErrStateCorrupt;  // "agent state file is corrupt"

// The persisted fields, in file order. The last three are left out of the file when empty.
struct StateFields {
  std::string AgentID;
  std::string HarbrixID;
  std::string OrganizationID;
  std::string AgentToken;
  std::string AgentTokenExpiresAt;  // protocol timestamp
  std::string BootID;
  std::string LastConnectedAt;     // protocol timestamp
  std::string LastDisconnectedAt;  // protocol timestamp
  std::string LastAcknowledgedMessageID;

  bool operator==(const StateFields&) const = default;
};

class State : public StateFields {
 public:
  State() = default;
  // Copies take the source's mutex; the copy has its own.
  State(const State& other);
  State& operator=(const State& other);

  // The bearer token for control-plane requests (the client's token source).
  std::string Token() const;

  // Each mutator changes the record and saves it; the change stays in memory even when the
  // save fails (the previous file is then intact).
  base::Error SetToken(std::string token, std::string expires_at);
  base::Error MarkConnected(base::SystemTime t);
  base::Error MarkDisconnected(base::SystemTime t);
  // An empty id is replaced by a fresh ULID; an id equal to the stored one writes nothing.
  base::Error EnsureBootID(std::string boot_id);
  base::Error ApplyEnrollment(std::string agent_id, std::string harbrix_id,
                              std::string organization_id, std::string token,
                              std::string expires_at);

  void SetPath(std::string path);
  std::string Path() const;
  // The file system the saves go through (the real one when null); must outlive the state.
  void SetFileSystem(fsutil::FileSystem* fs);

  // A consistent copy of the fields.
  StateFields Fields() const;

 private:
  base::Error SaveLocked() const REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  fsutil::FileSystem* fs_ GUARDED_BY(mu_) = nullptr;
};

// What LoadState gives: always a usable state whose path is set (empty on a first boot or
// after quarantine), whether the file was quarantined, and why the state is empty.
struct LoadedState {
  State state;
  bool quarantined = false;
  base::Error err;  // nil, kErrStateMissing, kErrStateCorrupt or a read failure
};

// Loads the state file. A missing file gives an empty state and kErrStateMissing. A file
// that does not decode or validate is renamed to "<path>.corrupt" and gives an empty state,
// quarantined = true and "agent state file is corrupt: <path>: <cause>". Any other read
// failure gives "read state <path>: ..." (and an empty state without a path). The state
// keeps `fs` (the real file system when null) for its saves.
LoadedState LoadState(const std::string& path, fsutil::FileSystem* fs = nullptr);

// The checks a loaded state must pass: valid "agt" and "hx" identifiers and a parseable
// token expiry, each when present.
base::Error ValidateState(const StateFields& s);

base::OrderedJson ToJson(const StateFields& s);
base::Error FromJson(const base::Json& j, StateFields& out);

}  // namespace dovevav::config
