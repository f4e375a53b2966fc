// Package source: fetching and safely unpacking a deploy's source tarball.
//
// The archive comes from a customer's repository, so every byte of it is hostile. Fetch
// downloads it over HTTPS from a host of the build-time allow-list (DOVEVAV_FETCH_HOSTS) and
// unpacks it in one streaming pass: body -> SHA-256 and byte count -> gunzip -> untar ->
// files, holding a bounded amount of memory whatever the archive holds and never staging
// the archive on disk.
//
// Unpacking never writes outside the extraction directory: every entry name goes through
// SafeJoin, and every component below the extraction root is opened relative to its parent
// descriptor with O_NOFOLLOW|O_DIRECTORY, so no entry can write through a symbolic link,
// however the archive orders its entries. Files are created with O_EXCL|O_NOFOLLOW after
// whatever was at the target is removed. Set-id and sticky bits and the archive's owners
// are never applied. The tree it leaves holds no link that resolves outside the root: a
// hard link to a symbolic link is skipped, and once the entries are written every symbolic
// link made is resolved on disk beneath the root (beneath.h) and removed when it climbs out,
// alone or through other links. The unpack runs on a thread of its own that the kernel
// confines to writing beneath the work directory (confine.h).
//
// Every error wraps kErrSourceFetch. The bearer token never appears in an error text.
//
// Thread-safety: a Fetcher may be used by one thread at a time; SafeJoin and Unpack are
// reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/protocol/names.h"

namespace dovevav::source {

// "source fetch failed"
extern const base::Error kErrSourceFetch;

// Limits of one fetch.
inline constexpr int64_t kMaxCompressedBytes = 536870912;  // 512 MiB
inline constexpr int64_t kMaxUnpackedBytes = 2147483648;   // 2 GiB of regular-file content
inline constexpr int kMaxEntries = 50000;
inline constexpr size_t kMaxNameBytes = 1024;
inline constexpr size_t kDrainBytes = 1048576;  // read from a body before it is closed
inline constexpr int kMaxRedirects = 10;

struct FetchRequest {
  std::string URL;             // https URL on an allow-listed host
  std::string Token;           // bearer token; empty: none
  std::string ExpectedSHA256;  // lowercase hex SHA-256 of the compressed archive; empty: none
  std::string Dir;             // the deploy's work directory; the tree goes to Dir + "/src"
  std::string UserAgent;       // empty: no User-Agent header
};

struct Result {
  std::string Root;  // the unpacked tree's root (single-root stripping applied)
  std::string SHA256;
  int64_t CompressedBytes = 0;
  int64_t UnpackedBytes = 0;
  int Files = 0;  // archive entries read, of every type
};

// A byte stream. Read returns 0 at the end, blocks until at least one byte is available.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A readable, closable byte stream.
class Stream : public Reader {
 public:
  // Ends the stream; the producer's next write fails and its task ends. Idempotent.
  virtual base::Error Close() = 0;
};

// How a Fetcher reaches the network, and which source helper (helper.h) the agent starts. The
// default trusts the system's roots, resolves names through the system resolver and starts
// the helper installed with the agent; tests pin names to loopback, trust a test CA and start
// the helper of their build tree.
struct Transport {
  std::string root_ca_pem;  // PEM roots to trust instead of the system's; empty: system's
  // Name pins in curl's --resolve form, "host:port:address".
  std::vector<std::string> resolve;
  std::string helper;  // the helper executable; empty: the installed one (kHelperPath)
};

// True when `url` is "https://" followed by a host part (up to the first "/", "?" or "#")
// without an at-sign whose lower-case name, without a port, is on the build-time allow-list
// (the one definition the deploy payload's validation also uses).
using protocol::ValidFetchURL;

class Fetcher {
 public:
  // A client whose overall time limit is 600 seconds.
  Fetcher() = default;
  // Replaces the client with one using `transport` (same time limit).
  void SetTransport(Transport transport) { transport_ = std::move(transport); }

  // Downloads req.URL and unpacks it (see Unpack). Redirects are followed, at most 10, over
  // https only; the Authorization header goes only to the first URL's host or a sub-domain
  // of it. The 600-second limit covers the whole exchange, unpacking included; cancelling
  // `parent` aborts it promptly.
  base::Result<Result> Fetch(const base::Context& parent, const FetchRequest& req) const;

 private:
  Transport transport_;
};

// Unpacks a gzip-compressed tar stream into req.Dir + "/src" (created with mode 0700; what
// it already holds stays) and hashes and counts the compressed bytes on the way. Reading
// stops at 512 MiB + 1 byte. An extraction that fails half-way leaves what it wrote.
base::Result<Result> Unpack(Reader& body, const FetchRequest& req);
// The same, ending promptly with ctx's error once `ctx` is done.
base::Result<Result> Unpack(const base::Context& ctx, Reader& body, const FetchRequest& req);

// The path under `root` that the archive entry `name` maps to, or an error: an empty name,
// one longer than 1024 bytes, one with a ".." component ("/" or "\" separated), or one that
// escapes the root. An absolute name maps under the root.
base::Result<std::string> SafeJoin(const std::string& root, const std::string& name);

}  // namespace dovevav::source
