// Everything "application.deploy" needs around it, as real peers on loopback, for the tests
// that run it through the executor and for the deploy benchmark: a private Caddy (the rig does
// not start where Caddy is not installed), an HTTPS server that hands out source tarballs
// under the allow-listed test name kSourceHost (the executable must link the build-time
// settings that allow it), an identity, a redactor, the proxy router, the application state
// and secret stores, a journal and an executor with only the deploy registered. The engine is
// the caller's: its socket is given to Start, with the container network mode for Deps.
//
// Errors are returned as texts ("" is success) so that callers outside gtest can use the rig.
// Not thread-safe except Source and ViaCaddy, which may run beside a Deploy.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/appenv/appenv.h"
#include "internal/appstate/appstate.h"
#include "internal/config/config.h"
#include "internal/deploy/command.h"
#include "internal/dispatch/container_commands.h"
#include "internal/dispatch/executor.h"
#include "internal/docker/client.h"
#include "internal/identity/identity.h"
#include "internal/journal/journal.h"
#include "internal/protocol/catalog.h"
#include "internal/protocol/secret.h"
#include "internal/proxy/proxy.h"
#include "internal/redact/redactor.h"
#include "internal/source/source.h"
#include "tests/command/command_fixtures.h"
#include "tests/deploy/fixtures.h"
#include "tests/testutil/archives.h"
#include "tests/testutil/caddy.h"
#include "tests/testutil/https_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/tls.h"

namespace dovevav::deploy_test {

inline constexpr char kSourceHost[] = "codeload.source.test";
inline constexpr char kSite[] = "shop.example.com";
inline constexpr char kSecret[] = "s3cret-value-that-must-never-show";

class DeployRig {
 public:
  // Starts Caddy and the tarball server and opens the stores over a temporary directory.
  // "" on success; otherwise why not (Caddy absent or not coming up: callers skip).
  std::string Start(const std::string& engine_socket, const std::string& network_mode = "") {
    std::string why;
    caddy = testutil::CaddyProcess::Start(&why);
    if (!caddy) return "no Caddy here: " + why;

    server = std::make_unique<testutil::HttpsServer>(ca.Issue({kSourceHost}, {"127.0.0.1"}));
    server->server().Get(R"(/src/(\w+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lock(mu_);
                           auto it = tarballs_.find(req.matches[1]);
                           if (it == tarballs_.end()) {
                             res.status = 404;
                             return;
                           }
                           res.set_content(it->second, "application/gzip");
                         });
    // Without it the server's small writes wait for the client's delayed ACK (40 ms a
    // download on loopback), which is the test server's time, not the agent's.
    server->server().set_tcp_nodelay(true);
    server->Start();
    transport = std::make_shared<source::Transport>();
    transport->root_ca_pem = ca.cert_pem();
    transport->helper = DOVEVAV_SOURCE_HELPER_TEST;
    transport->resolve.push_back(std::string(kSourceHost) + ":" + std::to_string(server->port()) +
                                 ":127.0.0.1");

    auto id = identity::Identity::Generate();
    if (!id.ok()) return "identity: " + id.error().Message();
    identity = std::make_shared<identity::Identity>(std::move(*id));
    redactor = std::make_shared<redact::Redactor>();

    docker::ClientOptions dopts;
    dopts.socket = engine_socket;
    auto client = docker::Client::New(dopts);
    if (!client.ok()) return "engine client: " + client.error().Message();
    docker = std::move(*client);
    network_mode_ = network_mode;

    proxy::RouterOptions ro;
    ro.admin_url = caddy->AdminURL();
    ro.listen.listen = {"127.0.0.1:" + std::to_string(caddy->http_port())};
    ro.listen.http_port = caddy->http_port();
    ro.fs = fs;
    router = proxy::Router::New(dir.Join("data/caddy"), ro);
    return Reopen();
  }

  // The executor first (it may still run commands), then the journal.
  ~DeployRig() { Close(); }
  void Close() {
    executor.reset();
    journal.reset();
  }

  // A fresh journal, stores and executor over the same directories, as after a restart.
  std::string Reopen() {
    Close();
    journal::Options jo;
    jo.fs = fs;
    auto j = journal::Journal::Open(dir.Join("state/commands"), jo);
    if (!j.ok()) return "journal: " + j.error().Message();
    journal = std::move(*j);
    auto st = appstate::Store::Open(dir.Join("state/state/apps"), appstate::Options{fs, nullptr});
    if (!st.ok()) return "application state: " + st.error().Message();
    apps = std::move(*st);
    deps = command::Deps{};
    deps.Docker = docker;
    deps.Identity = identity;
    deps.Redactor = redactor;
    deps.Log = logs.logger();
    config::Config layout;
    layout.StateDir = dir.Join("state");
    layout.RuntimeDir = dir.Join("run");
    layout.DataDir = dir.Join("data");
    deps.Layout = layout.DiskLayout();
    deps.Apps = apps;
    deps.AppEnv = std::make_shared<appenv::Store>(dir.Join("state/secrets"), dir.Join("run/env"),
                                                  identity, redactor, fs);
    deps.Router = router;
    deps.SourceTransport = transport;
    deps.ContainerNetworkMode = network_mode_;
    deps.LiveApplicationFn =
        [apps = apps](const std::string& id) -> std::optional<command::LiveApplication> {
      auto st = apps->Load(id);
      if (!st.ok()) return std::nullopt;
      return command::LiveApplication{st->ActiveColor, st->ContainerPort};
    };
    registry = std::make_unique<command::Registry>();
    deploy::RegisterDeploy(*registry);
    dispatch::RegisterContainerCommands(*registry);
    executor = std::make_unique<dispatch::Executor>(
        journal.get(), deps, 2, dispatch::ExecutorOptions{nullptr, registry.get()});
    return "";
  }

  // Serves `files` (paths under the archive's top directory "repo/") as tarball `name`: its
  // download URL.
  std::string Source(const std::string& name, const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> entries;
    for (const auto& [path, content] : files) entries["repo/" + path] = content;
    std::lock_guard lock(mu_);
    tarballs_[name] = testutil::tar::TarGzOfFiles(entries);
    return "https://" + std::string(kSourceHost) + ":" + std::to_string(server->port()) + "/src/" +
           name;
  }

  // A valid payload for deployment `dep` of the tarball at `url`: port 8080, one replica,
  // MODE=live and the sealed API_KEY=kSecret, an HTTP check of "/" every second for up to
  // 10 s, routing kSite over HTTP, blue/green with one second of drain.
  base::Json PayloadJson(const std::string& dep, const std::string& url) const {
    auto sealed = identity::SealSecret(identity->EncryptionPublic(), kSecret);
    base::Json j = ValidPayloadJson();
    j["deploymentId"] = dep;
    j["source"]["tarballUrl"] = url;
    j["runtime"] = base::Json::parse(R"({"port": 8080, "replicas": 1,
        "resources": {"cpuLimit": 0.5, "memoryLimitBytes": 268435456},
        "restartPolicy": "unless-stopped"})");
    j["environment"] = base::Json::array(
        {base::Json{{"key", "MODE"}, {"secret", false}, {"value", "live"}},
         base::Json{{"key", "API_KEY"},
                    {"secret", true},
                    {"value", sealed.ok() ? base::Json::parse(protocol::ToJson(*sealed).dump())
                                          : base::Json("unsealable")}}});
    j["healthCheck"] = base::Json::parse(R"({"type": "http", "path": "/", "intervalSeconds": 1,
        "timeoutSeconds": 1, "retries": 1, "gracePeriodSeconds": 10})");
    j["routing"] = base::Json{{"hostnames", {kSite}}, {"forceHttps", false}};
    j["strategy"] = base::Json{{"kind", "blue_green"}, {"drainSeconds", 1}};
    return j;
  }

  // Runs command `cmd` with `payload` through the executor: its result, or why there is none.
  base::Result<protocol::ResultPayload> Deploy(const std::string& cmd, const base::Json& payload) {
    return Run(cmd, std::string(protocol::kCmdApplicationDeploy), payload);
  }
  // Runs command `cmd` of any registered type on the application.
  base::Result<protocol::ResultPayload> Run(const std::string& cmd, const std::string& type,
                                            const base::Json& payload) {
    protocol::CommandEnvelope env = journal::fixtures::MakeEnvelope(cmd, type, kApp);
    env.Payload = payload.dump();
    env.TimeoutSeconds = 120;
    auto out = executor->Run(base::Context::Background(), "signed:" + cmd, env);
    if (!out.ok()) return out.error();
    if (!out->Result) return base::Error::New("the executor returned no result");
    return *out->Result;
  }

  // GET / through Caddy with the site's host name: the status and the body (-1: no answer).
  std::pair<int, std::string> ViaCaddy() const { return caddy->Get(kSite); }

  testutil::TempDir dir;
  // The file layer of the journal and the stores (set before Start): the real one when null.
  fsutil::FileSystem* fs = nullptr;
  std::unique_ptr<testutil::CaddyProcess> caddy;
  testutil::TestCA ca;
  std::unique_ptr<testutil::HttpsServer> server;
  std::shared_ptr<source::Transport> transport;
  std::shared_ptr<identity::Identity> identity;
  std::shared_ptr<redact::Redactor> redactor;
  std::shared_ptr<docker::Client> docker;
  std::shared_ptr<proxy::Router> router;
  std::shared_ptr<appstate::Store> apps;
  command::fixtures::LogCapture logs;
  command::Deps deps;
  std::unique_ptr<command::Registry> registry;
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<dispatch::Executor> executor;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tarballs_;
  std::string network_mode_;
};

}  // namespace dovevav::deploy_test
