// A file system for benchmarks: the real one, with the flushes on the way to it counted (file
// fsyncs and directory fsyncs apart), so that a benchmark can report what durability costs it
// in flushes beside its times.
//
// Thread-safe, as the real file system is; the counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/fsutil/file_system.h"

namespace dovevav::bench {

class CountingFs : public fsutil::FileSystem {
 public:
  std::atomic<int64_t> file_syncs{0}, dir_syncs{0};

  int64_t syncs() const { return file_syncs.load() + dir_syncs.load(); }

  base::Result<std::unique_ptr<fsutil::WritableFile>> CreateFile(const std::string& p, mode_t m,
                                                                 fsutil::Create how) override {
    auto f = real_.CreateFile(p, m, how);
    if (!f.ok()) return f;
    return std::unique_ptr<fsutil::WritableFile>(std::make_unique<File>(this, std::move(*f)));
  }
  base::Result<std::unique_ptr<fsutil::RandomAccessFile>> OpenRead(const std::string& p) override {
    return real_.OpenRead(p);
  }
  base::Result<fsutil::FileContents> ReadAll(const std::string& p) override {
    return real_.ReadAll(p);
  }
  base::Result<fsutil::FileInfo> Stat(const std::string& p) override { return real_.Stat(p); }
  base::Result<fsutil::FileInfo> Lstat(const std::string& p) override { return real_.Lstat(p); }
  base::Result<std::vector<fsutil::DirEntry>> ListDir(const std::string& d) override {
    return real_.ListDir(d);
  }
  base::Error CreateDir(const std::string& d, mode_t m) override { return real_.CreateDir(d, m); }
  base::Error Chmod(const std::string& p, mode_t m) override { return real_.Chmod(p, m); }
  base::Error Remove(const std::string& p) override { return real_.Remove(p); }
  base::Error Rename(const std::string& a, const std::string& b) override {
    return real_.Rename(a, b);
  }
  base::Error SyncDir(const std::string& d) override {
    ++dir_syncs;
    return real_.SyncDir(d);
  }

 private:
  class File : public fsutil::WritableFile {
   public:
    File(CountingFs* fs, std::unique_ptr<fsutil::WritableFile> f) : fs_(fs), f_(std::move(f)) {}
    base::Error Append(std::string_view h, std::string_view b) override { return f_->Append(h, b); }
    base::Error Sync() override {
      ++fs_->file_syncs;
      return f_->Sync();
    }
    base::Error Truncate(int64_t n) override { return f_->Truncate(n); }
    base::Error Close() override { return f_->Close(); }

   private:
    CountingFs* fs_;
    std::unique_ptr<fsutil::WritableFile> f_;
  };
  fsutil::FileSystem& real_ = fsutil::Real();
};

}  // namespace dovevav::bench
