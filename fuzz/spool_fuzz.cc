// The spool's segment reader and its envelope checker on arbitrary bytes. The first byte
// picks the read window (1..97 bytes) and the input's form:
//   even and below 128: raw segment bytes;
//   else: records: the rest is split at "\n" and each piece becomes one record with a
//      correct length prefix (so the fuzzer spends its time on record bodies), with a torn
//      last record when the first byte is odd.
// Checked: reading the bytes whole and reading them through a file in small windows (so that
// records cross window ends) give the same records, errors and good length; records are
// contiguous from the start of the segment and lie within its good bytes; and the checker
// agrees with the envelope parser on what is an envelope and what its members hold.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/rawjson.h"
#include "internal/spool/record.h"
#include "internal/spool/record_internal.h"

namespace {

using namespace dovevav;
using fuzz::Check;

class MemFile : public fsutil::RandomAccessFile {
 public:
  explicit MemFile(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(int64_t offset, size_t n, char* out) override {
    const size_t at = std::min(static_cast<size_t>(offset), data_.size());
    const size_t k = std::min(n, data_.size() - at);
    std::memcpy(out, data_.data() + at, k);
    return k;
  }

 private:
  std::string_view data_;
};

struct Seen {
  std::string body;
  std::string id;
  bool escaped;
  uint32_t payload_size;
  int64_t offset;
  bool operator==(const Seen&) const = default;
};

void CheckAgainstParser(std::string_view body) {
  spool::EnvelopeFields f;
  const base::Error scan = spool::ScanEnvelope(body, f);
  auto env = protocol::Envelope::Parse(body);
  Check(!scan == env.ok(), "checker and envelope parser disagree on what is an envelope");
  if (scan) return;
  // Members named alike (or differing only in case): the checker takes them in document
  // order, null leaving a value alone (as the control plane's decoder does); the record
  // reader keeps the last exact name and prefers exact names. Both are
  // deliberate; their values are compared only where there is no such pair.
  if (auto members = protocol::RawMembers(body); members.ok()) {
    std::set<std::string> names;
    for (const auto& m : *members) {
      std::string folded = m.name;
      for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!names.insert(folded).second) return;
    }
  }
  // The checker hands out a text's bytes as they are; the parser reads bytes that are not
  // UTF-8 as U+FFFD. Beyond that they must agree.
  const auto same = [](const spool::EnvelopeFields::Field& field, const std::string& parsed) {
    return base::ToValidUTF8(spool::DecodeField(field)) == parsed;
  };
  Check(same(f.id, env->ID), "checker read another id");
  Check(same(f.type, env->Type), "checker read another type");
  Check(same(f.version, env->Version), "checker read another version");
  Check(same(f.timestamp, env->Timestamp), "checker read another timestamp");
  Check(same(f.agent_id, env->AgentID), "checker read another agent id");
  Check(same(f.harbrix_id, env->HarbrixID), "checker read another host id");
  Check(f.payload == env->Payload || (f.payload.empty() && env->Payload == "null") ||
            (f.payload == "null" && env->Payload.empty()),
        "checker read another payload");
}

// Returns how many records it read (and checked against the parser).
size_t Segment(std::string_view data, size_t window) {
  const std::string path = "segment.log";
  std::vector<Seen> whole;
  const spool::ReadResult a = spool::ForEachRecord(data, path, [&](const spool::RecordInfo& r) {
    whole.push_back(
        Seen{std::string(r.body), std::string(r.id.raw), r.id.escaped, r.payload_size, r.offset});
  });
  std::vector<Seen> windowed;
  MemFile file(data);
  const spool::ReadResult b = spool::internal::ForEachRecordIn(
      file, path,
      [&](const spool::RecordInfo& r) {
        windowed.push_back(Seen{std::string(r.body), std::string(r.id.raw), r.id.escaped,
                                r.payload_size, r.offset});
      },
      window);
  Check(whole == windowed, "windowed read gave other records");
  Check(a.records == whole.size() && b.records == whole.size(), "record count is wrong");
  Check(a.good_bytes == b.good_bytes, "windowed read gave another good length");
  Check(a.err.Message() == b.err.Message(), "windowed read ended differently");
  Check(a.good_bytes <= data.size(), "good bytes past the end");
  int64_t next = 0;
  for (const auto& s : whole) {
    Check(s.offset == next, "records are not contiguous");
    Check(!s.body.empty() && s.body.size() <= spool::kMaxRecord, "record size out of bounds");
    next += 4 + static_cast<int64_t>(s.body.size());
    CheckAgainstParser(s.body);
  }
  Check(static_cast<size_t>(next) == a.good_bytes, "good bytes are not the records' bytes");
  return whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t window = 1 + data[0] % 97;
  if (data[0] % 2 == 0 && data[0] < 128) {
    Segment(rest, window);
    return 0;
  }
  std::string seg;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view body = rest.substr(start, end - start);
    seg += spool::RecordHeader(static_cast<uint32_t>(body.size()));
    seg += body;
    start = end + 1;
  }
  if (data[0] % 2 == 1 && seg.size() > 1) seg.pop_back();
  // Every body is also checked on its own, whether or not the segment got that far; the
  // ones the segment read were checked there.
  size_t read = Segment(seg, window);
  start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    if (read > 0) {
      --read;
    } else if (end > start) {
      CheckAgainstParser(rest.substr(start, end - start));
    }
    start = end + 1;
  }
  return 0;
}
