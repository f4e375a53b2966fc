// The outbound lanes: emitting into them, the flusher's connection to the agent, and dead
// letters for messages refused for good.
#include <algorithm>
#include <cerrno>

#include "internal/agentd/agent.h"
#include "internal/base/encoding.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/timestamp.h"

namespace dovevav::agentd {

// Hands the flusher plain pointers to the lanes and clock, and callbacks that capture this. The
// lanes must therefore exist before this is called, and they and the agent must outlive the
// flusher's use of them.
std::unique_ptr<Flusher> Agent::NewFlusher() {
  Flusher::Deps d;
  d.control = control_.get();
  d.telemetry = telemetry_.get();
  d.logs = logs_.get();
  d.clock = &clock_;
  d.log = log_;
  d.send_messages = [this](const base::Context& ctx, const std::vector<protocol::Envelope>& batch) {
    return client_->SendMessages(ctx, batch);
  };
  d.send_logs = [this](const base::Context& ctx, const std::vector<protocol::Envelope>& batch) {
    return client_->SendLogs(ctx, batch);
  };
  d.connected = [this] { return session_->Connected(); };
  d.on_forbidden = [this] { session_->MarkRevoked(); };
  d.refresh_token = [this](const base::Context& ctx) { return session_->RefreshToken(ctx); };
  d.on_acked = [this](const std::string& id) { session_->SetLastAcked(id); };
  d.dead_letter = [this](const std::string& reason, const protocol::Envelope& env) {
    return DeadLetter(reason, env);
  };
  d.set_aside = [this](const std::string& lane, const std::string& id, const std::string& bytes) {
    SetAsideUnreadable(lane, id, bytes);
  };
  d.on_logs_dropped = [this](const spool::Dropped& dropped) {
    // The key has the form OnSpoolDrop builds, so drops reported by either route for a lane named
    // logs count as one event within the dedupe window.
    RaiseEvent(protocol::kEventSpoolOverflow, "warning", "spool_overflow:logs",
               {{"droppedMessages", dropped.messages}, {"droppedBytes", dropped.bytes}});
  };
  d.log_spool_max_bytes = limits_.LogSpoolMaxBytes;
  return std::make_unique<Flusher>(std::move(d));
}

// Returns the lane's error to the caller, so a full control lane refuses the new message and
// leaves the caller to deal with it. The flusher is woken only after a successful append.
base::Error Agent::EmitControl(const protocol::Envelope& env, spool::Sync sync) {
  // Losing progress to a power cut costs nothing, so it waits for the lane's next flush.
  if (env.Type == protocol::kMsgCommandProgress) sync = spool::Sync::kDeferred;
  base::Error err = control_->Append(env, sync);
  if (!err) {
    flusher_->Kick();
    return err;
  }
  if (base::Is(err, spool::kErrSpoolFull)) {
    log_.Error("control spool is full, refusing new message",
               {{"messageType", env.Type}, {"messageId", env.ID}});
    // The event goes to the same full lane and may be refused too; RaiseEvent then only logs that.
    RaiseEvent(protocol::kEventSpoolOverflow, "critical", "spool_overflow:control",
               {{"lane", "control"}, {"depth", control_->Depth()}, {"bytes", control_->Bytes()}});
  }
  return err;
}

// Does not kick the flusher, so a snapshot waits for the next flush, at the latest a periodic tick
// once connected.
base::Error Agent::EmitTelemetry(const protocol::Envelope& env) { return telemetry_->Append(env); }

base::Error Agent::EmitLogs(const protocol::Envelope& env) { return logs_->Append(env); }

void Agent::OnSpoolDrop(const std::string& lane, int64_t messages, int64_t bytes) {
  log_.Warn("spool dropped messages", {{"lane", lane}, {"messages", messages}, {"bytes", bytes}});
  // Runs under the dropping lane's lock; raising the event appends to the control lane, so it
  // happens on a task of its own.
  RaiseEventAsync(std::string(protocol::kEventSpoolOverflow), "warning", "spool_overflow:" + lane,
                  {{"lane", lane}, {"droppedMessages", messages}, {"droppedBytes", bytes}});
}

void Agent::FlushAll(const base::Context& ctx) { flusher_->FlushAll(ctx); }

base::Error Agent::DeadLetter(const std::string& reason, const protocol::Envelope& env) {
  // Named by message ID, so a repeated attempt for the same message replaces its record and does
  // not add a second one.
  const std::string path = cfg_->DeadLetterDir() + "/" + env.ID + ".json";
  base::OrderedJson record = base::OrderedJson::object();
  record["agentId"] = state_->Fields().AgentID;
  record["deadAt"] = protocol::FormatTime(clock_.Now());
  // Parsed back so that the record nests the envelope as JSON and not as a quoted string. If it
  // does not parse, the record is still written, with a null envelope beside the reason.
  auto parsed = base::ParseOrderedJson(env.Marshal());
  record["envelope"] = parsed.ok() ? std::move(*parsed) : base::OrderedJson(nullptr);
  record["reason"] = reason;
  fsutil::FileSystem& fs = fsutil::OrReal(seams_.dead_letter_fs);
  base::Error err = fs.EnsureDir(cfg_->DeadLetterDir(), 0750);
  if (!err) err = fs.WriteJsonAtomic(path, record, 0600);
  if (err && fsutil::IsDirSyncError(err)) {
    // The record is in place; only its directory entry is not confirmed on disk.
    log_.Warn("dead-letter record written, directory flush failed",
              {{"messageId", env.ID}, {"error", err}});
    err = base::Error();
  }
  if (err) {
    // The message stays queued and is tried again (a full disk is the usual cause).
    log_.Error("could not write dead-letter record", {{"messageId", env.ID}, {"error", err}});
    return err;
  }
  log_.Warn("message moved to dead-letter",
            {{"messageId", env.ID}, {"type", env.Type}, {"reason", reason}});
  PruneDeadLetters();
  return base::Error();
}

// Keeps the raw bytes of a queued message that cannot be read. It has no way to report failure to
// its caller: a failed write is logged, and the overflow event is raised either way.
void Agent::SetAsideUnreadable(const std::string& lane, const std::string& id,
                               const std::string& bytes) {
  // The id comes from the lane's index of a damaged segment: only a plain name is used as a
  // file name.
  const bool plain = !id.empty() && id != "." && id != ".." &&
                     id.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  const std::string name = (plain ? id : base::EncodeHex(base::Sha256(id))) + ".unreadable";
  fsutil::FileSystem& fs = seams_.dead_letter_fs ? *seams_.dead_letter_fs : fsutil::Real();
  base::Error err = fs.EnsureDir(cfg_->DeadLetterDir(), 0750);
  if (!err) err = fs.WriteAtomic(cfg_->DeadLetterDir() + "/" + name, bytes, 0600);
  if (err && !fsutil::IsDirSyncError(err)) {
    log_.Error("could not keep an unreadable queued message",
               {{"lane", lane}, {"messageId", id}, {"error", err}});
  }
  RaiseEvent(protocol::kEventSpoolOverflow, "warning", "spool_overflow:" + lane,
             {{"lane", lane},
              {"droppedMessages", 1},
              {"droppedBytes", static_cast<int64_t>(bytes.size())}});
  PruneDeadLetters();
}

// Deletes the oldest files until the rest are within both the age and the size limit. It counts
// every plain file in the directory, records and unreadable messages alike, so nothing else should
// be kept there.
void Agent::PruneDeadLetters() {
  fsutil::FileSystem& fs = seams_.dead_letter_fs ? *seams_.dead_letter_fs : fsutil::Real();
  const std::string dir = cfg_->DeadLetterDir();
  auto listing = fs.ListDir(dir);
  if (!listing.ok()) return;  // no directory yet: nothing to prune
  struct Letter {
    std::string path;
    fsutil::FileInfo info;
  };
  std::vector<Letter> letters;
  int64_t total = 0;
  for (const fsutil::DirEntry& d : *listing) {
    if (d.is_dir) continue;
    auto info = fs.Stat(dir + "/" + d.name);
    // A file that cannot be examined is left out of both the total and the candidates.
    if (!info.ok() || info->is_dir) continue;
    total += info->size;
    letters.push_back(Letter{dir + "/" + d.name, *info});
  }
  // Oldest first, with the path deciding between equal times so that the order is fixed.
  std::sort(letters.begin(), letters.end(), [](const Letter& a, const Letter& b) {
    return a.info.modified != b.info.modified ? a.info.modified < b.info.modified : a.path < b.path;
  });
  const base::SystemTime cutoff = clock_.Now() - std::chrono::seconds(limits_.DeadLetterMaxSeconds);
  int64_t removed = 0, removed_bytes = 0;
  for (const Letter& l : letters) {
    // The order makes this break sound: if this letter is young enough, so are those after it.
    // With a limit of 100 bytes and fresh letters of 60, 30 and 40, oldest first, the total of 130
    // drops to 70 after one removal and the loop stops.
    if (l.info.modified >= cutoff && total <= limits_.DeadLetterMaxBytes) break;
    // A file already gone counts as removed, so its size leaves the total. After any other failure
    // the size stays counted, and younger letters may go in its place to meet the limit.
    if (base::Error err = fs.Remove(l.path); err && !base::IsErrno(err, ENOENT)) {
      log_.Warn("could not remove a dead letter", {{"path", l.path}, {"error", err}});
      continue;
    }
    total -= l.info.size;
    removed++;
    removed_bytes += l.info.size;
  }
  if (removed > 0) {
    log_.Warn("dead letters pruned", {{"removed", removed}, {"bytes", removed_bytes}});
  }
}

}  // namespace dovevav::agentd
