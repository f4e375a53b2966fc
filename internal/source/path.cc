/*
 * Turns archive entry names into components below an extraction root, working on text alone and
 * never touching the disk. EntryComponents refuses bad names and hands the rest to Resolve, which
 * also serves link targets. SafeJoin puts the accepted components behind a root path.
 */
#include "internal/source/path.h"

#include "internal/base/strings.h"
#include "internal/source/source.h"

namespace dovevav::source {

const base::Error kErrSourceFetch = base::Error::Sentinel("source fetch failed");

namespace internal {

namespace {

// Keeps kErrSourceFetch as the cause, so the extractor's base::Is test passes these errors on
// unwrapped.
base::Error Fail(const std::string& text) {
  return base::Error::WithCause(kErrSourceFetch.Message() + ": " + text, kErrSourceFetch);
}

}  // namespace

base::Result<Components> EntryComponents(const std::string& name) {
  if (name.empty()) return Fail("empty path in archive");
  if (name.size() > kMaxNameBytes) {
    return Fail(fmt::format("path in archive exceeds {} characters", kMaxNameBytes));
  }
  // Windows separators count when looking for "..", whatever the platform.
  size_t start = 0;
  // Runs one step past the end to check the last component too: in "a/.." the ".." is found at i =
  // 4.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.compare(start, i - start, "..") == 0 && i - start == 2) {
        return Fail(
            fmt::format("archive entry {} contains {}", base::Quote(name), base::Quote("..")));
      }
      start = i + 1;
    }
  }
  // "/" + name, cleaned: an absolute name lands under the root, and no ".." is left, so
  // the result cannot leave the root; Resolve still checks.
  auto comps = Resolve({}, name);
  if (!comps) {
    return Fail(fmt::format("archive entry {} escapes the extraction root", base::Quote(name)));
  }
  return *comps;
}

std::optional<Components> Resolve(Components base, std::string_view rel) {
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i != rel.size() && rel[i] != '/') continue;
    std::string_view c = rel.substr(start, i - start);
    start = i + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Climbing above the root fails at once, even if later components would return: base {"a"}
      // with "../../a" pops "a", then stops here.
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.emplace_back(c);
  }
  return base;
}

std::string JoinComponents(const Components& c) { return base::Join(c, "/"); }

}  // namespace internal

base::Result<std::string> SafeJoin(const std::string& root, const std::string& name) {
  auto comps = internal::EntryComponents(name);
  if (!comps.ok()) return comps.error();
  if (comps->empty()) return root;
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // A root of "/" already ends in the separator, so "a" gives "/a", not "//a".
  if (out != "/") out += '/';
  return out + internal::JoinComponents(*comps);
}

}  // namespace dovevav::source
