// The fetch step's work: the deploy's work directory (mode 0700), the sealed download token
// opened with the agent's key (and taught to the redactor before any request is made), and
// the download and safe unpack of the source tarball.
//
// Thread-safe: no shared state besides the thread-safe identity and redactor.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/deploy/start.h"
#include "internal/fsutil/file_system.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/source/source.h"

namespace dovevav::identity {
class Identity;
}

namespace dovevav::deploy {

// The User-Agent of source downloads.
inline constexpr std::string_view kFetchUserAgent = "do-vevav";

struct FetchOutcome {
  std::optional<source::Result> Fetched;  // set on success
  std::optional<StepFailure> Failure;     // set on a failure the deploy reports
  // The context ended during the download: the command ends without a result of its own.
  bool Cancelled = false;
};

// Failures: "internal_error" "could not create the work directory" (retryable);
// "secret_decrypt_failed" "no agent encryption key is configured" or "the tarball token did
// not open with this agent's key" (not retryable); "source_fetch_failed" with the download's
// error text, redacted (retryable). The download and unpack run in the source helper
// (source/helper.h). `transport` null: the system's roots and resolver and the installed
// helper; `fs` (where the work directory is made) null: the real file system.
FetchOutcome FetchSource(const base::Context& ctx, const protocol::DeployPayload& p,
                         const std::string& work_dir, const identity::Identity* identity,
                         redact::Redactor* redactor, const source::Transport* transport,
                         fsutil::FileSystem* fs = nullptr);

}  // namespace dovevav::deploy
