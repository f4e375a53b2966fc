// An in-memory file system for the spool's tests that knows what a power cut would keep.
//
// Each file has its current bytes and its durable bytes (as of its last Sync); each directory
// entry is durable once its directory has been synced after the change. Crash() builds the
// file system that a reboot could find: durable state for sure, and for everything not yet
// flushed, any outcome the kernel may leave (lost, kept, or an appended tail kept in part).
//
// Faults can be injected per operation, and every mutating operation is counted and can be
// observed, so a test can cut the power after any one of them.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/spool/file_system.h"

namespace dovevav::spool::testing {

enum class Op { kMkdir, kCreate, kWrite, kSync, kTruncate, kClose, kRemove, kRename, kSyncDir,
                kRead };

struct Fault {
  base::Error err;      // nil: the operation goes ahead
  size_t written = 0;   // kWrite only: bytes that reach the file before the error
};

class SimFs : public FileSystem, public std::enable_shared_from_this<SimFs> {
 public:
  struct Inode {
    std::string data;
    std::string durable;
  };

  SimFs() {
    dirs_.insert("/");
    durable_dirs_.insert("/");
  }

  // Called before each operation with its kind and path; a non-nil error makes it fail.
  std::function<Fault(Op, const std::string&)> fault;
  // Called after each mutating operation that succeeded, with the running count.
  std::function<void(int64_t)> after_op;

  int64_t ops() const { return ops_; }
  int64_t syncs() const { return syncs_; }

  // Files and their current bytes (test inspection).
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& [p, inode] : files_) out[p] = inode->data;
    return out;
  }
  // Durable bytes of every durably named file.
  std::map<std::string, std::string> DurableFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& [p, inode] : durable_files_) {
      if (DurableDirChain(Parent(p))) out[p] = inode->durable;
    }
    return out;
  }

  // The file system after a power cut. `rng` picks among the outcomes the kernel may leave.
  std::shared_ptr<SimFs> Crash(std::mt19937& rng) const {
    auto out = std::make_shared<SimFs>();
    std::set<std::string> dirs;
    for (const auto& d : durable_dirs_) dirs.insert(d);
    for (const auto& d : dirs_) {
      if (!durable_dirs_.count(d) && rng() % 2) dirs.insert(d);
    }
    for (const auto& d : durable_dirs_) {
      if (!dirs_.count(d) && rng() % 2) dirs.erase(d);
    }
    for (const auto& d : dirs) {
      if (Chain(d, dirs)) {
        out->dirs_.insert(d);
        out->durable_dirs_.insert(d);
      }
    }
    std::set<std::string> names;
    for (const auto& [p, _] : files_) names.insert(p);
    for (const auto& [p, _] : durable_files_) names.insert(p);
    for (const auto& p : names) {
      if (!out->dirs_.count(Parent(p))) continue;
      auto cur = files_.find(p);
      auto dur = durable_files_.find(p);
      std::shared_ptr<Inode> inode;
      if (cur != files_.end() && dur != durable_files_.end() && cur->second == dur->second) {
        inode = cur->second;
      } else if (rng() % 2) {
        inode = cur != files_.end() ? cur->second : nullptr;
      } else {
        inode = dur != durable_files_.end() ? dur->second : nullptr;
      }
      if (!inode) continue;
      auto copy = std::make_shared<Inode>();
      copy->data = Survivor(*inode, rng);
      copy->durable = copy->data;
      out->files_[p] = copy;
      out->durable_files_[p] = copy;
    }
    return out;
  }

  // FileSystem.
  base::Error MkdirAll(const std::string& dir, mode_t) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> missing;
    for (std::string cur = dir; !dirs_.count(cur); cur = Parent(cur)) {
      if (files_.count(cur)) return base::ErrnoError(ENOTDIR);
      missing.push_back(cur);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (auto e = Check(Op::kMkdir, *it); e.err) return e.err;
      dirs_.insert(*it);
      Done();
      if (auto err = SyncDirLocked(Parent(*it))) return err;
    }
    return {};
  }

  base::Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (!dirs_.count(dir)) return base::ErrnoError(ENOENT);
    std::vector<DirEntry> out;
    for (const auto& d : dirs_) {
      if (d != "/" && Parent(d) == dir) out.push_back({Base(d), true});
    }
    for (const auto& [p, _] : files_) {
      if (Parent(p) == dir) out.push_back({Base(p), false});
    }
    return out;
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard lock(mu_);
    FileInfo info;
    info.modified = base::SystemTime(std::chrono::hours(24 * 365 * 50));
    if (dirs_.count(path)) {
      info.is_dir = true;
      return info;
    }
    auto it = files_.find(path);
    if (it == files_.end()) return base::ErrnoError(ENOENT);
    info.size = static_cast<int64_t>(it->second->data.size());
    return info;
  }

  base::Result<FileContents> ReadAll(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (auto e = Check(Op::kRead, path); e.err) return e.err;
    auto it = files_.find(path);
    if (it == files_.end()) return base::ErrnoError(dirs_.count(path) ? EISDIR : ENOENT);
    FileContents out;
    out.size = it->second->data.size();
    out.data = std::make_unique<char[]>(out.size + 1);
    std::copy(it->second->data.begin(), it->second->data.end(), out.data.get());
    return out;
  }

  base::Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                              mode_t) override {
    std::lock_guard lock(mu_);
    if (auto e = Check(Op::kCreate, path); e.err) return e.err;
    if (files_.count(path) || dirs_.count(path)) return base::ErrnoError(EEXIST);
    if (!dirs_.count(Parent(path))) return base::ErrnoError(ENOENT);
    auto inode = std::make_shared<Inode>();
    files_[path] = inode;
    Done();
    return std::unique_ptr<WritableFile>(
        std::make_unique<File>(shared_from_this(), path, inode));
  }

  base::Error Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (auto e = Check(Op::kRemove, path); e.err) return e.err;
    if (!files_.erase(path)) return base::ErrnoError(ENOENT);
    Done();
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    if (auto e = Check(Op::kRename, from); e.err) return e.err;
    auto it = files_.find(from);
    if (it == files_.end()) return base::ErrnoError(ENOENT);
    files_[to] = it->second;
    files_.erase(from);
    Done();
    return {};
  }

  base::Error SyncDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    return SyncDirLocked(dir);
  }

 private:
  base::Error SyncDirLocked(const std::string& dir) {
    if (auto e = Check(Op::kSyncDir, dir); e.err) return e.err;
    if (!dirs_.count(dir)) return base::ErrnoError(ENOENT);
    for (auto it = durable_files_.begin(); it != durable_files_.end();) {
      it = Parent(it->first) == dir ? durable_files_.erase(it) : std::next(it);
    }
    for (const auto& [p, inode] : files_) {
      if (Parent(p) == dir) durable_files_[p] = inode;
    }
    for (auto it = durable_dirs_.begin(); it != durable_dirs_.end();) {
      it = (*it != "/" && Parent(*it) == dir) ? durable_dirs_.erase(it) : std::next(it);
    }
    for (const auto& d : dirs_) {
      if (d != "/" && Parent(d) == dir) durable_dirs_.insert(d);
    }
    ++syncs_;
    Done();
    return {};
  }

  class File : public WritableFile {
   public:
    File(std::shared_ptr<SimFs> fs, std::string path, std::shared_ptr<Inode> inode)
        : fs_(std::move(fs)), path_(std::move(path)), inode_(std::move(inode)) {}
    base::Error Append(std::string_view head, std::string_view body) override {
      std::lock_guard lock(fs_->mu_);
      const std::string all = std::string(head) + std::string(body);
      if (auto e = fs_->Check(Op::kWrite, path_); e.err) {
        inode_->data += all.substr(0, std::min(e.written, all.size()));
        return e.err;
      }
      inode_->data += all;
      fs_->Done();
      return {};
    }
    base::Error Sync() override {
      std::lock_guard lock(fs_->mu_);
      if (auto e = fs_->Check(Op::kSync, path_); e.err) return e.err;
      inode_->durable = inode_->data;
      ++fs_->syncs_;
      fs_->Done();
      return {};
    }
    base::Error Truncate(int64_t size) override {
      std::lock_guard lock(fs_->mu_);
      if (auto e = fs_->Check(Op::kTruncate, path_); e.err) return e.err;
      inode_->data.resize(static_cast<size_t>(size));
      fs_->Done();
      return {};
    }
    base::Error Close() override {
      std::lock_guard lock(fs_->mu_);
      if (auto e = fs_->Check(Op::kClose, path_); e.err) return e.err;
      fs_->Done();
      return {};
    }

   private:
    std::shared_ptr<SimFs> fs_;
    std::string path_;
    std::shared_ptr<Inode> inode_;
  };

  static std::string Parent(const std::string& p) {
    const auto pos = p.find_last_of('/');
    return pos == 0 ? "/" : p.substr(0, pos);
  }
  static std::string Base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

  static bool Chain(const std::string& d, const std::set<std::string>& dirs) {
    for (std::string cur = d; cur != "/"; cur = Parent(cur)) {
      if (!dirs.count(cur)) return false;
    }
    return true;
  }
  bool DurableDirChain(const std::string& d) const { return Chain(d, durable_dirs_); }

  // What a power cut leaves of one file: its durable bytes, plus any prefix of bytes
  // appended since; or, after an unflushed truncation, either length.
  static std::string Survivor(const Inode& i, std::mt19937& rng) {
    if (i.data.size() >= i.durable.size() && i.data.compare(0, i.durable.size(), i.durable) == 0) {
      const size_t extra = i.data.size() - i.durable.size();
      if (extra == 0) return i.durable;
      switch (rng() % 3) {
        case 0:
          return i.durable;
        case 1:
          return i.data;
        default:
          return i.data.substr(0, i.durable.size() + rng() % (extra + 1));
      }
    }
    return rng() % 2 ? i.data : i.durable;
  }

  Fault Check(Op op, const std::string& path) {
    if (!fault) return {};
    return fault(op, path);
  }
  void Done() {
    ++ops_;
    if (after_op) after_op(ops_);
  }

  std::mutex mu_;
  std::set<std::string> dirs_, durable_dirs_;
  std::map<std::string, std::shared_ptr<Inode>> files_, durable_files_;
  int64_t ops_ = 0;
  int64_t syncs_ = 0;
};

}  // namespace dovevav::spool::testing
