// The agent's side of the source helper (do-vevav-source, cmd/do-vevav-source): the download,
// unpack and pack of a customer's source run in a short-lived process of their own, so the
// agent maps none of the archive code (libarchive and what it pulls in) and a fault that a
// hostile archive finds ends in that process, not in the agent.
//
// The helper is started without a shell, from a fixed argument vector ("fetch" or "pack"),
// with an empty environment and only its standard descriptors (and, for "pack", the build
// context as descriptor 3). Whatever names a secret (the bearer token) travels on its
// standard input, never on its command line or in its environment. The kernel kills it when
// the thread that started it ends; the agent kills (SIGKILL) and reaps it once the caller's
// context ends, and reaps it before any call here returns or any stream is destroyed.
//
// The exchange, one JSON document each way:
//   fetch  stdin  {"url", "token", "expectedSha256", "dir", "userAgent", "rootCaPem",
//                  "resolve": [...]}
//          stdout one line: {"root", "sha256", "compressedBytes", "unpackedBytes", "files"}
//                  or {"error": "<the fetch's error text>"}
//   pack   stdin  {"dir": "<the directory's name in messages>"}; descriptor 3 the directory
//          stdout the tar stream; a failure is the last line of stderr and a non-zero status
//
// Thread-safety: reentrant; a Stream is read and closed by one consumer.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/source/source.h"

namespace dovevav::source {

// The helper as the package installs it (build-time setting DOVEVAV_SOURCE_HELPER).
extern const char* const kHelperPath;

// Fetch (source.h) done by the helper at `transport.helper` (empty: kHelperPath): the same
// result, and the same error texts (wrapping kErrSourceFetch). A helper that cannot be
// started, dies or answers with anything but one answer line fails with an error that says
// so (wrapping kErrSourceFetch). The helper is killed once `parent` ends or the
// fetch's time limit (600 seconds) has passed by a margin.
base::Result<Result> FetchInHelper(const base::Context& parent, const FetchRequest& req,
                                   const Transport& transport);

// PackDirectory (pack.h) done by the helper at `helper` (empty: kHelperPath) on the directory
// open at `dir_fd`, named `dir` in messages. The stream ends (Read gives 0) only once the
// helper has exited with success; a failure of the walk, a helper that dies or cannot be
// started, and the end of `ctx` reach the reader as an error, never as the end of the stream.
std::unique_ptr<Stream> PackInHelper(const base::Context& ctx, int dir_fd, const std::string& dir,
                                     const std::string& helper);

}  // namespace dovevav::source
