// Package spool: the durable outbound queues, one per lane (control, telemetry, logs).
//
// A lane is a directory of append-only segment files (see record.h for the format). An
// append is on stable storage before Append returns: the record is written and the file
// flushed, and a new segment's directory entry is flushed when the segment is created. So a
// message that was accepted survives a crash of the agent or of the host, and is sent again,
// byte for byte, until the control plane acknowledges it (at-least-once delivery). The one
// exception is an append made with Sync::kDeferred, for a message that is kept durably
// elsewhere or may be lost: its record is written but flushed only with the lane's next
// flushed append or when its segment is sealed, so a crash of the agent keeps it and a power
// cut before that flush may take it (or cut it short: a torn last record is dropped at the
// next Open, see below).
// Acknowledgements live in memory only: after a restart every record still on disk is
// pending again. A segment is deleted once all its messages are acknowledged and it is no
// longer being appended to; the segment being appended to is sealed and deleted too once
// everything in it is acknowledged and it holds kActiveReapBytes (or half the lane's byte
// limit, when that is less), and at Close. Lanes with `drop_oldest` accept every append and drop
// whole old segments past their limits; the others refuse appends once full (kErrSpoolFull).
//
// Memory: message bodies are not kept in memory. A lane holds an index of its records (where
// each is in its segment, its sizes, its message id and whether it is pending: about 50 bytes
// plus the id per record, so it grows with the number of messages queued, not their size;
// a command result adds its command id and a digest of its payload: 24 bytes plus the id)
// and reads the bodies of a batch back from the segment files when a batch is built (the
// page cache usually serves them), back-to-back records in one read of up to kReadRun bytes.
// Reading a lane back at start-up reads each segment once, sequentially, through a window of
// about a MiB.
//
// File descriptors: at most two per lane. The active segment is held open for appending; a
// second handle reads bodies back and stays open on the segment last read (usually the
// oldest), moving to another segment when a batch reaches it and closed when its segment is
// deleted.
//
// Damage found at start-up: a segment is read up to its first record that cannot be used (a
// torn last record after a crash, a bad length, bytes that are not an envelope, an I/O
// error); the records before it are kept. A segment that yields no record is deleted when
// it simply ended (empty, or cut short), and renamed "<name>.corrupt" and left alone when it
// was damaged or unreadable. Segments are read back in name order; new names always sort
// after the newest segment.
//
// Damage found later, when a batch reads a body back (an I/O error, or a file that no longer
// holds the record that was indexed there): the batch stops before that message and reports
// why (PeekBatch, naming the message). Nothing is dropped: the message stays queued, keeps
// counting in Depth, and the read is tried again by the next batch, so a lasting failure
// holds the lane at that message until the caller sets it aside (SetAside) or DropAll
// clears the lane.
//
// After a failed write or flush the active segment is cut back to its last good record (so
// the failed message does not come back after a restart) and sealed, and the next append
// starts a new segment: later records never sit behind a damaged one, even when the cut
// itself fails.
//
// Thread-safety: every public operation takes the lane's one mutex and holds it for its
// whole duration, file reads, writes and flushes included. The drop callback is called with
// that mutex held: it must not call back into the same Spool (hand the work to another task).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/envelope.h"
#include "internal/spool/record.h"

namespace dovevav::spool {

// A drained active segment holding this many bytes is sealed and deleted at the next Ack.
inline constexpr int64_t kActiveReapBytes = int64_t{64} * 1024;
// Records lying back to back in a segment are read back together, up to this many bytes per
// read (a single larger record is read alone).
inline constexpr int64_t kReadRun = 1 << 20;

// Wrapped by every refused append of a full lane, whatever the lane.
extern const base::Error kErrSpoolFull;  // "control spool is full"

// A lane's settings.
struct Policy {
  std::string lane;  // used in errors and in the drop callback
  std::string dir;
  int64_t max_messages = 0;   // limit on unacknowledged messages; <= 0: none
  int64_t max_bytes = 0;      // limit on the lane's bytes on disk; <= 0: none
  base::Duration max_age{0};  // age past which the oldest segment may go (drop_oldest only)
  bool drop_oldest = false;   // false: refuse appends when full; true: drop old segments
};

// Told the lane, how many unacknowledged messages retention dropped and their segments'
// bytes. Runs under the lane's lock.
using DropFunc = std::function<void(const std::string& lane, int64_t messages, int64_t bytes)>;

// What DropAll removed: the lane's former depth and bytes.
struct Dropped {
  int64_t messages = 0;
  int64_t bytes = 0;
};

// Seams for tests; the defaults are the real clock and file system.
struct Options {
  base::Clock* clock = nullptr;
  fsutil::FileSystem* fs = nullptr;  // the real file system when null; outlives the spool
};

// When an appended record reaches stable storage.
enum class Sync {
  kNow,       // before Append returns
  kDeferred,  // with the lane's next flushed append, or when its segment is sealed
};

struct Segment;

// A pending "command.result" message as the lane's index knows it: the payload's "commandId"
// and PayloadDigest of the payload.
struct QueuedResult {
  std::string command_id;
  uint64_t payload_digest = 0;
};

// A digest of a payload's exact bytes (white space around it aside, as the lane stores it):
// equal digests stand for byte-identical payloads. Stable within one process only.
uint64_t PayloadDigest(std::string_view payload);

class Spool {
 public:
  // Opens the lane in policy.dir (created with mode 0750 when missing) and reads every
  // segment back. Errors: "create spool directory <dir>: ...", "read spool directory <dir>:
  // ...". Damaged segments are not errors (see above).
  static base::Result<std::unique_ptr<Spool>> Open(Policy policy, DropFunc on_drop,
                                                   Options options = {});
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Queues one envelope, durably unless `sync` is Sync::kDeferred (see above). Errors:
  // kErrSpoolFull ("control spool is full: lane <lane> at <n> messages / <b> bytes"), "append to
  // <lane> spool: ..." (encoding, the record limit, the write), "fsync <lane> spool: ...", "create
  // segment <path>: ...". On error nothing was queued.
  base::Error Append(const protocol::Envelope& env, Sync sync = Sync::kNow);

  // A batch of the oldest pending envelopes, read back from the segment files.
  struct Batch {
    // At most `max_messages` (always at least one when any is pending and it can be read),
    // stopping before the message whose payload length + 256, added to those before it,
    // exceeds `max_bytes`. For every record appended by this package, Marshal() of an
    // envelope is exactly the record's bytes.
    std::vector<protocol::Envelope> envelopes;
    // Set when the batch stopped early because a message could not be read back: "peek
    // <lane> spool: open segment <path>: ...", "peek <lane> spool: read segment <path>: ...",
    // or kErrCorruptSegment ("peek <lane> spool: corrupt spool segment: <path>: record at
    // offset <n>: ...") when the file no longer holds the indexed record. `envelopes` holds
    // the messages before it; that message and the rest stay queued.
    base::Error err;
    // With `err`: the id of the message that could not be read (SetAside takes it).
    std::string unreadable_id;
  };
  // Changes nothing (acknowledged or not, every message stays as it was).
  Batch PeekBatch(int max_messages, int64_t max_bytes) const;
  // PeekBatch's envelopes alone: a read failure shows only as a shorter (or, at the first
  // pending message, empty) batch while Depth stays above zero. Callers that must tell the
  // two apart use PeekBatch.
  std::vector<protocol::Envelope> Peek(int max_messages, int64_t max_bytes) const;

  // Every pending "command.result" message whose payload has a text "commandId", oldest
  // first, from the index alone: nothing is read back from the segment files.
  std::vector<QueuedResult> QueuedResults() const;

  // Marks messages delivered (unknown ids are ignored) and deletes every sealed segment left
  // with nothing pending. Error: "remove spool segment <path>: ..." (the rest is retried at
  // the next Ack).
  base::Error Ack(const std::vector<std::string>& ids);

  // Takes message `id` off the lane unsent, for a record that can no longer be read back:
  // the bytes of its records that could still be read (length prefix and body as indexed,
  // fewer where the file ends or a read fails) come back. An id that is not pending changes
  // nothing and gives no bytes.
  std::string SetAside(const std::string& id);

  // Deletes every segment; the lane stays usable.
  Dropped DropAll();

  // Unacknowledged messages.
  int64_t Depth() const;
  // Bytes of the lane's segments on disk, acknowledged records included until their segment
  // is deleted.
  int64_t Bytes() const;
  const std::string& Lane() const { return policy_.lane; }

  // Seals the active segment (deleting it when nothing in it is pending); a later Append
  // starts a new one. Errors: the seal's, then Ack's.
  base::Error Close();

 private:
  Spool(Policy policy, DropFunc on_drop, Options options);

  base::Error LoadLocked() REQUIRES(mu_);
  base::Error RollLocked() REQUIRES(mu_);
  base::Error SealLocked() REQUIRES(mu_);
  void AbandonActiveLocked() REQUIRES(mu_);
  void RetainLocked() REQUIRES(mu_);
  base::Error ReapLocked() REQUIRES(mu_);
  int64_t ActiveReapBytes() const REQUIRES(mu_);
  // Closes, deletes (errors ignored) and forgets segments_[index].
  void DeleteSegmentLocked(size_t index) REQUIRES(mu_);
  // Forgets segments_[index] (and closes the reader when it is on that segment).
  void EraseSegmentLocked(size_t index) REQUIRES(mu_);
  // Reads up to `n` bytes at `offset` of the segment's file into `buf` (the reader moves to
  // that segment); fewer only where the file ends.
  base::Result<size_t> ReadAtLocked(const Segment& seg, int64_t offset, size_t n,
                                    std::string& buf) const REQUIRES(mu_);

  const Policy policy_;
  const DropFunc on_drop_;
  base::Clock& clock_;
  fsutil::FileSystem& fs_;

  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<Segment>> segments_ GUARDED_BY(mu_);  // oldest first
  Segment* active_ GUARDED_BY(mu_) = nullptr;
  int64_t depth_ GUARDED_BY(mu_) = 0;  // sum of the segments' pending counts
  int64_t bytes_ GUARDED_BY(mu_) = 0;  // sum of the segments' sizes
  // Reads bodies back; open on reading_ (one segment at a time), or null.
  mutable std::unique_ptr<fsutil::RandomAccessFile> reader_ GUARDED_BY(mu_);
  mutable const Segment* reading_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace dovevav::spool
