// Test file systems for the agent's file layer (internal/fsutil/file_system.h).
//
// MemFs: a plain in-memory file system (no faults, no durability model), the usual base for
// tests that want many power-cut images cheaply.
//
// FaultFs: wraps any FileSystem (MemFs, or the real one over a temporary directory) and
//   - can fail any call: FailNth() for "the n-th call of this kind", or the `fault` callback
//     for anything finer (a chosen path, a torn write that lets some bytes through);
//   - counts calls per kind (Count) and successful mutating operations (ops), and runs
//     `after_op` after each of the latter, so a test can cut the power after any one;
//   - models what a power cut would keep: a file's bytes are durable once synced, a
//     directory entry (a created, renamed or removed name) once its directory is synced.
//     AfterPowerLoss(path) answers for one name; Crash(rng) builds a whole file system that
//     a reboot could find, picking among the outcomes the kernel may leave (unsynced names
//     lost or kept, an appended tail kept in part, an unsynced rewrite old or new).
//
// Thread-safe: one (recursive) lock serialises every call, the base's included; `fault` and
// `after_op` run under it and may call Crash(). File handles must not outlive the FaultFs.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/fsutil/file_system.h"

namespace dovevav::testutil {

class MemFs : public fsutil::FileSystem {
 public:
  MemFs();

  // Direct set-up and inspection, outside the FileSystem interface.
  void PutFile(const std::string& path, std::string data);
  void PutDir(const std::string& dir);

  base::Result<std::unique_ptr<fsutil::WritableFile>> CreateFile(const std::string& path,
                                                                 mode_t mode,
                                                                 fsutil::Create how) override;
  base::Result<std::unique_ptr<fsutil::RandomAccessFile>> OpenRead(
      const std::string& path) override;
  base::Result<fsutil::FileContents> ReadAll(const std::string& path) override;
  base::Result<fsutil::FileInfo> Stat(const std::string& path) override;
  base::Result<fsutil::FileInfo> Lstat(const std::string& path) override { return Stat(path); }
  base::Result<std::vector<fsutil::DirEntry>> ListDir(const std::string& dir) override;
  base::Error CreateDir(const std::string& dir, mode_t mode) override;
  base::Error Chmod(const std::string& path, mode_t mode) override;
  base::Error Remove(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error SyncDir(const std::string& dir) override;

 private:
  class File;
  class Reader;
  std::mutex mu_;
  std::set<std::string> dirs_;
  std::map<std::string, std::shared_ptr<std::string>> files_;
};

class FaultFs : public fsutil::FileSystem {
 public:
  enum Op {
    kMkdir,
    kCreate,
    kWrite,
    kSync,
    kTruncate,
    kClose,
    kRemove,
    kRename,
    kSyncDir,
    kChmod,
    kRead,
    kStat,
    kList,
    kOpCount
  };
  struct Fault {
    base::Error err;     // nil: the operation goes ahead
    size_t written = 0;  // kWrite only: bytes that reach the file before the error
  };

  // Wraps `base` (a fresh MemFs when null). Files and directories already under `root` (when
  // given) count as durable, and so does every ancestor of `root`.
  explicit FaultFs(std::shared_ptr<fsutil::FileSystem> base = nullptr,
                   const std::string& root = "");
  // Over the real file system, rooted at `root`.
  static std::shared_ptr<FaultFs> OverReal(const std::string& root);

  // Called before each operation with its kind and path; a non-nil error makes it fail.
  std::function<Fault(Op, const std::string&)> fault;
  // Called after each mutating operation that succeeded, with the running count.
  std::function<void(int64_t)> after_op;

  // The next `n`-th call (1 = the next one) of kind `op` fails with errno `err`.
  void FailNth(Op op, int n, int err);
  // Calls of kind `op` so far, failed ones included.
  int Count(Op op) const;
  int64_t ops() const;
  int64_t syncs() const;

  // Files (as this layer saw them written) and their current bytes.
  std::map<std::string, std::string> Files() const;
  // Durable bytes of every durably named file.
  std::map<std::string, std::string> DurableFiles() const;
  // What a power cut now would leave under `path`: nullopt when the name would be gone,
  // "<torn>" when the name survives but its bytes are not known to be flushed.
  std::optional<std::string> AfterPowerLoss(const std::string& path) const;
  // The file system after a power cut (a FaultFs over a new MemFs holding what survived).
  std::shared_ptr<FaultFs> Crash(std::mt19937& rng) const;

  base::Result<std::unique_ptr<fsutil::WritableFile>> CreateFile(const std::string& path,
                                                                 mode_t mode,
                                                                 fsutil::Create how) override;
  base::Result<std::unique_ptr<fsutil::RandomAccessFile>> OpenRead(
      const std::string& path) override;
  base::Result<fsutil::FileContents> ReadAll(const std::string& path) override;
  base::Result<fsutil::FileInfo> Stat(const std::string& path) override;
  base::Result<fsutil::FileInfo> Lstat(const std::string& path) override;
  base::Result<std::vector<fsutil::DirEntry>> ListDir(const std::string& dir) override;
  base::Error CreateDir(const std::string& dir, mode_t mode) override;
  base::Error Chmod(const std::string& path, mode_t mode) override;
  base::Error Remove(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error SyncDir(const std::string& dir) override;

 private:
  struct Inode {
    std::string data;
    std::string durable;
    bool torn = false;  // rewritten in place since the last sync: durable bytes unknown
  };
  class File;
  class Reader;

  Fault Check(Op op, const std::string& path);
  void Done();
  void Load(const std::string& dir);
  bool DurableDirChain(const std::string& d) const;

  std::shared_ptr<fsutil::FileSystem> base_;
  mutable std::recursive_mutex mu_;
  std::set<std::string> dirs_, durable_dirs_;
  std::map<std::string, std::shared_ptr<Inode>> files_, durable_files_;
  std::array<int, kOpCount> counts_{};
  int64_t ops_ = 0;
  int64_t syncs_ = 0;
  Op fail_op_ = kOpCount;
  int fail_countdown_ = 0;
  int fail_errno_ = 0;
};

// One way the replacement of a file (FileSystem::WriteAtomic) can fail part way: one of its
// steps refused with ENOSPC, or its write torn (a few bytes reach the file, then ENOSPC).
struct ReplaceFault {
  const char* name;
  FaultFs::Op op;
  bool torn = false;
};
// Each step of a replacement in turn, and the torn write: the table every store's tests of
// a failed save walk through.
const std::vector<ReplaceFault>& ReplaceFaults();
// Makes the first call of `f.op` on a path that begins with `path_prefix` fail as `f` says,
// and lets every other call through (it replaces fs.fault).
void FailOnce(FaultFs& fs, const ReplaceFault& f, const std::string& path_prefix = "");

}  // namespace dovevav::testutil
