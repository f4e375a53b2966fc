// PackDirectory: a build-context directory as an uncompressed tar stream, produced by a task
// while the build request reads it, never staged on disk or in memory. The walk is
// depth-first in byte order of names, never follows a symbolic link (links are packed as
// links), and skips only the top-level .git directory.
//
// Thread-safety: a Stream is read and closed by one consumer; its producer task is owned by
// the stream and joined when the stream is closed or destroyed.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/source/source.h"

namespace dovevav::source {

// A readable, closable byte stream.
class Stream : public Reader {
 public:
  // Ends the stream; the producer's next write fails and its task ends. Idempotent.
  virtual base::Error Close() = 0;
};

// Returns at once. A failure of the walk reaches the reader as the error
// "pack build context <dir>: <cause>" after the entries packed before it.
std::unique_ptr<Stream> PackDirectory(const std::string& dir);

}  // namespace dovevav::source
