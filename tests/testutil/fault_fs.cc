/*
 * Implements a memory-only file system and a wrapper that injects failures and tracks which names
 * and bytes would outlast a power cut. In the wrapper a call takes the recursive lock, asks Check
 * whether to fail, forwards to the base, and after a successful change updates its own model and
 * calls Done. The model keeps current and durable maps that share Inode objects: syncing a file
 * copies its bytes from data to durable, while SyncDir carries names from the current maps to the
 * durable ones. Crash draws one possible outcome from the two views and loads it into a new
 * wrapper.
 */
#include "tests/testutil/fault_fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dovevav::testutil {
namespace {

using base::ErrnoError;
using base::Error;
using base::Result;
using fsutil::Create;
using fsutil::DirEntry;
using fsutil::FileContents;
using fsutil::FileInfo;

// Purely textual: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". The parent of "/" is "/"
// itself, so loops over directories must leave the root out.
std::string Parent(const std::string& p) {
  const auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : p.substr(0, pos);
}
// Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string is the
// name.
std::string Base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

// True when d and its ancestors are all in dirs. The walk ends at "/" or ".", which are not looked
// up themselves.
bool Chain(const std::string& d, const std::set<std::string>& dirs) {
  for (std::string cur = d; cur != "/" && cur != "."; cur = Parent(cur)) {
    if (!dirs.count(cur)) return false;
  }
  return true;
}

FileContents ContentsOf(const std::string& data) {
  FileContents out;
  out.size = data.size();
  // The extra byte stays zero because make_unique value-initialises the array, so the text is
  // NUL-terminated; it also gives an empty file a real buffer.
  out.data = std::make_unique<char[]>(out.size + 1);
  std::copy(data.begin(), data.end(), out.data.get());
  return out;
}

// Follows pread: a short count near the end, and 0 at or past it. With 10 bytes, offset 8 and n 5,
// it copies 2.
Result<size_t> ReadFrom(const std::string& data, int64_t offset, size_t n, char* out) {
  if (offset < 0) return ErrnoError(EINVAL);
  // Has to come before the subtraction below, which is unsigned and would wrap for an offset past
  // the end.
  if (static_cast<size_t>(offset) >= data.size()) return size_t{0};
  const size_t got = std::min(n, data.size() - static_cast<size_t>(offset));
  std::memcpy(out, data.data() + offset, got);
  return got;
}

}  // namespace

// --- MemFs -----------------------------------------------------------------------------

class MemFs::File final : public fsutil::WritableFile {
 public:
  // Shares the string with the files_ map, so a handle goes on working after its file is renamed
  // or removed.
  File(MemFs* fs, std::shared_ptr<std::string> data) : fs_(fs), data_(std::move(data)) {}
  Error Append(std::string_view head, std::string_view body) override {
    std::lock_guard lock(fs_->mu_);
    data_->append(head);
    data_->append(body);
    return Error();
  }
  // There is no durability model here, so a sync has nothing to do.
  Error Sync() override { return Error(); }
  Error Truncate(int64_t size) override {
    std::lock_guard lock(fs_->mu_);
    // Growing the file fills the new part with zero bytes, as ftruncate does.
    data_->resize(static_cast<size_t>(size));
    return Error();
  }
  Error Close() override { return Error(); }

 private:
  MemFs* fs_;
  std::shared_ptr<std::string> data_;
};

// Reads the live string, not a snapshot, so bytes appended after opening are visible.
class MemFs::Reader final : public fsutil::RandomAccessFile {
 public:
  Reader(MemFs* fs, std::shared_ptr<std::string> data) : fs_(fs), data_(std::move(data)) {}
  Result<size_t> ReadAt(int64_t offset, size_t n, char* out) override {
    std::lock_guard lock(fs_->mu_);
    return ReadFrom(*data_, offset, n, out);
  }

 private:
  MemFs* fs_;
  std::shared_ptr<std::string> data_;
};

// The root must exist from the start, or the parent checks in CreateFile and CreateDir would
// refuse every absolute path.
MemFs::MemFs() { dirs_.insert("/"); }

// Installs a new string instead of changing the old one, so handles already open keep the former
// contents. The parent directory is not checked.
void MemFs::PutFile(const std::string& path, std::string data) {
  std::lock_guard lock(mu_);
  files_[path] = std::make_shared<std::string>(std::move(data));
}

void MemFs::PutDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  dirs_.insert(dir);
}

Result<std::unique_ptr<fsutil::WritableFile>> MemFs::CreateFile(const std::string& path, mode_t,
                                                                Create how) {
  std::lock_guard lock(mu_);
  // An exclusive create reports any existing name as EEXIST; only a truncating one tells a
  // directory apart with EISDIR.
  if (dirs_.count(path)) return ErrnoError(how == Create::kExclusive ? EEXIST : EISDIR);
  if (!dirs_.count(Parent(path))) return ErrnoError(ENOENT);
  auto it = files_.find(path);
  std::shared_ptr<std::string> data;
  if (it != files_.end()) {
    if (how == Create::kExclusive) return ErrnoError(EEXIST);
    data = it->second;
    // Emptied in place, so handles already open on this file see the truncation too, as with
    // O_TRUNC.
    data->clear();
  } else {
    data = std::make_shared<std::string>();
    files_[path] = data;
  }
  return std::unique_ptr<fsutil::WritableFile>(std::make_unique<File>(this, data));
}

Result<std::unique_ptr<fsutil::RandomAccessFile>> MemFs::OpenRead(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return ErrnoError(dirs_.count(path) ? EISDIR : ENOENT);
  return std::unique_ptr<fsutil::RandomAccessFile>(std::make_unique<Reader>(this, it->second));
}

Result<FileContents> MemFs::ReadAll(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return ErrnoError(dirs_.count(path) ? EISDIR : ENOENT);
  return ContentsOf(*it->second);
}

Result<FileInfo> MemFs::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  FileInfo info;
  // A fixed time, 438,000 hours as a duration, so writes do not show up in it. The modes below are
  // fixed as well and ignore what CreateFile, CreateDir and Chmod were given.
  info.modified = base::SystemTime(std::chrono::hours(24 * 365 * 50));
  info.uid = ::geteuid();
  if (dirs_.count(path)) {
    info.is_dir = true;
    info.mode = S_IFDIR | 0750;
    return info;
  }
  auto it = files_.find(path);
  if (it == files_.end()) return ErrnoError(ENOENT);
  info.size = static_cast<int64_t>(it->second->size());
  info.mode = S_IFREG | 0600;
  return info;
}

Result<std::vector<DirEntry>> MemFs::ListDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (!dirs_.count(dir)) return ErrnoError(ENOENT);
  std::vector<DirEntry> out;
  for (const auto& d : dirs_) {
    // The root is its own parent and would otherwise be listed inside itself, with an empty name.
    if (d != "/" && Parent(d) == dir) out.push_back({Base(d), true});
  }
  for (const auto& [p, _] : files_) {
    if (Parent(p) == dir) out.push_back({Base(p), false});
  }
  return out;
}

// Creates one level only; a missing parent is ENOENT.
Error MemFs::CreateDir(const std::string& dir, mode_t) {
  std::lock_guard lock(mu_);
  if (dirs_.count(dir) || files_.count(dir)) return ErrnoError(EEXIST);
  if (!dirs_.count(Parent(dir))) return ErrnoError(ENOENT);
  dirs_.insert(dir);
  return Error();
}

// Modes are not stored, so only the existence of the path is checked.
Error MemFs::Chmod(const std::string& path, mode_t) {
  std::lock_guard lock(mu_);
  if (!dirs_.count(path) && !files_.count(path)) return ErrnoError(ENOENT);
  return Error();
}

Error MemFs::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!files_.erase(path)) return ErrnoError(dirs_.count(path) ? EISDIR : ENOENT);
  return Error();
}

// Moves files only: a directory as the source gives ENOENT. An existing destination file is
// replaced, and handles open on it keep the old string.
Error MemFs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return ErrnoError(ENOENT);
  if (dirs_.count(to)) return ErrnoError(EISDIR);
  if (!dirs_.count(Parent(to))) return ErrnoError(ENOENT);
  // Takes a reference before the erase, which invalidates the iterator and drops the map's own.
  auto data = it->second;
  files_.erase(it);
  files_[to] = std::move(data);
  return Error();
}

Error MemFs::SyncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (!dirs_.count(dir)) return ErrnoError(ENOENT);
  return Error();
}

// --- FaultFs ---------------------------------------------------------------------------

class FaultFs::File final : public fsutil::WritableFile {
 public:
  // The inode is the one held in the maps, so writes through this handle reach the model even
  // after a rename.
  File(FaultFs* fs, std::string path, std::unique_ptr<fsutil::WritableFile> base,
       std::shared_ptr<Inode> inode)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)), inode_(std::move(inode)) {}

  Error Append(std::string_view head, std::string_view body) override {
    std::lock_guard lock(fs_->mu_);
    // Joined so that a torn write counts its bytes across both parts: head "ab", body "cde" and
    // written = 3 leave "abc".
    const std::string all = std::string(head) + std::string(body);
    if (auto e = fs_->Check(kWrite, path_); e.err) {
      const std::string part = all.substr(0, std::min(e.written, all.size()));
      // The model takes the partial bytes only if the base accepted them, which keeps the two
      // equal. The call still counts as failed, so Done is not run.
      if (!part.empty() && base_->Append(part).ok()) inode_->data += part;
      return e.err;
    }
    if (Error err = base_->Append(head, body)) return err;
    inode_->data += all;
    fs_->Done();
    return Error();
  }
  Error Sync() override {
    std::lock_guard lock(fs_->mu_);
    if (auto e = fs_->Check(kSync, path_); e.err) return e.err;
    if (Error err = base_->Sync()) return err;
    // Makes the bytes durable, not the name; a new file also needs SyncDir on its directory to
    // survive.
    inode_->durable = inode_->data;
    inode_->torn = false;
    ++fs_->syncs_;
    fs_->Done();
    return Error();
  }
  Error Truncate(int64_t size) override {
    std::lock_guard lock(fs_->mu_);
    if (auto e = fs_->Check(kTruncate, path_); e.err) return e.err;
    if (Error err = base_->Truncate(size)) return err;
    // Only the current bytes change. The durable ones keep their old length until the next Sync.
    inode_->data.resize(static_cast<size_t>(size));
    fs_->Done();
    return Error();
  }
  // Closing makes nothing durable; unsynced bytes remain at risk.
  Error Close() override {
    std::lock_guard lock(fs_->mu_);
    if (auto e = fs_->Check(kClose, path_); e.err) {
      (void)base_->Close();  // the descriptor is gone either way
      return e.err;
    }
    if (Error err = base_->Close()) return err;
    fs_->Done();
    return Error();
  }

 private:
  FaultFs* fs_;
  std::string path_;
  std::unique_ptr<fsutil::WritableFile> base_;
  std::shared_ptr<Inode> inode_;
};

class FaultFs::Reader final : public fsutil::RandomAccessFile {
 public:
  Reader(FaultFs* fs, std::string path, std::unique_ptr<fsutil::RandomAccessFile> base)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)) {}
  Result<size_t> ReadAt(int64_t offset, size_t n, char* out) override {
    std::lock_guard lock(fs_->mu_);
    // Shares the kRead count with OpenRead and ReadAll, so opening a file and reading once from it
    // counts as two.
    if (auto e = fs_->Check(kRead, path_); e.err) return e.err;
    return base_->ReadAt(offset, n, out);
  }

 private:
  FaultFs* fs_;
  std::string path_;
  std::unique_ptr<fsutil::RandomAccessFile> base_;
};

FaultFs::FaultFs(std::shared_ptr<fsutil::FileSystem> base, const std::string& root)
    : base_(base ? std::move(base) : std::make_shared<MemFs>()) {
  dirs_.insert("/");
  if (!root.empty()) {
    // Adds root and its ancestors, since a file counts as durable only if its whole directory
    // chain does.
    for (std::string cur = root; cur != "/" && cur != "."; cur = Parent(cur)) dirs_.insert(cur);
    Load(root);
  }
  // The copied maps point to the same inodes, so later writes show through both while names can
  // diverge.
  durable_dirs_ = dirs_;
  durable_files_ = files_;
}

std::shared_ptr<FaultFs> FaultFs::OverReal(const std::string& root) {
  return std::make_shared<FaultFs>(fsutil::RealFileSystem(), root);
}

// Recursively records what the base already holds. It calls the base directly, so nothing is
// counted or failed, and entries that cannot be listed or read are skipped.
void FaultFs::Load(const std::string& dir) {
  auto listing = base_->ListDir(dir);
  if (!listing.ok()) return;
  for (const auto& d : *listing) {
    // The root is replaced by an empty string so that its children become "/a" and not "//a",
    // which would not match later lookups.
    const std::string path = (dir == "/" ? "" : dir) + "/" + d.name;
    if (d.is_dir) {
      dirs_.insert(path);
      Load(path);
      continue;
    }
    auto data = base_->ReadAll(path);
    if (!data.ok()) continue;
    auto ino = std::make_shared<Inode>();
    ino->data = ino->durable = std::string(data->view());
    files_[path] = ino;
  }
}

const std::vector<ReplaceFault>& ReplaceFaults() {
  static const std::vector<ReplaceFault> faults = {
      {"create", FaultFs::kCreate},
      {"write", FaultFs::kWrite},
      {"torn write", FaultFs::kWrite, true},
      {"sync", FaultFs::kSync},
      {"close", FaultFs::kClose},
      {"rename", FaultFs::kRename},
  };
  return faults;
}

void FailOnce(FaultFs& fs, const ReplaceFault& f, const std::string& path_prefix) {
  // Held through a shared_ptr so that copies of the callback share one flag; the lambda's own
  // captures are const.
  auto fired = std::make_shared<bool>(false);
  fs.fault = [f, path_prefix, fired](FaultFs::Op op, const std::string& path) {
    FaultFs::Fault out;
    // rfind with position 0 tests only the start of the path, and an empty prefix matches any
    // path. For a rename the path is the source name.
    if (*fired || op != f.op || path.rfind(path_prefix, 0) != 0) return out;
    *fired = true;
    out.err = ErrnoError(ENOSPC);
    if (f.torn) out.written = 3;
    return out;
  };
}

// There is one slot, so a second call replaces the first, and n of 0 disarms it. With n = 2 the
// next call of the kind lowers the countdown to 1, the one after reaches 0 and fails, and later
// ones pass.
void FaultFs::FailNth(Op op, int n, int err) {
  std::lock_guard lock(mu_);
  fail_op_ = op;
  fail_countdown_ = n;
  fail_errno_ = err;
}

int FaultFs::Count(Op op) const {
  std::lock_guard lock(mu_);
  return counts_[op];
}

int64_t FaultFs::ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

int64_t FaultFs::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

// The caller must hold mu_. The call is counted before any decision, so failed ones are included.
FaultFs::Fault FaultFs::Check(Op op, const std::string& path) {
  ++counts_[op];
  if (op == fail_op_ && fail_countdown_ > 0 && --fail_countdown_ == 0) {
    // Takes precedence over the callback, which is not asked about this call. written stays 0, so
    // a write failed this way leaves no bytes.
    return Fault{ErrnoError(fail_errno_)};
  }
  if (!fault) return {};
  return fault(op, path);
}

// Must come last in an operation, after the model is updated, because after_op may call Crash and
// expects to see the finished change.
void FaultFs::Done() {
  ++ops_;
  if (after_op) after_op(ops_);
}

bool FaultFs::DurableDirChain(const std::string& d) const { return Chain(d, durable_dirs_); }

std::map<std::string, std::string> FaultFs::Files() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [p, inode] : files_) out[p] = inode->data;
  return out;
}

std::map<std::string, std::string> FaultFs::DurableFiles() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [p, inode] : durable_files_) {
    // A durable name whose bytes were never synced is reported with empty contents.
    if (DurableDirChain(Parent(p))) out[p] = inode->durable;
  }
  return out;
}

std::optional<std::string> FaultFs::AfterPowerLoss(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = durable_files_.find(path);
  if (it == durable_files_.end() || !DurableDirChain(Parent(path))) return std::nullopt;
  const Inode& i = *it->second;
  // Also covers a plain append: with "ab" synced and "c" added since, the answer is "<torn>", not
  // "ab". The flag catches a rewrite that ended with the same bytes.
  if (i.torn || i.data != i.durable) return std::string("<torn>");
  return i.durable;
}

namespace {

// What a power cut leaves of one file: its durable bytes, plus any prefix of bytes appended
// since; or, after an unflushed rewrite or truncation, the old bytes or the new.
std::string Survivor(const std::string& data, const std::string& durable, bool torn,
                     std::mt19937& rng) {
  // Only a pure append qualifies. A torn file is excluded even if its new bytes happen to begin
  // with the old ones.
  if (!torn && data.size() >= durable.size() && data.compare(0, durable.size(), durable) == 0) {
    const size_t extra = data.size() - durable.size();
    if (extra == 0) return durable;
    switch (rng() % 3) {
      case 0:
        return durable;
      case 1:
        return data;
      default:
        // The + 1 lets the cut fall at either end: durable "abc" and data "abcde" keep 3, 4 or 5
        // bytes.
        return data.substr(0, durable.size() + rng() % (extra + 1));
    }
  }
  return rng() % 2 ? data : durable;
}

}  // namespace

// Draws happen in the order of sorted containers, so the same state and the same seed give the
// same image.
std::shared_ptr<FaultFs> FaultFs::Crash(std::mt19937& rng) const {
  std::lock_guard lock(mu_);
  auto mem = std::make_shared<MemFs>();
  std::set<std::string> dirs = durable_dirs_;
  for (const auto& d : dirs_) {
    if (!durable_dirs_.count(d) && rng() % 2) dirs.insert(d);
  }
  for (const auto& d : durable_dirs_) {
    if (!dirs_.count(d) && rng() % 2) dirs.erase(d);
  }
  std::set<std::string> kept;
  for (const auto& d : dirs) {
    // A directory that survived its own draw is still lost when one of its ancestors was not.
    if (Chain(d, dirs)) {
      kept.insert(d);
      mem->PutDir(d);
    }
  }
  // Both views are needed: a new name exists only in the current map, a removed one only in the
  // durable map until its directory is synced.
  std::set<std::string> names;
  for (const auto& [p, _] : files_) names.insert(p);
  for (const auto& [p, _] : durable_files_) names.insert(p);
  for (const auto& p : names) {
    if (!kept.count(Parent(p))) continue;
    auto cur = files_.find(p);
    auto dur = durable_files_.find(p);
    std::shared_ptr<Inode> inode;
    // The same inode in both views means the name is settled and only its bytes are in doubt.
    if (cur != files_.end() && dur != durable_files_.end() && cur->second == dur->second) {
      inode = cur->second;
    } else if (rng() % 2) {
      inode = cur != files_.end() ? cur->second : nullptr;
    } else {
      inode = dur != durable_files_.end() ? dur->second : nullptr;
    }
    if (!inode) continue;
    mem->PutFile(p, Survivor(inode->data, inode->durable, inode->torn, rng));
  }
  // Loading from "/" makes everything that survived durable in the new wrapper, which starts with
  // zero counts and no faults set.
  return std::make_shared<FaultFs>(mem, "/");
}

Result<std::unique_ptr<fsutil::WritableFile>> FaultFs::CreateFile(const std::string& path,
                                                                  mode_t mode, Create how) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kCreate, path); e.err) return e.err;
  auto file = base_->CreateFile(path, mode, how);
  if (!file.ok()) return file.error();
  // Inserts a null pointer for a name not yet tracked, which the test below relies on.
  auto& inode = files_[path];
  if (how == Create::kTruncate && inode) {
    // Keeps the inode and its durable bytes, since a power cut before the next Sync may bring the
    // old contents back.
    inode->data.clear();
    inode->torn = true;
  } else {
    // A fresh inode has no durable bytes, and its name stays out of durable_files_ until SyncDir.
    inode = std::make_shared<Inode>();
  }
  Done();
  return std::unique_ptr<fsutil::WritableFile>(
      std::make_unique<File>(this, path, std::move(*file), inode));
}

Result<std::unique_ptr<fsutil::RandomAccessFile>> FaultFs::OpenRead(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kRead, path); e.err) return e.err;
  auto file = base_->OpenRead(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<fsutil::RandomAccessFile>(
      std::make_unique<Reader>(this, path, std::move(*file)));
}

Result<FileContents> FaultFs::ReadAll(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kRead, path); e.err) return e.err;
  return base_->ReadAll(path);
}

Result<FileInfo> FaultFs::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kStat, path); e.err) return e.err;
  return base_->Stat(path);
}

Result<FileInfo> FaultFs::Lstat(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kStat, path); e.err) return e.err;
  return base_->Lstat(path);
}

Result<std::vector<DirEntry>> FaultFs::ListDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kList, dir); e.err) return e.err;
  return base_->ListDir(dir);
}

Error FaultFs::CreateDir(const std::string& dir, mode_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kMkdir, dir); e.err) return e.err;
  // The base goes first, so a refusal leaves the model unchanged. The new directory is durable
  // only once its parent is synced.
  if (Error err = base_->CreateDir(dir, mode)) return err;
  dirs_.insert(dir);
  Done();
  return Error();
}

Error FaultFs::Chmod(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kChmod, path); e.err) return e.err;
  if (Error err = base_->Chmod(path, mode)) return err;
  // Modes have no place in the durability model, but the change still counts as an operation and
  // triggers after_op.
  Done();
  return Error();
}

Error FaultFs::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kRemove, path); e.err) return e.err;
  if (Error err = base_->Remove(path)) return err;
  // Only the current name goes; the durable one stays until SyncDir, so Crash may bring the file
  // back.
  files_.erase(path);
  Done();
  return Error();
}

Error FaultFs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // Faults are matched against the source name, not the destination.
  if (auto e = Check(kRename, from); e.err) return e.err;
  if (Error err = base_->Rename(from, to)) return err;
  auto it = files_.find(from);
  if (it != files_.end()) {
    auto inode = it->second;
    files_.erase(it);
    // Replaces the destination's inode in the current view only. Until SyncDir, AfterPowerLoss on
    // that name still answers from the file it held before.
    files_[to] = std::move(inode);
  }
  Done();
  return Error();
}

Error FaultFs::SyncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (auto e = Check(kSyncDir, dir); e.err) return e.err;
  if (Error err = base_->SyncDir(dir)) return err;
  // Drops the durable names directly inside dir and then adds the current ones, so removals and
  // renames take effect as well as creations. Only this level is touched: after a move from /a to
  // /b, syncing /b alone leaves both names durable.
  for (auto it = durable_files_.begin(); it != durable_files_.end();) {
    it = Parent(it->first) == dir ? durable_files_.erase(it) : std::next(it);
  }
  for (const auto& [p, inode] : files_) {
    // Shares the inode, so the name becomes durable while unsynced bytes stay unsynced.
    if (Parent(p) == dir) durable_files_[p] = inode;
  }
  for (auto it = durable_dirs_.begin(); it != durable_dirs_.end();) {
    // Syncing "/" would otherwise erase the root entry, which is its own parent.
    it = (*it != "/" && Parent(*it) == dir) ? durable_dirs_.erase(it) : std::next(it);
  }
  for (const auto& d : dirs_) {
    if (d != "/" && Parent(d) == dir) durable_dirs_.insert(d);
  }
  // File and directory syncs go into the same total.
  ++syncs_;
  Done();
  return Error();
}

}  // namespace dovevav::testutil
