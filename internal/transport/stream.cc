/*
 * Turns response bodies into frames, either one at a time from an event stream or all at once from
 * a long-poll array, and extracts the type of a control frame. For a stream, Next pulls lines from
 * the scanner, whose callback reads the body and stamps last_byte_. A watcher thread compares that
 * stamp with the clock and closes the body after too long a silence, which ends the read Next is
 * blocked in. The stamp is atomic because both threads use it.
 */
#include "internal/transport/stream.h"

#include "internal/protocol/rawjson.h"
#include "internal/transport/json_body.h"

namespace dovevav::transport {

const base::Error kErrStreamIdleTimeout = base::Error::Sentinel("stream idle timeout");

StreamReader::StreamReader(const base::Context& ctx, const Response& response,
                           base::Duration idle_timeout, base::Clock& clock)
    : body_(response.body),
      idle_timeout_(idle_timeout),
      clock_(clock),
      last_byte_(NowNanos()),
      scanner_([this](char* buf, size_t n) -> base::Result<size_t> {
        if (!body_) return kErrEOF;
        auto got = body_->Read(buf, n);
        // Any byte counts as life, comments and partial lines included.
        if (got.ok() && *got > 0) last_byte_.store(NowNanos(), std::memory_order_relaxed);
        return got;
      }) {
  // The watcher sleeps on a child context, so Close can stop it without cancelling the caller's
  // ctx.
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  if (idle_timeout_ <= base::Duration::zero() || !body_) return;
  watcher_ = std::jthread([this, watch_ctx = watch_ctx] {
    // With a 30 s timeout the check runs every 10 s, so silence is noticed roughly 30 to 40 s
    // after the last byte. The lower bound matters for a timeout of 1 or 2 units, where the
    // division gives 0 and the loop would spin.
    const base::Duration tick = std::max(idle_timeout_ / 3, base::Duration(1));
    while (clock_.Sleep(watch_ctx, tick).ok()) {
      if (Idle()) {
        // Unblocks the session's pending read; Next then reports the idle timeout.
        (void)body_->Close();
        return;
      }
    }
  });
}

// Close comes before the join because it cancels the watcher's sleep; otherwise the join could
// wait until the stream went idle.
StreamReader::~StreamReader() {
  (void)Close();
  if (watcher_.joinable()) watcher_.join();
}

int64_t StreamReader::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch())
      .count();
}

bool StreamReader::Idle() const {
  if (idle_timeout_ <= base::Duration::zero()) return false;
  const int64_t silent = NowNanos() - last_byte_.load(std::memory_order_relaxed);
  return silent > idle_timeout_.count();
}

// Collects fields until a blank line completes the frame: "event: command", "data: a", "data: b"
// and a blank line give the event "command" with data "a\nb". The fields are locals, so a block
// cut off by the end of the body is discarded. A repeated event or id replaces the earlier one,
// while data lines accumulate.
base::Result<Frame> StreamReader::Next() {
  std::string event;
  std::string id;
  std::string data;
  bool has_data = false;  // a "data" line was seen: lines join with "\n", empty ones too
  while (scanner_.Scan()) {
    const std::string_view line = scanner_.Line();
    if (line.empty()) {
      if (data.empty() && event.empty()) {
        has_data = false;  // a block of empty data lines is dropped; its id carries on
        continue;
      }
      return Frame{event.empty() ? "message" : std::move(event), std::move(id), std::move(data)};
    }
    if (line.front() == ':') continue;  // comment
    std::string_view name = line;
    std::string_view value;
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = line.substr(colon + 1);
      // Just one space belongs to the separator: "data:  x" has the value " x". A line without a
      // colon is a field name with an empty value.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
      if (has_data) data += '\n';
      has_data = true;
      data.append(value);
    } else if (name == "event") {
      event.assign(value);
    } else if (name == "id") {
      id.assign(value);
    }
  }
  // Idleness is tested on both exits, since the watcher's close may surface here as a read error
  // or as a plain end of input.
  if (base::Error err = scanner_.Err()) {
    if (Idle()) return kErrStreamIdleTimeout;
    return base::Wrap(err, "read stream");
  }
  if (Idle()) return kErrStreamIdleTimeout;
  return kErrEOF;
}

base::Error StreamReader::Close() {
  if (cancel_) cancel_();
  return body_ ? body_->Close() : base::Error();
}

base::Result<std::string> DecodeControl(std::string_view data) {
  constexpr std::string_view kRecord = "transport.controlFrame";
  if (auto err = protocol::CheckJson(data)) return base::Wrap(err, "decode control frame");
  auto members = protocol::RawMembers(data, kRecord);
  if (!members.ok()) return base::Wrap(members.error(), "decode control frame");
  const auto* type = protocol::FindRawMember(*members, "type");
  // A null type counts as absent and gives an empty string, whereas a number or an object is an
  // error.
  if (type == nullptr || protocol::RawKind(type->value) == "null") return std::string();
  auto text = protocol::DecodeRawString(type->value);
  if (!text) {
    return base::Wrap(base::Errorf("json: cannot unmarshal {} into Go struct field {}.type of "
                                   "type string",
                                   protocol::RawKind(type->value), kRecord),
                      "decode control frame");
  }
  return *text;
}

namespace {

// All or nothing: one malformed element fails the whole batch, and the frames decoded before it
// are not returned.
base::Result<std::vector<Frame>> DecodeLongPoll(std::string_view json) {
  constexpr std::string_view kRecord = "transport.longPollFrame";
  auto elements = protocol::RawElements(json);
  if (!elements.ok()) return elements.error();
  std::vector<Frame> frames;
  frames.reserve(elements->size());
  for (std::string_view element : *elements) {
    auto members = protocol::RawMembers(element, kRecord);
    if (!members.ok()) return members.error();
    Frame f;
    for (auto [name, out] : {std::pair{"event", &f.Event}, std::pair{"id", &f.ID}}) {
      const auto* m = protocol::FindRawMember(*members, name);
      if (m == nullptr || protocol::RawKind(m->value) == "null") continue;
      auto text = protocol::DecodeRawString(m->value);
      if (!text) {
        return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                            protocol::RawKind(m->value), kRecord, name);
      }
      *out = std::move(*text);
    }
    // Copied as raw JSON, not decoded: a string payload keeps its quotes and escapes.
    if (const auto* m = protocol::FindRawMember(*members, "data")) f.Data.assign(m->value);
    if (f.Event.empty()) f.Event = "control";
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

// An empty body is a failure here, unlike an empty array, which gives no frames.
base::Result<std::vector<Frame>> ReadLongPoll(Body& body) {
  auto json = ReadJsonValue(body);
  if (!json.ok()) return base::Wrap(json.error(), "decode long-poll response");
  auto frames = DecodeLongPoll(*json);
  if (!frames.ok()) return base::Wrap(frames.error(), "decode long-poll response");
  return frames;
}

}  // namespace dovevav::transport
