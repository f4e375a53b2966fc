/*
 * Runs Unpack on archives built in memory and checks what it returns and leaves on disk: the root,
 * digest and counts, file modes, size and entry limits, hostile names and links, kernel
 * confinement and cancellation. The fixture gives each test a fresh work directory; Run wraps the
 * bytes in a reader, and Unpack extracts them into src inside that directory, beside a canary.
 * TearDown checks the canary again, so an escape also fails a test that was looking at something
 * else. The component-walk switch and the confinement hook live outside the fixture and have to be
 * put back before the next test.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/source/beneath.h"
#include "internal/source/confine.h"
#include "internal/source/source.h"
#include "tests/source/archives.h"
#include "tests/testutil/testutil.h"

namespace dovevav::source {
namespace {

using namespace sourcetest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Matches the digest Unpack reports when given the compressed body, since that digest covers the
// gzip bytes and not the unpacked content.
std::string Hex(const std::string& s) { return base::EncodeHex(base::Sha256(s)); }

// A work directory with a canary directory beside the extraction root: nothing an archive
// does may touch it.
class UnpackTest : public ::testing::Test {
 protected:
  // src is deliberately not made here: Unpack creates it, and UnpacksOneRootAndReportsWhatItRead
  // checks that it comes out with mode 0700. The work directory has to come first, because mkdir
  // makes one level at a time.
  void SetUp() override {
    work_ = tmp_.Join("work");
    canary_ = tmp_.Join("work/canary");
    ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(canary_.c_str(), 0700), 0);
    testutil::WriteFile(canary_ + "/secret", "canary");
  }
  void TearDown() override {
    // Reset here as well as in HostileCorpus, because a failed ASSERT leaves that test in the
    // middle of its loop with the walk still forced.
    internal::ForceComponentWalk(false);
    ExpectCanaryUntouched();
  }

  // Three checks for three kinds of damage: the listing shows added or removed names, the content
  // shows an overwrite, and the link test shows a secret replaced by a link, which reading alone
  // would follow.
  void ExpectCanaryUntouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(canary_)) names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("secret"));
    EXPECT_EQ(testutil::ReadFileOrEmpty(canary_ + "/secret"), "canary");
    EXPECT_FALSE(fs::is_symlink(canary_ + "/secret"));
    // Only src and the canary live in the work directory.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(work_)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    // A subset, so a missing src is accepted while any third name fails. A test that puts its own
    // file in the work directory must remove it before TearDown.
    EXPECT_THAT(top, ::testing::IsSubsetOf({"canary", "src"}));
  }

  // The initializer is positional: the fourth field must stay the work directory.
  // SingleRootStripping fills a request in the same way.
  FetchRequest Req() const { return FetchRequest{"", "", "", work_, ""}; }
  // Without an argument the path has no trailing slash, so it can be joined or compared as it
  // stands.
  std::string Src(const std::string& rel = "") const {
    return rel.empty() ? work_ + "/src" : work_ + "/src/" + rel;
  }
  // Taking the request lets a test set an expected digest or unpack into another directory.
  base::Result<Result> Run(const std::string& body, FetchRequest req) {
    StringReader r(body);
    return Unpack(r, req);
  }
  base::Result<Result> Run(const std::string& body) { return Run(body, Req()); }

  testutil::TempDir tmp_;
  std::string work_, canary_;
};

// SafeJoin is tested on names alone, with a root that need not exist; what links on disk do to a
// path is left to HostileCorpus.
TEST(SafeJoinTest, Cases) {
  struct Case {
    std::string name;
    std::string want;  // target, or the error text after "source fetch failed: "
    bool ok;
  };
  const std::string n1024(1024, 'n');
  // A leading slash, "." and doubled slashes are dropped, so "./x//y/" becomes /r/x/y. A backslash
  // is an ordinary byte in the joined path, yet it counts as a separator when looking for "..":
  // "a\b" is kept and "a\..\b" is refused. "a/../b" is refused although it would stay inside the
  // root. The length limit is inclusive: 1024 bytes pass and 1025 fail.
  const std::vector<Case> cases = {
      {"a/b.txt", "/r/a/b.txt", true},
      {"/etc/passwd", "/r/etc/passwd", true},
      {"./x//y/", "/r/x/y", true},
      {"a\\b", "/r/a\\b", true},
      {".", "/r", true},
      {n1024, "/r/" + n1024, true},
      {"", "empty path in archive", false},
      {n1024 + "n", "path in archive exceeds 1024 characters", false},
      {"a/../b", "archive entry \"a/../b\" contains \"..\"", false},
      {"a\\..\\b", "archive entry \"a\\\\..\\\\b\" contains \"..\"", false},
      {"../x", "archive entry \"../x\" contains \"..\"", false},
      {"/..", "archive entry \"/..\" contains \"..\"", false},
  };
  for (const auto& c : cases) {
    auto r = SafeJoin("/r", c.name);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), "source fetch failed: " + c.want);
      EXPECT_TRUE(base::Is(r.error(), kErrSourceFetch));
    }
  }
}

TEST_F(UnpackTest, UnpacksOneRootAndReportsWhatItRead) {
  const std::string body = TarGz({Dir("repo-abc"), File("repo-abc/README", "hello\n"),
                                  Dir("repo-abc/src"), File("repo-abc/src/main.c", "int x;\n")});
  auto r = Run(body);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Root, Src("repo-abc"));
  EXPECT_EQ(r->SHA256, Hex(body));
  EXPECT_EQ(r->CompressedBytes, static_cast<int64_t>(body.size()));
  // Only file content counts: 6 bytes of "hello\n" and 7 of "int x;\n" make 13. The count of 4 on
  // the next line includes the two directories.
  EXPECT_EQ(r->UnpackedBytes, 13);
  EXPECT_EQ(r->Files, 4);
  EXPECT_EQ(testutil::ReadFileOrEmpty(Src("repo-abc/src/main.c")), "int x;\n");
  EXPECT_EQ(testutil::FileMode(Src()), 0700);
  EXPECT_EQ(testutil::FileMode(Src("repo-abc/src")), 0750);
}

TEST_F(UnpackTest, SingleRootStripping) {
  struct Case {
    std::vector<Entry> entries;
    std::string root;  // relative to src
  };
  // The root moves down one level only when the top of src holds a single name and that name is a
  // directory. A lone file, or a link beside a directory, leaves it at src.
  const std::vector<Case> cases = {
      {{Dir("one"), File("one/a", "1")}, "one"},
      {{File("one/a", "1")}, "one"},  // the directory comes from the file's parent
      {{File("one/a", "1"), File("two", "2")}, ""},
      {{File("only", "1")}, ""},
      {{Dir("d"), Symlink("l", "d")}, ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, since top-level names left by an earlier case would spoil
    // the single-root condition.
    testutil::TempDir dir;
    FetchRequest req{"", "", "", dir.path(), ""};
    auto r = Run(TarGz(c.entries), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Root, c.root.empty() ? dir.Join("src") : dir.Join("src/" + c.root));
  }
}

TEST_F(UnpackTest, FileModes) {
  // The umask can only be read by setting it, so it is cleared and put straight back; the expected
  // modes below depend on it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto r = Run(TarGz({File("zero", "x", 0), File("setid", "x", 06755), File("sticky", "x", 01644),
                      Dir("dir", 07777)}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A file with no permission bits gets 0640, other files keep their rwx bits, and directories get
  // 0750 whatever the header says. The umask then applies: with 022, 0755 stays 0755 and 0640
  // stays 0640.
  EXPECT_EQ(testutil::FileMode(Src("zero")), 0640 & ~mask);
  EXPECT_EQ(testutil::FileMode(Src("setid")), 0755 & ~mask);
  EXPECT_EQ(testutil::FileMode(Src("sticky")), 0644 & ~mask);
  EXPECT_EQ(testutil::FileMode(Src("dir")), 0750 & ~mask);
  struct stat st {};
  // 07000 covers setuid, setgid and sticky. The raw mode is read with stat, so the check does not
  // depend on which bits FileMode returns.
  ASSERT_EQ(::stat(Src("setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST_F(UnpackTest, BodiesThatAreNotGzipOrAreBroken) {
  const std::string good = TarGz({File("a", std::string(100000, 'a') + "tail")});
  struct Case {
    std::string body;
    std::string want;
  };
  // The cases fail at successive layers. The first four have no complete gzip header, the last of
  // them holding just the two magic bytes. The halved archive has a good header but stops inside
  // the compressed data, so it reports an early end instead. The final body is valid gzip around
  // bytes that are not a tar archive.
  const std::vector<Case> cases = {
      {Tar({File("a", "x")}), "source fetch failed: response is not gzip"},
      {"<!doctype html><html><body>Rate limited</body></html>",
       "source fetch failed: response is not gzip"},
      {"", "source fetch failed: response is not gzip"},
      {"\x1f\x8b", "source fetch failed: response is not gzip"},
      {good.substr(0, good.size() / 2), "unexpected EOF"},
      {Gzip("this is no tar archive at all"), "source fetch failed: read archive: "},
  };
  for (const auto& c : cases) {
    auto r = Run(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    // Every layer's failure must carry the same error kind, including the one whose text comes
    // from running out of input.
    EXPECT_TRUE(base::Is(r.error(), kErrSourceFetch));
  }
}

TEST_F(UnpackTest, ExpectedDigest) {
  const std::string body = TarGz({File("a", "x")});
  const std::string digest = Hex(body);
  auto req = Req();
  req.ExpectedSHA256 = digest;
  EXPECT_TRUE(Run(body, req).ok());
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The comparison is case sensitive: the same digest in upper case is a mismatch, and the message
  // quotes the computed digest, not the expected one.
  req.ExpectedSHA256 = upper;
  auto r = Run(body, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "source fetch failed: tarball digest " + digest +
                                     " does not match the expected digest");
}

TEST_F(UnpackTest, EntryLimitCountsEveryEntryIncludingAGlobalHeader) {
  // Character devices are counted but never created, so tens of thousands of entries can be tried
  // without making as many files.
  auto entries = [](int n, bool global) {
    std::vector<Entry> v;
    if (global) v.push_back(Special(Entry::kGlobalHeader));
    for (int i = 0; i < n; ++i) v.push_back(Special(Entry::kCharDev, "dev" + std::to_string(i)));
    return v;
  };
  auto ok = Run(Gzip(Tar(entries(50000, false)), 1));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Files, 50000);
  EXPECT_FALSE(fs::exists(Src("dev0")));  // counted, never created
  const std::string want = "source fetch failed: archive holds more than 50000 entries";
  auto over = Run(Gzip(Tar(entries(50001, false)), 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), want);
  // The global header takes one place: 49999 devices plus the header make exactly 50000 and pass,
  // while 50000 plus the header go one over.
  auto global = Run(Gzip(Tar(entries(49999, true)), 1));
  ASSERT_TRUE(global.ok()) << global.error().Message();
  EXPECT_EQ(global->Files, 50000);
  auto global_over = Run(Gzip(Tar(entries(50000, true)), 1));
  ASSERT_FALSE(global_over.ok());
  EXPECT_EQ(global_over.error().Message(), want);
}

// Every hostile archive either unpacks as described or fails with its message; the canary
// beside the root (checked in TearDown) is never touched.
TEST_F(UnpackTest, HostileCorpus) {
  // As an entry name this absolute path lands beneath src with its leading slash dropped, which is
  // why the expected file is canary_abs.substr(1).
  const std::string canary_abs = canary_ + "/secret";
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string error;                // "" for success
    // Split at the first '=', so a path in this list must not contain one.
    std::vector<std::string> files;   // "path=content" that must hold afterwards
    std::vector<std::string> links;   // "path->target" symbolic links that must exist
    // Links that were dropped are listed here. For example, p/l points to "x/..", which is p while
    // p/x is a directory. Once p/x becomes a link to "..", it leads to src, and p/l would lead
    // above it. So p/l must be gone at the end, though it was harmless when it was read.
    std::vector<std::string> absent;  // paths that must not exist
  };
  // A link that leaves the root is skipped, so a later entry beneath its name gets a real
  // directory: after "l" to "/", l/tmp/evil is a plain file under src. A link that stays inside is
  // kept, but writing through it fails, even for "d" to ".". An entry naming an existing link
  // itself replaces it. A hard link to a symbolic link is dropped because relative targets depend
  // on their directory: "../../../.." from r/a/b/c is src, but from r it would be three levels
  // above.
  const std::vector<Case> cases = {
      {"dotdot slash", {File("../canary/secret", "pwned")}, "contains \"..\"", {}, {}, {}},
      {"dotdot backslash", {File("..\\canary\\secret", "pwned")}, "contains \"..\"", {}, {}, {}},
      {"dotdot deep", {File("a/b/../../../canary/x", "pwned")}, "contains \"..\"", {}, {}, {}},
      {"absolute name",
       {File(canary_abs, "pwned"), File("/etc/passwd", "root")},
       "",
       {"etc/passwd=root", canary_abs.substr(1) + "=pwned"},
       {},
       {}},
      {"link to / then beneath",
       {Symlink("l", "/"), File("l/tmp/evil", "x")},
       "",
       {"l/tmp/evil=x"},
       {},
       {}},
      {"link to .. then beneath",
       {Symlink("l", ".."), File("l/canary/secret", "pwned")},
       "",
       {"l/canary/secret=pwned"},
       {},
       {}},
      {"link to . then beneath",
       {Symlink("d", "."), File("d/x", "x")},
       "archive entry \"d/x\" escapes the extraction root",
       {},
       {"d->."},
       {"x"}},
      {"link chain leaving the root",
       {Symlink("a/up", ".."), Symlink("b", "a/up/.."), Symlink("c", "a/up/../../.."),
        File("b/canary/secret", "pwned")},
       "archive entry \"b/canary/secret\" escapes the extraction root",
       {},
       {"a/up->.."},
       {"b", "c"}},
      {"links each inside, climbing out together",
       {Symlink("p/x", ".."), Symlink("p/l1", "x/.."), Symlink("p/l2", "l1/.."),
        Symlink("p/l3", "l2/.."), Symlink("p/l4", "l3/.."), Symlink("p/l5", "l4/.."),
        Symlink("p/l6", "l5/.."), Symlink("p/l7", "l6/.."), Symlink("p/l8", "l7/.."),
        Symlink("p/l9", "l8/.."), Symlink("p/l10", "l9/.."), Symlink("p/l11", "l10/.."),
        Symlink("p/l12", "l11/.."), File("after", "y")},
       "",
       {"after=y"},
       {"p/x->.."},
       {"p/l1", "p/l2", "p/l3", "p/l4", "p/l5", "p/l6", "p/l7", "p/l8", "p/l9", "p/l10", "p/l11",
        "p/l12"}},
      {"link made to climb out by a later link",
       {Dir("p"), Dir("p/x"), Symlink("p/l", "x/.."), Symlink("p/x", "..")},
       "",
       {},
       {"p/x->.."},
       {"p/l"}},
      {"hard link to a symbolic link, which would be read from another directory",
       {Dir("r"), Dir("r/a"), Dir("r/a/b"), Dir("r/a/b/c"), Symlink("r/a/b/c/s", "../../../.."),
        Hardlink("r/h", "r/a/b/c/s"), File("r/f", "F"), Hardlink("r/g", "r/f")},
       "",
       {"r/f=F", "r/g=F"},
       {"r/a/b/c/s->../../../.."},
       {"r/h"}},
      {"directory replaced by a link, then written through",
       {Dir("dir"), Symlink("dir", "."), File("dir/x", "x")},
       "archive entry \"dir/x\" escapes the extraction root",
       {},
       {"dir->."},
       {"x"}},
      {"directory replaced by an escaping link",
       {Dir("dir"), Symlink("dir", "../canary"), File("dir/secret", "ok")},
       "",
       {"dir/secret=ok"},
       {},
       {}},
      {"hard link to an absolute path, then a file of that name",
       {Hardlink("h", canary_abs), File("h", "mine")},
       "",
       {"h=mine"},
       {},
       {}},
      {"hard link escaping, then a file of that name",
       {Hardlink("h", "../canary/secret"), File("h", "mine")},
       "",
       {"h=mine"},
       {},
       {}},
      {"file, then a link of the same name, then the file again",
       {File("f", "one"), Symlink("f", "g"), File("g", "gee"), File("f", "two")},
       "",
       {"f=two", "g=gee"},
       {},
       {}},
      {"link into the tree, then a file of the same name",
       {File("inner", "orig"), Symlink("f", "inner"), File("f", "new")},
       "",
       {"f=new", "inner=orig"},
       {},
       {}},
      {"link out of the tree, then a file of the same name",
       {Symlink("f", "../canary/secret"), File("f", "new")},
       "",
       {"f=new"},
       {},
       {}},
      {"absolute symbolic link skipped",
       {Symlink("etc", "/etc"), File("after", "y")},
       "",
       {"after=y"},
       {},
       {"etc"}},
      {"devices and fifos",
       {Special(Entry::kCharDev, "null"), Special(Entry::kFifo, "fifo"), File("z", "z")},
       "",
       {"z=z"},
       {},
       {"null", "fifo"}},
      {"hard link resolved from the root",
       {Dir("repo"), File("repo/a", "A"), Dir("repo/sub"), Hardlink("repo/sub/b", "repo/a")},
       "",
       {"repo/sub/b=A"},
       {},
       {}},
      {"hard link never follows a link",
       {Dir("repo"), Dir("repo/real"), File("repo/real/f", "F"), Symlink("repo/l", "real"),
        Hardlink("repo/h", "repo/l/f")},
       "",
       {"repo/real/f=F"},
       {"repo/l->real"},
       {"repo/h"}},
  };
  // Links are checked on disk through openat2, and by the walk kept for kernels without it.
  for (const bool walk : {false, true}) {
    internal::ForceComponentWalk(walk);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (walk ? " (walk)" : ""));
      std::error_code ec;
      // The cases share one work directory and reuse names such as "f" and "l", so each must start
      // without the previous tree. The error_code form keeps a failed removal from throwing.
      fs::remove_all(Src(), ec);
      auto r = Run(TarGz(c.entries));
      if (c.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().Message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      }
      for (const auto& f : c.files) {
        const auto eq = f.find('=');
        const std::string p = Src(f.substr(0, eq));
        // Checked before the content, because reading follows links: a surviving link to a file
        // with the right text would otherwise pass.
        EXPECT_FALSE(fs::is_symlink(p)) << p;
        EXPECT_EQ(testutil::ReadFileOrEmpty(p), f.substr(eq + 1)) << p;
      }
      for (const auto& l : c.links) {
        const auto arrow = l.find("->");
        const std::string p = Src(l.substr(0, arrow));
        ASSERT_TRUE(fs::is_symlink(p)) << p;
        EXPECT_EQ(fs::read_symlink(p).string(), l.substr(arrow + 2));
      }
      for (const auto& a : c.absent) {
        // symlink_status does not follow the last component, so a dangling link still counts as
        // present. Plain exists would report it as missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Src(a)))) << a;
      }
      // Repeated for each case so that a failure carries the case's trace; TearDown would only
      // show that some case did the damage.
      ExpectCanaryUntouched();
    }
  }
  internal::ForceComponentWalk(false);
}

// Whatever the descriptor rules miss, the kernel refuses: the thread that unpacks cannot
// create a file outside the work directory.
TEST_F(UnpackTest, UnpackThreadIsConfinedByTheKernel) {
  // Before abi 2, Landlock denies every link or rename between directories, which a hard link such
  // as repo/sub/b to repo/a needs. In CI a missing Landlock fails the test instead of skipping it,
  // so the coverage cannot vanish unnoticed.
  if (internal::LandlockAbi() < 2) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "no landlock (abi 2) in CI";
    GTEST_SKIP() << "this kernel has no landlock of abi 2 or later";
  }
  const std::string outside = tmp_.Join("planted");
  const std::string inside = work_ + "/inside";
  // The starting values are both wrong answers: if the hook never ran, 0 would not equal EACCES
  // and -1 would not equal 0.
  int outside_errno = 0, inside_errno = -1;
  internal::SetConfinedHook([&](internal::Confinement how) {
    // The hook is told which confinement was applied; only the write form used for unpacking is
    // probed.
    if (how != internal::Confinement::kWriteBeneath) return;
    const int out = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // errno is saved right after open, before close or another call can change it.
    outside_errno = out < 0 ? errno : 0;
    if (out >= 0) ::close(out);
    const int in = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    inside_errno = in < 0 ? errno : 0;
    if (in >= 0) ::close(in);
  });
  auto r = Run(TarGz({File("a", "x")}));
  // The hook holds references to locals of this test, so it is removed before an ASSERT can return
  // and leave them dangling.
  internal::SetConfinedHook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(outside_errno, EACCES);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(inside_errno, 0);
  // The calling thread is not confined.
  testutil::WriteFile(outside, "x");
  // The probe created this file in the work directory, where TearDown accepts only src and the
  // canary.
  fs::remove(inside);
}

TEST_F(UnpackTest, HardLinkSharesTheFile) {
  auto r = Run(
      TarGz({Dir("repo"), File("repo/a", "A"), Dir("repo/sub"), Hardlink("repo/sub/b", "repo/a")}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(Src("repo/a").c_str(), &a), 0);
  ASSERT_EQ(::stat(Src("repo/sub/b").c_str(), &b), 0);
  // Equal inode numbers on one file system mean one file with two names; comparing content would
  // also accept a copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(UnpackTest, NamesAreBytes) {
  // The byte 0xE9 is "é" in Latin-1 but not valid UTF-8 on its own, so the name survives only if
  // it is never decoded or converted.
  const std::string latin1 = "caf\xe9";
  // 1024 bytes in components the file system takes (NAME_MAX is 255).
  std::string n1024;
  for (int i = 0; i < 4; ++i) n1024 += std::string(200, 'n') + "/";
  // Four components of 200 bytes and a slash make 804, leaving 220 for the last one, still below
  // NAME_MAX.
  n1024 += std::string(1024 - n1024.size(), 'm');
  ASSERT_EQ(n1024.size(), 1024u);
  auto r = Run(TarGz({File(latin1, "x"), File(n1024, "y")}, false));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(Src(latin1)), "x");
  EXPECT_EQ(testutil::ReadFileOrEmpty(Src(n1024)), "y");
  auto r2 = Run(TarGz({File("ustar-\xff\xfe", "z")}, true));
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(Src("ustar-\xff\xfe")), "z");
  // The last component grows to 221 bytes, which the file system would take, so only the limit on
  // the whole path can refuse this name.
  auto r3 = Run(TarGz({File(n1024 + "m", "y")}));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().Message(), "source fetch failed: path in archive exceeds 1024 characters");
}

// One pass over 2 GiB of zeros from a few MiB of gzip members (a bomb, streamed): files
// totalling exactly 2 GiB unpack; the next byte fails, and a file that starts with the
// budget spent stays empty.
TEST_F(UnpackTest, UnpackedSizeLimit) {
  const uint64_t gib = 1ull << 30;
  PiecesReader r;
  // The running total is 2147483647 after big1 and exactly 2147483648 after big2, so the single
  // byte of big3 is the first one over.
  AddZeroFilesTarGz(r, {gib, gib - 1, 1, 1});
  // Keeps the input far below the compressed limit, so the failure can only come from the unpacked
  // size.
  EXPECT_LT(r.size(), 8u << 20);
  auto res = Unpack(r, Req());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "source fetch failed: unpacked size exceeds 2147483648 bytes");
  // Files finished before the limit was hit are still on disk after the failure, with their full
  // sizes.
  EXPECT_EQ(fs::file_size(Src("big0")), gib);
  EXPECT_EQ(fs::file_size(Src("big1")), gib - 1);
  EXPECT_EQ(fs::file_size(Src("big2")), 1u);
  EXPECT_EQ(fs::file_size(Src("big3")), 0u);

  PiecesReader over;  // one file a byte too long
  // Here the limit is crossed inside one file, not between two.
  AddZeroFilesTarGz(over, {2 * gib + 1});
  auto res2 = Unpack(over, Req());
  ASSERT_FALSE(res2.ok());
  EXPECT_EQ(res2.error().Message(), "source fetch failed: unpacked size exceeds 2147483648 bytes");
}

TEST_F(UnpackTest, CompressedSizeLimit) {
  const std::string archive = TarGz({File("a", "x")});
  {
    PiecesReader r;
    r.Add(archive);
    // The zeros follow the finished gzip data. They are accepted as padding but still count as
    // compressed bytes, so Unpack has to read the stream to its end. The limit is inclusive:
    // exactly 536870912 bytes, or 512 MiB, pass.
    r.AddZeros(kMaxCompressedBytes - archive.size());
    auto res = Unpack(r, Req());
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->CompressedBytes, kMaxCompressedBytes);
  }
  {
    PiecesReader r;
    r.Add(archive);
    r.AddZeros(kMaxCompressedBytes - archive.size() + 1000);
    auto res = Unpack(r, Req());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(),
              "source fetch failed: tarball exceeds the 536870912 byte limit");
  }
}

// Cancellation ends an unpack at the next read of the stream, even inside a gzip bomb.
TEST_F(UnpackTest, CancellationAbortsPromptly) {
  PiecesReader bomb;
  // One TiB is far beyond the 2 GiB limit, so a cancellation that went unnoticed would end in the
  // size error, not the one expected below.
  AddZeroFilesTarGz(bomb, {1ull << 40});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waiting for big0 to appear makes sure extraction has begun before the cancel. The cancel
  // function is copied by name because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread canceller([&, c = cancel] {
    while (!fs::exists(Src("big0"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c();
  });
  auto res = Unpack(ctx, bomb, Req());
  // Joined before the first ASSERT, since returning with a joinable std::thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().Message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace dovevav::source
