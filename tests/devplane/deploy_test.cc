// `deploy` against a running server: the payload it builds is what the agent's decoder
// accepts, its sealed values open with the agent's key, nothing secret is left in the clear
// in the state directory, and the tarball endpoint serves the source only to its token.
#include "tools/devplane/deploy.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/protocol/deploy_payload.h"
#include "internal/source/source.h"
#include "tests/devplane/fixture.h"
#include "tools/devplane/tarball.h"

namespace dovevav::devplane {
namespace {

using testutil::ReadFileOrEmpty;
using testutil::WriteFile;

// Long and distinctive, so finding it in a file or message can only mean that the secret leaked
// there.
constexpr char kSecretValue[] = "s3cret-value-that-must-stay-sealed";

// Every regular file under `root`, recursively.
void Walk(const std::string& root, const std::function<void(const std::string&)>& fn) {
  DIR* d = ::opendir(root.c_str());
  // A directory that cannot be opened counts as empty, so a caller that needs files to be there
  // has to count them.
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink is neither visited nor descended into, and the
    // walk cannot loop.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(path, fn);
    } else if (S_ISREG(st.st_mode)) {
      fn(path);
    }
  }
  ::closedir(d);
}

// The entry names of a .tar.gz file.
std::vector<std::string> TarNames(const std::string& path) {
  // Names keep the archive's order. A file that cannot be opened gives an empty list, and a
  // damaged one gives the names read up to that point.
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK)
      names.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return names;
}

class DeployTest : public DevplaneTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because Enroll relies on it, and an agent must be enrolled
    // before a deploy has a key to seal values with.
    DevplaneTest::SetUp();
    Enroll();
    // The source has a single folder at its top: packing must keep it (the agent strips
    // exactly one root).
    ASSERT_EQ(::mkdir(work_.Join("site").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work_.Join("site/web").c_str(), 0755), 0);
    WriteFile(work_.Join("site/web/index.html"), "<h1>hello</h1>\n");
    WriteFile(work_.Join("site/web/Dockerfile"), "FROM scratch\n");
  }

  static std::string Upper(std::string s) {
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // Writes the description over the previous one and returns its path. `extra` goes in before the
  // closing brace and so needs its own leading comma. A member given twice takes the later value:
  // with ,"port":0 the deploy sees 0 and not 8080.
  std::string Describe(const std::string& extra = "") {
    const std::string path = work_.Join("app.json");
    WriteFile(path, R"({"applicationId":"app_01HZY6Q4N7V1JQ4XQ5ZP4M0F6K","source":"site",)"
                    R"("hostnames":["hello.example.test"],"port":8080,"replicas":2,)"
                    R"("env":{"GREETING":"hello"},"secrets":{"DB_PASSWORD":")" +
                        std::string(kSecretValue) + R"("}, "build":{"buildContext":"web"})" +
                        extra + "}");
    return path;
  }

  // Kept apart from the control plane directory, because a source inside that directory is
  // refused.
  testutil::TempDir work_;
};

TEST_F(DeployTest, PayloadIsValidSealedAndServedOnlyWithItsToken) {
  DeployOrder order;
  order.description_path = Describe();
  auto env = Deploy(dir_.path(), order);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(env->Type, "application.deploy");
  EXPECT_EQ(env->AgentID, enrolled_.AgentID);
  EXPECT_EQ(env->ResourceKey, "app:app_01HZY6Q4N7V1JQ4XQ5ZP4M0F6K");

  auto p = protocol::DecodeDeployPayload(env->Payload);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The record holds the same payload bytes that were sent, plus a final newline.
  EXPECT_EQ(
      ReadFileOrEmpty(PathIn(PathIn(dir_.path(), kDeploymentsDir), p->DeploymentID + ".json")),
      env->Payload + "\n");
  EXPECT_EQ(p->Runtime.Port, 8080);
  EXPECT_EQ(p->Runtime.Replicas, 2);
  // The description names no strategy, so this value is filled in by the deploy.
  EXPECT_EQ(p->Build.Strategy, "dockerfile");
  EXPECT_EQ(p->Build.Context(), "web");
  EXPECT_EQ(p->Routing.Hostnames, std::vector<std::string>{"hello.example.test"});

  // The source: stored under its digest, under one top folder, named in the URL.
  const std::string sha = *p->Source.ExpectedSHA256;
  const std::string tarball = PathIn(PathIn(dir_.path(), kTarballsDir), sha + ".tar.gz");
  EXPECT_EQ(FileSha256(tarball).value_or(""), sha);
  // A plain folder has no commit, so the first 40 of the digest's 64 hex digits take its place,
  // the length of a Git SHA-1.
  EXPECT_EQ(p->Source.CommitSha, sha.substr(0, 40));
  EXPECT_EQ(p->Source.TarballURL, server_->URL() + "/tarballs/" + sha + ".tar.gz");
  const auto names = TarNames(tarball);
  // "app/" is the one root the agent strips. Without it the source's own single folder, web, would
  // be stripped instead and the build context "web" would not be found.
  EXPECT_EQ(names.front(), "app/");
  EXPECT_NE(std::find(names.begin(), names.end(), "app/web/index.html"), names.end());
  for (const auto& n : names) EXPECT_TRUE(base::HasPrefix(n, "app/")) << n;

  // Sealed values open with the agent's key, and only there.
  ASSERT_EQ(p->Environment.size(), 2u);
  // The plain value comes first and the secret second, so the indexes below depend on env entries
  // being placed before secrets.
  EXPECT_EQ(p->Environment[0].PlainValue().value_or(""), "hello");
  auto sealed = p->Environment[1].SealedValue();
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_EQ(id_.OpenSecret(*sealed).value_or(""), kSecretValue);
  // An identity made from another seed must fail, which shows the value is sealed to this agent
  // and not merely encoded.
  EXPECT_FALSE(MustIdentity(0x31).OpenSecret(*sealed).ok());
  ASSERT_TRUE(p->Source.TarballToken);
  // The token is recovered the way the agent does it, since the search below and the requests
  // after it need its clear text.
  auto token = id_.OpenSecret(*p->Source.TarballToken);
  ASSERT_TRUE(token.ok()) << token.error().Message();

  // Nothing under the directory holds the secret or the token in the clear.
  int scanned = 0;
  Walk(dir_.path(), [&](const std::string& path) {
    const std::string text = ReadFileOrEmpty(path);
    EXPECT_EQ(text.find(kSecretValue), std::string::npos) << path;
    EXPECT_EQ(text.find(*token), std::string::npos) << path;
    ++scanned;
  });
  // Without a lower bound, a walk that found no files would pass the checks above without testing
  // anything.
  EXPECT_GE(scanned, 5);

  // The agent's own fetcher downloads and unpacks it with the token.
  source::Fetcher fetcher;
  // The fetcher is given the test server's own CA, which the system's trust store does not hold.
  fetcher.SetTransport(source::Transport{server_->ca_pem(), {}});
  source::FetchRequest req;
  req.URL = p->Source.TarballURL;
  req.Token = *token;
  req.ExpectedSHA256 = sha;
  req.Dir = work_.Join("fetch");
  auto fetched = fetcher.Fetch(ctx_, req);
  ASSERT_TRUE(fetched.ok()) << fetched.error().Message();
  EXPECT_EQ(fetched->SHA256, sha);
  // web/ is still there under Root, so exactly one folder was stripped: app/.
  EXPECT_EQ(ReadFileOrEmpty(fetched->Root + "/web/index.html"), "<h1>hello</h1>\n");

  // The endpoint: the token decides, and only well-formed names reach the disk.
  httplib::SSLClient cli("127.0.0.1", server_->port());
  cli.set_ca_cert_path(PathIn(dir_.path(), kCACertFile).c_str());
  cli.enable_server_certificate_verification(true);
  const std::string path = "/tarballs/" + sha + ".tar.gz";
  // The correct request is made first, so each refusal below can be put down to the one thing its
  // case changes.
  auto ok = cli.Get(path.c_str(), {{"Authorization", "Bearer " + *token}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Length"), std::to_string(ok->body.size()));
  // The digest of the body equals the name it was asked for by, so the bytes arrive unaltered.
  EXPECT_EQ(base::EncodeHex(base::Sha256(ok->body)), sha);
  struct Case {
    std::string path;
    std::string auth;
    int status;
  };
  const std::string bearer = "Bearer " + *token;
  // A well-formed name with the wrong credentials gives 401, and so does a well-formed digest that
  // this token is not for. A malformed name gives 404 even with the right token: upper-case hex,
  // another suffix, or a path that climbs out of the directory.
  const Case cases[] = {
      {path, "", 401},
      {path, "Bearer wrong", 401},
      {path, *token, 401},  // not a bearer header
      {path, "Bearer " + *token + "x", 401},
      {"/tarballs/" + std::string(64, 'a') + ".tar.gz", bearer, 401},  // another tarball's
      {"/tarballs/" + Upper(sha) + ".tar.gz", bearer, 404},
      {"/tarballs/" + sha + ".tokens", bearer, 404},
      {"/tarballs/" + sha + ".tar.gz.tmp", bearer, 404},
      {"/tarballs/..%2F" + std::string(kAgentsFile), bearer, 404},
      {"/tarballs/../" + std::string(kAgentsFile), bearer, 404},
      {"/tarballs/%2e%2e/" + sha + ".tar.gz", bearer, 404},
      {"/tarballs/", bearer, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + (c.auth == bearer ? "right token" : c.auth));
    httplib::Headers h;
    // An empty auth sends no header at all, which differs from sending an empty one.
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    auto res = cli.Get(c.path.c_str(), h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.find("<h1>"), std::string::npos);
  }
}

TEST_F(DeployTest, RefusesBadDescriptionsWithoutShowingSecrets) {
  struct Case {
    std::string extra;
    std::string url;
    std::string message;  // a part of the error
  };
  // The cases fail at different stages: reading the description, the payload's own rules, the
  // place of the source, and the download host. The path ending in /.. is the parent of the
  // control plane directory, so it is refused for containing it.
  const Case cases[] = {
      {R"(,"secret":{"K":"v"})", "", "description: unknown member \"secret\""},
      {R"(,"env":{"GREETING":7})", "", "description env.GREETING: expected a string"},
      {R"(,"port":0)", "", "application.deploy runtime.port 0: out of range 1..65535"},
      {R"(,"healthCheck":{"path":"health"})", "",
       "application.deploy healthCheck.path: an http check requires a path starting with /"},
      {R"(,"source":")" + dir_.path() + R"(")", "",
       "must not contain or lie inside the control plane directory"},
      {R"(,"source":")" + dir_.path() + R"(/..")", "",
       "must not contain or lie inside the control plane directory"},
      {"", "https://example.invalid:8443",
       "application.deploy source.tarballUrl: not an https URL on an allowlisted host (the host "
       "of https://example.invalid:8443 must be on the download allow-list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + c.url);
    DeployOrder order;
    order.description_path = Describe(c.extra);
    order.url = c.url;
    auto env = PrepareDeploy(dir_.path(), order);
    ASSERT_FALSE(env.ok());
    EXPECT_NE(env.error().Message().find(c.message), std::string::npos) << env.error().Message();
    // Each description holds the secret, so an error that quoted its input would be caught here.
    EXPECT_EQ(env.error().Message().find(kSecretValue), std::string::npos);
  }
  // Nothing was recorded for them: no deployment file, no token.
  int deployments = 0;
  // Walk visits nothing if the directory was never created, so that case also counts as 0.
  Walk(PathIn(dir_.path(), kDeploymentsDir), [&](const std::string&) { ++deployments; });
  EXPECT_EQ(deployments, 0);
}

}  // namespace
}  // namespace dovevav::devplane
