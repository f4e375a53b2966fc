/*
 * Forwards each free function to the one shared real file system, so callers without a FileSystem
 * get the same steps and error wording.
 */
#include "internal/fsutil/fsutil.h"

namespace dovevav::fsutil {

base::Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return Real().WriteAtomic(path, content, mode);
}

base::Error WriteJsonAtomic(const std::string& path, const base::Json& value, mode_t mode) {
  return Real().WriteJsonAtomic(path, value, mode);
}

base::Error WriteJsonAtomic(const std::string& path, const base::OrderedJson& value,
                            mode_t mode) {
  return Real().WriteJsonAtomic(path, value, mode);
}

// Calls SyncDirOf rather than the SyncDir primitive, so that a failure names the directory.
base::Error SyncDir(const std::string& dir) { return Real().SyncDirOf(dir); }

base::Error EnsureDir(const std::string& path, mode_t mode) {
  return Real().EnsureDir(path, mode);
}

base::Result<std::string> ReadFile(const std::string& path) { return Real().ReadFile(path); }

}  // namespace dovevav::fsutil
