/*
 * Builds and reads the private directory that holds the control plane's certificates, signing key
 * and enrollment token, and appends to and tails line-based files. InitDir fills in whatever is
 * absent and must have succeeded before LoadMaterial, which only reads and fails if a file it
 * needs is missing. Both refuse a directory that others can enter. The functions keep no state in
 * memory: the files are what one call hands to the next, and failures come back as errors with the
 * path added where this code wraps them.
 */
#include "tools/devplane/state.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/fsutil/file_system.h"
#include "tools/devplane/agents.h"

namespace dovevav::devplane {

namespace {

using namespace std::chrono_literals;

// 3650 days, about ten years, against 825 days for the server certificate, which InitDir can issue
// again from the same CA.
constexpr auto kCAValidity = std::chrono::hours(24 * 3650);
constexpr auto kServerValidity = std::chrono::hours(24 * 825);

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> Read(const std::string& path) { return fsutil::Real().ReadFile(path); }

}  // namespace

std::string PathIn(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::string NewToken(std::string_view prefix) {
  return std::string(prefix) + base::EncodeBase64(base::RandomBytes(32), base::Base64::kRawURL);
}

// InitDir looks tokens up in the consumed set by this hex form. A different form here would make
// used tokens look unused.
std::string TokenDigest(std::string_view token) { return base::EncodeHex(base::Sha256(token)); }

// Hashing first gives sodium_memcmp two buffers of equal length whatever the inputs' lengths, and
// its running time does not depend on where they differ.
bool TokensEqual(std::string_view a, std::string_view b) {
  const std::string da = base::Sha256(a);
  const std::string db = base::Sha256(b);
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

base::Error CheckPrivateDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Wrap(base::ErrnoError(errno), "stat {}", dir);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{}: not a directory", dir);
  // Any group or other bit refuses the directory: 0750 & 077 is 050, so it fails, while 0700 gives
  // 0 and passes.
  if ((st.st_mode & 077) != 0) {
    return base::Errorf("{}: mode {:o} lets others in; it holds private keys and must be 0700", dir,
                        st.st_mode & 07777);
  }
  return base::Error();
}

// Can be repeated: existing material is loaded and kept, and `created` names only what this run
// wrote. Files from finished steps stay on disk when a later step fails.
base::Result<InitReport> InitDir(const std::string& dir, const InitOptions& options) {
  InitReport report;
  if (!FileExists(dir)) {
    if (auto err = fsutil::Real().EnsureDir(dir, 0700)) return err;
  } else if (auto err = CheckPrivateDir(dir)) {
    return err;
  }
  if (auto err = fsutil::Real().EnsureDir(PathIn(dir, kOutgoingDir), 0700)) return err;

  // The CA and the server certificate it issued.
  const std::string ca_cert = PathIn(dir, kCACertFile), ca_key = PathIn(dir, kCAKeyFile);
  std::optional<CertAuthority> ca;
  // Either file alone enters this branch, so half a CA ends in a read error instead of being
  // overwritten by a new CA that agents do not know.
  if (FileExists(ca_cert) || FileExists(ca_key)) {
    auto cert = Read(ca_cert);
    if (!cert.ok()) return cert.error();
    auto key = Read(ca_key);
    if (!key.ok()) return key.error();
    auto loaded = CertAuthority::FromPEM(*cert, *key);
    if (!loaded.ok()) return base::Wrap(loaded.error(), "load {}", ca_cert);
    ca.emplace(std::move(*loaded));
  }
  const std::string server_cert = PathIn(dir, kServerCertFile);
  const std::string server_key = PathIn(dir, kServerKeyFile);
  // The pair is replaced as a whole, since a certificate is useless without its own key. An
  // existing CA is reused, so agents that trust it accept the new certificate.
  if (!FileExists(server_cert) || !FileExists(server_key)) {
    if (!ca) {
      auto made = CertAuthority::Generate("do-vevav development CA", kCAValidity);
      if (!made.ok()) return base::Wrap(made.error(), "generate CA");
      auto key_pem = made->KeyPEM();
      if (!key_pem.ok()) return key_pem.error();
      if (auto err = fsutil::Real().WriteAtomic(ca_key, *key_pem, 0600)) return err;
      if (auto err = fsutil::Real().WriteAtomic(ca_cert, made->cert_pem(), 0644)) return err;
      report.created.push_back(std::string(kCACertFile));
      report.created.push_back(std::string(kCAKeyFile));
      ca.emplace(std::move(*made));
    }
    auto pair = ca->Issue(options.dns_names, options.ip_addresses, kServerValidity);
    if (!pair.ok()) return base::Wrap(pair.error(), "issue server certificate");
    // Key before certificate: if the run ends between the two writes, the certificate is still
    // missing and the next run issues both again.
    if (auto err = fsutil::Real().WriteAtomic(server_key, pair->key_pem, 0600)) return err;
    if (auto err = fsutil::Real().WriteAtomic(server_cert, pair->cert_pem, 0644)) return err;
    report.created.push_back(std::string(kServerCertFile));
    report.created.push_back(std::string(kServerKeyFile));
  }

  // The command signing key.
  const std::string signing = PathIn(dir, kSigningKeyFile);
  std::optional<SigningKey> key;
  if (FileExists(signing)) {
    auto pem = Read(signing);
    if (!pem.ok()) return pem.error();
    auto loaded = SigningKey::FromPEM(*pem);
    if (!loaded.ok()) return base::Wrap(loaded.error(), "load {}", signing);
    key.emplace(std::move(*loaded));
  } else {
    // The seed matters only while no key file exists; a stored key wins over it.
    auto made =
        options.signing_seed ? SigningKey::FromSeed(*options.signing_seed) : SigningKey::Generate();
    if (!made.ok()) return made.error();
    auto pem = made->PEM();
    if (!pem.ok()) return pem.error();
    if (auto err = fsutil::Real().WriteAtomic(signing, *pem, 0600)) return err;
    report.created.push_back(std::string(kSigningKeyFile));
    key.emplace(std::move(*made));
  }
  report.trusted_key = key->PublicBase64();

  // The enrollment token: kept while unused, replaced once an agent has used it.
  const std::string token_path = PathIn(dir, kEnrollmentTokenFile);
  std::string token;
  if (FileExists(token_path)) {
    auto text = Read(token_path);
    if (!text.ok()) return text.error();
    token = std::string(base::TrimSpace(*text));
  }
  auto consumed = ConsumedEnrollmentTokens(dir);
  if (!consumed.ok()) return consumed.error();
  // A second run before any enrollment returns the same token and leaves it out of `created`; once
  // its digest is among the consumed ones, a new token replaces it.
  if (token.empty() || consumed->count(TokenDigest(token)) > 0) {
    token = NewToken("hxe_");
    if (auto err = fsutil::Real().WriteAtomic(token_path, token + "\n", 0600)) return err;
    report.created.push_back(std::string(kEnrollmentTokenFile));
  }
  report.enrollment_token = token;
  return report;
}

// Creates nothing and does not read the CA's private key, which only issuing needs.
base::Result<Material> LoadMaterial(const std::string& dir) {
  if (auto err = CheckPrivateDir(dir)) return err;
  auto ca = Read(PathIn(dir, kCACertFile));
  if (!ca.ok()) return ca.error();
  auto cert = Read(PathIn(dir, kServerCertFile));
  if (!cert.ok()) return cert.error();
  auto key = Read(PathIn(dir, kServerKeyFile));
  if (!key.ok()) return key.error();
  const std::string signing_path = PathIn(dir, kSigningKeyFile);
  auto pem = Read(signing_path);
  if (!pem.ok()) return pem.error();
  auto signing = SigningKey::FromPEM(*pem);
  if (!signing.ok()) return base::Wrap(signing.error(), "load {}", signing_path);
  return Material{std::move(*ca), CertPair{std::move(*cert), std::move(*key)}, std::move(*signing)};
}

// `line` must not contain a line feed, or TailLines will see two records. Callers must serialise
// writers to one file, because a short write is finished by a further write and another line could
// land between them.
base::Error AppendLine(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::ErrnoError(errno), "open {}", path);
  std::string buf(line);
  buf += '\n';
  size_t off = 0;
  base::Error err;
  while (off < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0) {
      // Nothing was written, so the same offset is tried again.
      if (errno == EINTR) continue;
      err = base::Wrap(base::ErrnoError(errno), "write {}", path);
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

// Returns the last n non-blank lines, oldest first; a file that does not exist yet counts as
// empty.
base::Result<std::vector<std::string>> TailLines(const std::string& path, size_t n) {
  std::vector<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return base::Wrap(base::ErrnoError(errno), "open {}", path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Wrap(base::ErrnoError(e), "stat {}", path);
  }
  // Read backwards in blocks until n complete lines are in hand (or the file is exhausted).
  std::string tail;
  // The size is taken once, so lines appended during the read are not included.
  off_t pos = st.st_size;
  constexpr off_t kBlock = 64 * 1024;
  auto complete_lines = [&] {
    size_t count = 0;
    for (char c : tail) count += c == '\n';
    return count;
  };
  // Needs n + 1 line feeds, because the first piece may be cut. For n = 2, "x\nb\nc\n" has three:
  // dropping "x" leaves b and c whole, whereas two would not prove that b is complete.
  while (pos > 0 && complete_lines() <= n) {
    // A 100 KiB file is read from 36 KiB to its end, then from 0 to 36 KiB.
    const off_t start = pos > kBlock ? pos - kBlock : 0;
    std::string block(static_cast<size_t>(pos - start), '\0');
    const ssize_t got = ::pread(fd, block.data(), block.size(), start);
    if (got < 0) {
      const int e = errno;
      ::close(fd);
      return base::Wrap(base::ErrnoError(e), "read {}", path);
    }
    block.resize(static_cast<size_t>(got));
    tail = block + tail;
    pos = start;
  }
  ::close(fd);
  std::vector<std::string> pieces = base::Split(tail, "\n");
  // When reading stopped mid-file, the first piece is the end of an earlier line (or empty).
  if (pos > 0 && !pieces.empty()) pieces.erase(pieces.begin());
  // Also drops the empty piece after the final line feed; a last line without one is kept.
  for (auto& line : pieces) {
    if (!base::TrimSpace(line).empty()) out.push_back(std::move(line));
  }
  // A block usually holds more lines than asked for, so the surplus goes from the front: a, b, c
  // with n = 2 leaves b, c.
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace dovevav::devplane
