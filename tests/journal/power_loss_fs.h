// Test file systems for the journal: PowerLossFs passes every call to the real file system
// and keeps a model of what would survive a power cut at this instant (file bytes only once
// flushed, names only once their directory was flushed); it can also fail one chosen call.
#pragma once

#include <fcntl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/journal/file_system.h"

namespace dovevav::journal::testing {

class PowerLossFs : public FileSystem {
 public:
  enum Op { kOpen, kWrite, kSync, kClose, kChmod, kRename, kRemove, kSyncDir, kOpCount };

  // Everything already in `dir` counts as durable.
  explicit PowerLossFs(const std::string& dir) {
    auto listing = real_.ReadDir(dir);
    if (!listing.ok()) return;
    for (const auto& d : *listing) {
      if (d.is_dir) continue;
      auto data = real_.ReadFile(dir + "/" + d.name);
      if (!data.ok()) continue;
      auto ino = std::make_shared<Inode>();
      ino->data = ino->durable = *data;
      names_[dir + "/" + d.name] = ino;
    }
    durable_names_ = names_;
  }

  // The next `n`-th call (1 = the next one) of kind `op` fails with `err` (an errno).
  void FailNth(Op op, int n, int err) {
    std::lock_guard l(mu_);
    fail_op_ = op;
    fail_countdown_ = n;
    fail_errno_ = err;
  }
  int Count(Op op) const {
    std::lock_guard l(mu_);
    return counts_[op];
  }

  // What a power cut now would leave under `path`: nullopt when the name would be gone,
  // "<torn>" when the name survives but its bytes were never flushed.
  std::optional<std::string> AfterPowerLoss(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = durable_names_.find(path);
    if (it == durable_names_.end()) return std::nullopt;
    if (!it->second->durable_valid) return std::string("<torn>");
    return it->second->durable;
  }

  base::Result<int> OpenFile(const std::string& path, int flags, mode_t mode) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kOpen)) return e;
    auto fd = real_.OpenFile(path, flags, mode);
    if (!fd.ok()) return fd;
    auto& ino = names_[path];
    if (!ino) ino = std::make_shared<Inode>();
    if (flags & O_TRUNC) {
      ino->data.clear();
      ino->durable_valid = false;
    }
    fds_[*fd] = ino;
    return fd;
  }
  base::Error WriteAll(int fd, std::string_view data) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kWrite)) return e;
    if (auto e = real_.WriteAll(fd, data)) return e;
    fds_[fd]->data.append(data);
    fds_[fd]->durable_valid = false;
    return base::Error();
  }
  base::Error Sync(int fd) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kSync)) return e;
    if (auto e = real_.Sync(fd)) return e;
    fds_[fd]->durable = fds_[fd]->data;
    fds_[fd]->durable_valid = true;
    return base::Error();
  }
  base::Error Close(int fd) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kClose)) {
      (void)real_.Close(fd);
      fds_.erase(fd);
      return e;
    }
    fds_.erase(fd);
    return real_.Close(fd);
  }
  base::Error Chmod(const std::string& path, mode_t mode) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kChmod)) return e;
    return real_.Chmod(path, mode);
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kRename)) return e;
    if (auto e = real_.Rename(from, to)) return e;
    names_[to] = names_[from];
    names_.erase(from);
    return base::Error();
  }
  base::Error Remove(const std::string& path) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kRemove)) return e;
    if (auto e = real_.Remove(path)) return e;
    names_.erase(path);
    return base::Error();
  }
  base::Error SyncDir(const std::string& dir) override {
    std::lock_guard l(mu_);
    if (auto e = Inject(kSyncDir)) return e;
    if (auto e = real_.SyncDir(dir)) return e;
    durable_names_ = names_;
    return base::Error();
  }
  base::Result<std::string> ReadFile(const std::string& path) override {
    return real_.ReadFile(path);
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override {
    return real_.ReadDir(dir);
  }
  base::Error EnsureDir(const std::string& dir, mode_t mode) override {
    return real_.EnsureDir(dir, mode);
  }

 private:
  struct Inode {
    std::string data;
    std::string durable;
    bool durable_valid = true;  // false: a power cut would leave unknown bytes
  };

  base::Error Inject(Op op) {
    ++counts_[op];
    if (op != fail_op_ || fail_countdown_ <= 0) return base::Error();
    if (--fail_countdown_ > 0) return base::Error();
    return base::ErrnoError(fail_errno_);
  }

  FileSystem& real_ = OSFileSystem();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Inode>> names_;
  std::map<std::string, std::shared_ptr<Inode>> durable_names_;
  std::map<int, std::shared_ptr<Inode>> fds_;
  int counts_[kOpCount] = {};
  Op fail_op_ = kOpCount;
  int fail_countdown_ = 0;
  int fail_errno_ = 0;
};

}  // namespace dovevav::journal::testing
