// The on-disk form of a lane: segment files named "<ULID>.log", each a plain run of records
// with no header, trailer or checksum. A record is a 4-byte big-endian length N
// (1 <= N <= kMaxRecord) followed by N bytes: the compact JSON of one envelope, kept exactly
// as it was appended so that what is re-sent after a restart is byte-identical.
//
// This header also holds the checker that decides whether a record's bytes are an envelope.
// It runs over every record at start-up, so it is a single pass with no allocation in the
// common case; it accepts what a lenient JSON decoder of an envelope accepts.
//
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fsutil/file_system.h"

namespace dovevav::spool {

// Largest record body accepted on append and on read.
inline constexpr uint32_t kMaxRecord = 8388608;
// An active segment holding this many bytes or more is sealed before the next append.
inline constexpr int64_t kRollBytes = 8388608;
inline constexpr std::string_view kSegmentSuffix = ".log";
inline constexpr std::string_view kCorruptSuffix = ".corrupt";

// The shared error wrapped by every read failure that marks a segment damaged.
extern const base::Error kErrCorruptSegment;  // "corrupt spool segment"

// The big-endian length prefix of a record body of `n` bytes.
std::string RecordHeader(uint32_t n);

// The top-level members of an envelope record, as spans of the record. A string member whose
// `escaped` flag is set still holds its JSON escapes (decode with DecodeField); otherwise the
// span is the text itself. An absent (or null) member has an empty span.
struct EnvelopeFields {
  struct Field {
    std::string_view raw;
    bool escaped = false;
  };
  Field id, type, version, timestamp, agent_id, harbrix_id;
  // The payload's exact bytes; empty when absent.
  std::string_view payload;
};

// Checks that `record` is one JSON object whose envelope members have the right types and
// fills `out`. Failure texts read like a JSON decoder's: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "json: cannot unmarshal number
// into field Envelope.id of type string".
base::Error ScanEnvelope(std::string_view record, EnvelopeFields& out);

// The text of a string member (escapes resolved; a lone surrogate becomes U+FFFD).
std::string DecodeField(const EnvelopeFields::Field& f);

// One good record of a segment: its body (a span of the bytes being read, valid during the
// callback only), its message id, its payload's length, where its length prefix starts in
// the segment, its message type and its payload (spans of the body).
struct RecordInfo {
  std::string_view body;
  EnvelopeFields::Field id;
  uint32_t payload_size = 0;
  int64_t offset = 0;
  EnvelopeFields::Field type;
  std::string_view payload;
};

// How reading a segment's bytes ended.
struct ReadResult {
  // Nil for a clean end (end of data, a cut-short length or a torn last record); otherwise
  // why the rest of the segment cannot be used.
  base::Error err;
  size_t records = 0;     // good records before the end
  size_t good_bytes = 0;  // bytes of those records from the start (where damage begins)
};

// The length in a record's 4-byte header at `p`.
uint32_t FrameLength(const char* p);

// Calls `fn` with each good record of a segment's bytes, in file order, and says how the
// read ended. `path` names the segment in error texts: "corrupt spool segment: <path>:
// record length 0", or "corrupt spool segment: <path>: <the checker's text>"; both wrap
// kErrCorruptSegment.
ReadResult ForEachRecord(std::string_view data, const std::string& path,
                         const std::function<void(const RecordInfo&)>& fn);

// The same over a segment file, read in windows of about a MiB (wider for a record that does
// not fit), so that reading a segment back costs memory for one window, not the file. A read
// failure ends the read with "read segment <path>: <cause>" (an I/O error is never taken for
// a torn tail).
ReadResult ForEachRecordIn(fsutil::RandomAccessFile& file, const std::string& path,
                           const std::function<void(const RecordInfo&)>& fn);

// The same as ForEachRecord, collected.
struct SegmentRecords {
  std::vector<RecordInfo> records;
  base::Error err;
  size_t good_bytes = 0;
};
SegmentRecords ReadRecords(std::string_view data, const std::string& path);

// A segment name that sorts right after `newest`: its 26-character Crockford stem read as a
// number, plus one. Empty when `newest` has no such stem (or it is the largest there is).
std::string SegmentNameAfter(std::string_view newest);

// The segment's creation time from its name: when the name without ".log" is 26 characters
// and its first 10 are upper-case Crockford base-32, they are the ULID's milliseconds since
// the epoch. Nothing otherwise (the caller falls back to the modification time).
std::optional<base::SystemTime> TimeFromSegmentName(std::string_view name);

}  // namespace dovevav::spool
