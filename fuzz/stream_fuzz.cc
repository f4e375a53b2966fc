// The control plane's frame readers on arbitrary bytes. The first byte picks the reader:
//   0: the event-stream reader on raw bytes, delivered in pieces of a size the second byte
//      picks; the frames must not depend on how the bytes were cut, no event or id holds a
//      line feed, and the control-frame decoder runs on every frame's data;
//   1: frames built from the input, written as the control plane writes them (data split
//      at line feeds) and read back: the same frames must come out, in order;
//   2: a long-poll response body: every frame's data is empty or one JSON value, and the
//      frames written back as a long-poll array read back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/protocol/rawjson.h"
#include "internal/transport/body.h"
#include "internal/transport/stream.h"

namespace {

using namespace dovevav;
using fuzz::Check;
using transport::Frame;

// A body that hands out at most `step` bytes per read.
class PieceBody : public transport::Body {
 public:
  PieceBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Close() override { return base::Error(); }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Every frame until the reader stops, and how it stopped.
std::vector<Frame> ReadAll(std::string bytes, size_t step, base::Error* end) {
  transport::Response resp;
  resp.status = 200;
  resp.body = std::make_shared<PieceBody>(std::move(bytes), step);
  transport::StreamReader reader(base::Context::Background(), resp, base::Duration::zero());
  std::vector<Frame> frames;
  for (;;) {
    auto f = reader.Next();
    if (!f.ok()) {
      *end = f.error();
      return frames;
    }
    frames.push_back(std::move(*f));
  }
}

void RawStream(std::string_view in, size_t step) {
  base::Error whole_end;
  base::Error piece_end;
  const auto whole = ReadAll(std::string(in), in.size() + 1, &whole_end);
  const auto pieces = ReadAll(std::string(in), step, &piece_end);
  Check(whole == pieces, "frames depend on how the stream was cut");
  Check(whole_end.Message() == piece_end.Message(), "end depends on how the stream was cut");
  for (const auto& f : whole) {
    Check(!f.Event.empty(), "frame without an event name");
    Check(f.Event.find('\n') == std::string::npos, "event name holds a line feed");
    Check(f.ID.find('\n') == std::string::npos, "id holds a line feed");
    (void)transport::DecodeControl(f.Data);
  }
}

// A line's value without line ends ("\r" and "\n" end a line on the wire).
std::string LineText(FuzzedDataProvider& p) {
  std::string s = p.ConsumeRandomLengthString(40);
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }),
          s.end());
  return s;
}

// One event as the control plane writes it: data split at line feeds.
std::string WriteEvent(const Frame& f) {
  std::string out = "event: " + f.Event + "\n";
  if (!f.ID.empty()) out += "id: " + f.ID + "\n";
  for (const auto& line : base::Split(f.Data, "\n")) out += "data: " + line + "\n";
  return out + "\n";
}

void RoundTrip(FuzzedDataProvider& p) {
  const size_t step = p.ConsumeIntegralInRange<size_t>(1, 64);
  std::vector<Frame> frames;
  std::string wire;
  while (p.remaining_bytes() > 0 && frames.size() < 16) {
    if (p.ConsumeBool()) wire += ": keep-alive\n\n";  // comments and blank lines are skipped
    Frame f;
    f.Event = LineText(p);
    if (f.Event.empty()) f.Event = "command";
    f.ID = LineText(p);
    // Any data but a carriage return, which a reader takes for part of a line end.
    f.Data = p.ConsumeRandomLengthString(200);
    std::replace(f.Data.begin(), f.Data.end(), '\r', ' ');
    wire += WriteEvent(f);
    frames.push_back(std::move(f));
  }
  base::Error end;
  const auto got = ReadAll(wire, step, &end);
  if (got != frames) {
    std::fprintf(stderr, "wire: %s\n", base::Quote(wire).c_str());
    for (const auto& f : got) {
      std::fprintf(stderr, "read: %s %s %s\n", base::Quote(f.Event).c_str(),
                   base::Quote(f.ID).c_str(), base::Quote(f.Data).c_str());
    }
  }
  Check(got == frames, "written frames did not read back unchanged");
  Check(base::Is(end, transport::kErrEOF), "a well-formed stream did not end with EOF");
}

void LongPoll(std::string_view in) {
  transport::StringBody body{std::string(in)};
  auto frames = transport::ReadLongPoll(body);
  if (!frames.ok()) return;
  std::string array = "[";
  for (const auto& f : *frames) {
    Check(!f.Event.empty(), "long-poll frame without an event");
    Check(f.Data.empty() || protocol::CheckJson(f.Data).ok(),
          "long-poll data is not one JSON value");
    base::Json head = base::Json::object();
    head["event"] = f.Event;
    head["id"] = f.ID;
    auto text = base::DumpCompact(head);
    if (!text.ok()) return;  // a text that is not UTF-8 cannot be written back
    if (array.size() > 1) array += ',';
    array += text->substr(0, text->size() - 1);
    if (!f.Data.empty()) array += ",\"data\":" + f.Data;
    array += '}';
  }
  array += ']';
  transport::StringBody again{array};
  auto back = transport::ReadLongPoll(again);
  Check(back.ok(), "a long-poll array written back did not read");
  Check(*back == *frames, "long-poll frames changed on the way back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      RawStream(rest, 1 + data[1] % 32);
      break;
    case 1: {
      FuzzedDataProvider p(data + 1, size - 1);
      RoundTrip(p);
      break;
    }
    default:
      LongPoll(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
  }
  return 0;
}
