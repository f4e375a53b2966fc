#include "internal/deploy/build.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/docker/labels.h"
#include "internal/base/error.h"
#include "internal/redact/redactor.h"
#include "internal/protocol/catalog.h"
#include "internal/source/pack.h"
#include "internal/source/source.h"
#include "internal/source/templates.h"

namespace dovevav::deploy {

std::string ContextDir(const protocol::DeployPayload& p, const std::string& source_root) {
  std::string rel = std::filesystem::path(p.Build.Context()).lexically_normal().string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  if (rel.empty() || rel == ".") return source_root;
  return source_root + "/" + rel;
}

base::Result<std::string> ResolveDockerfile(const protocol::DeployPayload& p,
                                            const std::string& source_root) {
  const std::string dir = ContextDir(p, source_root);
  if (p.Build.Strategy != kStrategyDockerfile) {
    return source::WriteGeneratedDockerfile(dir, p.Build.Strategy,
                                            static_cast<int>(p.Runtime.Port));
  }
  std::string name = p.Build.DockerfilePath.value_or("");
  if (name.empty()) name = "Dockerfile";
  auto path = source::SafeJoin(dir, name);
  if (!path.ok()) return base::Wrap(path.error(), "dockerfilePath \"{}\"", name);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return base::Error::New(
        fmt::format("dockerfilePath \"{}\": not present in the build context", name));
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

docker::BuildOptions BuildOptionsFor(const protocol::DeployPayload& p,
                                     const std::string& image_ref, const std::string& command_id,
                                     const std::string& dockerfile) {
  docker::BuildOptions o;
  o.tag = image_ref;
  o.dockerfile = dockerfile;
  o.target = p.Build.TargetStage.value_or("");
  o.build_args = p.Build.BuildArgs;
  o.labels = BuildLabels(p, command_id);
  o.no_cache = !p.Build.CacheEnabled();
  o.memory = 2 * p.Runtime.Resources.MemoryLimitBytes;
  return o;
}

std::string BuildLogTail(const std::string& log, const redact::Redactor* redactor) {
  std::string text = redactor ? redactor->Line(log) : log;
  if (text.size() <= kBuildLogTailBytes) return text;
  size_t start = text.size() - kBuildLogTailBytes;
  // Step past continuation bytes so the tail starts on a whole character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    ++start;
  }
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
                        const redact::Redactor* redactor) {
  BuildOutcome out;
  auto dockerfile = ResolveDockerfile(p, source_root);
  if (!dockerfile.ok()) {
    out.Failure = StepFailure{std::string(protocol::kCodeInvalidPayload),
                              dockerfile.error().Message(), false};
    return out;
  }
  std::unique_ptr<source::Stream> tar = source::PackDirectory(ContextDir(p, source_root));
  docker::BuildResult partial;
  auto built = engine.BuildImage(
      ctx, [&](char* buf, size_t n) { return tar->Read(buf, n); },
      BuildOptionsFor(p, image_ref, command_id, *dockerfile), &partial);
  // The build has read what it needed; a late error of the walk changes nothing now.
  (void)tar->Close();
  if (!built.ok()) {
    if (ctx.Done()) {
      out.Cancelled = true;
      return out;
    }
    const std::string text = built.error().Message();
    out.Failure = StepFailure{std::string(protocol::kCodeImageBuildFailed),
                              redactor ? redactor->Line(text) : text, false};
    if (!partial.Log.empty()) out.BuildLog = BuildLogTail(partial.Log, redactor);
    return out;
  }
  return InspectBuiltImage(ctx, engine, image_ref);
}

}  // namespace dovevav::deploy
