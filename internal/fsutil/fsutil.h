// Package fsutil: crash-safe file replacement and directory helpers. Every file the agent
// replaces goes through WriteAtomic: a reader (or a crash) sees the old content or the new,
// never a torn file, and the mode is exact whatever the process's umask.
//
// Functions are safe to call concurrently for different targets; callers serialise writes
// to one target (the temporary name is fixed per target).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace dovevav::fsutil {

// Writes `content` to `path` through "<path>.tmp": write, fsync, chmod, rename, SyncDir.
// On failure the target is untouched and no temporary file is left behind.
base::Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode);
// Serialises with two-space indentation and a final newline, then WriteAtomic.
base::Error WriteJSONAtomic(const std::string& path, const base::Json& value, mode_t mode);
base::Error WriteJSONAtomic(const std::string& path, const base::OrderedJson& value, mode_t mode);
// Flushes a directory's entries to stable storage; only a failure to open is reported.
base::Error SyncDir(const std::string& dir);
// Creates `path` and missing parents, then forces `path`'s own mode to exactly `mode`.
base::Error EnsureDir(const std::string& path, mode_t mode);

// Reads a whole file. Errors read like "open <path>: no such file or directory" and carry
// the errno (base::IsErrno(err, ENOENT)).
base::Result<std::string> ReadFile(const std::string& path);
// The directory part of a path ("." when there is none).
std::string Dir(const std::string& path);

}  // namespace dovevav::fsutil
