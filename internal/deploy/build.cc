/*
 * Turns a deploy payload and an unpacked source tree into an image. BuildImage opens the context
 * directory, settles which Dockerfile to use, streams the packed context to the engine and then
 * asks the engine for the image id. The open descriptor from OpenBuildContext is handed from step
 * to step, with the directory's path beside it. Problems found before the engine is called are
 * reported as an invalid payload, later ones as a failed image build, and a build error after the
 * context has ended only sets Cancelled.
 */
#include "internal/deploy/build.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/docker/labels.h"
#include "internal/protocol/catalog.h"
#include "internal/redact/redactor.h"
#include "internal/source/helper.h"
#include "internal/source/source.h"
#include "internal/source/templates.h"

namespace dovevav::deploy {

namespace {

// The build context relative to the source root, lexically cleaned ("" for the root).
std::string ContextRel(const protocol::DeployPayload& p) {
  // Normalising "./web//app/" gives "web/app/", and the loop then drops the last slash. A context
  // of "." or "a/.." becomes "." and then the empty string. A leading ".." survives this step, so
  // refusing it is left to OpenBeneath.
  std::string rel = std::filesystem::path(p.Build.Context()).lexically_normal().string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  if (rel == ".") rel.clear();
  return rel;
}

// Why a path into the tree did not open, for a payload field's message.
std::string WhyNot(const base::Error& err, const char* missing) {
  // ELOOP stands for a refused link and EXDEV for a path that would leave the starting directory.
  // The caller supplies the wording for a missing entry, since it may be looking for a directory
  // or a file.
  if (base::IsErrno(err, ELOOP)) return "runs through a symbolic link";
  if (base::IsErrno(err, EXDEV)) return "leaves the source tree";
  if (base::IsErrno(err, ENOENT) || base::IsErrno(err, ENOTDIR)) return missing;
  return err.Message();
}

}  // namespace

// The empty case adds no trailing slash. ResolveDockerfile relies on that when it strips this
// prefix and exactly one separator.
std::string ContextDir(const protocol::DeployPayload& p, const std::string& source_root) {
  const std::string rel = ContextRel(p);
  return rel.empty() ? source_root : source_root + "/" + rel;
}

base::Result<BuildContext> OpenBuildContext(const protocol::DeployPayload& p,
                                            const std::string& source_root) {
  const std::string name = p.Build.Context();
  // O_NOFOLLOW covers only the last component of source_root; links in its parent directories are
  // still followed.
  source::Fd root(::open(source_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    return base::Wrap(base::Wrap(base::ErrnoError(errno), "open {}", source_root),
                      "buildContext \"{}\"", name);
  }
  auto dir = source::OpenBeneath(root.get(), ContextRel(p), O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) {
    return base::Error::New(fmt::format("buildContext \"{}\": {}", name,
                                        WhyNot(dir.error(), "not a directory in the source tree")));
  }
  // The descriptor keeps referring to the directory opened here, even if its path is later renamed
  // or replaced.
  return BuildContext{std::move(*dir), ContextDir(p, source_root)};
}

base::Result<std::string> ResolveDockerfile(const protocol::DeployPayload& p,
                                            const BuildContext& context) {
  // The generated file is written into the context, so this function has to run before the context
  // is packed.
  if (p.Build.Strategy != kStrategyDockerfile) {
    return source::WriteGeneratedDockerfile(context.fd.get(), context.dir, p.Build.Strategy,
                                            static_cast<int>(p.Runtime.Port));
  }
  std::string name = p.Build.DockerfilePath.value_or("");
  if (name.empty()) name = "Dockerfile";
  // SafeJoin checks the name first, and OpenBeneath then resolves it against the real tree, where
  // links show up.
  auto path = source::SafeJoin(context.dir, name);
  if (!path.ok()) return base::Wrap(path.error(), "dockerfilePath \"{}\"", name);
  const char* missing = "not present in the build context";
  // SafeJoin's cleaned form: an absolute name is read under the context, as the engine does.
  const std::string rel =
      path->size() > context.dir.size() ? path->substr(context.dir.size() + 1) : "";
  // With context.dir "/w/src/web" and a joined path of "/w/src/web/docker/Dockerfile", the first
  // 11 characters go and rel is "docker/Dockerfile". O_PATH gives a descriptor that fstat accepts
  // without opening the file for reading, so a named pipe cannot block here.
  auto file = source::OpenBeneath(context.fd.get(), rel, O_PATH);
  struct stat st {};
  if (file.ok() && (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    file = base::ErrnoError(ENOENT);  // only a regular file is packed
  }
  if (!file.ok()) {
    std::string why = WhyNot(file.error(), missing);
    // This lookup starts at the context, not at the source root, so WhyNot's wording about the
    // source tree would name the wrong boundary.
    if (base::IsErrno(file.error(), EXDEV)) why = "leaves the build context";
    return base::Error::New(fmt::format("dockerfilePath \"{}\": {}", name, why));
  }
  return name;
}

docker::Labels BuildLabels(const protocol::DeployPayload& p, const std::string& command_id) {
  return docker::Labels{
      {docker::kLabelManaged, "true"},
      {"hx.templateVersion", "1"},
      {docker::kLabelApplicationID, p.ApplicationID},
      {docker::kLabelDeploymentID, p.DeploymentID},
      {docker::kLabelCommandID, command_id},
      {"hx.commitSha", p.Source.CommitSha},
      {"hx.buildStrategy", p.Build.Strategy},
  };
}

docker::BuildOptions BuildOptionsFor(const protocol::DeployPayload& p, const std::string& image_ref,
                                     const std::string& command_id, const std::string& dockerfile) {
  docker::BuildOptions o;
  o.tag = image_ref;
  o.dockerfile = dockerfile;
  o.target = p.Build.TargetStage.value_or("");
  o.build_args = p.Build.BuildArgs;
  o.labels = BuildLabels(p, command_id);
  o.no_cache = !p.Build.CacheEnabled();
  // A runtime limit of 256 MiB gives the build 512 MiB, and a limit of 0 stays 0.
  o.memory = 2 * p.Runtime.Resources.MemoryLimitBytes;
  return o;
}

std::string BuildLogTail(const std::string& log, const redact::Redactor* redactor) {
  // Redaction comes before the cut, because a secret sliced in two at the cut might no longer be
  // recognised.
  std::string text = redactor ? redactor->Line(log) : log;
  if (text.size() <= kBuildLogTailBytes) return text;
  // For 4003 bytes start is 3. If byte 3 is the last byte of a three-byte character, the loop
  // moves to 4 and 3999 bytes remain.
  size_t start = text.size() - kBuildLogTailBytes;
  // Step past continuation bytes so the tail starts on a whole character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
  // The ellipsis takes three bytes itself, so the result can reach 4003 bytes.
  return "\xE2\x80\xA6" + text.substr(start);
}

BuildOutcome InspectBuiltImage(const base::Context& ctx, docker::Client& engine,
                               const std::string& image_ref) {
  BuildOutcome out;
  auto image = engine.InspectImage(ctx, image_ref);
  if (!image.ok()) {
    out.Failure = StepFailure{std::string(protocol::kCodeImageBuildFailed),
                              "the built image could not be inspected", true};
    return out;
  }
  out.ImageDigest = image->ID;
  return out;
}

BuildOutcome BuildImage(const base::Context& ctx, docker::Client& engine,
                        const protocol::DeployPayload& p, const std::string& source_root,
                        const std::string& image_ref, const std::string& command_id,
                        const redact::Redactor* redactor, const source::Transport* transport) {
  BuildOutcome out;
  auto invalid = [&](const base::Error& err) {
    out.Failure = StepFailure{std::string(protocol::kCodeInvalidPayload), err.Message(), false};
    return out;
  };
  auto context = OpenBuildContext(p, source_root);
  if (!context.ok()) return invalid(context.error());
  auto dockerfile = ResolveDockerfile(p, *context);
  if (!dockerfile.ok()) return invalid(dockerfile.error());
  // Packing works from the open descriptor, which context owns, so context must stay alive until
  // the stream is closed.
  std::unique_ptr<source::Stream> tar = source::PackInHelper(ctx, context->fd.get(), context->dir,
                                                             transport ? transport->helper : "");
  // Filled by the engine call and read on the failure path, where built holds only an error and no
  // log.
  docker::BuildResult partial;
  auto built = engine.BuildImage(
      ctx, [&](char* buf, size_t n) { return tar->Read(buf, n); },
      BuildOptionsFor(p, image_ref, command_id, *dockerfile), &partial);
  // The build has read what it needed; a late error of the walk changes nothing now.
  (void)tar->Close();
  if (!built.ok()) {
    // A cancelled build also comes back as an error, so this test must come first. Otherwise a
    // cancellation would be reported as a final build failure.
    if (ctx.Done()) {
      out.Cancelled = true;
      return out;
    }
    const std::string text = built.error().Message();
    out.Failure = StepFailure{std::string(protocol::kCodeImageBuildFailed),
                              redactor ? redactor->Line(text) : text, false};
    // BuildLog stays unset when the engine sent no output, which keeps "no log" distinct from an
    // empty one.
    if (!partial.Log.empty()) out.BuildLog = BuildLogTail(partial.Log, redactor);
    return out;
  }
  return InspectBuiltImage(ctx, engine, image_ref);
}

}  // namespace dovevav::deploy
