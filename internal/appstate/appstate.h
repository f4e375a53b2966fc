// Package appstate: what the agent remembers per application between deploys and restarts:
// the live blue/green colour and its loopback port, the colour and deployment before it, the
// routing it was promoted with, and the deploy in flight (all that recovery needs to finish
// or undo it without the command's payload).
//
// One JSON file per application, <dir>/<applicationId>.json (mode 0600, directory 0750),
// replaced atomically through the agent's file layer, so a crash leaves the old record or
// the new one. Members are written in a fixed order with fixed omissions (see the tables in
// appstate.cc).
//
//   auto store = appstate::Store::Open(cfg.AppsStateDir());
//   auto st = (*store)->Update(app_id, [&](appstate::State& s) { s.Pending = pending; });
//
// Guarantees and errors:
// - An application id must be an "app" identifier; anything else is refused (wrapping
//   kErrInvalidApplicationID) before a file name is formed from it.
// - A missing file is a fresh record holding only the id; nothing is written by reading.
// - A file that does not parse, has the wrong shape, or names another application is moved
//   aside to <id>.json.corrupt (replacing an older one) and the call fails with
//   "parse app state <id> (quarantined): ..."; the next Load gives a fresh record.
// - Other failures: "read app state <id>: ...", "write app state <id>: ..." (the cause keeps
//   its errno). A write whose directory flush alone failed has replaced the file but still
//   reports the error (durability not confirmed).
//
// Thread-safety: a Store may be shared. One mutex serialises Load, Update and List (and so
// FindPending); Update is one read-modify-write under it, so concurrent updates of different
// applications never lose each other's changes. A mutation runs under the mutex and must
// not call the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/ids.h"

namespace dovevav::appstate {

// Refusals of ids that are not "app" identifiers wrap this (defined with the identifiers).
using protocol::kErrInvalidApplicationID;
using protocol::ValidateApplicationID;

// The deploy in flight: set when its preflight passes, cleared when it finishes.
struct Pending {
  std::string CommandID;
  std::string DeploymentID;
  std::string Color;          // target colour
  std::string PreviousColor;  // live when the deploy started
  std::string ImageRef;
  std::string Step;       // name of the last deploy step entered (deploy::StepName)
  std::string StartedAt;  // protocol timestamp
  int64_t ContainerPort = 0;
  int64_t Replicas = 0;
  int64_t DrainSeconds = 0;
  int64_t GracePeriodSeconds = 0;
  std::string HealthType;
  std::string HealthPath;
  std::vector<int64_t> ExpectStatus;
  std::optional<std::vector<std::string>> Hostnames;  // null when absent
  bool ForceHTTPS = false;
  bool KeepPrevious = false;
  // Written by later agents; a record without them loads with their empty values.
  std::string PreviousDeploymentID;  // live when the deploy started; omitted when empty
  int64_t PreviousHostPort = 0;      // the live colour's port then; omitted when 0
  bool KeepUnhealthy = false;        // rollbackOnHealthFailure was false; omitted when false
  bool ReusedRetained = false;       // the target colour is a retained one started again, not made
  // Set once the deploy has finished: its success result, kept until the command's clean-up
  // is over, so that a restart in between reports the success instead of an interruption.
  std::optional<base::Json> Result;  // omitted when absent

  bool operator==(const Pending&) const = default;
};

struct State {
  std::string ApplicationID;
  std::string ActiveColor;  // "a", "b", or "" before the first promotion
  std::string ActiveDeploymentID;
  std::optional<std::vector<std::string>> ActiveContainers;  // null when absent
  int64_t ActiveHostPort = 0;
  int64_t ContainerPort = 0;
  std::string PreviousColor;           // omitted when empty
  std::string PreviousDeploymentID;    // omitted when empty
  std::string PreviousRetainedUntil;   // omitted when empty
  int64_t PreviousHostPort = 0;        // omitted when 0
  std::vector<std::string> Hostnames;  // omitted when empty
  bool ForceHTTPS = false;
  int64_t Revision = 0;
  std::string UpdatedAt;                     // set by the store at every save
  std::optional<appstate::Pending> Pending;  // omitted when absent

  // The colour a blue/green deploy switches to: "b" when "a" is live, else "a".
  std::string TargetColor() const;

  bool operator==(const State&) const = default;
};

base::OrderedJson ToJson(const Pending& p);
base::Error FromJson(const base::Json& j, Pending& out);
base::OrderedJson ToJson(const State& s);
base::Error FromJson(const base::Json& j, State& out);

struct Options {
  fsutil::FileSystem* fs = nullptr;  // the real file system when null
  base::Clock* clock = nullptr;      // the real clock when null
};

class Store {
 public:
  using Mutation = std::function<void(State&)>;

  // A store on `dir`, created (mode 0750) first; that creation's error is returned as is.
  static base::Result<std::unique_ptr<Store>> Open(std::string dir, Options options = {});

  // The application's record; a fresh one (only the id) when it has no file.
  base::Result<State> Load(const std::string& application_id);
  // Loads (fresh when missing), applies `mutate`, saves (UpdatedAt = now) and returns the
  // saved record, all under the store's mutex. A mutation may not change ApplicationID. A
  // stored record the mutation left as it was is not written again: it is returned as loaded.
  base::Result<State> Update(const std::string& application_id, const Mutation& mutate);
  // Every application's record, sorted by id. A missing directory is an empty list; files
  // that fail to load (quarantined on the way) and names that are not "<app id>.json" are
  // left out.
  base::Result<std::vector<State>> List();
  // The first record (in id order) whose Pending has this command id.
  std::optional<State> FindPending(const std::string& command_id);
  // Deletes the application's file; a missing one is no error.
  base::Error Remove(const std::string& application_id);

  const std::string& Dir() const { return dir_; }

 private:
  Store(std::string dir, fsutil::FileSystem& fs, base::Clock& clock)
      : dir_(std::move(dir)), fs_(fs), clock_(clock) {}
  std::string PathOf(const std::string& id) const;
  // `stored`, when given, tells whether the record came from its file (not a fresh one).
  base::Result<State> LoadLocked(const std::string& id, bool* stored = nullptr) REQUIRES(mu_);
  base::Error SaveLocked(State& st) REQUIRES(mu_);
  base::Result<std::vector<State>> ListLocked() REQUIRES(mu_);

  const std::string dir_;
  fsutil::FileSystem& fs_;
  base::Clock& clock_;
  base::Mutex mu_;
};

}  // namespace dovevav::appstate
