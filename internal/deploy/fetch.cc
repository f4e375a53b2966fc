/*
 * Prepares the work directory, opens the download token if there is one, and hands the download to
 * the source helper. The order matters: the token is known to the redactor before a request could
 * fail with it in the error text. The result carries exactly one of a fetched source, a failure or
 * the cancelled flag.
 */
#include "internal/deploy/fetch.h"

#include "internal/fsutil/file_system.h"
#include "internal/identity/identity.h"
#include "internal/protocol/catalog.h"
#include "internal/redact/redactor.h"
#include "internal/source/helper.h"

namespace dovevav::deploy {

FetchOutcome FetchSource(const base::Context& ctx, const protocol::DeployPayload& p,
                         const std::string& work_dir, const identity::Identity* identity,
                         redact::Redactor* redactor, const source::Transport* transport,
                         fsutil::FileSystem* fs) {
  FetchOutcome out;
  // Fills in Failure and returns the outcome in one go; Fetched is still unset wherever this is
  // called.
  auto fail = [&](std::string_view code, std::string message, bool retryable) {
    out.Failure = StepFailure{std::string(code), std::move(message), retryable};
    return out;
  };
  if (base::Error err = fsutil::OrReal(fs).MkdirAll(work_dir, 0700)) {
    return fail(protocol::kCodeInternalError, "could not create the work directory", true);
  }

  std::string token;
  // A source without a token skips this block, needs no identity, and is requested with an empty
  // token.
  if (p.Source.TarballToken) {
    if (!identity) {
      return fail(protocol::kCodeSecretDecryptFailed, "no agent encryption key is configured",
                  false);
    }
    auto opened = identity->OpenSecret(*p.Source.TarballToken);
    if (!opened.ok()) {
      return fail(protocol::kCodeSecretDecryptFailed,
                  "the tarball token did not open with this agent's key", false);
    }
    token = std::move(*opened);
    if (redactor) redactor->Add(token);
  }

  source::FetchRequest req;
  req.URL = p.Source.TarballURL;
  req.Token = token;
  req.ExpectedSHA256 = p.Source.ExpectedSHA256.value_or("");
  req.Dir = work_dir;
  req.UserAgent = std::string(kFetchUserAgent);
  auto fetched = source::FetchInHelper(ctx, req, transport ? *transport : source::Transport{});
  if (!fetched.ok()) {
    // Asked before the error is looked at: a download cut short by the ending context also returns
    // an error, and would otherwise be reported as a retryable source_fetch_failed.
    if (ctx.Done()) {
      out.Cancelled = true;
      return out;
    }
    const std::string text = fetched.error().Message();
    return fail(protocol::kCodeSourceFetchFailed, redactor ? redactor->Line(text) : text, true);
  }
  out.Fetched = std::move(*fetched);
  return out;
}

}  // namespace dovevav::deploy
