// Feeds archives to Unpack and checks after every input that nothing exists outside the
// extraction root: the work directory holds only "src" and a canary directory, and the
// canary is untouched; and that no entry of the unpacked tree resolves outside the root:
// every path in it, opened with openat2(RESOLVE_BENEATH) following its links, stays beneath
// (a link chain that climbs out, or one too long to resolve, traps).
//
// The first byte picks how the rest is read:
//   0: a script of entries, built into a valid tar with correct checksums (so the fuzzer
//      spends its time on names, links and their order rather than on checksums), gzipped;
//      each line is <type><name>[|<link target or content>], type f/d/l/h/other;
//   1: a raw tar stream, gzipped;
//   else: the raw compressed stream.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/source/source.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "unpack_fuzz: %s\n", what);
    std::abort();
  }
}

class MemReader : public dovevav::source::Reader {
 public:
  explicit MemReader(std::string_view s) : s_(s) {}
  dovevav::base::Result<size_t> Read(char* buf, size_t n) override {
    // Short reads exercise the buffering between the stages.
    const size_t k = std::min({n, s_.size() - pos_, size_t{777}});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // The smallest window and state: an input is a few kilobytes, and zlib's defaults allocate
  // and clear over 256 KiB per stream.
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + 9, 1, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Header(std::string_view name, char type, size_t size, std::string_view link) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(&h[100], 8, "%07o", 06777);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011zo", size);
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  return h;
}

std::string Script(std::string_view in) {
  std::string tar;
  size_t start = 0;
  while (start < in.size()) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = in.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const char t = line[0];
    std::string_view rest = line.substr(1);
    const size_t bar = rest.find('|');
    std::string_view name = rest.substr(0, bar);
    std::string_view extra = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    switch (t) {
      case 'f':
        tar += Header(name, '0', extra.size(), "");
        tar += extra;
        tar += std::string((512 - extra.size() % 512) % 512, '\0');
        break;
      case 'd':
        tar += Header(name, '5', 0, "");
        break;
      case 'l':
        tar += Header(name, '2', 0, extra);
        break;
      case 'h':
        tar += Header(name, '1', 0, extra);
        break;
      default:
        tar += Header(name, '6', 0, "");
        break;
    }
  }
  return tar + std::string(1024, '\0');
}

bool OnTmpfs(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
         ::access(dir.c_str(), W_OK) == 0;
}

// Every input creates and removes a tree, and on a disk file system that is the slowest part
// of a run (journal commits on each removal), so the sandbox lives in memory: in
// $UNPACK_FUZZ_DIR when set (scripts/fuzz.sh points it at a tmpfs), else in /dev/shm.
std::string SandboxParent() {
  if (const char* dir = std::getenv("UNPACK_FUZZ_DIR"); dir != nullptr && *dir != '\0') {
    if (!OnTmpfs(dir)) std::fprintf(stderr, "unpack_fuzz: %s is not a writable tmpfs\n", dir);
    return dir;
  }
  if (OnTmpfs("/dev/shm")) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  const std::string fallback = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::fprintf(stderr,
               "unpack_fuzz: no writable tmpfs at /dev/shm; the sandbox is in %s, "
               "which is slower when it is on disk\n",
               fallback.c_str());
  return fallback;
}

struct Sandbox {
  Sandbox() {
    std::string pattern = SandboxParent() + "/unpack-fuzz-XXXXXX";
    Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    const char* tmpl = pattern.c_str();
    base = tmpl;
    work = base + "/work";
    canary = base + "/canary";
    Check(::mkdir(work.c_str(), 0700) == 0, "mkdir work");
    Check(::mkdir(canary.c_str(), 0700) == 0, "mkdir canary");
    FILE* f = std::fopen((canary + "/secret").c_str(), "w");
    Check(f != nullptr, "canary");
    std::fputs("canary", f);
    std::fclose(f);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  std::string base, work, canary;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry beneath the directory `fd` (relative path `rel`), walked without following
// links, must open from `root` with RESOLVE_BENEATH while its links are followed.
void CheckBeneath(int root, int fd, const std::string& rel) {
  DIR* d = ::fdopendir(fd);
  Check(d != nullptr, "open a directory of the tree");
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  for (const auto& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long got = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (got >= 0) {
      ::close(static_cast<int>(got));
    } else {
      Check(errno != EXDEV, "an entry of the tree resolves outside the root");
      Check(errno != ELOOP, "an entry of the tree cannot be resolved for its links");
    }
    const int sub =
        ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) CheckBeneath(root, sub, path);
  }
  ::closedir(d);
}

bool HaveOpenat2() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string body;
  if (data[0] == 0) {
    body = Gzip(Script(in));
  } else if (data[0] == 1) {
    body = Gzip(in);
  } else {
    body = std::string(in);
  }
  std::error_code ec;
  fs::remove_all(box.work + "/src", ec);  // never follows links
  Check(!ec, "clean up");

  MemReader r(body);
  dovevav::source::FetchRequest req{"", "", "", box.work, ""};
  (void)dovevav::source::Unpack(r, req);

  Check(Names(box.base) == std::vector<std::string>{"canary", "work"}, "entry beside the work dir");
  Check(Names(box.work) == std::vector<std::string>{"src"}, "entry beside the root");
  Check(Names(box.canary) == std::vector<std::string>{"secret"}, "canary directory touched");
  struct stat st {};
  Check(::lstat((box.canary + "/secret").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == 6 && st.st_nlink == 1,
        "canary file touched");
  Check(::lstat((box.work + "/src").c_str(), &st) == 0 && S_ISDIR(st.st_mode), "root replaced");
  static const bool openat2 = HaveOpenat2();
  if (openat2) {
    const int root = ::open((box.work + "/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(root >= 0, "open the root");
    CheckBeneath(root, ::dup(root), "");
    ::close(root);
  }
  return 0;
}
