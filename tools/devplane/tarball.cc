/*
 * Stores deploy sources as archives named by the SHA-256 of their bytes, and records which
 * download tokens open each one. A source directory is packed and rewritten under a single top
 * folder, while a ready .tar.gz is copied as it is. Both go to a temporary file that is synced,
 * hashed and only then renamed to its final name. Token digests are appended to a file beside the
 * archive, and the download check compares a presented token's digest with its lines.
 */
#include "tools/devplane/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "internal/source/pack.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {
namespace {

constexpr size_t kBlock = 64 << 10;

using base::Fd;

base::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // write(2) may accept only part of the buffer: if it takes 40000 of 65536 bytes, the loop goes
    // on with the remaining 25536.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::ErrnoError(errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Error();
}

// Copies byte for byte, so the stored digest equals that of the file the caller supplied.
base::Error CopyFile(const std::string& from, int to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::Wrap(base::ErrnoError(errno), "open {}", from);
  std::array<char, kBlock> buf;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap(base::ErrnoError(errno), "read {}", from);
    if (n == 0) return base::Error();
    if (auto err = WriteAll(to, buf.data(), static_cast<size_t>(n))) return err;
  }
}

// libarchive's reader over the packer's tar stream.
struct ReadState {
  source::Stream* stream;
  std::array<char, kBlock> buf;
  // Keeps the packer's own error, since libarchive would carry only the generic text set in
  // ReadCallback.
  base::Error err;
};

// Follows libarchive's read contract: a positive count is data, 0 is the end and -1 an error. The
// returned buffer must stay valid until the next call, which is why it lives in ReadState.
la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) {
  auto* st = static_cast<ReadState*>(data);
  auto n = st->stream->Read(st->buf.data(), st->buf.size());
  if (!n.ok()) {
    st->err = n.error();
    archive_set_error(a, EIO, "%s", "pack failed");
    return -1;
  }
  *out = st->buf.data();
  return static_cast<la_ssize_t>(*n);
}

// Re-writes the packer's tar stream of `src` as a gzip-compressed tar with every name under
// `top`/.
base::Error PackInto(const std::string& src, const std::string& top, int out_fd) {
  std::unique_ptr<source::Stream> stream = source::PackDirectory(base::Context::Background(), src);
  // Declared before the reader so that it is destroyed after it; the reader holds a pointer to
  // this state.
  ReadState state{stream.get(), {}, base::Error()};
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(),
                                                              archive_write_free);
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_none(in.get());
  archive_write_set_format_pax_restricted(out.get());
  archive_write_add_filter_gzip(out.get());
  // The packer's error wins over libarchive's message because it is the cause; the other would say
  // just "pack failed".
  auto fail = [&](archive* a, std::string_view what) {
    if (state.err) return base::Wrap(state.err, "{}", what);
    const char* msg = archive_error_string(a);
    return base::Errorf("{}: {}", what, msg != nullptr ? msg : "archive error");
  };
  if (archive_read_open(in.get(), &state, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return fail(in.get(), "read packed directory");
  }
  // libarchive does not close a descriptor passed this way, so the caller can still fsync it.
  if (archive_write_open_fd(out.get(), out_fd) != ARCHIVE_OK)
    return fail(out.get(), "write tarball");

  // The top folder itself, so the archive has exactly one root.
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> root(archive_entry_new(),
                                                                     archive_entry_free);
  archive_entry_set_pathname(root.get(), (top + "/").c_str());
  archive_entry_set_filetype(root.get(), AE_IFDIR);
  archive_entry_set_perm(root.get(), 0755);
  if (archive_write_header(out.get(), root.get()) != ARCHIVE_OK)
    return fail(out.get(), "write tarball");

  archive_entry* entry = nullptr;
  std::array<char, kBlock> buf;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(in.get(), "read packed directory");
    std::string name = archive_entry_pathname(entry);
    while (base::HasPrefix(name, "./")) name.erase(0, 2);
    // The packed directory's own entry, such as "./", is empty by now, and its place is taken by
    // the root written above. With top "app", "./src/a.c" becomes "app/src/a.c".
    if (name.empty() || name == ".") continue;
    archive_entry_set_pathname(entry, (top + "/" + name).c_str());
    // A hard link names another member by its path in the archive, and the members have moved
    // under `top`.
    if (const char* link = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (top + "/" + link).c_str());
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(out.get(), "write tarball");
    for (;;) {
      const la_ssize_t n = archive_read_data(in.get(), buf.data(), buf.size());
      if (n < 0) return fail(in.get(), "read packed directory");
      if (n == 0) break;
      // The entry's header has already announced its size, so a short write counts as a failure.
      if (archive_write_data(out.get(), buf.data(), static_cast<size_t>(n)) != n) {
        return fail(out.get(), "write tarball");
      }
    }
  }
  // Closing writes the archive's trailer and flushes gzip. Leaving it to the destructor would lose
  // any error from those last writes.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(out.get(), "write tarball");
  if (auto err = stream->Close()) return err;
  return base::Error();
}

// Puts the digest into a path unchecked, so callers must first verify that it is 64 lowercase hex
// digits.
std::string TokensPath(const std::string& dir, std::string_view sha256) {
  return PathIn(PathIn(dir, kTarballsDir), std::string(sha256) + std::string(kTarballTokensSuffix));
}

// True for an empty string, so callers check the length themselves.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool ValidTarballName(std::string_view name) {
  // The exact length comes first, so the 64-character prefix exists: with ".tar.gz" that is 64 + 7
  // = 71. Requiring hex digits then rules out slashes and the temporary names used by
  // StoreTarball.
  if (name.size() != 64 + kTarballSuffix.size() || !base::HasSuffix(name, kTarballSuffix)) {
    return false;
  }
  return IsLowerHex(name.substr(0, 64));
}

base::Result<std::string> FileSha256(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::Wrap(base::ErrnoError(errno), "open {}", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("sha256: digest setup failed");
  }
  std::array<char, kBlock> buf;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap(base::ErrnoError(errno), "read {}", path);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1)
    return base::Error::New("sha256: digest failed");
  // SHA-256 yields 32 bytes, hence 64 hex characters.
  return base::EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Result<StoredTarball> StoreTarball(const std::string& dir, const std::string& source,
                                         const std::string& top) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return base::Wrap(base::ErrnoError(errno), "source {}", source);
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !(S_ISREG(st.st_mode) && base::HasSuffix(source, ".tar.gz"))) {
    return base::Errorf("source {}: expected a directory or a .tar.gz file", source);
  }
  if (is_dir) {
    // The state directory holds the control plane's private keys: it must never be packed.
    char* real_src = ::realpath(source.c_str(), nullptr);
    // Resolving links and ".." first makes the prefix test compare real locations. A path that
    // cannot be resolved becomes empty and is refused below, so `dir` must already exist.
    char* real_dir = ::realpath(dir.c_str(), nullptr);
    const std::string s = real_src ? real_src : "", d = real_dir ? real_dir : "";
    std::free(real_src);
    std::free(real_dir);
    auto within = [](const std::string& inner, const std::string& outer) {
      // The added slash keeps "/a/state2" from counting as inside "/a/state". The root needs its
      // own case because adding a slash would give "//".
      return inner == outer || outer == "/" || base::HasPrefix(inner, outer + "/");
    };
    // Checked both ways: a parent of the state directory would pack the keys along with it, and a
    // folder inside it may hold them.
    if (s.empty() || d.empty() || within(d, s) || within(s, d)) {
      return base::Errorf("source {}: must not contain or lie inside the control plane directory",
                          source);
    }
  }
  const std::string tarballs = PathIn(dir, kTarballsDir);
  if (auto err = fsutil::Real().EnsureDir(tarballs, 0700)) return err;
  // Not a servable name, so a half-written file is never handed out.
  const std::string tmp = PathIn(tarballs, ".incoming-" + NewToken("") + ".tmp");
  base::Error err;
  {
    // The random name and O_EXCL keep concurrent stores from writing into the same file. The
    // enclosing block closes the descriptor before the file is hashed.
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return base::Wrap(base::ErrnoError(errno), "create {}", tmp);
    err = is_dir ? PackInto(source, top, out.get()) : CopyFile(source, out.get());
    // Synced before the rename, so that after a crash the final name does not point at data that
    // never reached the disk.
    if (!err && ::fsync(out.get()) != 0) err = base::Wrap(base::ErrnoError(errno), "sync {}", tmp);
  }
  // Hashes what was written rather than the source, so the name matches the stored bytes even if
  // the source changes meanwhile.
  base::Result<std::string> sha = err ? base::Result<std::string>(err) : FileSha256(tmp);
  if (!sha.ok()) {
    ::unlink(tmp.c_str());
    return base::Wrap(sha.error(), "store source {}", source);
  }
  StoredTarball out;
  out.sha256 = *sha;
  out.path = PathIn(tarballs, *sha + std::string(kTarballSuffix));
  if (::rename(tmp.c_str(), out.path.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Wrap(base::ErrnoError(e), "rename {}", out.path);
  }
  if (auto e = fsutil::Real().SyncDirOf(tarballs)) return e;
  if (::stat(out.path.c_str(), &st) == 0) out.bytes = st.st_size;
  return out;
}

base::Error AllowTarballToken(const std::string& dir, std::string_view sha256,
                              std::string_view token) {
  if (sha256.size() != 64 || !IsLowerHex(sha256))
    return base::Errorf("tarball {}: not a sha256", sha256);
  if (auto err = fsutil::Real().EnsureDir(PathIn(dir, kTarballsDir), 0700)) return err;
  // Appending lets one tarball have several valid tokens; earlier ones keep working.
  return AppendLine(TokensPath(dir, sha256), TokenDigest(token));
}

bool TarballTokenAllowed(const std::string& dir, std::string_view sha256, std::string_view token) {
  // The digest is validated before it becomes part of a path.
  if (token.empty() || sha256.size() != 64 || !IsLowerHex(sha256)) return false;
  auto lines = fsutil::Real().ReadFile(TokensPath(dir, sha256));
  // A tarball with no tokens file admits nobody.
  if (!lines.ok()) return false;
  const std::string presented = TokenDigest(token);
  bool found = false;
  for (const auto& line : base::Split(*lines, "\n")) {
    if (line.size() != presented.size()) continue;  // the blank last line
    // Every line is compared even after a match, so timing does not show which one matched.
    // CRYPTO_memcmp needs equal lengths, which the check above ensures.
    found |= CRYPTO_memcmp(line.data(), presented.data(), presented.size()) == 0;
  }
  return found;
}

}  // namespace dovevav::devplane
