// Package fsutil: the agent's file layer (file_system.h) and, for code that has no file
// system handed to it, the same composed operations on the real file system.
//
// Every file the agent replaces goes through WriteAtomic: a reader (or a crash) sees the old
// content or the new, never a torn file, and the mode is exact whatever the process's umask.
// Functions are safe to call concurrently for different targets; callers serialise writes
// to one target (the temporary name is fixed per target).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"

namespace dovevav::fsutil {

// FileSystem::WriteAtomic on the real file system.
base::Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode);
// Serialises with two-space indentation and a final newline, then WriteAtomic.
base::Error WriteJsonAtomic(const std::string& path, const base::Json& value, mode_t mode);
base::Error WriteJsonAtomic(const std::string& path, const base::OrderedJson& value, mode_t mode);
// Flushes a directory's entries to stable storage. Only a file system that cannot flush
// directories (EINVAL, ENOTSUP, EOPNOTSUPP) is not an error; EIO and the rest are.
base::Error SyncDir(const std::string& dir);
// Creates `path` and missing parents, then forces `path`'s own mode to exactly `mode`.
base::Error EnsureDir(const std::string& path, mode_t mode);

// Reads a whole file. Errors read like "open <path>: no such file or directory" and carry
// the errno (base::IsErrno(err, ENOENT)).
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace dovevav::fsutil
