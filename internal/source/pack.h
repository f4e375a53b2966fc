// PackDirectory: a build-context directory as an uncompressed tar stream, produced by a task
// while the build request reads it, never staged on disk or in memory. The walk is
// depth-first in byte order of names, starts from a directory descriptor and opens every
// name relative to its parent without following a symbolic link (links are packed as
// links), packs only directories, regular files and links (a FIFO, socket or device is
// skipped), and skips only the top-level .git directory. The task confines itself to reading
// beneath the directory (confine.h) and ends with the context's error once it ends.
//
// Thread-safety: a Stream is read and closed by one consumer; its producer task is owned by
// the stream and joined when the stream is closed or destroyed.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/source/source.h"

namespace dovevav::source {

// Returns at once. A failure of the walk reaches the reader as the error
// "pack build context <dir>: <cause>" after the entries packed before it. This form opens
// `dir` itself (following links to it): for a directory of the caller's own.
std::unique_ptr<Stream> PackDirectory(const base::Context& ctx, const std::string& dir);
// The same for the directory open at `dir_fd` (the stream keeps a duplicate), named `dir`
// in messages: for a directory inside a customer's tree, opened beneath its root.
std::unique_ptr<Stream> PackDirectory(const base::Context& ctx, int dir_fd, const std::string& dir);

}  // namespace dovevav::source
