/*
 * Keeps one JSON record per application in a directory and lets one caller at a time work on the
 * set. Two field tables drive both reading and writing of the JSON. Load, Update, List and Remove
 * take the mutex; the Locked helpers below them expect it to be held. Update chains a load, the
 * caller's mutation and a save under a single hold, while List loads each id found in the
 * directory and FindPending searches what List returns.
 */
#include "internal/appstate/appstate.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/strings.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::appstate {

using base::Error;
using base::Field;
using base::JsonRecord;
using base::Omit;
using base::Result;

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kFileSuffix = ".json";
constexpr std::string_view kCorruptSuffix = ".corrupt";

// The quoted names are the on-disk format, so renaming one breaks the match with records already
// written. Fields without Omit::kEmpty are written even when they hold an empty value.
constexpr auto kPending = JsonRecord<Pending>(
    "appstate.Pending", Field("commandId", &Pending::CommandID),
    Field("deploymentId", &Pending::DeploymentID), Field("color", &Pending::Color),
    Field("previousColor", &Pending::PreviousColor), Field("imageRef", &Pending::ImageRef),
    Field("step", &Pending::Step), Field("startedAt", &Pending::StartedAt),
    Field("containerPort", &Pending::ContainerPort), Field("replicas", &Pending::Replicas),
    Field("drainSeconds", &Pending::DrainSeconds),
    Field("gracePeriodSeconds", &Pending::GracePeriodSeconds),
    Field("healthType", &Pending::HealthType), Field("healthPath", &Pending::HealthPath),
    Field("expectStatus", &Pending::ExpectStatus), Field("hostnames", &Pending::Hostnames),
    Field("forceHttps", &Pending::ForceHTTPS), Field("keepPrevious", &Pending::KeepPrevious),
    Field("previousDeploymentId", &Pending::PreviousDeploymentID, Omit::kEmpty),
    Field("previousHostPort", &Pending::PreviousHostPort, Omit::kEmpty),
    Field("keepUnhealthy", &Pending::KeepUnhealthy, Omit::kEmpty),
    Field("reusedRetained", &Pending::ReusedRetained, Omit::kEmpty),
    Field("result", &Pending::Result, Omit::kEmpty));

constexpr auto kState = JsonRecord<State>(
    "appstate.State", Field("applicationId", &State::ApplicationID),
    Field("activeColor", &State::ActiveColor),
    Field("activeDeploymentId", &State::ActiveDeploymentID),
    Field("activeContainers", &State::ActiveContainers),
    Field("activeHostPort", &State::ActiveHostPort), Field("containerPort", &State::ContainerPort),
    Field("previousColor", &State::PreviousColor, Omit::kEmpty),
    Field("previousDeploymentId", &State::PreviousDeploymentID, Omit::kEmpty),
    Field("previousRetainedUntil", &State::PreviousRetainedUntil, Omit::kEmpty),
    Field("previousHostPort", &State::PreviousHostPort, Omit::kEmpty),
    Field("hostnames", &State::Hostnames, Omit::kEmpty), Field("forceHttps", &State::ForceHTTPS),
    Field("revision", &State::Revision), Field("updatedAt", &State::UpdatedAt),
    Field("pending", &State::Pending, Omit::kEmpty));

// The record of `id` from a file's text; an error when it does not parse, has the wrong
// shape or belongs to another application (saving it would replace that one's file).
Result<State> ParseState(const std::string& id, std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  State st;
  if (!doc->is_null()) {  // a literal null decodes to nothing, as an empty record
    if (Error err = kState.Read(*doc, st)) return err;
  }
  // A record without an id, such as one read from a literal null, takes the id of its file name,
  // so the check below refuses only a different, non-empty id.
  if (st.ApplicationID.empty()) st.ApplicationID = id;
  if (st.ApplicationID != id) {
    return base::Errorf("applicationId {} does not match the file name",
                        base::Quote(st.ApplicationID));
  }
  return st;
}

}  // namespace

base::OrderedJson ToJson(const Pending& p) { return kPending.Write(p); }
Error FromJson(const base::Json& j, Pending& out) { return kPending.Read(j, out); }
base::OrderedJson ToJson(const State& s) { return kState.Write(s); }
Error FromJson(const base::Json& j, State& out) { return kState.Read(j, out); }

// Tests only for "a", so both "b" and the empty colour before a first promotion lead to "a".
std::string State::TargetColor() const { return ActiveColor == "a" ? "b" : "a"; }

Result<std::unique_ptr<Store>> Store::Open(std::string dir, Options options) {
  fsutil::FileSystem& fs = fsutil::OrReal(options.fs);
  // The file system and the clock are kept by reference, so whatever the options point to must
  // outlive the store.
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  if (Error err = fs.EnsureDir(dir, kDirMode)) return err;
  return std::unique_ptr<Store>(new Store(std::move(dir), fs, clock));
}

// Checks nothing itself: its callers validate the id first, because the id becomes part of a path.
// With dir_ "/d" and id "x" the result is "/d/x.json".
std::string Store::PathOf(const std::string& id) const {
  return dir_ + "/" + id + std::string(kFileSuffix);
}

Result<State> Store::LoadLocked(const std::string& id, bool* stored) {
  // Cleared first, so that the error returns and the fresh record alike report nothing stored;
  // only a successful parse sets it.
  if (stored != nullptr) *stored = false;
  if (Error err = ValidateApplicationID(id)) return err;
  const std::string path = PathOf(id);
  auto text = fs_.ReadFile(path);
  if (!text.ok()) {
    // Only ENOENT means that there is no record yet. Turning another read failure into a fresh
    // record would let Update save it over the real one.
    if (base::IsErrno(text.error(), ENOENT)) {
      State fresh;
      fresh.ApplicationID = id;
      return fresh;
    }
    return base::Wrap(text.error(), "read app state {}", id);
  }
  auto st = ParseState(id, *text);
  // The outcome of the rename is ignored: the caller gets the parse error either way, and a file
  // that stayed in place is tried again by the next load.
  if (!st.ok()) {
    (void)fs_.Rename(path, path + std::string(kCorruptSuffix));  // best effort
    return base::Wrap(st.error(), "parse app state {} (quarantined)", id);
  }
  if (stored != nullptr) *stored = true;
  return st;
}

Error Store::SaveLocked(State& st) {
  if (st.ApplicationID.empty()) {
    return Error::New("appstate: cannot save a state without an applicationId");
  }
  if (Error err = ValidateApplicationID(st.ApplicationID)) return err;
  // Stamps the caller's object, so the record Update returns carries the same time as the file.
  // Revision is not touched here; a mutation that wants it to move must change it.
  st.UpdatedAt = protocol::FormatTime(clock_.Now());
  if (Error err = fs_.WriteJsonAtomic(PathOf(st.ApplicationID), ToJson(st), kFileMode)) {
    return base::Wrap(err, "write app state {}", st.ApplicationID);
  }
  return {};
}

Result<State> Store::Load(const std::string& application_id) {
  base::MutexLock lock(mu_);
  return LoadLocked(application_id);
}

Result<State> Store::Update(const std::string& application_id, const Mutation& mutate) {
  base::MutexLock lock(mu_);
  // Tells an unchanged record already on disk from an unchanged fresh one, which still has to be
  // saved to create its file.
  bool stored = false;
  auto st = LoadLocked(application_id, &stored);
  if (!st.ok()) return st.error();
  const State before = *st;
  // An empty Mutation is accepted and leaves the record as loaded.
  if (mutate) mutate(*st);
  // Must come before the save, because SaveLocked takes the path from the record's own id and
  // would write to another application's file.
  if (st->ApplicationID != application_id) {
    return base::Errorf("appstate: a mutation of {} changed its applicationId to {}",
                        application_id, base::Quote(st->ApplicationID));
  }
  // A rewrite of the same record would cost two flushes and tell a reader nothing new.
  if (stored && *st == before) return st;
  if (Error err = SaveLocked(*st)) return err;
  return st;
}

Result<std::vector<State>> Store::ListLocked() {
  auto entries = fs_.ListDir(dir_);
  if (!entries.ok()) {
    if (base::IsErrno(entries.error(), ENOENT)) return std::vector<State>{};
    return base::Wrap(entries.error(), "read apps state directory");
  }
  std::vector<std::string> ids;
  for (const fsutil::DirEntry& e : *entries) {
    // Quarantined files drop out here too, since "x.json.corrupt" does not end in ".json".
    if (e.is_dir || !base::HasSuffix(e.name, kFileSuffix)) continue;
    std::string id = e.name.substr(0, e.name.size() - kFileSuffix.size());
    if (auto err = ValidateApplicationID(id)) continue;  // not a name this store writes
    ids.push_back(std::move(id));
  }
  // Makes the result independent of the order ListDir gives; FindPending relies on it for which
  // match comes first.
  std::sort(ids.begin(), ids.end());
  std::vector<State> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto st = LoadLocked(id);
    // A failure of any kind, a read error as well as bad JSON, drops only that record and the
    // listing goes on.
    if (st.ok()) out.push_back(std::move(*st));
  }
  return out;
}

Result<std::vector<State>> Store::List() {
  base::MutexLock lock(mu_);
  return ListLocked();
}

// A failed listing and a missing match both give nullopt. The mutex is released when List returns,
// so the result is a snapshot that a concurrent Update may already have replaced.
std::optional<State> Store::FindPending(const std::string& command_id) {
  auto states = List();
  if (!states.ok()) return std::nullopt;
  for (State& st : *states) {
    if (st.Pending && st.Pending->CommandID == command_id) return std::move(st);
  }
  return std::nullopt;
}

Error Store::Remove(const std::string& application_id) {
  if (Error err = ValidateApplicationID(application_id)) return err;
  // Keeps the removal from falling between the load and the save of an Update, which would then
  // write the file back.
  base::MutexLock lock(mu_);
  Error err = fs_.Remove(PathOf(application_id));
  if (err && !base::IsErrno(err, ENOENT)) {
    return base::Wrap(err, "remove app state {}", application_id);
  }
  return {};
}

}  // namespace dovevav::appstate
