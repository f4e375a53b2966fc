/*
 * Keeps an application's environment variables as a sealed JSON record on disk and, when an env
 * directory is set, as a plain KEY=value file built from the same list. Write goes from variables
 * to record, compact JSON, sealed value and file, then produces the env file. Load takes the
 * sealed half backwards, and Materialize hands its result to the same env file writer. Both
 * directions pass secret values to the redactor; apart from that, only the files on disk link one
 * call to the next.
 */
#include "internal/appenv/appenv.h"

#include <sodium.h>
#include <sys/statfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>

#include "internal/identity/identity.h"
#include "internal/protocol/ids.h"
#include "internal/redact/redactor.h"

namespace dovevav::appenv {

using base::Error;
using base::Field;
using base::JsonRecord;
using base::Result;

namespace {

constexpr mode_t kSecretsDirMode = 0700;
constexpr mode_t kEnvDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kSealedSuffix = ".enc";
constexpr std::string_view kEnvSuffix = ".env";

// From linux/magic.h.
constexpr auto kTmpfsMagic = 0x01021994;
constexpr auto kRamfsMagic = 0x858458f6;

// The sealed record, as it is before sealing and after opening.
struct VarRecord {
  std::string Key;
  std::string Value;
  // Stored with the value so that Load, after a restart, still knows which values to teach the
  // redactor.
  bool Secret = false;
};
struct EnvRecord {
  std::string ApplicationID;
  std::vector<VarRecord> Vars;
};

base::OrderedJson ToJson(const VarRecord& v);
Error FromJson(const base::Json& j, VarRecord& out);

// One table serves both reading and writing. The quoted names are the keys inside records already
// sealed on disk, so renaming one stops it matching existing files.
constexpr auto kVarRecord =
    JsonRecord<VarRecord>("appenv.var", Field("key", &VarRecord::Key),
                          Field("value", &VarRecord::Value), Field("secret", &VarRecord::Secret));
constexpr auto kEnvRecord =
    JsonRecord<EnvRecord>("appenv.record", Field("applicationId", &EnvRecord::ApplicationID),
                          Field("vars", &EnvRecord::Vars));

base::OrderedJson ToJson(const VarRecord& v) { return kVarRecord.Write(v); }
Error FromJson(const base::Json& j, VarRecord& out) { return kVarRecord.Read(j, out); }

// Plain text that held secret values is wiped before its memory is released.
void Wipe(std::string& s) {
  // sodium_memzero is used because the compiler may drop a plain memset on memory that is about to
  // be released. It must run before clear(), which sets the size to zero.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

bool OneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

Error NoIdentity() { return Error::New("appenv: no identity is configured"); }

}  // namespace

std::vector<std::string> DockerEnv(const std::vector<Var>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const Var& v : vars) out.push_back(v.Key + "=" + v.Value.Reveal());
  return out;
}

// Climbs from the directory towards the root until statfs answers. With only /run present,
// /run/a/b fails with ENOENT, then /run/a does, and /run decides the result.
Result<bool> OnVolatileFileSystem(const std::string& dir) {
  std::string path = dir.empty() ? "." : dir;
  for (;;) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) == 0) {
      // The type of f_type differs between platforms and the ramfs constant does not fit a signed
      // 32-bit int, so both sides are compared as unsigned long.
      const auto type = static_cast<unsigned long>(st.f_type);
      return type == static_cast<unsigned long>(kTmpfsMagic) ||
             type == static_cast<unsigned long>(kRamfsMagic);
    }
    // Saved at once, since the calls that follow may overwrite errno.
    const int err = errno;
    const std::string parent = fsutil::Dir(path);
    // Only a missing path justifies trying the parent. Any other error ends the search, as does
    // reaching a path that is its own parent, which keeps the loop finite.
    if (err != ENOENT || parent == path) {
      return base::Wrap(base::ErrnoError(err), "statfs {}", path);
    }
    path = parent;
  }
}

Store::Store(std::string secrets_dir, std::string env_dir,
             std::shared_ptr<const identity::Identity> identity,
             std::shared_ptr<redact::Redactor> redactor, fsutil::FileSystem* fs)
    : secrets_dir_(std::move(secrets_dir)),
      env_dir_(std::move(env_dir)),
      identity_(std::move(identity)),
      redactor_(std::move(redactor)),
      fs_(fsutil::OrReal(fs)) {}

Result<std::string> Store::SealedPath(const std::string& application_id) const {
  if (Error err = protocol::ValidateApplicationID(application_id)) return err;
  return secrets_dir_ + "/" + application_id + std::string(kSealedSuffix);
}

Result<std::string> Store::EnvPath(const std::string& application_id) const {
  if (Error err = protocol::ValidateApplicationID(application_id)) return err;
  return env_dir_ + "/" + application_id + std::string(kEnvSuffix);
}

void Store::Teach(const std::vector<Var>& vars) const {
  if (redactor_ == nullptr) return;
  std::vector<std::string> secrets;
  for (const Var& v : vars) {
    if (v.Secret) secrets.push_back(v.Value.Reveal());
  }
  // Add receives revealed copies, which are wiped right afterwards; values not marked secret are
  // not taught.
  if (!secrets.empty()) redactor_->Add(secrets);
  for (std::string& s : secrets) Wipe(s);
}

Error Store::Write(const std::string& application_id, const std::vector<Var>& vars) const {
  auto sealed_path = SealedPath(application_id);
  if (!sealed_path.ok()) return sealed_path.error();
  if (identity_ == nullptr) return NoIdentity();
  if (Error err = fs_.EnsureDir(secrets_dir_, kSecretsDirMode)) return err;

  EnvRecord record;
  record.ApplicationID = application_id;
  for (const Var& v : vars) record.Vars.push_back({v.Key, v.Value.Reveal(), v.Secret});
  auto plain = base::DumpCompact(kEnvRecord.Write(record));
  // Wiped before the result of the dump is examined, so the failure path does it too. The same
  // order is used for the JSON text after sealing.
  for (VarRecord& v : record.Vars) Wipe(v.Value);
  if (!plain.ok()) {
    // The encoder's message quotes the offending byte of a value: not passed on.
    return base::Errorf("marshal environment for {}: a value is not valid UTF-8 text",
                        application_id);
  }
  auto sealed = identity::SealSecret(identity_->EncryptionPublic(), *plain);
  Wipe(*plain);
  if (!sealed.ok()) return base::Wrap(sealed.error(), "seal environment for {}", application_id);
  if (Error err = fs_.WriteJsonAtomic(*sealed_path, protocol::ToJson(*sealed), kFileMode)) {
    return base::Wrap(err, "write sealed environment for {}", application_id);
  }
  // Done before the env file is written, so the redactor knows the values even if that last step
  // fails.
  Teach(vars);
  return WriteEnvFile(application_id, vars);
}

Result<std::vector<Var>> Store::Load(const std::string& application_id) const {
  auto sealed_path = SealedPath(application_id);
  if (!sealed_path.ok()) return sealed_path.error();
  if (identity_ == nullptr) return NoIdentity();
  auto text = fs_.ReadFile(*sealed_path);
  if (!text.ok()) return text.error();

  protocol::SecretValue sealed;
  auto doc = base::ParseJson(*text);
  // The document is dereferenced only when parsing succeeded; either failure ends up in the one
  // error checked below.
  Error parse_err = doc.ok() ? protocol::FromJson(*doc, sealed) : doc.error();
  if (parse_err) return base::Wrap(parse_err, "parse sealed environment for {}", application_id);
  auto plain = identity_->OpenSecret(sealed);
  if (!plain.ok())
    return base::Wrap(plain.error(), "open sealed environment for {}", application_id);

  // The parser's own message could quote the plain text, so it is not passed on.
  EnvRecord record;
  auto parsed = base::ParseJson(*plain);
  Wipe(*plain);
  // Read fills the record from the parsed tree, so it has to run before the tree is replaced by
  // null.
  const bool ok = parsed.ok() && kEnvRecord.Read(*parsed, record).ok();
  if (parsed.ok()) *parsed = nullptr;
  if (!ok) return base::Errorf("parse environment record for {}: malformed", application_id);

  std::vector<Var> vars;
  vars.reserve(record.Vars.size());
  for (VarRecord& v : record.Vars) {
    vars.push_back(Var{std::move(v.Key), protocol::Secret(std::move(v.Value)), v.Secret});
  }
  Teach(vars);
  return vars;
}

Error Store::Materialize(const std::string& application_id) const {
  auto vars = Load(application_id);
  if (!vars.ok()) return vars.error();
  return WriteEnvFile(application_id, *vars);
}

Error Store::WriteEnvFile(const std::string& application_id, const std::vector<Var>& vars) const {
  // Counts as success: Write then leaves just the sealed copy. Checking first also avoids forming
  // a path directly under the root.
  if (env_dir_.empty()) return {};
  auto path = EnvPath(application_id);
  if (!path.ok()) return path.error();
  if (Error err = fs_.EnsureDir(env_dir_, kEnvDirMode)) return err;
  // Sorting pointers leaves the caller's order alone and copies no values. The sort is stable, so
  // entries with equal keys keep their given order, and each gets its line.
  std::vector<const Var*> sorted;
  sorted.reserve(vars.size());
  for (const Var& v : vars) sorted.push_back(&v);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Var* a, const Var* b) { return a->Key < b->Key; });
  // The extra 2 covers '=' and the line feed: key A with value xy adds 1 + 2 + 2 = 5. Variables
  // skipped below are counted too, so this is an upper bound.
  size_t size = kEnvFileHeader.size() + 1;
  for (const Var* v : sorted) size += v->Key.size() + v->Value.Len() + 2;
  std::string content;
  content.reserve(size);  // no reallocation leaves an unwiped copy of a value behind
  content += kEnvFileHeader;
  content += '\n';
  for (const Var* v : sorted) {
    // A line break would let one value pose as several variables: x, a line feed and B=1 would
    // read back as a separate B.
    if (!OneLine(v->Key) || !OneLine(v->Value.Reveal())) continue;
    content += v->Key;
    content += '=';
    content += v->Value.Reveal();
    content += '\n';
  }
  // The error is held rather than returned at once, so the content is wiped whether or not the
  // write succeeded.
  Error err = fs_.WriteAtomic(*path, content, kFileMode);
  Wipe(content);
  return err;
}

Error Store::Remove(const std::string& application_id) const {
  auto sealed_path = SealedPath(application_id);
  if (!sealed_path.ok()) return sealed_path.error();
  std::vector<std::string> paths = {*sealed_path};
  // Dereferenced without a check because SealedPath has just accepted the same id through the same
  // validation.
  if (!env_dir_.empty()) paths.push_back(*EnvPath(application_id));
  for (const std::string& p : paths) {
    // The first real failure stops the loop, which may leave the env file in place. Calling again
    // is fine, as files already gone are passed over.
    if (Error err = fs_.Remove(p); err && !base::IsErrno(err, ENOENT)) {
      return base::Wrap(err, "remove {}", p);
    }
  }
  return {};
}

}  // namespace dovevav::appenv
