// Frames from the control plane: the server-sent-event stream of a stream session, the JSON
// array of a long poll, and the type of a control frame. Nothing here knows what a frame
// means.
//
// StreamReader: one session task calls Next and Close; the reader's own idle watcher only
// reads the activity clock and may close the body, which makes a blocked Next return.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/transport/body.h"
#include "internal/transport/line_scanner.h"

namespace dovevav::transport {

// The stream went silent for longer than its idle timeout ("stream idle timeout").
extern const base::Error kErrStreamIdleTimeout;

struct Frame {
  std::string Event;  // "command", "control", ...; "message" for a stream event without name
  std::string ID;     // may be empty
  std::string Data;   // the payload's exact bytes

  bool operator==(const Frame&) const = default;
};

class StreamReader {
 public:
  // Reads `response`'s body (sharing it with the caller) and starts the idle watcher: every
  // idle_timeout / 3 it checks when bytes last arrived and closes the body once the stream
  // has been silent for more than idle_timeout. A non-positive idle_timeout disables it.
  StreamReader(const base::Context& ctx, const Response& response, base::Duration idle_timeout,
               base::Clock& clock = base::RealClock());
  // Closes the body and stops the watcher.
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next frame; kErrEOF at the normal end of the body, kErrStreamIdleTimeout when the
  // stream went idle, otherwise "read stream: <cause>".
  base::Result<Frame> Next();
  // Stops the watcher and closes the body; the error of closing it.
  base::Error Close();

  // Bytes held by the line buffer (it follows the longest line, up to 4 MiB).
  size_t BufferCapacity() const { return scanner_.BufferCapacity(); }

 private:
  bool Idle() const;
  int64_t NowNanos() const;

  std::shared_ptr<Body> body_;
  base::Duration idle_timeout_;
  base::Clock& clock_;
  std::atomic<int64_t> last_byte_;  // monotonic nanoseconds of the last read that got bytes
  LineScanner scanner_;
  base::CancelFunc cancel_;
  std::jthread watcher_;
};

// The "type" member of a control frame's data ("" when absent); failure:
// "decode control frame: <cause>".
base::Result<std::string> DecodeControl(std::string_view data);

// The frames of a long-poll response body: one JSON array of {"event", "id", "data"}
// objects (null: no frames). "data" keeps its exact bytes; an element without an event is
// a "control" frame. Failure: "decode long-poll response: <cause>".
base::Result<std::vector<Frame>> ReadLongPoll(Body& body);

}  // namespace dovevav::transport
