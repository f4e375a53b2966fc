/*
 * Holds one identity record in memory and mirrors it to a JSON file. A mutator locks the mutex,
 * changes fields and calls SaveLocked, which rewrites the whole file before the lock is released.
 * LoadState goes the other way: it reads, parses, decodes and checks the record, and only a record
 * that passes reaches the returned State. A State needs a path before its first mutator runs,
 * because without one the field changes in memory but the save fails.
 */
#include "internal/config/state.h"

#include <cerrno>

#include "internal/base/json_record.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::config {

using base::Error;
using base::Wrap;

const Error kErrStateMissing = Error::Sentinel("agent state file does not exist");
const Error kErrStateCorrupt = Error::Sentinel("agent state file is corrupt");

namespace {
// The record includes the bearer token as plain text, so only the file's owner may read it.
constexpr mode_t kStateFileMode = 0600;
}  // namespace

// Fields and Path each lock and release the source's mutex before the body locks it again for fs_.
// All the record's fields come from a single lock hold, so they match each other.
State::State(const State& other) : StateFields(other.Fields()), path_(other.Path()) {
  base::MutexLock lock(other.mu_);
  fs_ = other.fs_;
}

// The source is read into locals and its mutex released before this object's own is taken. Holding
// both at once could deadlock two threads that run a = b and b = a.
State& State::operator=(const State& other) {
  if (this == &other) return *this;
  StateFields fields = other.Fields();
  std::string path = other.Path();
  fsutil::FileSystem* fs = nullptr;
  {
    base::MutexLock lock(other.mu_);
    fs = other.fs_;
  }
  base::MutexLock lock(mu_);
  static_cast<StateFields&>(*this) = std::move(fields);
  path_ = std::move(path);
  fs_ = fs;
  return *this;
}

StateFields State::Fields() const {
  base::MutexLock lock(mu_);
  return static_cast<const StateFields&>(*this);
}

std::string State::Token() const {
  base::MutexLock lock(mu_);
  return AgentToken;
}

void State::SetPath(std::string path) {
  base::MutexLock lock(mu_);
  path_ = std::move(path);
}

std::string State::Path() const {
  base::MutexLock lock(mu_);
  return path_;
}

void State::SetFileSystem(fsutil::FileSystem* fs) {
  base::MutexLock lock(mu_);
  fs_ = fs;
}

// The caller's lock stays held during the file write, so a concurrent Token or Fields call waits
// until the write ends.
Error State::SaveLocked() const {
  if (path_.empty()) return Error::New("save state: no path set");
  // Serialise a plain copy so the file always holds one consistent record.
  const StateFields snapshot = *this;
  return fsutil::OrReal(fs_).WriteJsonAtomic(path_, ToJson(snapshot), kStateFileMode);
}

Error State::SetToken(std::string token, std::string expires_at) {
  base::MutexLock lock(mu_);
  AgentToken = std::move(token);
  AgentTokenExpiresAt = std::move(expires_at);
  return SaveLocked();
}

Error State::MarkConnected(base::SystemTime t) {
  base::MutexLock lock(mu_);
  LastConnectedAt = protocol::FormatTime(t);
  return SaveLocked();
}

Error State::MarkDisconnected(base::SystemTime t) {
  base::MutexLock lock(mu_);
  LastDisconnectedAt = protocol::FormatTime(t);
  return SaveLocked();
}

// A generated id differs from the stored one, so an empty argument leads to a save, while
// repeating the current id does not touch the file.
Error State::EnsureBootID(std::string boot_id) {
  if (boot_id.empty()) boot_id = protocol::NewULID();
  base::MutexLock lock(mu_);
  if (boot_id == BootID) return Error();
  BootID = std::move(boot_id);
  return SaveLocked();
}

// All five values change under one lock and go out in one save, so a reader of Fields or of the
// file does not see new identifiers beside an old token. The boot id and the timestamps are kept.
Error State::ApplyEnrollment(std::string agent_id, std::string harbrix_id,
                             std::string organization_id, std::string token,
                             std::string expires_at) {
  base::MutexLock lock(mu_);
  AgentID = std::move(agent_id);
  HarbrixID = std::move(harbrix_id);
  OrganizationID = std::move(organization_id);
  AgentToken = std::move(token);
  AgentTokenExpiresAt = std::move(expires_at);
  return SaveLocked();
}

namespace {

// Write and Read share this table, so a key renamed here no longer matches files already on disk.
constexpr auto kState = base::JsonRecord<StateFields>(
    "config.State", base::Field("agentId", &StateFields::AgentID),
    base::Field("harbrixId", &StateFields::HarbrixID),
    base::Field("organizationId", &StateFields::OrganizationID),
    base::Field("agentToken", &StateFields::AgentToken),
    base::Field("agentTokenExpiresAt", &StateFields::AgentTokenExpiresAt),
    base::Field("bootId", &StateFields::BootID),
    base::Field("lastConnectedAt", &StateFields::LastConnectedAt, base::Omit::kEmpty),
    base::Field("lastDisconnectedAt", &StateFields::LastDisconnectedAt, base::Omit::kEmpty),
    base::Field("lastAcknowledgedMessageId", &StateFields::LastAcknowledgedMessageID,
                base::Omit::kEmpty));

}  // namespace

base::OrderedJson ToJson(const StateFields& s) { return kState.Write(s); }

Error FromJson(const base::Json& j, StateFields& out) {
  // A file holding just null decodes to nothing, as an empty record would.
  if (j.is_null()) return Error();
  return kState.Read(j, out);
}

// Empty values pass because a state from before enrollment has none. The first failure is
// returned, prefixed with its JSON key.
Error ValidateState(const StateFields& s) {
  if (!s.AgentID.empty()) {
    if (Error err = protocol::ValidateID(protocol::kPrefixAgent, s.AgentID)) {
      return Wrap(err, "agentId");
    }
  }
  if (!s.HarbrixID.empty()) {
    if (Error err = protocol::ValidateID(protocol::kPrefixHost, s.HarbrixID)) {
      return Wrap(err, "harbrixId");
    }
  }
  if (!s.AgentTokenExpiresAt.empty()) {
    if (auto t = protocol::ParseTime(s.AgentTokenExpiresAt); !t.ok()) {
      return Wrap(t.error(), "agentTokenExpiresAt");
    }
  }
  return Error();
}

LoadedState LoadState(const std::string& path, fsutil::FileSystem* fs) {
  LoadedState out;
  out.state.SetFileSystem(fs);
  auto data = fsutil::OrReal(fs).ReadFile(path);
  if (!data.ok()) {
    // The path is set even though nothing was read, so that the first save can create the file.
    if (base::IsErrno(data.error(), ENOENT)) {
      out.state.SetPath(path);
      out.err = kErrStateMissing;
      return out;
    }
    // The path stays unset here. A later mutator then fails in SaveLocked instead of replacing a
    // file that may still be good with a nearly empty record.
    out.err = Wrap(data.error(), "read state {}", path);
    return out;
  }
  // Decoding goes into a local, so a record that fails halfway leaves out.state empty.
  StateFields fields;
  Error cause;
  if (auto doc = base::ParseJson(*data); !doc.ok()) {
    cause = doc.error();
  } else if (Error err = FromJson(*doc, fields)) {
    cause = err;
  } else {
    cause = ValidateState(fields);
  }
  out.state.SetPath(path);
  if (cause) {
    // Keep the unusable file for inspection; a failure to move it changes nothing for the
    // caller, which starts over with an empty state either way.
    (void)fsutil::OrReal(fs).Rename(path, path + ".corrupt");
    out.quarantined = true;
    // The message carries the path and the detail, while the sentinel travels as the cause so that
    // callers can still recognise the kind of error.
    out.err = Error::WithCause(
        fmt::format("{}: {}: {}", kErrStateCorrupt.Message(), path, cause.Message()),
        kErrStateCorrupt);
    return out;
  }
  static_cast<StateFields&>(out.state) = std::move(fields);
  return out;
}

}  // namespace dovevav::config
