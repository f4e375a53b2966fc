// The agent's one file layer. Every package that keeps state on disk (spool lanes, the
// command journal, configuration and state files, key files, the watchdog's record, the
// application stores) does its file I/O through a FileSystem, so that:
//
//   - there is one production implementation (RealFileSystem(): POSIX calls), with one rule
//     for directory flushes;
//   - tests wrap it in one fault-injecting layer (tests/testutil/fault_fs.h) that can fail any
//     call, tear a write and model what a power cut would keep.
//
// The interface has two halves. The primitives (virtual) are single system operations; their
// errors are the operating system's (base::ErrnoError, no context), so base::IsErrno(err,
// ENOENT) and friends tell conditions apart and callers add their own context. The composed
// operations (non-virtual: MkdirAll, EnsureDir, ReadFile, WriteAtomic, ...) are built on the
// primitives only, so a wrapper sees, counts and can fail each of their steps; their errors
// carry the path in the house wording ("open <path>: <cause>").
//
// Injection: a store takes the file system it works on as one spelling everywhere, a member
// of its options record (or, where it has none, the last parameter of the call that opens
// or loads it):
//
//   fsutil::FileSystem* fs = nullptr;  // the real file system when null; outlives the store
//
// and turns it into the one it uses with OrReal(fs). Code that works on the machine itself
// rather than on a store (the host collector's /proc, the tools) names Real() outright.
//
// Directory flushes: a file system that cannot flush directories at all (fsync on a
// directory gives EINVAL, ENOTSUP or EOPNOTSUPP) is not an error; every other failure,
// EIO included, is reported.
//
// Thread-safety: implementations are safe to call from several threads. A file handle
// (WritableFile, RandomAccessFile) is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace dovevav::fsutil {

// A file opened for writing at its end. Not thread-safe; the owner serialises access.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes head then body at the end of the file, retrying short writes. A failure can leave
  // any prefix of the two written.
  virtual base::Error Append(std::string_view head, std::string_view body) = 0;
  base::Error Append(std::string_view data) { return Append(data, {}); }
  // Flushes the file's data (and the metadata needed to read it back) to stable storage.
  virtual base::Error Sync() = 0;
  // Cuts the file back to `size` bytes; later appends go to the new end.
  virtual base::Error Truncate(int64_t size) = 0;
  // Releases the handle. Called at most once; the destructor closes silently otherwise.
  virtual base::Error Close() = 0;
};

// A file opened for reading at chosen offsets. Not thread-safe.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to `n` bytes at `offset` into `out`; fewer only at the end of the file.
  virtual base::Result<size_t> ReadAt(int64_t offset, size_t n, char* out) = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct FileInfo {
  int64_t size = 0;
  base::SystemTime modified;
  bool is_dir = false;
  bool is_symlink = false;  // only from Lstat
  uid_t uid = 0;
  mode_t mode = 0;  // permission bits and file type (st_mode)
};

// What reading a whole file gave: the bytes read, and the error that stopped it early (nil
// when the read reached the end of the file).
struct FileContents {
  // Owned storage; stays where it is for as long as the object lives (moves keep it).
  std::unique_ptr<char[]> data;
  size_t size = 0;
  base::Error err;
  std::string_view view() const { return {data.get(), size}; }
};

// How far WriteAtomic goes before it returns.
enum class Durability {
  // The new content under its name: after a power cut the file reads as written.
  kDurable,
  // The new content only, not its name: a power cut leaves the old content or the new,
  // never a torn file. For a change that may be lost (it is made again, or is only a
  // hint) but must not damage what was there; a later flush of the directory makes it stick.
  kContentOnly,
};

// How CreateFile treats an existing file.
enum class Create {
  kExclusive,  // fail with EEXIST when the name exists (a symlink included)
  kTruncate,   // reuse and empty an existing file (a symlink at the name is refused: ELOOP)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // --- Primitives ---------------------------------------------------------------------

  // Opens `path` write-only for appending, never following a symlink at the name, and sets
  // its mode to exactly `mode` on the descriptor (whatever the umask) before returning. A
  // file this call created is removed again when setting the mode fails.
  virtual base::Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path,
                                                                 mode_t mode, Create how) = 0;
  virtual base::Result<std::unique_ptr<RandomAccessFile>> OpenRead(const std::string& path) = 0;
  // Reads the whole file. Failure to open is the Result's error; a failure part way is
  // reported in FileContents::err together with what was read before it.
  virtual base::Result<FileContents> ReadAll(const std::string& path) = 0;
  // stat(2) / lstat(2).
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of `dir` (not "." or ".."), in no particular order. A missing directory
  // gives an error carrying ENOENT.
  virtual base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) = 0;
  // One directory, created with `mode` (less the umask); EEXIST when the name exists.
  virtual base::Error CreateDir(const std::string& dir, mode_t mode) = 0;
  virtual base::Error Chmod(const std::string& path, mode_t mode) = 0;
  // Removes a file (a symlink itself, never its target).
  virtual base::Error Remove(const std::string& path) = 0;
  // Replaces `to` when it exists.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries to stable storage (see the rule above).
  virtual base::Error SyncDir(const std::string& dir) = 0;

  // --- Composed operations --------------------------------------------------------------

  // Creates `dir` and its missing ancestors with `mode` and flushes each new entry into its
  // parent, so that a directory made here survives a power cut. Existing directories are
  // left as they are. Errors are the primitives' (no context): callers name the directory.
  base::Error MkdirAll(const std::string& dir, mode_t mode);
  // MkdirAll, then forces `dir`'s own mode to exactly `mode`. Errors read
  // "create directory <dir>: ..." / "chmod directory <dir>: ...".
  base::Error EnsureDir(const std::string& dir, mode_t mode);
  // The whole file. Errors read "open <path>: ..." / "read <path>: ..." and keep the errno.
  base::Result<std::string> ReadFile(const std::string& path);
  // Replaces `path` with `content` so that a reader, or a crash, sees the old content or the
  // new, never a torn file: through "<path>.tmp" (any file or symlink already there is
  // removed first; the new one is created exclusively, never following a symlink, with
  // exactly `mode` set before the first byte), flushed, renamed over `path`, then the
  // directory flushed. On failure before the rename the target
  // is untouched and no temporary file is left. Callers serialise writes to one target.
  //
  // A failure of the final directory flush alone (the rename done: the new content is what
  // readers see) is returned as a DirSyncError, so callers can tell "not replaced" from
  // "replaced, durability not confirmed"; see IsDirSyncError. With
  // Durability::kContentOnly the directory is not flushed.
  base::Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode,
                          Durability durability = Durability::kDurable);
  // Serialises with two-space indentation and a final newline, then WriteAtomic. Errors:
  // "marshal <path>: ..." or WriteAtomic's.
  base::Error WriteJsonAtomic(const std::string& path, const base::Json& value, mode_t mode);
  base::Error WriteJsonAtomic(const std::string& path, const base::OrderedJson& value, mode_t mode);
  // SyncDir with the house wording: "fsync directory <dir>: ...".
  base::Error SyncDirOf(const std::string& dir);
};

// The process's real file system (POSIX calls). Shared; never destroyed.
std::shared_ptr<FileSystem> RealFileSystem();
FileSystem& Real();
// `fs`, or the real file system when it is null (see Injection above).
inline FileSystem& OrReal(FileSystem* fs) { return fs != nullptr ? *fs : Real(); }

// Whether `err` came from the directory flush that follows a completed rename in
// WriteAtomic (the file itself was replaced).
bool IsDirSyncError(const base::Error& err);

// The directory part of a path ("." when there is none, "/" for the root's entries).
std::string Dir(const std::string& path);

}  // namespace dovevav::fsutil
