// Response bodies and responses as the transport hands them out.
//
// A Body is read by one thread; Close may be called from any thread at any time (the stream
// idle watcher closes a body that the session task is blocked reading) and makes a pending
// or later Read fail.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace dovevav::transport {

// The end of a body or stream ("EOF").
extern const base::Error kErrEOF;
// Read of a body after Close ("read on closed response body").
extern const base::Error kErrBodyClosed;

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`, blocking until at least one byte is available, the body
  // ends (0) or reading fails.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the body. Idempotent; only the first call can report an error.
  virtual base::Error Close() = 0;
};

// A body over bytes held in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Error Close() override;

 private:
  base::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  Headers headers;       // in arrival order
  std::shared_ptr<Body> body;

  // The first value of the header `name` (matched without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Reads and discards at most `limit` bytes of the body (stopping early at its end or at a
// failure), so a connection can be reused without buffering whatever a server sends.
void Discard(Body& body, size_t limit);

// Reads up to `limit` bytes (less at the end of the body).
base::Result<std::string> ReadUpTo(Body& body, size_t limit);

}  // namespace dovevav::transport
