#include "internal/spool/spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"
#include "internal/spool/envelope_codec.h"

namespace dovevav::spool {

const base::Error kErrSpoolFull = base::Error::Sentinel("control spool is full");

using base::Error;
using base::Wrap;

namespace {

// Message ids to slots: open addressing with linear probing over a power-of-two table, so
// that indexing a segment of many small records at start-up costs no allocation per record.
// Each cell keeps 32 bits of the id's hash beside the slot, so a probe rarely compares ids.
class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void Reserve(size_t n) {
    if (n * 2 > table_.size()) Rebuild(n * 2);
  }

  // `ids(slot)` gives a slot's id.
  template <typename Ids>
  uint32_t Find(std::string_view id, const Ids& ids) const {
    if (table_.empty()) return kNone;
    const uint64_t h = Hash(id);
    const size_t mask = table_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t cell = table_[i];
      if (cell == 0) return kNone;
      const auto slot = static_cast<uint32_t>(cell) - 1;
      if ((cell >> 32) == (h >> 32) && ids(slot) == id) return slot;
    }
  }

  // The slot of `id`, adding `fresh` for it when it has none.
  template <typename Ids>
  uint32_t FindOrAdd(std::string_view id, uint32_t fresh, const Ids& ids) {
    if ((count_ + 1) * 2 > table_.size()) Grow(ids);
    const uint64_t h = Hash(id);
    const size_t mask = table_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t cell = table_[i];
      if (cell == 0) {
        table_[i] = (h & ~uint64_t{0xFFFFFFFF}) | (uint64_t{fresh} + 1);
        ++count_;
        return fresh;
      }
      const auto slot = static_cast<uint32_t>(cell) - 1;
      if ((cell >> 32) == (h >> 32) && ids(slot) == id) return slot;
    }
  }

 private:
  static uint64_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  void Rebuild(size_t at_least) {
    size_t n = 16;
    while (n < at_least) n *= 2;
    table_.assign(n, 0);
  }
  template <typename Ids>
  void Grow(const Ids& ids) {
    std::vector<uint64_t> old = std::move(table_);
    Rebuild(std::max<size_t>(16, old.size() * 2));
    const size_t mask = table_.size() - 1;
    for (const uint64_t cell : old) {
      if (cell == 0) continue;
      size_t i = Hash(ids(static_cast<uint32_t>(cell) - 1)) & mask;
      while (table_[i] != 0) i = (i + 1) & mask;
      table_[i] = cell;
    }
  }

  std::vector<uint64_t> table_;  // high 32 bits of the hash | slot + 1; 0 is empty
  size_t count_ = 0;
};

}  // namespace

// One segment file and an index of every record it holds, acknowledged or not. The bodies
// stay in the file and are read back when a batch is built; memory holds, per record, where
// it is, its sizes and its message id.
struct Segment {
  struct Entry {
    uint64_t offset : 40;  // of the record's length prefix in the file (segments are ~8 MiB)
    uint64_t size : 24;    // body bytes: 1..kMaxRecord
    uint32_t payload_size = 0;
    uint32_t slot = 0;  // index into `slots`
  };
  // Pending state is kept per message id, not per record: a segment that holds one id twice
  // has it pending (and sends both records) until that id is acknowledged.
  struct Slot {
    uint64_t id_offset = 0;  // in `ids`
    uint32_t first_entry = 0;
    uint32_t id_size : 31;
    uint32_t pending : 1;
  };
  static_assert(sizeof(Entry) == 16 && sizeof(Slot) == 16);
  static_assert(kMaxRecord < (uint32_t{1} << 24));

  std::string name;
  std::string path;
  int64_t bytes = 0;
  base::SystemTime created;
  std::unique_ptr<fsutil::WritableFile> file;  // while active

  // A "command.result" record: its command id (in `result_ids`) and payload digest.
  struct Result {
    uint64_t command_id_offset = 0;
    uint64_t digest = 0;
    uint32_t command_id_size = 0;
    uint32_t entry = 0;
  };

  std::string ids;             // every slot's message id, back to back
  std::vector<Entry> entries;  // file order
  std::vector<Slot> slots;
  IdIndex index;
  std::string result_ids;       // every result's command id, back to back
  std::vector<Result> results;  // file order
  int64_t pending = 0;          // slots still pending
  // Every entry before this one is acknowledged; lets Peek skip a long acknowledged prefix.
  mutable size_t cursor = 0;

  void Reserve(size_t n) {
    entries.reserve(n);
    slots.reserve(n);
    index.Reserve(n);
  }
  // Gives back the spare room of a segment that takes no more records.
  void Compact() {
    ids.shrink_to_fit();
    entries.shrink_to_fit();
    slots.shrink_to_fit();
    result_ids.shrink_to_fit();
    results.shrink_to_fit();
  }

  // Notes that the entry indexed last is a command result.
  void AddResult(std::string_view command_id, uint64_t digest) {
    Result r;
    r.command_id_offset = result_ids.size();
    r.command_id_size = static_cast<uint32_t>(command_id.size());
    r.digest = digest;
    r.entry = static_cast<uint32_t>(entries.size() - 1);
    result_ids.append(command_id);
    results.push_back(r);
  }
  std::string_view CommandIDOf(const Result& r) const {
    return std::string_view(result_ids).substr(r.command_id_offset, r.command_id_size);
  }

  // Indexes the record whose length prefix is at `offset`; `id` is its decoded message id.
  void Add(int64_t offset, uint32_t size, std::string_view id, uint32_t payload_size) {
    const auto entry = static_cast<uint32_t>(entries.size());
    const auto fresh = static_cast<uint32_t>(slots.size());
    // The new slot is in place before the index may look at it.
    const size_t id_offset = ids.size();
    ids.append(id);
    Slot added{};
    added.id_offset = id_offset;
    added.first_entry = entry;
    added.id_size = static_cast<uint32_t>(id.size());
    added.pending = 0;
    slots.push_back(added);
    const uint32_t s = index.FindOrAdd(id, fresh, SlotIds());
    if (s != fresh) {
      slots.pop_back();
      ids.resize(id_offset);
    }
    Slot& slot = slots[s];
    if (!slot.pending) {
      slot.pending = 1;
      ++pending;
      // An id seen earlier in this file makes its earlier records pending again.
      cursor = std::min<size_t>(cursor, slot.first_entry);
    }
    Entry e{};
    e.offset = static_cast<uint64_t>(offset);
    e.size = size;
    e.payload_size = payload_size;
    e.slot = s;
    entries.push_back(e);
  }

  // Returns whether the id was pending here.
  bool Ack(std::string_view id) {
    const uint32_t s = index.Find(id, SlotIds());
    if (s == IdIndex::kNone || !slots[s].pending) return false;
    slots[s].pending = 0;
    --pending;
    return true;
  }

  bool IsPending(const Entry& e) const { return slots[e.slot].pending != 0; }
  std::string_view IdOf(const Entry& e) const { return SlotIds()(e.slot); }

 private:
  struct Ids {
    const Segment* seg;
    std::string_view operator()(uint32_t s) const {
      const Slot& slot = seg->slots[s];
      return std::string_view(seg->ids).substr(slot.id_offset, slot.id_size);
    }
  };
  Ids SlotIds() const { return Ids{this}; }
};

namespace {

// The envelope of `e`, from `data`: the bytes read at the record's offset (fewer than the
// record when the file ended early). The file no longer holding what was indexed (cut short,
// or changed behind the lane's back) is damage: the record is not sent, and stays queued.
base::Result<protocol::Envelope> DecodeEntry(const Segment& seg, const Segment::Entry& e,
                                             std::string_view data) {
  const size_t size = 4 + static_cast<size_t>(e.size);
  auto damaged = [&](const std::string& what) {
    return Error::WithCause(
        fmt::format("{}: {}: record at offset {}: {}", kErrCorruptSegment.Message(), seg.path,
                    static_cast<int64_t>(e.offset), what),
        kErrCorruptSegment);
  };
  if (data.size() < size) {
    return damaged(fmt::format("file ends after {} of {} bytes", data.size(), size));
  }
  if (FrameLength(data.data()) != e.size) {
    return damaged(fmt::format("record length {}, indexed as {}", FrameLength(data.data()),
                               static_cast<uint32_t>(e.size)));
  }
  EnvelopeFields fields;
  if (Error err = ScanEnvelope(data.substr(4, size - 4), fields)) return damaged(err.Message());
  protocol::Envelope env = EnvelopeFromFields(fields);
  if (env.ID != seg.IdOf(e)) {
    return damaged(fmt::format("message {}, indexed as {}", env.ID, seg.IdOf(e)));
  }
  return env;
}

// Indexes a record read back or appended: its id, and, for a command result, its command id
// and payload digest.
void IndexRecord(Segment& seg, int64_t offset, uint32_t size, const EnvelopeFields::Field& id,
                 const EnvelopeFields::Field& type, std::string_view payload) {
  if (!id.escaped) {
    seg.Add(offset, size, id.raw, static_cast<uint32_t>(payload.size()));
  } else {
    seg.Add(offset, size, DecodeField(id), static_cast<uint32_t>(payload.size()));
  }
  if (type.escaped ? DecodeField(type) != protocol::kMsgCommandResult
                   : type.raw != protocol::kMsgCommandResult) {
    return;
  }
  auto member = protocol::RawMember(payload, "commandId");
  if (!member.ok() || !member->has_value()) return;
  if (std::optional<std::string> command_id = protocol::DecodeRawString(**member)) {
    seg.AddResult(*command_id, PayloadDigest(payload));
  }
}

}  // namespace

uint64_t PayloadDigest(std::string_view payload) {
  return std::hash<std::string_view>{}(protocol::TrimJsonSpace(payload));
}

Spool::Spool(Policy policy, DropFunc on_drop, Options options)
    : policy_(std::move(policy)),
      on_drop_(std::move(on_drop)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      fs_(fsutil::OrReal(options.fs)) {}

Spool::~Spool() {
  base::MutexLock lock(mu_);
  // Every record was flushed when it was appended; only the handle is left to release.
  if (active_ != nullptr && active_->file) (void)active_->file->Close();
}

base::Result<std::unique_ptr<Spool>> Spool::Open(Policy policy, DropFunc on_drop, Options options) {
  std::unique_ptr<Spool> s(new Spool(std::move(policy), std::move(on_drop), options));
  {
    base::MutexLock lock(s->mu_);
    if (Error err = s->LoadLocked()) return err;
  }
  return s;
}

Error Spool::LoadLocked() {
  const std::string& dir = policy_.dir;
  if (Error err = fs_.MkdirAll(dir, 0750)) {
    return Wrap(err, "create spool directory {}", dir);
  }
  auto listing = fs_.ListDir(dir);
  std::vector<std::string> names;
  if (!listing.ok()) {
    if (!base::IsErrno(listing.error(), ENOENT)) {
      return Wrap(listing.error(), "read spool directory {}", dir);
    }
  } else {
    for (fsutil::DirEntry& e : *listing) {
      if (e.is_dir || e.name.size() < kSegmentSuffix.size() ||
          e.name.compare(e.name.size() - kSegmentSuffix.size(), std::string::npos,
                         kSegmentSuffix) != 0) {
        continue;
      }
      names.push_back(std::move(e.name));
    }
  }
  std::sort(names.begin(), names.end());

  for (std::string& name : names) {
    const std::string path = fmt::format("{}/{}", dir, name);
    auto info = fs_.Stat(path);
    // Gone meanwhile, or something that is not a file under a segment's name.
    if (!info.ok() || info->is_dir) continue;

    auto seg = std::make_unique<Segment>();
    ReadResult read;
    auto file = fs_.OpenRead(path);
    if (!file.ok()) {
      read.err = Wrap(file.error(), "open segment {}", path);
    } else {
      // Sized from the first record: records of one lane tend to be alike.
      char head[4];
      if (auto got = (*file)->ReadAt(0, sizeof head, head); got.ok() && *got == sizeof head) {
        const uint32_t n = FrameLength(head);
        if (n != 0 && n <= kMaxRecord) {
          seg->Reserve(static_cast<size_t>(info->size) / (4 + size_t{n}) + 1);
        }
      }
      read = ForEachRecordIn(**file, path, [&seg](const RecordInfo& r) {
        IndexRecord(*seg, r.offset, static_cast<uint32_t>(r.body.size()), r.id, r.type, r.payload);
      });
    }

    if (read.records == 0) {
      if (read.err) {
        (void)fs_.Rename(path, path + std::string(kCorruptSuffix));
      } else {
        (void)fs_.Remove(path);
      }
      continue;
    }
    seg->Compact();  // sealed: nothing is appended to it again
    seg->name = std::move(name);
    seg->path = path;
    seg->bytes = info->size;
    seg->created = TimeFromSegmentName(seg->name).value_or(info->modified);
    depth_ += seg->pending;
    bytes_ += seg->bytes;
    segments_.push_back(std::move(seg));
  }
  return Error();
}

Error Spool::Append(const protocol::Envelope& env, Sync sync) {
  base::MutexLock lock(mu_);
  if (!policy_.drop_oldest) {
    if ((policy_.max_messages > 0 && depth_ + 1 > policy_.max_messages) ||
        (policy_.max_bytes > 0 && bytes_ >= policy_.max_bytes)) {
      return Error::WithCause(fmt::format("{}: lane {} at {} messages / {} bytes",
                                          kErrSpoolFull.Message(), policy_.lane, depth_, bytes_),
                              kErrSpoolFull);
    }
  }

  // Encoded before any file is touched, so a refused envelope leaves no trace on disk.
  std::string body = EncodeEnvelope(env);
  // Also what makes sure the payload is one JSON value: a record that could not be read
  // back would take the rest of its segment down with it at the next start.
  EnvelopeFields fields;
  if (Error err = ScanEnvelope(body, fields)) {
    return Wrap(Wrap(err, "marshal envelope {}", env.ID), "append to {} spool", policy_.lane);
  }
  if (body.size() > kMaxRecord) {
    return Wrap(base::Errorf("envelope {}: {} bytes exceeds the {} byte record limit", env.ID,
                             body.size(), kMaxRecord),
                "append to {} spool", policy_.lane);
  }

  if (active_ == nullptr || active_->bytes >= kRollBytes) {
    if (Error err = RollLocked()) return err;
  }

  const std::string header = RecordHeader(static_cast<uint32_t>(body.size()));
  if (Error err = active_->file->Append(header, body)) {
    AbandonActiveLocked();
    return Wrap(err, "append to {} spool", policy_.lane);
  }
  // A flush covers every record written to the file before it, deferred ones included.
  if (sync == Sync::kNow) {
    if (Error err = active_->file->Sync()) {
      AbandonActiveLocked();
      return Wrap(err, "fsync {} spool", policy_.lane);
    }
  }

  Segment& seg = *active_;
  const int64_t before = seg.pending;
  const auto size = static_cast<uint32_t>(body.size());
  IndexRecord(seg, seg.bytes, size, fields.id, fields.type, fields.payload);
  seg.bytes += static_cast<int64_t>(header.size() + body.size());
  bytes_ += static_cast<int64_t>(header.size() + body.size());
  depth_ += seg.pending - before;

  if (policy_.drop_oldest) RetainLocked();
  return Error();
}

Error Spool::RollLocked() {
  // Every record of the old segment was flushed when it was appended, or was appended
  // deferred and may be lost: so a failure to seal it loses nothing that was promised and
  // must not stop the lane.
  (void)SealLocked();

  // Segments are read back in name order. ULIDs made in one millisecond do not sort among
  // themselves, and a clock that steps back makes smaller ones: so a name that would not sort
  // after the newest segment is replaced by the next name after it.
  std::string name = protocol::NewULID() + std::string(kSegmentSuffix);
  if (!segments_.empty() && name <= segments_.back()->name) {
    if (std::string next = SegmentNameAfter(segments_.back()->name); !next.empty()) {
      name = std::move(next);
    }
  }
  const std::string path = policy_.dir + "/" + name;
  auto file = fs_.CreateFile(path, 0600, fsutil::Create::kExclusive);
  if (!file.ok()) return Wrap(file.error(), "create segment {}", path);
  if (Error err = fs_.SyncDir(policy_.dir)) {
    (void)(*file)->Close();
    (void)fs_.Remove(path);
    return Wrap(err, "sync spool directory {}", policy_.dir);
  }
  auto seg = std::make_unique<Segment>();
  seg->name = name;
  seg->path = path;
  seg->created = clock_.Now();
  seg->file = std::move(*file);
  active_ = seg.get();
  segments_.push_back(std::move(seg));
  return Error();
}

Error Spool::SealLocked() {
  if (active_ == nullptr) return Error();
  Segment* seg = active_;
  active_ = nullptr;
  seg->Compact();
  if (!seg->file) return Error();
  std::unique_ptr<fsutil::WritableFile> file = std::move(seg->file);
  const Error sync_err = file->Sync();
  Error close_err = file->Close();
  if (sync_err) return Wrap(sync_err, "fsync segment");
  return close_err;
}

void Spool::AbandonActiveLocked() {
  Segment* seg = active_;
  active_ = nullptr;
  // The file may end in part of the failed record. Cut it back so that the failed message
  // does not come back after a restart; and whether or not that works, append nothing more
  // here, so that no later record can sit behind a damaged one.
  if (seg->file->Truncate(seg->bytes).ok()) (void)seg->file->Sync();
  (void)seg->file->Close();
  seg->file.reset();
  if (seg->entries.empty()) {
    const auto it = std::find_if(segments_.begin(), segments_.end(),
                                 [seg](const auto& p) { return p.get() == seg; });
    DeleteSegmentLocked(static_cast<size_t>(it - segments_.begin()));
  }
}

void Spool::DeleteSegmentLocked(size_t index) {
  Segment& seg = *segments_[index];
  if (seg.file) (void)seg.file->Close();
  if (active_ == &seg) active_ = nullptr;
  // Retention and DropAll go on whatever happens to one file.
  (void)fs_.Remove(seg.path);
  depth_ -= seg.pending;
  bytes_ -= seg.bytes;
  EraseSegmentLocked(index);
}

void Spool::EraseSegmentLocked(size_t index) {
  // A reader left open on a deleted file would keep its blocks allocated.
  if (reading_ == segments_[index].get()) {
    reader_.reset();
    reading_ = nullptr;
  }
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Spool::RetainLocked() {
  const base::SystemTime now = clock_.Now();
  int64_t messages = 0;
  int64_t bytes = 0;
  while (segments_.size() > 1) {
    const Segment& oldest = *segments_.front();
    const bool too_old =
        policy_.max_age > base::Duration::zero() && now - oldest.created > policy_.max_age;
    const bool too_big = policy_.max_bytes > 0 && bytes_ > policy_.max_bytes;
    const bool too_many = policy_.max_messages > 0 && depth_ > policy_.max_messages;
    if (!too_old && !too_big && !too_many) break;
    messages += oldest.pending;
    bytes += oldest.bytes;
    DeleteSegmentLocked(0);
  }
  if (messages > 0 && on_drop_) on_drop_(policy_.lane, messages, bytes);
}

std::vector<protocol::Envelope> Spool::Peek(int max_messages, int64_t max_bytes) const {
  return PeekBatch(max_messages, max_bytes).envelopes;
}

Spool::Batch Spool::PeekBatch(int max_messages, int64_t max_bytes) const {
  base::MutexLock lock(mu_);
  // The batch is chosen from the index alone, then read: records that lie back to back in
  // one segment are read together (up to kReadRun bytes), so a batch of small messages costs
  // a few reads, not one per message.
  struct Pick {
    const Segment* seg;
    const Segment::Entry* entry;
  };
  std::vector<Pick> picks;
  int64_t estimate = 0;
  for (const auto& seg : segments_) {
    while (seg->cursor < seg->entries.size() && !seg->IsPending(seg->entries[seg->cursor])) {
      ++seg->cursor;
    }
    for (size_t i = seg->cursor; i < seg->entries.size(); ++i) {
      const Segment::Entry& e = seg->entries[i];
      if (!seg->IsPending(e)) continue;
      estimate += static_cast<int64_t>(e.payload_size) + 256;
      if (!picks.empty() &&
          (static_cast<int64_t>(picks.size()) >= max_messages || estimate > max_bytes)) {
        break;
      }
      picks.push_back(Pick{seg.get(), &e});
    }
    if (!picks.empty() &&
        (static_cast<int64_t>(picks.size()) >= max_messages || estimate > max_bytes)) {
      break;
    }
  }

  Batch out;
  out.envelopes.reserve(picks.size());
  std::string buf;
  for (size_t i = 0; i < picks.size();) {
    const Segment& seg = *picks[i].seg;
    const auto start = static_cast<int64_t>(picks[i].entry->offset);
    int64_t end = start + 4 + static_cast<int64_t>(picks[i].entry->size);
    size_t j = i + 1;
    for (; j < picks.size() && picks[j].seg == &seg; ++j) {
      const Segment::Entry& next = *picks[j].entry;
      const int64_t next_end = end + 4 + static_cast<int64_t>(next.size);
      if (static_cast<int64_t>(next.offset) != end || next_end - start > kReadRun) break;
      end = next_end;
    }
    auto got = ReadAtLocked(seg, start, static_cast<size_t>(end - start), buf);
    if (!got.ok() && j > i + 1) {
      // Which record of the run the failure belongs to is not known: the first alone tells,
      // and the rest are read by the runs after it.
      j = i + 1;
      end = start + 4 + static_cast<int64_t>(picks[i].entry->size);
      got = ReadAtLocked(seg, start, static_cast<size_t>(end - start), buf);
    }
    if (!got.ok()) {
      out.err = Wrap(got.error(), "peek {} spool", policy_.lane);
      out.unreadable_id = std::string(seg.IdOf(*picks[i].entry));
      return out;
    }
    const std::string_view data(buf.data(), *got);
    for (; i < j; ++i) {
      const Segment::Entry& e = *picks[i].entry;
      const auto at = static_cast<size_t>(static_cast<int64_t>(e.offset) - start);
      auto env = DecodeEntry(seg, e, data.substr(std::min(at, data.size())));
      if (!env.ok()) {
        out.err = Wrap(env.error(), "peek {} spool", policy_.lane);
        out.unreadable_id = std::string(seg.IdOf(e));
        return out;
      }
      out.envelopes.push_back(std::move(*env));
    }
  }
  return out;
}

std::vector<QueuedResult> Spool::QueuedResults() const {
  base::MutexLock lock(mu_);
  std::vector<QueuedResult> out;
  for (const auto& seg : segments_) {
    for (const Segment::Result& r : seg->results) {
      if (!seg->IsPending(seg->entries[r.entry])) continue;
      out.push_back(QueuedResult{std::string(seg->CommandIDOf(r)), r.digest});
    }
  }
  return out;
}

base::Result<size_t> Spool::ReadAtLocked(const Segment& seg, int64_t offset, size_t n,
                                         std::string& buf) const {
  if (reading_ != &seg) {
    reader_.reset();
    reading_ = nullptr;
    auto file = fs_.OpenRead(seg.path);
    if (!file.ok()) return Wrap(file.error(), "open segment {}", seg.path);
    reader_ = std::move(*file);
    reading_ = &seg;
  }
  buf.resize(n);
  auto got = reader_->ReadAt(offset, n, buf.data());
  if (!got.ok()) {
    // Opened afresh next time, in case the handle itself went bad.
    reader_.reset();
    reading_ = nullptr;
    return Wrap(got.error(), "read segment {}", seg.path);
  }
  return *got;
}

Error Spool::Ack(const std::vector<std::string>& ids) {
  base::MutexLock lock(mu_);
  for (const std::string& id : ids) {
    for (const auto& seg : segments_) {
      if (seg->Ack(id)) --depth_;
    }
  }
  return ReapLocked();
}

std::string Spool::SetAside(const std::string& id) {
  base::MutexLock lock(mu_);
  std::string bytes;
  std::string buf;
  for (const auto& seg : segments_) {
    for (size_t i = seg->cursor; i < seg->entries.size(); ++i) {
      const Segment::Entry& e = seg->entries[i];
      if (!seg->IsPending(e) || seg->IdOf(e) != id) continue;
      auto got = ReadAtLocked(*seg, static_cast<int64_t>(e.offset), 4 + e.size, buf);
      if (got.ok()) bytes.append(buf, 0, *got);
    }
    if (seg->Ack(id)) --depth_;
  }
  // A segment left with nothing pending goes now or at the next Ack.
  (void)ReapLocked();
  return bytes;
}

Error Spool::ReapLocked() {
  // A drained active segment is sealed (and so reaped below) once it holds enough delivered
  // bytes to matter: otherwise they would count against the lane's byte limit until it rolls
  // at 8 MiB, and come back after a crash. A small one stays, so that a lane that drains
  // after every message does not create a segment per message.
  if (active_ != nullptr && active_->pending == 0 && active_->bytes >= ActiveReapBytes()) {
    // Every record was flushed when it was appended: a failed seal loses nothing.
    (void)SealLocked();
  }
  for (size_t i = 0; i < segments_.size();) {
    Segment& seg = *segments_[i];
    if (seg.pending != 0 || &seg == active_) {
      ++i;
      continue;
    }
    if (seg.file) {
      (void)seg.file->Close();
      seg.file.reset();
    }
    if (Error err = fs_.Remove(seg.path); err && !base::IsErrno(err, ENOENT)) {
      return Wrap(err, "remove spool segment {}", seg.path);
    }
    bytes_ -= seg.bytes;
    EraseSegmentLocked(i);
  }
  return Error();
}

Dropped Spool::DropAll() {
  base::MutexLock lock(mu_);
  const Dropped dropped{depth_, bytes_};
  while (!segments_.empty()) DeleteSegmentLocked(segments_.size() - 1);
  active_ = nullptr;
  depth_ = 0;
  bytes_ = 0;
  return dropped;
}

int64_t Spool::Depth() const {
  base::MutexLock lock(mu_);
  return depth_;
}

int64_t Spool::Bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

int64_t Spool::ActiveReapBytes() const {
  if (policy_.max_bytes > 0) return std::min(kActiveReapBytes, policy_.max_bytes / 2);
  return kActiveReapBytes;
}

Error Spool::Close() {
  base::MutexLock lock(mu_);
  if (Error err = SealLocked()) return err;
  return ReapLocked();
}

}  // namespace dovevav::spool
