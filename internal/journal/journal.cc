#include "internal/journal/journal.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/protocol/jsonutil.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::journal {

using base::Error;
using base::Result;
using base::Wrap;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0750;
constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kNewSuffix = ".json.new";

bool IsNotExist(const Error& err) { return base::IsErrno(err, ENOENT); }

// Command ids become file names; anything that could step outside the directory, or name
// something other than a plain file in it, cannot be an entry.
bool SafeID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

Error InvalidID(const std::string& id) {
  return base::Errorf("invalid journal entry id {}", base::Quote(id));
}

}  // namespace

bool IsTerminal(std::string_view state) {
  return state == kStateCompleted || state == kStateFailed || state == kStateAborted;
}

std::string StateForStatus(std::string_view status) {
  if (status == "succeeded" || status == "partial" || status == "unsupported") {
    return std::string(kStateCompleted);
  }
  if (status == "aborted") return std::string(kStateAborted);
  return std::string(kStateFailed);
}

namespace {

constexpr auto kJournalStep = base::JsonRecord<JournalStep>(
    "journal.JournalStep", base::Field("step", &JournalStep::Step),
    base::Field("status", &JournalStep::Status), base::Field("at", &JournalStep::At));

constexpr auto kEntry = base::JsonRecord<Entry>(
    "journal.Entry", base::Field("commandId", &Entry::CommandID), base::Field("type", &Entry::Type),
    base::Field("state", &Entry::State), base::Field("receivedAt", &Entry::ReceivedAt),
    base::Field("startedAt", &Entry::StartedAt, base::Omit::kEmpty),
    base::Field("finishedAt", &Entry::FinishedAt, base::Omit::kEmpty),
    base::Field("expiresAt", &Entry::ExpiresAt), base::Field("resourceKey", &Entry::ResourceKey),
    base::Field("envelopeSha256", &Entry::EnvelopeSHA256),
    base::Field("journal", &Entry::Journal, base::Omit::kEmpty),
    base::Field("result", &Entry::Result, base::Omit::kEmpty),
    base::Field("resultAcknowledged", &Entry::ResultAcknowledged));

}  // namespace

base::OrderedJson ToJson(const JournalStep& s) { return kJournalStep.Write(s); }
base::OrderedJson ToJson(const Entry& e) { return kEntry.Write(e); }

base::Error FromJson(const base::Json& j, JournalStep& out) { return kJournalStep.Read(j, out); }

base::Error FromJson(const base::Json& j, Entry& out) {
  if (auto err = kEntry.Read(j, out)) return err;
  if (out.CommandID.empty()) return Error::New("missing commandId");
  return Error();
}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir, Options opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::RealClock();
  fsutil::FileSystem& fs = fsutil::OrReal(opts.fs);
  if (Error err = fs.EnsureDir(dir, kDirMode)) return err;
  auto listing = fs.ListDir(dir);
  if (!listing.ok()) return Wrap(listing.error(), "read journal directory {}", dir);
  std::vector<fsutil::DirEntry> names = std::move(*listing);
  std::sort(names.begin(), names.end(),
            [](const fsutil::DirEntry& a, const fsutil::DirEntry& b) { return a.name < b.name; });

  std::unique_ptr<Journal> j(new Journal(dir, clock, fs, std::move(opts.warn)));
  // A creation file is only ever renamed into place while the journal's lock is held by the
  // one process that owns the directory, so any that exist now belong to a crashed creation
  // whose entry never became visible. Left in place it would make every later delivery of
  // that command fail on the exclusive create.
  for (const auto& d : names) {
    if (d.is_dir || !base::HasSuffix(d.name, kNewSuffix)) continue;
    if (fs.Remove(dir + "/" + d.name).ok()) j->stale_removed_.push_back(d.name);
  }
  base::MutexLock lock(j->mu_);  // not yet shared: held for the analysis, never contended
  for (const auto& d : names) {
    if (d.is_dir || !base::HasSuffix(d.name, kEntrySuffix)) continue;
    const std::string id = d.name.substr(0, d.name.size() - kEntrySuffix.size());
    auto e = j->Read(id);
    if (e.ok()) {
      j->cache_[id] = e->State;
      if (e->ResultAcknowledged) j->acknowledged_.insert(id);
      continue;
    }
    const std::string path = dir + "/" + d.name;
    const bool renamed = fs.Rename(path, path + ".corrupt").ok();
    j->quarantined_.push_back(Quarantined{d.name, e.error(), renamed});
  }
  return j;
}

std::string Journal::Now() const { return protocol::FormatTime(clock_.Now()); }

Result<Entry> Journal::Read(const std::string& id) {
  if (!SafeID(id)) return InvalidID(id);
  if (auto it = unsaved_.find(id); it != unsaved_.end()) return it->second;
  auto data = fs_.ReadFile(PathOf(id));
  if (!data.ok()) return data.error();
  auto doc = base::ParseJson(*data);
  if (!doc.ok()) return Wrap(doc.error(), "parse journal entry {}", id);
  Entry e;
  if (Error err = FromJson(*doc, e)) return Wrap(err, "parse journal entry {}", id);
  if (auto it = steps_.find(id); it != steps_.end()) {
    e.Journal.insert(e.Journal.end(), it->second.begin(), it->second.end());
  }
  return e;
}

Error Journal::CreateExclusive(const Entry& e) {
  const std::string& id = e.CommandID;
  auto text = base::DumpIndented(ToJson(e));
  if (!text.ok()) return Wrap(text.error(), "marshal journal entry {}", id);
  const std::string path = PathOf(id);
  const std::string tmp = path + ".new";
  auto file = fs_.CreateFile(tmp, kFileMode, fsutil::Create::kExclusive);
  if (!file.ok()) return Wrap(Wrap(file.error(), "open {}", tmp), "create journal entry {}", id);
  fsutil::WritableFile& f = **file;
  if (Error err = f.Append(*text)) {
    (void)f.Close();
    (void)fs_.Remove(tmp);
    return Wrap(Wrap(err, "write {}", tmp), "write journal entry {}", id);
  }
  if (Error err = f.Close()) {
    (void)fs_.Remove(tmp);
    return Wrap(Wrap(err, "close {}", tmp), "close journal entry {}", id);
  }
  if (Error err = fs_.Rename(tmp, path)) {
    (void)fs_.Remove(tmp);
    return Wrap(Wrap(err, "rename {} {}", tmp, path), "rename journal entry {}", id);
  }
  // Neither the bytes nor the name are flushed: MarkRunning flushes both before the command
  // starts, and until then losing the entry loses nothing that happened.
  return Error();
}

void Journal::DirSyncFailed(const Error& err) {
  dir_unsynced_ = true;
  if (warn_) warn_(err);
}

void Journal::RetryLocked() {
  if (dir_unsynced_ && fs_.SyncDir(dir_).ok()) dir_unsynced_ = false;
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    const Entry e = it->second;
    ++it;                              // Update erases the entry it writes
    if (auto err = Update(e)) return;  // still failing: keep the rest for later too
  }
}

Error Journal::Update(const Entry& e, fsutil::Durability durability) {
  const std::string path = PathOf(e.CommandID);
  auto text = base::DumpIndented(ToJson(e));
  Error err = text.ok() ? fs_.WriteAtomic(path, *text, kFileMode, durability)
                        : Wrap(text.error(), "marshal {}", path);
  if (err && fsutil::IsDirSyncError(err)) {
    // Renamed into place: every reader now sees the new state, so the caller must too.
    DirSyncFailed(Wrap(err, "update journal entry {}", e.CommandID));
    err = Error();
  }
  if (err) {
    // An entry that is already newer in memory than on disk stays so, at its newest.
    if (auto it = unsaved_.find(e.CommandID); it != unsaved_.end()) it->second = e;
    return Wrap(err, "update journal entry {}", e.CommandID);
  }
  unsaved_.erase(e.CommandID);
  steps_.erase(e.CommandID);  // read into `e`, so now on disk
  cache_[e.CommandID] = e.State;
  if (e.ResultAcknowledged) acknowledged_.insert(e.CommandID);
  return Error();
}

Result<std::pair<Entry, Disposition>> Journal::Receive(const std::string& envelope_hash,
                                                       const protocol::CommandEnvelope& env) {
  base::MutexLock lock(mu_);
  RetryLocked();
  const std::string& id = env.CommandID;
  auto existing = Read(id);
  if (existing.ok()) {
    Entry e = std::move(*existing);
    cache_[id] = e.State;
    Disposition d = DispositionPending;
    if (IsTerminal(e.State)) {
      d = DispositionFinished;
    } else if (e.State == kStateRunning) {
      d = DispositionRunning;
    }
    return std::make_pair(std::move(e), d);
  }
  if (!IsNotExist(existing.error())) {
    return Wrap(existing.error(), "read journal entry {}", id);
  }

  Entry e;
  e.CommandID = id;
  e.Type = env.Type;
  e.State = std::string(kStateReceived);
  e.ReceivedAt = Now();
  e.ExpiresAt = env.ExpiresAt;
  e.ResourceKey = env.ResourceKey;
  e.EnvelopeSHA256 = envelope_hash;
  Error err = CreateExclusive(e);
  if (!err) {
    cache_[id] = e.State;
    return std::make_pair(std::move(e), DispositionNew);
  }
  if (!base::IsErrno(err, EEXIST)) return err;

  auto raced = Read(id);
  if (!raced.ok()) return Wrap(raced.error(), "journal race on {}", id);
  Entry r = std::move(*raced);
  cache_[id] = r.State;
  const Disposition d = IsTerminal(r.State) ? DispositionFinished : DispositionRunning;
  return std::make_pair(std::move(r), d);
}

Result<Entry> Journal::MarkRunning(const std::string& id) {
  base::MutexLock lock(mu_);
  RetryLocked();
  auto e = Read(id);
  if (!e.ok()) return Wrap(e.error(), "mark running {}", id);
  e->State = std::string(kStateRunning);
  e->StartedAt = Now();
  if (Error err = Update(*e)) return err;
  return e;
}

Error Journal::AppendStep(const std::string& id, const std::string& step,
                          const std::string& status) {
  base::MutexLock lock(mu_);
  JournalStep rec{step, status, Now()};
  // An entry kept in memory after a failed write is written whole by the next retry.
  if (auto it = unsaved_.find(id); it != unsaved_.end()) {
    it->second.Journal.push_back(std::move(rec));
    return Error();
  }
  if (cache_.count(id) == 0) {
    auto e = Read(id);
    if (!e.ok()) return Wrap(e.error(), "append step to {}", id);
  }
  steps_[id].push_back(std::move(rec));
  return Error();
}

Result<Entry> Journal::Complete(const std::string& id, const protocol::ResultPayload& result) {
  base::MutexLock lock(mu_);
  RetryLocked();
  auto e = Read(id);
  if (!e.ok()) return Wrap(e.error(), "complete {}", id);
  e->Result = result;
  e->FinishedAt = result.FinishedAt.empty() ? Now() : result.FinishedAt;
  e->State = StateForStatus(result.Status);
  if (Error err = Update(*e)) {
    // The command has finished whatever the disk says: keep its result (replayed to
    // redeliveries, re-sent until acknowledged) and stop counting it as running; the write
    // is retried by later operations.
    unsaved_[id] = *e;
    cache_[id] = e->State;
    return err;
  }
  return e;
}

Error Journal::MarkAcknowledged(const std::string& id) {
  base::MutexLock lock(mu_);
  RetryLocked();
  // An id that cannot name an entry file has no entry: same as an unknown one.
  if (!SafeID(id)) return Error();
  auto e = Read(id);
  if (!e.ok()) {
    if (IsNotExist(e.error())) return Error();
    return Wrap(e.error(), "acknowledge {}", id);
  }
  if (e->ResultAcknowledged) return Error();
  e->ResultAcknowledged = true;
  // An entry whose finished state never reached the disk still needs its name flushed: the
  // acknowledgement is the write that puts it there.
  const bool finished_on_disk = unsaved_.count(id) == 0;
  return Update(*e,
                finished_on_disk ? fsutil::Durability::kContentOnly : fsutil::Durability::kDurable);
}

bool Journal::ResultDurable(const std::string& id) {
  base::MutexLock lock(mu_);
  if (dir_unsynced_ || unsaved_.count(id) != 0) return false;
  auto it = cache_.find(id);
  return it != cache_.end() && IsTerminal(it->second);
}

Result<Entry> Journal::Get(const std::string& id) {
  base::MutexLock lock(mu_);
  return Read(id);
}

std::vector<std::string> Journal::RunningCommandIDs() {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, state] : cache_) {
    if (state == kStateRunning) ids.push_back(id);
  }
  return ids;  // the map keeps them ascending
}

std::vector<std::string> Journal::ReceivedCommandIDs() {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, state] : cache_) {
    if (state == kStateReceived) ids.push_back(id);
  }
  return ids;
}

std::vector<Entry> Journal::UnacknowledgedResults() {
  base::MutexLock lock(mu_);
  std::vector<Entry> out;
  for (const auto& [id, state] : cache_) {
    // Only entries that can hold an unacknowledged result are read.
    if (!IsTerminal(state) || acknowledged_.count(id) != 0) continue;
    auto e = Read(id);
    if (!e.ok()) continue;
    if (IsTerminal(e->State) && e->Result && !e->ResultAcknowledged) out.push_back(std::move(*e));
  }
  return out;
}

std::pair<int, Error> Journal::GC() {
  base::MutexLock lock(mu_);
  RetryLocked();
  auto listing = fs_.ListDir(dir_);
  if (!listing.ok()) return {0, Wrap(listing.error(), "read journal directory {}", dir_)};
  std::vector<std::string> ids;
  for (const auto& d : *listing) {
    if (d.is_dir || !base::HasSuffix(d.name, kEntrySuffix)) continue;
    ids.push_back(d.name.substr(0, d.name.size() - kEntrySuffix.size()));
  }
  std::sort(ids.begin(), ids.end());  // ULIDs: oldest first

  const base::SystemTime cutoff = clock_.Now() - kMaxAge;
  long budget = static_cast<long>(ids.size()) - kMaxEntries;
  int removed = 0;
  for (const auto& id : ids) {
    if (unsaved_.count(id)) continue;  // its file is older than what the journal knows
    auto e = Read(id);
    if (!e.ok()) continue;
    if (!e->ResultAcknowledged || !IsTerminal(e->State)) continue;
    auto received = protocol::ParseTime(e->ReceivedAt);
    const bool old = received.ok() && *received < cutoff;
    if (!old && budget <= 0) continue;
    if (Error err = fs_.Remove(PathOf(id)); err && !IsNotExist(err)) {
      return {removed, Wrap(Wrap(err, "remove {}", PathOf(id)), "remove journal entry {}", id)};
    }
    cache_.erase(id);
    acknowledged_.erase(id);
    steps_.erase(id);
    ++removed;
    if (!old) --budget;
  }
  return {removed, Error()};
}

}  // namespace dovevav::journal
