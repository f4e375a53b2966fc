#include "internal/source/pack.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/source/beneath.h"
#include "internal/source/confine.h"
#include "internal/source/templates.h"
#include "tests/testutil/archives.h"
#include "tests/testutil/testutil.h"

namespace dovevav::source {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Packed {
  std::string name;
  char type;         // 'f' file, 'd' directory, 'l' symbolic link
  std::string body;  // content or link target
};

// Reads the whole stream; the error (or nil) it ended with.
base::Error ReadAll(Stream& s, std::string* out) {
  char buf[7000];  // an odd size, so reads cut across the writer's blocks
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Error();
    out->append(buf, *n);
  }
}

std::vector<Packed> List(const std::string& tar) {
  std::vector<Packed> out;
  auto entries = testutil::tar::Read(tar);
  EXPECT_TRUE(entries.has_value());
  for (const auto& e : entries.value_or(std::vector<testutil::tar::Entry>{})) {
    char type = '?';
    if (e.kind == testutil::tar::Entry::kFile) type = 'f';
    if (e.kind == testutil::tar::Entry::kDir) type = 'd';
    if (e.kind == testutil::tar::Entry::kSymlink) type = 'l';
    out.push_back({e.name, type, type == '?' ? "" : e.body});
  }
  return out;
}

std::unique_ptr<Stream> Pack(const std::string& dir) {
  return PackDirectory(base::Context::Background(), dir);
}

Fd OpenDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << dir;
  return fd;
}

// True when the test may go on without Landlock: outside CI it is skipped with `why`.
bool NoLandlock(int abi, std::string* why) {
  if (internal::LandlockAbi() >= abi) return false;
  *why = "this kernel has no landlock of abi " + std::to_string(abi) + " or later";
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << *why << " in CI";
  return true;
}

bool operator==(const Packed& a, const Packed& b) {
  return a.name == b.name && a.type == b.type && a.body == b.body;
}
void PrintTo(const Packed& p, std::ostream* os) { *os << p.name << " " << p.type << " " << p.body; }

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = tmp_.Join("ctx");
    ASSERT_EQ(::mkdir(ctx_.c_str(), 0755), 0);
  }
  void Write(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(ctx_ + "/" + rel).parent_path());
    testutil::WriteFile(ctx_ + "/" + rel, body);
  }
  testutil::TempDir tmp_;
  std::string ctx_;
};

TEST_F(PackTest, PacksTheTreeInOrderSkippingOnlyTheTopLevelGit) {
  Write(".git/HEAD", "ref: main\n");
  Write("vendor/x/.git/HEAD", "nested\n");
  Write("sub/.git", "gitdir: elsewhere\n");
  Write("b.txt", "bee");
  Write("a.txt", "ay");
  Write("outside/secret", "never packed through the link");
  fs::create_symlink("outside", ctx_ + "/link");
  fs::create_symlink("/etc", ctx_ + "/etc-link");
  auto s = Pack(ctx_);
  std::string tar;
  ASSERT_TRUE(ReadAll(*s, &tar).ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_THAT(
      List(tar),
      ::testing::ElementsAre(
          Packed{"a.txt", 'f', "ay"}, Packed{"b.txt", 'f', "bee"}, Packed{"etc-link", 'l', "/etc"},
          Packed{"link", 'l', "outside"}, Packed{"outside", 'd', ""},
          Packed{"outside/secret", 'f', "never packed through the link"}, Packed{"sub", 'd', ""},
          Packed{"sub/.git", 'f', "gitdir: elsewhere\n"}, Packed{"vendor", 'd', ""},
          Packed{"vendor/x", 'd', ""}, Packed{"vendor/x/.git", 'd', ""},
          Packed{"vendor/x/.git/HEAD", 'f', "nested\n"}));
}

TEST_F(PackTest, GeneratedDockerfileIsPartOfTheContext) {
  Write("Dockerfile.do-vevav", "FROM scratch\n");
  auto name = WriteGeneratedDockerfile(OpenDir(ctx_).get(), ctx_, "python", 8080);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "Dockerfile.do-vevav");
  auto s = Pack(ctx_);
  std::string tar;
  ASSERT_TRUE(ReadAll(*s, &tar).ok());
  auto want = DockerfileFor("python", 8080);
  EXPECT_THAT(List(tar), ::testing::ElementsAre(Packed{"Dockerfile.do-vevav", 'f', *want}));
}

// Root bypasses permission bits, so the walk runs on a thread without the capabilities
// that let it (capabilities are per thread, and the packer's task inherits them).
TEST_F(PackTest, WalkErrorReachesTheReader) {
  Write("a.txt", "ay");
  Write("locked/inner", "x");
  ASSERT_EQ(::chmod((ctx_ + "/locked").c_str(), 0), 0);
  base::Error err;
  std::string tar;
  std::thread([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    auto s = Pack(ctx_);
    err = ReadAll(*s, &tar);
  }).join();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "pack build context " + ctx_ + ": open " + ctx_ + "/locked: permission denied");
  EXPECT_THAT(List(tar),
              ::testing::ElementsAre(Packed{"a.txt", 'f', "ay"}, Packed{"locked", 'd', ""}));
}

// Only directories, regular files and links are packed: reading a FIFO would block the
// build, and a socket or device carries nothing a build could use.
TEST_F(PackTest, FifosAndSocketsAreSkipped) {
  Write("a.txt", "ay");
  ASSERT_EQ(::mkfifo((ctx_ + "/fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = ctx_ + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  auto s = Pack(ctx_);
  std::string tar;
  ASSERT_TRUE(ReadAll(*s, &tar).ok());
  EXPECT_THAT(List(tar), ::testing::ElementsAre(Packed{"a.txt", 'f', "ay"}));
}

// The walk stops with the context: a cancelled build does not wait for a whole tree.
TEST_F(PackTest, CancellationEndsTheStream) {
  Write("big", std::string(4 << 20, 'x'));
  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = PackDirectory(cctx, ctx_);
  char buf[100];
  ASSERT_TRUE(s->Read(buf, sizeof buf).ok());
  cancel();
  std::string rest;
  base::Error err = ReadAll(*s, &rest);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "pack build context " + ctx_ + ": context canceled");
}

// The descriptor form packs what the descriptor holds, whatever the path names later.
TEST_F(PackTest, PacksTheDirectoryTheDescriptorHolds) {
  Write("a.txt", "ay");
  Fd fd = OpenDir(ctx_);
  fs::rename(ctx_, tmp_.Join("moved"));
  Write("b.txt", "other tree");
  auto s = PackDirectory(base::Context::Background(), fd.get(), ctx_);
  fd.reset();  // the stream keeps its own
  std::string tar;
  ASSERT_TRUE(ReadAll(*s, &tar).ok());
  EXPECT_THAT(List(tar), ::testing::ElementsAre(Packed{"a.txt", 'f', "ay"}));
}

// The kernel, not only the walk, keeps the pack thread beneath the directory it packs.
TEST_F(PackTest, PackThreadIsConfinedByTheKernel) {
  std::string why;
  if (NoLandlock(1, &why)) GTEST_SKIP() << why;
  Write("a.txt", "ay");
  testutil::WriteFile(tmp_.Join("outside"), "secret");
  int outside_errno = 0, inside_errno = -1, write_errno = 0;
  internal::SetConfinedHook([&](internal::Confinement how) {
    if (how != internal::Confinement::kReadBeneath) return;
    int fd = ::open(tmp_.Join("outside").c_str(), O_RDONLY | O_CLOEXEC);
    outside_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    fd = ::open((ctx_ + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    inside_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    fd = ::open((ctx_ + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    write_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  });
  auto s = Pack(ctx_);
  std::string tar;
  base::Error err = ReadAll(*s, &tar);
  internal::SetConfinedHook(nullptr);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(outside_errno, EACCES);
  EXPECT_EQ(inside_errno, 0);
  EXPECT_EQ(write_errno, EACCES);
  EXPECT_THAT(List(tar), ::testing::ElementsAre(Packed{"a.txt", 'f', "ay"}));
}

TEST_F(PackTest, MissingDirectoryIsAnError) {
  auto s = Pack(ctx_ + "/nope");
  std::string tar;
  base::Error err = ReadAll(*s, &tar);
  EXPECT_THAT(err.Message(), HasSubstr("pack build context " + ctx_ + "/nope: open "));
}

TEST_F(PackTest, ReaderClosingEarlyEndsTheTask) {
  Write("big", std::string(4 << 20, 'x'));
  auto s = Pack(ctx_);
  char buf[100];
  ASSERT_TRUE(s->Read(buf, sizeof buf).ok());
  EXPECT_TRUE(s->Close().ok());  // joins the task, which must not wait for a reader
  EXPECT_FALSE(s->Read(buf, sizeof buf).ok());
}

TEST(TemplatesTest, ByteForByte) {
  const std::string header = "# Generated by do-vevav (template version 1). Do not edit.\n";
  struct Case {
    std::string strategy;
    int port;
    std::string want;
  };
  const std::string python_deps =
      "FROM python:3.12-slim\n"
      "WORKDIR /app\n"
      "ENV PYTHONUNBUFFERED=1 PYTHONDONTWRITEBYTECODE=1\n"
      "COPY requirements.txt* ./\n"
      "RUN if [ -f requirements.txt ]; then pip install --no-cache-dir -r requirements.txt; fi\n";
  const std::string python_app =
      "COPY . .\n"
      "RUN useradd --system --no-create-home app && chown -R app:app /app\n"
      "USER app\n";
  const std::vector<Case> cases = {
      {"nodejs", 8080,
       header + "FROM node:22-alpine\n"
                "WORKDIR /app\n"
                "ENV NODE_ENV=production\n"
                "COPY package.json package-lock.json* ./\n"
                "RUN if [ -f package-lock.json ]; then npm ci --omit=dev; else npm install "
                "--omit=dev; fi\n"
                "COPY . .\n"
                "RUN chown -R node:node /app\n"
                "USER node\n"
                "EXPOSE 8080\n"
                "CMD [\"npm\", \"start\"]\n"},
      {"nextjs", 3000,
       header + "FROM node:22-alpine AS build\n"
                "WORKDIR /app\n"
                "COPY package.json package-lock.json* ./\n"
                "RUN if [ -f package-lock.json ]; then npm ci; else npm install; fi\n"
                "COPY . .\n"
                "ENV NEXT_TELEMETRY_DISABLED=1\n"
                "RUN npm run build\n"
                "\n"
                "FROM node:22-alpine\n"
                "WORKDIR /app\n"
                "ENV NODE_ENV=production\n"
                "ENV NEXT_TELEMETRY_DISABLED=1\n"
                "ENV PORT=3000\n"
                "COPY --from=build --chown=node:node /app /app\n"
                "USER node\n"
                "EXPOSE 3000\n"
                "CMD [\"npm\", \"start\"]\n"},
      {"python", 5000,
       header + python_deps + python_app + "EXPOSE 5000\nCMD [\"python\", \"main.py\"]\n"},
      {"fastapi", 8000,
       header + python_deps + "RUN pip install --no-cache-dir \"uvicorn[standard]\"\n" +
           python_app +
           "EXPOSE 8000\n"
           "CMD [\"uvicorn\", \"main:app\", \"--host\", \"0.0.0.0\", \"--port\", \"8000\"]\n"},
  };
  for (const auto& c : cases) {
    auto got = DockerfileFor(c.strategy, c.port);
    ASSERT_TRUE(got.ok()) << c.strategy;
    EXPECT_EQ(*got, c.want) << c.strategy;
  }
}

TEST(TemplatesTest, StrategiesWithoutTemplate) {
  auto own = DockerfileFor("dockerfile", 80);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().Message(),
            "build strategy \"dockerfile\" uses the repository's own Dockerfile");
  auto ruby = DockerfileFor("ruby", 80);
  ASSERT_FALSE(ruby.ok());
  EXPECT_EQ(ruby.error().Message(), "build strategy \"ruby\" has no template");
  testutil::TempDir dir;
  auto w = WriteGeneratedDockerfile(OpenDir(dir.path()).get(), dir.path(), "ruby", 80);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "build strategy \"ruby\" has no template");
  EXPECT_FALSE(testutil::Exists(dir.Join("Dockerfile.do-vevav")));
}

// The repository may hold a link under the generated file's name; it is replaced, never
// written through.
TEST(TemplatesTest, WriteReplacesAnExistingFileOrLink) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Join("victim"), "keep");
  fs::create_symlink(dir.Join("victim"), dir.Join("Dockerfile.do-vevav"));
  auto w = WriteGeneratedDockerfile(OpenDir(dir.path()).get(), dir.path(), "nodejs", 3000);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.Join("Dockerfile.do-vevav")));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Join("Dockerfile.do-vevav")),
            *DockerfileFor("nodejs", 3000));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testutil::FileMode(dir.Join("Dockerfile.do-vevav")), 0640 & ~mask);

  // A context directory removed while open takes no new file.
  ASSERT_EQ(::mkdir(dir.Join("gone").c_str(), 0755), 0);
  Fd gone = OpenDir(dir.Join("gone"));
  ASSERT_EQ(::rmdir(dir.Join("gone").c_str()), 0);
  auto missing = WriteGeneratedDockerfile(gone.get(), dir.Join("gone"), "nodejs", 3000);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("write generated Dockerfile: open "));
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace dovevav::source
