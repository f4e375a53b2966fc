// Private to the development control plane's server: the helpers and nested types that its
// source files (server.cc: start-up, routes and refusals; auth.cc: request authentication,
// enrollment and token refresh; intake.cc: message and log batches; stream.cc: the event
// stream, long polls and frames to agents; observe.cc: failure injection and what tests
// observe) share. Not part of the server's interface.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/rawjson.h"
#include "internal/protocol/timestamp.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"
#include "tools/devplane/tarball.h"

namespace dovevav::devplane {

using Steady = std::chrono::steady_clock;

// Bodies larger than this are refused before a handler sees them (413).
inline constexpr size_t kMaxBody = 16 << 20;
// How many recently recorded message ids are remembered to drop re-deliveries.
inline constexpr size_t kRecentIDs = 10000;
// Stream and long-poll loops re-check stop, silence and their queue at least this often.
inline constexpr auto kTick = 250ms;

// The error body the agent API answers with.
std::string ErrorJson(std::string_view code, std::string_view message);
// One server-sent event; data lines split at line feeds so any bytes survive the framing.
std::string SSE(std::string_view event, uint64_t id, std::string_view data);
// X-HX-Timestamp: decimal seconds, no sign for positive values, no leading zeros.
std::optional<int64_t> ParseTimestamp(std::string_view text);
// The state file that records messages of this type; empty for none.
std::string FileFor(std::string_view type);
// Checks a message's payload by its type; nil when it is acceptable.
base::Error CheckPayload(std::string_view type, std::string_view payload);
// A write to a connection the agent dropped must fail, not end the process.
void IgnoreSigpipe();

struct Server::Queue {
  std::deque<OutFrame> frames;
  uint64_t stream_gen = 0;  // generation of the open stream; 0 when none is open
  uint64_t next_gen = 0;
  uint64_t close_gen = 0;  // the stream that is to send close_frame and end
  std::string close_frame;
};

struct Server::Failure {
  int remaining = 0;
  int status = 0;
  std::string body;
  int retry_after = -1;
};

// One open stream: touched only by the provider calls of its connection (one at a time).
struct Server::Stream {
  std::string agent_id;
  uint64_t gen = 0;
  std::shared_ptr<Queue> queue;
  bool hello_sent = false;
  std::string expiring_sent_for;  // token digest "token.expiring" was sent for
  Steady::time_point last_write = Steady::now();
};

}  // namespace dovevav::devplane
