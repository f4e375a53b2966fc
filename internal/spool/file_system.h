// The file operations a spool lane performs, behind a small interface so that tests can count
// flushes, inject failures and model what survives a power cut. Production code uses
// RealFileSystem(); nothing outside this package needs to know the interface exists.
//
// Error texts are the operating system's (base::ErrnoError); callers add their own context.
// Implementations must be safe to use from several lanes at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace dovevav::spool {

// A file opened for appending. Not thread-safe; the owning lane serialises access.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes head then body at the end of the file, retrying short writes. A failure can leave
  // any prefix of the two written.
  virtual base::Error Append(std::string_view head, std::string_view body) = 0;
  // Flushes the file's data (and the metadata needed to read it back) to stable storage.
  virtual base::Error Sync() = 0;
  // Cuts the file back to `size` bytes.
  virtual base::Error Truncate(int64_t size) = 0;
  // Releases the handle. Called at most once; the destructor closes silently otherwise.
  virtual base::Error Close() = 0;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct FileInfo {
  int64_t size = 0;
  base::SystemTime modified;
  bool is_dir = false;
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

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `dir` and its missing ancestors with `mode`, flushing each new entry into its
  // parent so that a directory made here survives a power cut.
  virtual base::Error MkdirAll(const std::string& dir, mode_t mode) = 0;
  // The entries of `dir` (not "." or ".."), in no particular order. A missing directory
  // gives an error carrying ENOENT.
  virtual base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Reads the whole file. Failure to open is the Result's error; a failure part way is
  // reported in FileContents::err together with what was read before it.
  virtual base::Result<FileContents> ReadAll(const std::string& path) = 0;
  // Creates `path` exclusively (fails if it exists), write-only, with exactly `mode`.
  virtual base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                                      mode_t mode) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory's entries to stable storage. A file system that cannot flush
  // directories at all (EINVAL) is not an error; any other failure is.
  virtual base::Error SyncDir(const std::string& dir) = 0;
};

// The process's real file system (POSIX calls). Shared; never destroyed.
std::shared_ptr<FileSystem> RealFileSystem();

}  // namespace dovevav::spool
