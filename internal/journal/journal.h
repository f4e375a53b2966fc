// Package journal: the durable record of every accepted command, one JSON file per command
// ("<commandId>.json", indented, mode 0600) in one directory (mode 0750).
//
// An entry is created before its command runs and rewritten at every state change:
// "received" -> "running" -> "completed" | "failed" | "aborted", plus step records, the final
// result and, once the control plane confirms it, "resultAcknowledged". The journal gives the
// executor exactly-once behaviour across redeliveries and restarts, lets recovery find
// interrupted commands, keeps results until acknowledged, and is collected by age and count.
//
// Durability: each write flushes what a power cut must not take back, and no more:
//   - Receive flushes nothing. A "received" entry only stands for a command that has not
//     started; lost (or left torn, and quarantined at Open) it is as if the delivery never
//     came, and the control plane delivers it again. So a command counts as accepted on disk
//     once MarkRunning returns, which is before it runs.
//   - MarkRunning, AppendStep and Complete flush the entry's bytes and the directory entry
//     that names them: after a power cut a command that started never looks unstarted, and a
//     result handed back by Complete is there to be replayed and re-sent.
//   - MarkAcknowledged flushes the bytes but not the name: a power cut leaves the entry
//     acknowledged or as it was (its result is then sent again, which the control plane
//     accepts), never torn. The directory is flushed by the next write that needs it.
// When only the directory flush after a rename fails, the new content is already what every
// reader sees, so the operation succeeds (callers and the cache see the new state), the
// failure goes to Options::warn, and the flush is retried by the next operation.
//
// Step records are not written on their own: AppendStep keeps the record with the journal,
// where Get and every other reader see it at once, and the entry's next write (Complete, as
// a rule) carries it to disk. A crash before that write loses the records since the last
// one, never anything else, so a command whose recovery must know how far it got keeps that
// in a durable record of its own (the deploy: the application state's Pending.Step). A
// step trail costs the command no flush; the entry's life cycle is what is flushed.
//
// A full disk does not lose a finished result: when Complete cannot write the entry, the
// finished entry is kept in memory, where Receive, Get, UnacknowledgedResults and
// RunningCommandIDs see it (a redelivery replays it, it is no longer "running"), and every
// later operation (GC runs on every tick) tries to write it again until it is on disk. A crash
// leaves each entry as it was before or after the operation, never torn. Temporary creation files
// (".json.new") left by a crash are removed at Open: the entry they belong to was never visible, so
// nobody was told about it.
//
// Thread-safe: one mutex serialises every operation, file I/O included.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/messages.h"

namespace dovevav::journal {

inline constexpr std::string_view kStateReceived = "received";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateAborted = "aborted";

// Entries older than this (by "receivedAt") are collected once acknowledged.
inline constexpr auto kMaxAge = std::chrono::seconds(1209600);  // 14 days
// Above this many entries, the oldest acknowledged ones are collected regardless of age.
inline constexpr int kMaxEntries = 5000;

struct JournalStep {
  std::string Step;
  std::string Status;  // "started", then the completion status ("succeeded", "failed" ...)
  std::string At;

  bool operator==(const JournalStep&) const = default;
};

struct Entry {
  std::string CommandID;
  std::string Type;
  std::string State;
  std::string ReceivedAt;
  std::string StartedAt;   // omitted from the file when empty
  std::string FinishedAt;  // omitted from the file when empty
  std::string ExpiresAt;
  std::string ResourceKey;
  std::string EnvelopeSHA256;
  std::vector<JournalStep> Journal;               // omitted when empty
  std::optional<protocol::ResultPayload> Result;  // omitted when absent
  bool ResultAcknowledged = false;
};

// The file form: members in documented order, two-space indentation is the writer's job.
base::OrderedJson ToJson(const Entry& e);
base::OrderedJson ToJson(const JournalStep& s);
// Lenient reading; a document without "commandId" is an error ("missing commandId").
base::Error FromJson(const base::Json& j, Entry& out);
base::Error FromJson(const base::Json& j, JournalStep& out);

// What Receive found; the values are part of the contract with the executor.
enum Disposition : int {
  DispositionNew = 0,       // just created in state "received"
  DispositionPending = 1,   // existed in "received" (accepted earlier, never started): run it
  DispositionFinished = 2,  // existed in a terminal state: replay its stored result
  DispositionRunning = 3,   // "running", or appeared concurrently: do not start it again
};

// "completed", "failed" or "aborted".
bool IsTerminal(std::string_view state);
// The entry state a result's status leads to ("succeeded"/"partial"/"unsupported" ->
// "completed", "aborted" -> "aborted", anything else -> "failed").
std::string StateForStatus(std::string_view status);

// An unreadable entry file found by Open and renamed aside to "<name>.corrupt".
struct Quarantined {
  std::string name;     // the original file name ("<id>.json")
  base::Error error;    // why it could not be read
  bool renamed = true;  // false when the rename failed (the file then stays where it was)
};

struct Options {
  base::Clock* clock = nullptr;      // RealClock() when null
  fsutil::FileSystem* fs = nullptr;  // the real file system when null
  // Told of a failure that did not stop an operation: the directory flush after an entry's
  // new content was already in place. Called with the journal's lock held; may be null.
  std::function<void(const base::Error&)> warn;
};

class Journal {
 public:
  // Creates the directory if needed (mode 0750), removes stale ".json.new" files, and loads
  // every readable entry's state; unreadable entries are quarantined (see Quarantined()).
  static base::Result<std::unique_ptr<Journal>> Open(const std::string& dir, Options opts = {});

  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& dir() const { return dir_; }

  // Records a command on first delivery; on redelivery reports what the journal knows.
  base::Result<std::pair<Entry, Disposition>> Receive(const std::string& envelope_hash,
                                                      const protocol::CommandEnvelope& env);
  base::Result<Entry> MarkRunning(const std::string& id);
  // Adds a step record (see Durability above: written with the entry's next write). An entry
  // this journal does not know gives the read's error ("append step to <id>: ...").
  base::Error AppendStep(const std::string& id, const std::string& step, const std::string& status);
  // Stores the result exactly as given and moves the entry to its terminal state. When the
  // write fails the error is returned, and the finished entry is kept in memory and written
  // later (see above).
  base::Result<Entry> Complete(const std::string& id, const protocol::ResultPayload& result);
  // Unknown ids succeed without effect (the entry may already be collected); a second call
  // writes nothing.
  base::Error MarkAcknowledged(const std::string& id);
  // The entry; a missing file keeps its errno (base::IsErrno(err, ENOENT)).
  base::Result<Entry> Get(const std::string& id);
  // Ids whose last known state is "running", ascending.
  std::vector<std::string> RunningCommandIDs();
  // Ids whose last known state is "received" (accepted, never started), ascending.
  std::vector<std::string> ReceivedCommandIDs();
  // Whether a power cut now would leave the result of `id` on disk: its entry is terminal,
  // its last write reached stable storage, and no directory flush is outstanding. A copy of
  // such a result queued elsewhere needs no flush of its own: the result is re-sent from here
  // until acknowledged.
  bool ResultDurable(const std::string& id);
  // Terminal entries holding an unacknowledged result, ascending by id.
  std::vector<Entry> UnacknowledgedResults();
  // Removes acknowledged terminal entries that are older than kMaxAge, and the oldest ones
  // beyond kMaxEntries. Returns how many were removed (also when it stops on an error).
  std::pair<int, base::Error> GC();

  // Files Open set aside as unreadable, in name order.
  const std::vector<Quarantined>& QuarantinedAtOpen() const { return quarantined_; }
  // Stale creation files Open removed, in name order.
  const std::vector<std::string>& StaleRemovedAtOpen() const { return stale_removed_; }

 private:
  Journal(std::string dir, base::Clock& clock, fsutil::FileSystem& fs,
          std::function<void(const base::Error&)> warn)
      : dir_(std::move(dir)), clock_(clock), fs_(fs), warn_(std::move(warn)) {}

  std::string PathOf(const std::string& id) const { return dir_ + "/" + id + ".json"; }
  std::string Now() const;
  base::Result<Entry> Read(const std::string& id) REQUIRES(mu_);
  // Creates the entry's file without flushing it (see Durability above).
  base::Error CreateExclusive(const Entry& e) REQUIRES(mu_);
  base::Error Update(const Entry& e, fsutil::Durability durability = fsutil::Durability::kDurable)
      REQUIRES(mu_);
  // Completes a write whose rename happened but whose directory flush failed.
  void DirSyncFailed(const base::Error& err) REQUIRES(mu_);
  // Retries a failed directory flush and the writes of finished entries kept in memory.
  void RetryLocked() REQUIRES(mu_);

  const std::string dir_;
  base::Clock& clock_;
  fsutil::FileSystem& fs_;
  const std::function<void(const base::Error&)> warn_;
  std::vector<Quarantined> quarantined_;
  std::vector<std::string> stale_removed_;

  base::Mutex mu_;
  std::map<std::string, std::string> cache_ GUARDED_BY(mu_);  // id -> last known state
  std::set<std::string> acknowledged_ GUARDED_BY(mu_);  // ids whose result is known acknowledged
  // Newer than their files: writes that failed.
  std::map<std::string, Entry> unsaved_ GUARDED_BY(mu_);
  // Step records not yet written: added to the entry whenever it is read from its file.
  std::map<std::string, std::vector<JournalStep>> steps_ GUARDED_BY(mu_);
  bool dir_unsynced_ GUARDED_BY(mu_) = false;  // a directory flush after a rename failed
};

}  // namespace dovevav::journal
