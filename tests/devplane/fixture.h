// A development control plane on loopback and an agent-side client of it: the fixture of the
// control plane's tests. The client is the agent's own transport::Client, so what passes
// here is what the agent sends.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/identity/identity.h"
#include "internal/identity/signing.h"
#include "internal/protocol/catalog.h"
#include "internal/transport/client.h"
#include "tests/testutil/testutil.h"
#include "tools/devplane/server.h"
#include "tools/devplane/state.h"

namespace dovevav::devplane {

using namespace std::chrono_literals;

struct Tokens : transport::TokenSource {
  std::string Token() const override {
    std::lock_guard lock(mu);
    return token;
  }
  void Set(std::string t) {
    std::lock_guard lock(mu);
    token = std::move(t);
  }
  mutable std::mutex mu;
  std::string token;
};

inline identity::Identity MustIdentity(char seed) {
  return *identity::Identity::FromPrivateKeys(std::string(32, seed), std::string(32, seed + 1));
}

class DevplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto report = InitDir(dir_.path());
    ASSERT_TRUE(report.ok()) << report.error().Message();
    report_ = *report;
  }

  // Starts the server; `tune` may adjust the options first.
  void StartServer(const std::function<void(ServerOptions&)>& tune = nullptr) {
    ServerOptions opts;
    opts.dir = dir_.path();
    opts.outgoing_poll = 20ms;
    if (tune) tune(opts);
    auto s = Server::Start(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  std::unique_ptr<transport::Client> NewAgentClient(const identity::Identity& id, Tokens& tokens,
                                                    const std::string& agent_id = "") {
    auto c = transport::NewClient(server_->URL(), agent_id, "9.9.9-test", id, tokens, 5s,
                                  server_->ca_pem());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  protocol::EnrollPayload Payload(const identity::Identity& id) {
    protocol::EnrollPayload p;
    p.AgentVersion = "9.9.9-test";
    p.ProtocolVersions = {"1.0"};
    p.SigningPublicKey = *id.SigningPublicKeyBase64();
    p.EncryptionPublicKey = id.EncryptionPublicKeyBase64();
    p.Host.Hostname = "test-host";
    p.Capabilities = protocol::DefaultCapabilities();
    return p;
  }

  // Starts the server (when not started) and enrols the fixture's agent with the
  // directory's token.
  void Enroll() {
    if (!server_) StartServer();
    client_ = NewAgentClient(id_, tokens_);
    ASSERT_TRUE(client_);
    auto resp = client_->Enroll(ctx_, report_.enrollment_token, Payload(id_));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    enrolled_ = *resp;
    tokens_.Set(resp->AgentToken.Reveal());
    client_->SetAgentID(resp->AgentID);
  }

  // A request signed as the client signs, sent by a plain HTTPS client, so tests can replay,
  // tamper with or malform what the agent's client would never send.
  struct RawRequest {
    RawRequest(std::string p, std::string b) : path(std::move(p)), body(std::move(b)) {}
    std::string method = "POST";
    std::string path;
    std::string body;
    std::string signed_body;  // what the signature covers; `body` when unset
    int64_t timestamp = 0;    // now when 0
    std::string nonce;        // a fresh one when empty
  };
  httplib::Result SendRaw(const RawRequest& r, const identity::Identity& signer) {
    httplib::SSLClient cli("127.0.0.1", server_->port());
    cli.set_ca_cert_path(PathIn(dir_.path(), kCACertFile).c_str());
    cli.enable_server_certificate_verification(true);
    const int64_t ts = r.timestamp != 0 ? r.timestamp
                                        : std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
    const std::string nonce = r.nonce.empty() ? *identity::NewNonce() : r.nonce;
    const std::string& covered = r.signed_body.empty() ? r.body : r.signed_body;
    httplib::Headers h{
        {"Authorization", "Bearer " + tokens_.Token()},
        {"X-DO-Vevav-Id", enrolled_.AgentID},
        {"X-HX-Protocol-Version", "1.0"},
        {"X-HX-Timestamp", std::to_string(ts)},
        {"X-HX-Nonce", nonce},
        {"X-HX-Signature", signer.SignRequest(r.method, r.path, ts, nonce, covered)},
    };
    if (r.method == "GET") return cli.Get(r.path.c_str(), h);
    return cli.Post(r.path.c_str(), h, r.body, "application/json");
  }

  testutil::TempDir dir_;
  InitReport report_;
  std::unique_ptr<Server> server_;
  identity::Identity id_ = MustIdentity(0x11);
  Tokens tokens_;
  std::unique_ptr<transport::Client> client_;
  protocol::EnrollResponse enrolled_;
  base::Context ctx_ = base::Context::Background();
};

// The HTTP status and error code of a failed client call.
inline std::pair<int, std::string> StatusOf(const base::Error& err) {
  const transport::HTTPError* h = transport::AsHTTPError(err);
  if (h == nullptr) return {0, err.Message()};
  return {h->StatusCode, h->Code};
}

}  // namespace dovevav::devplane
