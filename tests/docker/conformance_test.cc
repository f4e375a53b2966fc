// The client against real engines started privately for the test: podman's API service
// (API 1.41) and dockerd 20.10 (API 1.41, which refuses every "/v1.43/" path, so these also
// prove the version negotiation). Each test skips with the reason when its engine cannot
// start on this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "internal/base/strings.h"
#include "internal/docker/client.h"
#include "tests/docker/docker_fixtures.h"
#include "tests/testutil/archives.h"
#include "tests/testutil/http_server.h"
#include "tests/testutil/peers.h"
#include "tests/testutil/real_engine.h"
#include "tests/testutil/testutil.h"

namespace dovevav::docker {
namespace {

using namespace std::chrono_literals;
using testutil::RealEngine;

using fixtures::ImageOnly;
using fixtures::kBg;
using fixtures::Named;
using fixtures::StringReader;
using fixtures::Tagged;

// Only the socket is set, so requests go to the privately started engine while the other options
// keep their defaults. The API version is among those left alone, which is why both lifecycle
// tests can check what the client settles on.
std::unique_ptr<Client> ClientFor(const RealEngine& engine) {
  ClientOptions o;
  o.socket = engine.socket();
  return std::move(*Client::New(o));
}

// GET / on 127.0.0.1:port; the first response line, or "" when nothing answered.
std::string HttpGetStatusLine(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testutil::LoopbackAddress(port);
  // Bounds the read at two seconds: a peer that accepts the connection but sends nothing then
  // yields "" instead of hanging the test.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[512];
    // One read is enough because the status line opens the reply and is far shorter than the
    // buffer. A timeout, an error or a closed connection gives n <= 0 and leaves `out` empty,
    // which callers take as "not answering yet".
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 200 OK\r\nDate: ..." is cut to "HTTP/1.1 200 OK". Without a line end, find gives
  // npos and substr keeps the whole text, so the empty string passes through too.
  return out.substr(0, out.find("\r\n"));
}

bool Contains(const std::vector<Container>& list, const std::string& name) {
  for (const auto& c : list) {
    if (c.Name() == name) return true;
  }
  return false;
}

// Waits (bounded) until the container's running flag is `running`.
bool WaitRunning(Client& client, const std::string& name, bool running) {
  // 100 tries with 50 ms pauses give about five seconds, plus the time of the calls themselves. A
  // failed Inspect counts as "not yet", so a brief error while the container changes state does
  // not end the wait.
  for (int i = 0; i < 100; ++i) {
    auto ins = client.Inspect(kBg, name);
    if (ins.ok() && ins->State.Running == running) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The steps build on each other: the imported image is the base of both containers and both
// builds, and hx-conf-web lives until the last line. Steps that later ones depend on use ASSERT,
// since going on without them would only produce follow-up failures.
TEST(PodmanConformance, ContainerLifecycleImagesAndBuilds) {
  std::string why;
  auto engine = RealEngine::StartPodman(&why);
  if (!engine) PEER_UNAVAILABLE("podman cannot start here: " + why);
  auto client = ClientFor(*engine);

  ASSERT_OK(client->Ping(kBg));
  EXPECT_EQ(*client->APIVersion(kBg), "1.41");
  // The harness returns "" on success and otherwise a text that the failed assertion prints. The
  // image supplies /bin/httpd and /bin/sleep, and the Dockerfiles below name it in FROM, so the
  // name must stay the same in all these places.
  ASSERT_EQ(engine->ImportBusybox("localhost/hxbase", "latest"), "");
  const std::string base_image = "localhost/hxbase:latest";
  ASSERT_TRUE(*client->HasImage(kBg, base_image));
  EXPECT_FALSE(*client->HasImage(kBg, "localhost/absent:1"));

  // A web container publishing one port on 127.0.0.1, with labels and limits.
  const int port = testutil::FreeLoopbackPort();
  CreateConfig web;
  web.Image = base_image;
  // With -f httpd stays in the foreground. Without it the server would detach, the container's
  // main command would end, and the container would stop right after its start.
  web.Cmd = {"/bin/httpd", "-f", "-p", "8080", "-h", "/www"};
  web.Labels = {{"hx.managed", "true"}, {"hx.applicationId", "app_conf"}};
  web.ExposedPorts = {"8080/tcp"};
  HostConfig host;
  host.NetworkMode = "slirp4netns";
  // The key must match the entry in ExposedPorts. The host port is chosen beforehand, so the test
  // can compare what HostPort reports with a known number and connect to it.
  host.PortBindings["8080/tcp"] = {{"127.0.0.1", std::to_string(port)}};
  host.RestartPolicy.Name = "no";
  // 64 << 20 is 67108864 bytes, or 64 MiB. NanoCPUs counts billionths of a CPU, so 500000000 is
  // half of one. Inspect has to return both unchanged, and the statistics have to show the same
  // memory limit.
  host.Memory = 64 << 20;
  host.NanoCPUs = 500000000;
  host.Init = true;
  // This copies `host`, so its fields have to be filled in before this line; later changes to
  // `host` would not reach the request.
  web.HostConfig = host;
  auto id = client->CreateContainer(kBg, "hx-conf-web", web);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_FALSE(id->empty());
  // The same name a second time must be refused. The expected prefix ends at "HTTP ", leaving the
  // status and wording to the engine, while the /v1.41/ in it shows that the negotiated version is
  // used in the request path.
  auto dup = client->CreateContainer(kBg, "hx-conf-web", web);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::HasPrefix(dup.error().Message(),
                              "docker POST /v1.41/containers/create?name=hx-conf-web: HTTP "))
      << dup.error().Message();

  ASSERT_OK(client->Start(kBg, "hx-conf-web"));
  auto ins = client->Inspect(kBg, "hx-conf-web");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_TRUE(ins->State.Running);
  EXPECT_EQ(ins->State.Status, "running");
  EXPECT_EQ(ins->HostConfig.Memory, 64 << 20);
  EXPECT_EQ(ins->HostConfig.NanoCPUs, 500000000);
  EXPECT_EQ(ins->Config.Labels["hx.applicationId"], "app_conf");
  auto host_port = ins->HostPort(8080);
  ASSERT_TRUE(host_port.ok()) << host_port.error().Message();
  EXPECT_EQ(*host_port, port);
  // Start can return before httpd is listening, so the request is repeated until some status line
  // arrives. Refused connections make this about five seconds at most; tries that run into the
  // read timeout take longer. The loop stops at the first answer, whatever its status, and the
  // check below judges it.
  std::string status_line;
  for (int i = 0; i < 50 && status_line.empty(); ++i) {
    status_line = HttpGetStatusLine(port);
    if (status_line.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(base::HasSuffix(status_line, " 200 OK")) << status_line;

  auto mine = client->ListByLabel(kBg, {"hx.applicationId=app_conf"});
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_TRUE(Contains(*mine, "hx-conf-web"));
  // The counterpart of the query above: a label value nobody carries must give an empty list, not
  // an error, which shows that the filter really is applied.
  auto others = client->ListByLabel(kBg, {"hx.applicationId=someone_else"});
  ASSERT_TRUE(others.ok());
  EXPECT_TRUE(others->empty());

  // Taken while the container is running and after it has served a request, so CPU time and memory
  // use must both be above zero. Moving this below the Stop would take away that basis.
  auto stats = client->StatsOnce(kBg, "hx-conf-web");
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  EXPECT_GT(stats->cpu_stats.cpu_usage.total_usage, 0);
  EXPECT_GT(stats->memory_stats.usage, 0);
  EXPECT_EQ(stats->memory_stats.limit, 64 << 20);
  EXPECT_GT(stats->MemoryUsed(), 0);

  ASSERT_OK(client->Restart(kBg, "hx-conf-web", 1));
  // Polled, so a moment in which the restarted container is not yet reported as running does not
  // fail the test.
  EXPECT_TRUE(WaitRunning(*client, "hx-conf-web", true));
  ASSERT_OK(client->Stop(kBg, "hx-conf-web", 1));
  ins = client->Inspect(kBg, "hx-conf-web");
  ASSERT_TRUE(ins.ok());
  EXPECT_FALSE(ins->State.Running);
  EXPECT_EQ(ins->State.Status, "exited");

  // A second container without ports: removed while running, then removed again.
  CreateConfig sleeper;
  sleeper.Image = base_image;
  sleeper.Cmd = {"/bin/sleep", "300"};
  sleeper.HostConfig = HostConfig{};
  sleeper.HostConfig->NetworkMode = "none";
  // An init process becomes the container's first process and passes signals on. A bare sleep in
  // that place would ignore the termination signal, as the kernel applies no default action to the
  // first process of a PID namespace.
  sleeper.HostConfig->Init = true;
  ASSERT_TRUE(client->CreateContainer(kBg, "hx-conf-sleep", sleeper).ok());
  ASSERT_OK(client->Start(kBg, "hx-conf-sleep"));
  auto all = client->List(kBg);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(Contains(*all, "hx-conf-sleep"));
  EXPECT_TRUE(Contains(*all, "hx-conf-web"));  // stopped ones are listed too
  // The first flag forces the removal of a running container, the second takes its volumes along.
  // Removing the same name again must also succeed, so a cleanup can be repeated without first
  // checking what is left.
  ASSERT_OK(client->RemoveContainer(kBg, "hx-conf-sleep", true, true));
  EXPECT_OK(client->RemoveContainer(kBg, "hx-conf-sleep", true, true));  // already gone
  auto gone = client->Inspect(kBg, "hx-conf-sleep");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Message();

  // Builds from a packed context.
  BuildOptions bo;
  bo.tag = "localhost/hx-conf-built:1";
  bo.labels = {{"hx.managed", "true"}};
  // The Dockerfile declares GREETING with ARG, so the engine has a use for the passed value.
  // Labels reach the image by two routes, from these options and from the LABEL instruction, and
  // both are checked below.
  bo.build_args = {{"GREETING", "hi"}};
  auto built = client->BuildImage(
      kBg,
      StringReader(testutil::tar::TarOfFiles({{"Dockerfile",
                                               "FROM localhost/hxbase:latest\nARG GREETING\n"
                                               "COPY hello.txt /hello.txt\nLABEL hx.built=yes\n"},
                                              {"hello.txt", "hello\n"}})),
      bo);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_FALSE(built->Log.empty());
  auto img = client->InspectImage(kBg, "localhost/hx-conf-built:1");
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->Labels["hx.built"], "yes");
  EXPECT_EQ(img->Labels["hx.managed"], "true");
  // The builder may report no id, which is accepted. Otherwise the "sha256:" prefix, seven
  // characters, is dropped and the rest searched for within the inspected id, so a shortened id
  // and one without the prefix match as well.
  if (!built->ImageID.empty()) {
    EXPECT_NE(img->ID.find(base::HasPrefix(built->ImageID, "sha256:") ? built->ImageID.substr(7)
                                                                      : built->ImageID),
              std::string::npos);
  }

  BuildResult partial;
  auto failed = client->BuildImage(
      kBg,
      StringReader(testutil::tar::TarOfFiles(
          {{"Dockerfile", "FROM localhost/hxbase:latest\nCOPY missing.txt /\n"}})),
      Tagged("localhost/hx-conf-broken:1"), &partial);
  ASSERT_FALSE(failed.ok());
  // A build can fail in two ways: inside the output stream after a successful status, or with an
  // HTTP error for the whole request. Which one occurs is up to the engine, so both message forms
  // pass.
  EXPECT_TRUE(base::HasPrefix(failed.error().Message(), "image build failed: ") ||
              base::HasPrefix(failed.error().Message(), "docker POST /build: HTTP "))
      << failed.error().Message();

  // Podman 4.3 has no build cache endpoint: the refusal comes back in the usual form.
  base::Error prune = client->PruneBuildCache(kBg, "hx.managed=true");
  // Decoded, the filter reads {"label":["hx.managed=true"]}. The full text is compared, so this
  // also pins how the client encodes its query.
  EXPECT_EQ(
      prune.Message(),
      "docker POST /v1.41/build/prune?filters=%7B%22label%22%3A%5B%22hx.managed%3Dtrue%22%5D%7D:"
      " HTTP 404: Not Found");

  // Works without force only because the container was stopped above.
  ASSERT_OK(client->RemoveContainer(kBg, "hx-conf-web", false, false));
}

TEST(DockerdConformance, NegotiatesApi141) {
  std::string why;
  auto engine = RealEngine::StartDockerd(&why);
  if (!engine) PEER_UNAVAILABLE("dockerd cannot start here: " + why);
  auto client = ClientFor(*engine);

  ASSERT_OK(client->Ping(kBg));
  EXPECT_EQ(*client->APIVersion(kBg), "1.41");
  ASSERT_EQ(engine->ImportBusybox("hxbase", "latest"), "");

  // An empty list before anything is created confirms that the engine starts without containers,
  // so the checks below see only this test's own.
  auto before = client->List(kBg);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_TRUE(before->empty());

  CreateConfig c;
  c.Image = "hxbase:latest";
  c.Cmd = {"/bin/sleep", "300"};
  c.Labels = {{"hx.managed", "true"}, {"hx.applicationId", "app_dk"}};
  c.HostConfig = HostConfig{};
  c.HostConfig->NetworkMode = "none";
  c.HostConfig->RestartPolicy.Name = "no";
  c.HostConfig->Init = true;
  c.HostConfig->Memory = 64 << 20;
  c.StopTimeout = 1;
  auto id = client->CreateContainer(kBg, "hx-dk-sleep", c);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_OK(client->Start(kBg, "hx-dk-sleep"));
  auto ins = client->Inspect(kBg, "hx-dk-sleep");
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_TRUE(ins->State.Running);
  // Create and Inspect must report the same id in the same form, as callers may use either to
  // address the container.
  EXPECT_EQ(ins->ID, *id);
  auto mine = client->ListByLabel(kBg, {"hx.applicationId=app_dk"});
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(Contains(*mine, "hx-dk-sleep"));
  ASSERT_OK(client->Stop(kBg, "hx-dk-sleep", 1));
  ins = client->Inspect(kBg, "hx-dk-sleep");
  ASSERT_TRUE(ins.ok());
  EXPECT_FALSE(ins->State.Running);
  ASSERT_OK(client->RemoveContainer(kBg, "hx-dk-sleep", false, false));
  EXPECT_OK(client->RemoveContainer(kBg, "hx-dk-sleep", false, false));
  base::Error prune = client->PruneBuildCache(kBg, "hx.managed=true");
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the prune succeeded. Here
  // dockerd has the endpoint that podman answers with 404.
  EXPECT_FALSE(prune) << prune.Message();
  auto after = client->List(kBg);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(Contains(*after, "hx-dk-sleep"));
}

// Why the agent does not prune the build cache. dockerd accepts a label filter on
// POST /build/prune and answers success, but the classic builder's leftovers of a labelled
// build (its intermediate images) are all still there afterwards: the prune cannot reach the
// agent's own builds, while it would empty the host's build cache for everyone. (Podman 4.3
// has no such endpoint: see PodmanConformance.) The images the agent does remove go by
// reference and are listed by label, which dockerd honours.
TEST(DockerdConformance, LabelledBuildCachePruneLeavesTheBuildsLeftovers) {
  std::string why;
  auto engine = RealEngine::StartDockerd(&why);
  if (!engine) PEER_UNAVAILABLE("dockerd cannot start here: " + why);
  auto client = ClientFor(*engine);
  ASSERT_EQ(engine->ImportBusybox("hxbase", "latest"), "");
  // Counts images with all=1, which includes the untagged intermediate ones. An unreadable or
  // non-array answer gives -1 instead of throwing. The checks inside are EXPECT because ASSERT
  // needs a function returning void.
  auto all_images = [&] {
    std::string raw;
    EXPECT_EQ(engine->Request("GET", "/v1.41/images/json?all=1", "", "application/json", &raw),
              200);
    const base::Json j = base::Json::parse(raw, nullptr, false);
    return j.is_array() ? static_cast<int>(j.size()) : -1;
  };
  const int base_images = all_images();
  BuildOptions bo;
  bo.tag = "hx-local/app_prune:dep_1";
  bo.labels = {{"hx.applicationId", "app_prune"}, {"hx.commandId", "cmd_prune"}};
  auto built = client->BuildImage(
      kBg,
      StringReader(testutil::tar::TarOfFiles({{"Dockerfile",
                                               "FROM hxbase:latest\nCOPY a.txt /a.txt\n"
                                               "COPY b.txt /b.txt\n"},
                                              {"a.txt", "a\n"},
                                              {"b.txt", "b\n"}})),
      bo);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const int after_build = all_images();
  // With one image before the build, at least three are needed now: the base, the tagged result
  // and one intermediate. This also guards the later comparison, since a count of -1 cannot pass
  // here.
  ASSERT_GT(after_build, base_images + 1);  // the image and its intermediate layers

  std::string raw;
  // Sent directly to the engine so that the raw answer is available for the failure messages. The
  // filter decodes to {"label":["hx.commandId=cmd_prune"]}, a label that was given to the build
  // above.
  EXPECT_EQ(engine->Request("POST",
                            "/v1.41/build/prune?filters=%7B%22label%22%3A%5B%22hx.commandId%3D"
                            "cmd_prune%22%5D%7D",
                            "", "application/json", &raw),
            200)
      << raw;
  EXPECT_EQ(all_images(), after_build) << raw;

  // Listing by label finds the build's image, and removal by reference takes it and its
  // layers away.
  auto mine = client->ListImagesByLabel(kBg, {"hx.applicationId=app_prune"});
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().RepoTags, std::vector<std::string>{"hx-local/app_prune:dep_1"});
  ASSERT_OK(client->RemoveImage(kBg, "hx-local/app_prune:dep_1"));
  EXPECT_OK(client->RemoveImage(kBg, "hx-local/app_prune:dep_1"));  // gone: no error
  // Back at the starting count: the intermediate images went with the tag, while the base image
  // stayed because it has a tag of its own.
  EXPECT_EQ(all_images(), base_images);
}

}  // namespace
}  // namespace dovevav::docker
