// Package appenv: each application's resolved environment, kept in two forms.
//
// - The sealed copy, <secretsDir>/<applicationId>.enc (mode 0600, directory 0700), on
//   persistent disk: the record {"applicationId", "vars": [{"key","value","secret"}]} as
//   compact JSON, sealed to the agent's own encryption key and stored as a SecretValue
//   ({"v","alg","ct"}). Only this agent can open it; it survives restarts and reboots.
// - The plain env file, <envDir>/<applicationId>.env (mode 0600, directory 0700), under the
//   runtime directory, which is meant to be a tmpfs so the file never reaches persistent
//   disk: a header line, then "KEY=value" per variable sorted by key (byte order), without
//   quoting. A variable whose key or value holds a carriage return or a line feed cannot
//   be one line and is left out of the file (the sealed copy and DockerEnv keep it).
//
// Containers receive their environment in the create request (DockerEnv), not from the
// file. Every secret value the store seals or opens is taught to the redactor, so it is
// masked in every later log line and error text. No error text of this package carries a
// value.
//
// Errors: an application id that is not an "app" identifier is refused (wrapping
// protocol::kErrInvalidApplicationID) before any path is formed from it. A missing sealed
// copy is the file layer's error unchanged (base::IsErrno(err, ENOENT)), so start-up can
// tell "no environment" from a failure. Other texts are listed at each operation.
//
// Thread-safety: a Store keeps no mutable state and may be shared; files are replaced
// atomically, and callers do not write one application's environment from two threads at
// once (the executor runs one command per resource at a time). The redactor is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/secret.h"

namespace dovevav::identity {
class Identity;
}
namespace dovevav::redact {
class Redactor;
}

namespace dovevav::appenv {

// The first line of every env file.
inline constexpr std::string_view kEnvFileHeader =
    "# do-vevav generated. tmpfs only; never on persistent disk (protocol §9.3).";

// One resolved variable.
struct Var {
  std::string Key;
  protocol::Secret Value;  // never prints
  bool Secret = false;     // it arrived sealed
};

// The container environment: "KEY=value" per variable, in the list's order, none left out.
std::vector<std::string> DockerEnv(const std::vector<Var>& vars);

// Whether `dir` (or, when it does not exist yet, its nearest existing ancestor, where it
// would be created) lies on a tmpfs or ramfs file system. An error when nothing along the
// path can be examined.
base::Result<bool> OnVolatileFileSystem(const std::string& dir);

class Store {
 public:
  // `env_dir` empty: no env files are written. `fs` null: the real file system. A null
  // identity makes Write, Load and Materialize fail; a null redactor is not taught.
  Store(std::string secrets_dir, std::string env_dir,
        std::shared_ptr<const identity::Identity> identity,
        std::shared_ptr<redact::Redactor> redactor, fsutil::FileSystem* fs = nullptr);

  // Seals and stores the record, teaches the redactor the secret values, then writes the
  // env file. Errors: "appenv: no identity is configured"; the secrets directory's creation
  // error unchanged; "marshal environment for <id>: ...", "seal environment for <id>: ...",
  // "write sealed environment for <id>: ..."; then the env file's write error unchanged.
  // A failure after the sealed copy was stored leaves it stored.
  base::Error Write(const std::string& application_id, const std::vector<Var>& vars) const;

  // The stored variables (in the order written); teaches the redactor the secret values.
  // Errors: "appenv: no identity is configured"; the read error unchanged; "parse sealed
  // environment for <id>: ..."; "open sealed environment for <id>: secret_decrypt_failed:
  // ..."; "parse environment record for <id>: malformed".
  base::Result<std::vector<Var>> Load(const std::string& application_id) const;

  // Load, then rewrites the env file from what was loaded; errors of either, unchanged.
  base::Error Materialize(const std::string& application_id) const;

  // Deletes both files; missing ones are no error.
  base::Error Remove(const std::string& application_id) const;

  base::Result<std::string> EnvPath(const std::string& application_id) const;
  base::Result<std::string> SealedPath(const std::string& application_id) const;
  const std::string& SecretsDir() const { return secrets_dir_; }
  const std::string& EnvDir() const { return env_dir_; }

 private:
  base::Error WriteEnvFile(const std::string& application_id, const std::vector<Var>& vars) const;
  void Teach(const std::vector<Var>& vars) const;

  const std::string secrets_dir_;
  const std::string env_dir_;
  const std::shared_ptr<const identity::Identity> identity_;
  const std::shared_ptr<redact::Redactor> redactor_;
  fsutil::FileSystem& fs_;
};

}  // namespace dovevav::appenv
