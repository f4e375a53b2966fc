// The file operations the journal performs, behind an interface so that tests and benchmarks
// can count flushes or fail a chosen operation. OSFileSystem() is the real thing.
//
// Error texts follow the house atomic-write wording ("open <path>: <cause>") and carry the
// errno, so base::IsErrno(err, ENOENT) / EEXIST tell the conditions apart.
//
// Implementations must be safe to call from several threads (the journal serialises its own
// calls, but several journals may share one file system).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace dovevav::journal {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; returns the descriptor.
  virtual base::Result<int> OpenFile(const std::string& path, int flags, mode_t mode) = 0;
  // Writes every byte.
  virtual base::Error WriteAll(int fd, std::string_view data) = 0;
  // Flushes the file's data and metadata to stable storage.
  virtual base::Error Sync(int fd) = 0;
  virtual base::Error Close(int fd) = 0;
  virtual base::Error Chmod(const std::string& path, mode_t mode) = 0;
  // Replaces `to` when it exists.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  // Flushes the directory's entries to stable storage. File systems that cannot flush a
  // directory at all (EINVAL) are not an error; an I/O failure is.
  virtual base::Error SyncDir(const std::string& dir) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Entries other than "." and "..", in no particular order.
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) = 0;
  // Creates the directory and missing parents and sets its own mode exactly.
  virtual base::Error EnsureDir(const std::string& dir, mode_t mode) = 0;
};

// The process's real file system.
FileSystem& OSFileSystem();

}  // namespace dovevav::journal
