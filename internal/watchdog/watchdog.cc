#include "internal/watchdog/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "internal/base/fd.h"
#include "internal/protocol/timestamp.h"
#include "internal/redact/redactor.h"

namespace dovevav::watchdog {

namespace {

using base::ErrnoError;
using base::Error;
using base::Fd;
using base::Wrap;

// What root installs as the agent's executable must come from root (or from whoever runs
// the watchdog) and be writable by nobody else; otherwise a less privileged user could
// choose the program that root later runs.
Error CheckTrusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::Errorf("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Errorf("owned by uid {}", st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Errorf("writable by group or others (mode {:04o})", st.st_mode & 07777);
  }
  return Error();
}

// The directory holding a trusted file must be owned by root (or by whoever runs the
// watchdog) too: whoever owns it can swap the file for another.
Error CheckTrustedDir(const std::string& path) {
  const std::string dir = fsutil::Dir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Wrap(ErrnoError(errno), "stat {}", dir);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Errorf("directory {} owned by uid {}", dir, st.st_uid);
  }
  return Error();
}

Error Copy(int from, fsutil::WritableFile& to) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return Error();
    if (Error err = to.Append(std::string_view(buf, static_cast<size_t>(n)))) return err;
  }
}

// Reads the record, refusing one that someone other than root could have written.
base::Result<std::string> ReadRecord(const std::string& path, bool& missing) {
  missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e == ELOOP) {
      return Wrap(Error::New("a symbolic link"), "update record {} is not trusted", path);
    }
    missing = e == ENOENT;
    return Wrap(Wrap(ErrnoError(e), "open {}", path), "read {}", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Wrap(Wrap(ErrnoError(errno), "stat {}", path), "read {}", path);
  }
  if (Error err = CheckTrusted(st)) return Wrap(err, "update record {} is not trusted", path);
  if (Error err = CheckTrustedDir(path)) {
    return Wrap(err, "update record {} is not trusted", path);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(Wrap(ErrnoError(errno), "read {}", path), "read {}", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

logging::Logger DefaultLogger() {
  return logging::New("info", "json", std::cerr, std::make_shared<redact::Redactor>());
}

}  // namespace

Error installBinary(const std::string& source, const std::string& target,
                    fsutil::FileSystem* file_system) {
  Fd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (src.get() < 0 && errno == ELOOP) {
    return Wrap(Error::New("a symbolic link"), "open rollback binary {}", source);
  }
  if (src.get() < 0) return Wrap(ErrnoError(errno), "open rollback binary {}", source);
  // Checked again on the opened file: the path may have been swapped since Run looked.
  struct stat st {};
  if (::fstat(src.get(), &st) != 0)
    return Wrap(ErrnoError(errno), "open rollback binary {}", source);
  if (Error err = CheckTrusted(st)) return Wrap(err, "open rollback binary {}", source);

  fsutil::FileSystem& fs = fsutil::OrReal(file_system);
  const std::string tmp = target + ".tmp";
  // A leftover or planted temporary file (a symlink included) is removed, never written
  // through; the exclusive create refuses anything put back meanwhile.
  if (Error err = fs.Remove(tmp); err && !base::IsErrno(err, ENOENT)) {
    return Wrap(err, "remove {}", tmp);
  }
  auto created = fs.CreateFile(tmp, 0755, fsutil::Create::kExclusive);
  if (!created.ok()) return Wrap(created.error(), "create {}", tmp);
  fsutil::WritableFile& out = **created;
  auto fail = [&](Error err) {
    (void)out.Close();
    (void)fs.Remove(tmp);
    return err;
  };
  if (Error err = Copy(src.get(), out)) {
    return fail(Wrap(err, "copy {} -> {}", source, tmp));
  }
  if (Error err = out.Sync()) return fail(Wrap(err, "fsync {}", tmp));
  if (Error err = out.Close()) {
    (void)fs.Remove(tmp);
    return Wrap(err, "close {}", tmp);
  }
  if (Error err = fs.Rename(tmp, target)) {
    (void)fs.Remove(tmp);
    return Wrap(err, "rename {} -> {}", tmp, target);
  }
  return fs.SyncDirOf(fsutil::Dir(target));
}

Error Run(const Options& opts) {
  const logging::Logger log = opts.logger ? *opts.logger : DefaultLogger();
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::RealClock();
  const RestartFunc restart = opts.restart ? opts.restart : RestartFunc(systemctlRestart);
  const std::string& path = opts.state_path;

  bool missing = false;
  auto text = ReadRecord(path, missing);
  if (!text.ok()) {
    if (missing) {
      log.Debug("no update in progress", {{"statePath", path}});
      return Error();
    }
    return text.error();
  }
  auto parsed = ParseUpdateState(*text);
  if (!parsed.ok()) return Wrap(parsed.error(), "parse {}", path);
  UpdateState rec = std::move(*parsed);

  if (rec.state != kStatePending) {
    log.Debug("no pending update", {{"state", rec.state}});
    return Error();
  }
  auto deadline = protocol::ParseTime(rec.confirm_deadline);
  if (!deadline.ok()) return Wrap(deadline.error(), "parse confirmDeadline in {}", path);
  if (!(clock.Now() > *deadline)) {
    log.Debug("update still inside its confirmation window",
              {{"toVersion", rec.to_version}, {"confirmDeadline", rec.confirm_deadline}});
    return Error();
  }

  if (rec.rollback_binary.empty()) {
    return base::Errorf("update {} is past its deadline but records no rollback binary",
                        rec.to_version);
  }
  struct stat st {};
  if (::lstat(rec.rollback_binary.c_str(), &st) != 0) {
    return Wrap(Wrap(ErrnoError(errno), "stat {}", rec.rollback_binary),
                "rollback binary {} is unusable", rec.rollback_binary);
  }
  if (S_ISLNK(st.st_mode)) {
    return Wrap(Error::New("a symbolic link"), "rollback binary {} is unusable",
                rec.rollback_binary);
  }
  if (Error err = CheckTrusted(st)) {
    return Wrap(err, "rollback binary {} is unusable", rec.rollback_binary);
  }
  if (Error err = CheckTrustedDir(rec.rollback_binary)) {
    return Wrap(err, "rollback binary {} is unusable", rec.rollback_binary);
  }

  log.Warn("update did not confirm in time; rolling back",
           {{"fromVersion", rec.from_version},
            {"toVersion", rec.to_version},
            {"confirmDeadline", rec.confirm_deadline},
            {"rollbackBinary", rec.rollback_binary}});
  if (opts.dry_run) {
    log.Info("dry run: no changes made");
    return Error();
  }

  // Installed first: should anything below fail, the record still says "pending" and the
  // next run repeats the whole sequence, which is safe since installing is all or nothing.
  if (Error err = installBinary(rec.rollback_binary, opts.binary_path, opts.fs)) return err;

  rec.state = kStateRolledBack;
  rec.reason = kReasonDeadline;
  rec.rolled_back_at = protocol::FormatTime(clock.Now());
  if (Error err = fsutil::OrReal(opts.fs).WriteJsonAtomic(path, ToJson(rec), 0600)) {
    return Wrap(err, "record rollback in {}", path);
  }
  if (Error err = restart()) return Wrap(err, "restart do-vevav after rollback");
  log.Warn("rolled back and restarted", {{"runningVersion", rec.from_version}});
  return Error();
}

}  // namespace dovevav::watchdog
