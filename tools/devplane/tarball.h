// Source tarballs that the control plane serves to agents for deploys.
//
// A deploy's source is stored as DIR/tarballs/<sha256>.tar.gz (named by the SHA-256 of its
// compressed bytes) and may be downloaded only with a bearer token issued for it. Tokens are
// never stored: DIR/tarballs/<sha256>.tokens holds one SHA-256 digest (lowercase hex) per
// line, one line per issued token, and a presented token is compared with every line in
// constant time.
//
// A directory is packed (the walk of the agent's build-context packer: byte order of names,
// links as links, the top-level .git skipped) under one top-level folder, so the agent's
// single-root stripping always removes exactly that folder; an existing .tar.gz file is
// copied as it is.
//
// Errors are values; nothing here holds state, so the functions are safe from any thread
// for different tarballs (token files are appended with one write per line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace dovevav::devplane {

inline constexpr std::string_view kTarballSuffix = ".tar.gz";
inline constexpr std::string_view kTarballTokensSuffix = ".tokens";

struct StoredTarball {
  std::string sha256;  // lowercase hex of the compressed bytes
  std::string path;    // DIR/tarballs/<sha256>.tar.gz
  int64_t bytes = 0;
};

// Packs the directory `source` (or copies the .tar.gz file `source`) into DIR/tarballs/.
// `top` names the archive's top-level folder for a directory. A directory that contains DIR
// (or lies inside it) is refused: DIR holds the control plane's private keys.
base::Result<StoredTarball> StoreTarball(const std::string& dir, const std::string& source,
                                         const std::string& top = "app");

// Whether `name` is a tarball name the server may serve: 64 lowercase hex digits and
// ".tar.gz", nothing else.
bool ValidTarballName(std::string_view name);

// Records that `token` may download the tarball `sha256` (only its digest is written).
base::Error AllowTarballToken(const std::string& dir, std::string_view sha256,
                              std::string_view token);

// Whether `token` was issued for the tarball `sha256`: every recorded digest is compared in
// constant time. False when none was issued, the token is empty, or the file is unreadable.
bool TarballTokenAllowed(const std::string& dir, std::string_view sha256, std::string_view token);

// Lowercase hex SHA-256 of a file's bytes, read in blocks.
base::Result<std::string> FileSha256(const std::string& path);

}  // namespace dovevav::devplane
