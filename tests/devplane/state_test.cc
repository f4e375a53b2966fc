// The state directory, the control plane's keys and signatures against reference values, and
// the command hand-over from the command line to a running server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/json.h"
#include "internal/identity/verifier.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/stream.h"
#include "tests/devplane/fixture.h"
#include "tools/devplane/handoff.h"
#include "tools/devplane/keys.h"

namespace dovevav::devplane {
namespace {

using testutil::FileMode;
using testutil::ReadFileOrEmpty;
using testutil::TempDir;
using testutil::WriteFile;

// Every call reads and parses the file again, so a test can keep its own copy. The "ed25519"
// section holds one key pair in several encodings, and "requestSigning" is an array of signed
// requests made with that same key.
base::Json Vectors() {
  return *base::ParseJson(ReadFileOrEmpty(testutil::TestData("crypto-vectors.json")));
}

TEST(StateDir, InitCreatesOnceWithPrivateModes) {
  TempDir tmp;
  const std::string dir = tmp.Join("cp");
  auto first = InitDir(dir);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The comparison depends on order: InitDir reports files in the order given here, and the third
  // run below keeps that order for the two files it writes.
  EXPECT_EQ(first->created,
            (std::vector<std::string>{"ca.pem", "ca.key", "server.pem", "server.key", "signing.key",
                                      "enrollment.token"}));
  // Both directories must be 0700 and the four secret files 0600. The certificates are left out of
  // the loop because they hold nothing private.
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(PathIn(dir, kOutgoingDir)), 0700);
  for (auto name : {kCAKeyFile, kServerKeyFile, kSigningKeyFile, kEnrollmentTokenFile}) {
    EXPECT_EQ(FileMode(PathIn(dir, name)), 0600) << name;
  }
  // The file ends in a line feed that the reported token does not have. Code that reads the token
  // back has to strip it, or the second run would report a different value.
  EXPECT_EQ(ReadFileOrEmpty(PathIn(dir, kEnrollmentTokenFile)), first->enrollment_token + "\n");

  // The contents are saved before the second run, so a silent rewrite would show even if `created`
  // came back empty.
  const std::string signing = ReadFileOrEmpty(PathIn(dir, kSigningKeyFile));
  const std::string server_cert = ReadFileOrEmpty(PathIn(dir, kServerCertFile));
  auto second = InitDir(dir);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->created.empty());
  EXPECT_EQ(second->trusted_key, first->trusted_key);
  EXPECT_EQ(second->enrollment_token, first->enrollment_token);
  EXPECT_EQ(ReadFileOrEmpty(PathIn(dir, kSigningKeyFile)), signing);
  EXPECT_EQ(ReadFileOrEmpty(PathIn(dir, kServerCertFile)), server_cert);

  // A lost server certificate is issued again by the same CA.
  ASSERT_EQ(::unlink(PathIn(dir, kServerCertFile).c_str()), 0);
  // Only server.pem was removed, yet server.key is reported too: certificate and key are issued as
  // a pair, while the CA, the signing key and the token stay as they are.
  auto third = InitDir(dir);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(third->created, (std::vector<std::string>{"server.pem", "server.key"}));
  EXPECT_TRUE(LoadMaterial(dir).ok());

  // A directory others can enter is refused: it holds private keys.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // The files are complete and loaded a moment ago, so the directory's mode alone causes this
  // refusal. The message gives the mode in octal without a leading zero.
  auto open = InitDir(dir);
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.error().Message().find("mode 755 lets others in"), std::string::npos)
      << open.error().Message();
  EXPECT_FALSE(LoadMaterial(dir).ok());
}

TEST(Keys, SigningKeyMatchesReferenceValues) {
  const base::Json v = Vectors()["ed25519"];
  auto seed = base::DecodeHex(v["seedHex"].get<std::string>());
  ASSERT_TRUE(seed.ok());
  auto key = SigningKey::FromSeed(*seed);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->PublicBase64(), v["publicKeyBase64"].get<std::string>());
  // The PEM is compared as text, so line breaks and encoding must match the reference exactly, not
  // just the key inside.
  EXPECT_EQ(*key->PEM(), v["pkcs8Pem"].get<std::string>());
  // The way back: loading the PEM must give the same public key as deriving it from the seed.
  auto again = SigningKey::FromPEM(v["pkcs8Pem"].get<std::string>());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Public(), key->Public());
  EXPECT_FALSE(SigningKey::FromPEM("not pem").ok());

  // The agent's text form of its key (base64 SubjectPublicKeyInfo) decodes to the same key.
  auto agent = ParseAgentPublicKey(v["spkiDerBase64"].get<std::string>());
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  EXPECT_EQ(*agent, key->Public());
  // The raw key is good base64, but it lacks the SubjectPublicKeyInfo wrapper, so decoding the
  // text is not enough to pass. The "***" below already fails as base64.
  EXPECT_FALSE(ParseAgentPublicKey(v["publicKeyBase64"].get<std::string>()).ok());  // raw bytes
  EXPECT_FALSE(ParseAgentPublicKey("***").ok());

  // With a fixed seed, the directory's key is the one a test build of the agent trusts.
  TempDir tmp;
  InitOptions opts;
  // Without a seed each new directory would get its own random key. With it, trusted_key can be
  // compared to a constant from the reference file.
  opts.signing_seed = *seed;
  auto report = InitDir(tmp.Join("cp"), opts);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->trusted_key, v["publicKeyBase64"].get<std::string>());
}

TEST(Keys, RequestSignaturesVerifyAsTheAgentMakesThem) {
  const base::Json v = Vectors();
  auto key = ParseAgentPublicKey(v["ed25519"]["spkiDerBase64"].get<std::string>());
  ASSERT_TRUE(key.ok());
  // Each request is checked once as recorded, then four more times with one thing altered, so each
  // refusal points to the altered part.
  for (const auto& r : v["requestSigning"]) {
    const std::string method = r["method"], path = r["path"], nonce = r["nonce"];
    const int64_t ts = r["timestamp"];
    const std::string body = *base::DecodeBase64(r["bodyBase64"].get<std::string>());
    const std::string sig = r["signatureHeader"];
    SCOPED_TRACE(path);
    EXPECT_TRUE(VerifyRequestSignature(*key, method, path, ts, nonce, body, sig).ok());
    EXPECT_FALSE(VerifyRequestSignature(*key, method, path, ts + 1, nonce, body, sig).ok());
    // A single added space must break the signature: the body is signed byte for byte, with no
    // trimming or JSON normalisation.
    EXPECT_FALSE(VerifyRequestSignature(*key, method, path, ts, nonce, body + " ", sig).ok());
    // substr(3) drops the three-character version prefix, so the signature itself stays right and
    // only its version label is wrong.
    EXPECT_FALSE(
        VerifyRequestSignature(*key, method, path, ts, nonce, body, "v2=" + sig.substr(3)).ok());
    // "AAAA" decodes to three zero bytes, far short of the 64 an Ed25519 signature has. It must
    // give an error, not a read past its end.
    EXPECT_FALSE(VerifyRequestSignature(*key, method, path, ts, nonce, body, "v1=AAAA").ok());
  }
}

TEST(StateDir, TailLines) {
  TempDir tmp;
  const std::string path = tmp.Join("x.jsonl");
  // The file does not exist yet. That counts as no lines, not as an error, so a log nobody has
  // written to can be tailed.
  EXPECT_TRUE(TailLines(path, 3)->empty());
  // Lines long enough that the last ones straddle the 64 KiB read blocks.
  std::string content;
  // Each line is 1 + 30000 + 1 = 30002 bytes. The last three make 90006, more than one block of
  // 65536, so one read cannot hold them and the pieces have to be joined.
  for (int i = 0; i < 10; ++i) content += std::to_string(i) + std::string(30000, 'x') + "\n";
  WriteFile(path, content);
  auto last = TailLines(path, 3);
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 3u);
  // The digit followed by the first filler character shows that the line was cut at its true
  // start. A line joined wrongly at a block edge would begin with "xx".
  EXPECT_EQ((*last)[0].substr(0, 2), "7x");
  EXPECT_EQ((*last)[2].substr(0, 2), "9x");
  // Asking for more lines than there are gives all ten, with no empty entry for the line feed at
  // the end of the file.
  EXPECT_EQ(TailLines(path, 100)->size(), 10u);
  WriteFile(path, "a\nb");  // a last line without its line feed still counts
  EXPECT_EQ(*TailLines(path, 5), (std::vector<std::string>{"a", "b"}));
}

TEST(Commands, BuildAppliesTheControlPlaneDefaults) {
  AgentRecord agent;
  agent.AgentID = protocol::NewID("agt");
  agent.HarbrixID = protocol::NewID("hx");
  base::FakeClock clock;
  struct Case {
    std::string type, payload;
    std::string resource;
    int64_t timeout;
  };
  // The resource key depends on type and payload: an applicationId gives "app:" plus the id, a
  // stop naming just a container falls back to the command type, and a reboot takes "system". The
  // spaces around the second payload are there for the trimming check below.
  const Case cases[] = {
      {"application.deploy", R"({"applicationId":"app_1"})", "app:app_1", 900},
      {"container.stop", R"( {"containerName":"x"} )", "container.stop", 120},
      {"system.reboot", "{}", "system", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CommandOrder order;
    order.type = c.type;
    order.payload = c.payload;
    auto env = BuildCommand(order, agent, clock);
    ASSERT_TRUE(env.ok()) << env.error().Message();
    EXPECT_TRUE(env->Validate().ok()) << env->Validate().Message();
    EXPECT_EQ(env->ResourceKey, c.resource);
    EXPECT_EQ(env->TimeoutSeconds, c.timeout);
    EXPECT_EQ(env->Payload, protocol::TrimJsonSpace(c.payload));
    EXPECT_EQ(env->IssuedAt, protocol::FormatTime(clock.Now()));
    // The expiry is ten minutes after the issue time in all three cases, whether the time-out is
    // 120 or 900 s. The fake clock lets both times be compared as exact text.
    EXPECT_EQ(env->ExpiresAt, protocol::FormatTime(clock.Now() + 10min));
    EXPECT_EQ(env->Attempt, 1);
  }
  CommandOrder unknown;
  unknown.type = "made.up";
  EXPECT_EQ(BuildCommand(unknown, agent, clock).error().Message(),
            "command type \"made.up\" is not in the catalogue: give a timeout");
  // The unknown type itself is no obstacle. What was lacking is a default time-out, so the same
  // order passes once it brings its own.
  unknown.timeout_seconds = 30;
  EXPECT_TRUE(BuildCommand(unknown, agent, clock).ok());
  CommandOrder bad_payload;
  bad_payload.type = "health.check";
  // The object is never closed, so this is not JSON, and BuildCommand returns an error instead of
  // an envelope.
  bad_payload.payload = "{";
  EXPECT_FALSE(BuildCommand(bad_payload, agent, clock).ok());
}

// What `send` does, against a running server: the frame goes through DIR/outgoing to the
// agent's stream, and the result is followed in results.jsonl.
TEST_F(DevplaneTest, HandOverThroughTheStateDirectory) {
  CommandOrder order;
  order.type = "telemetry.request";
  // A command is addressed to an agent, and none is recorded before Enroll(), so the hand-over
  // stops here.
  auto none = HandOverCommand(dir_.path(), order, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no agent has enrolled with " + dir_.path() + " yet");

  Enroll();
  auto resp = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(resp.ok());
  transport::StreamReader reader(ctx_, *resp, 10s);
  // The server's greeting comes first on the stream. It has to be read off here, or the next
  // reader.Next() would return it in place of the command.
  ASSERT_EQ(transport::DecodeControl(reader.Next()->Data).value_or(""), "hello.ack");
  auto trusted = identity::Verifier::FromKeyList(server_->TrustedKey());
  ASSERT_TRUE(trusted.ok());

  // Taken before the command is handed over, so a result written at any later moment lies beyond
  // the offset and FollowResult cannot miss it.
  const off_t offset = ResultsOffset(dir_.path());
  auto env = HandOverCommand(dir_.path(), order, false);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto frame = reader.Next();
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  auto cmd = trusted->OpenCommandFrame(frame->Data);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->CommandID, env->CommandID);

  // With the last argument true the frame is still delivered, but it does not verify against the
  // server's key. The refusal comes from the receiving side's verifier, not from the server.
  auto forged = HandOverCommand(dir_.path(), order, true);
  ASSERT_TRUE(forged.ok());
  frame = reader.Next();
  ASSERT_TRUE(frame.ok());
  EXPECT_FALSE(trusted->OpenCommandFrame(frame->Data).ok());

  // A file that is not a frame is set aside, not retried.
  const std::string junk = PathIn(PathIn(dir_.path(), kOutgoingDir), "junk.json");
  WriteFile(junk, "{not json", 0600);
  // The running server picks the file up in its own time, so this polls for up to 200 × 10 ms = 2
  // s and stops as soon as the file is gone.
  for (int i = 0; i < 200 && testutil::Exists(junk); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(testutil::Exists(junk));
  EXPECT_TRUE(testutil::Exists(junk + ".bad"));

  // No result has been sent yet, so a wait of 0 ms ends in the time-out message, which gives the
  // limit in whole seconds.
  EXPECT_EQ(FollowResult(dir_.path(), env->CommandID, offset, 0ms).error().Message(),
            "no result for " + env->CommandID + " within 0 s");
  protocol::ResultPayload r;
  // The command id is what ties this result to the order: FollowResult looks for it among the
  // lines after the offset.
  r.CommandID = env->CommandID;
  r.Status = "succeeded";
  r.Attempt = 1;
  auto result = *protocol::NewEnvelope(protocol::kMsgCommandResult, enrolled_.AgentID, "", r);
  ASSERT_TRUE(client_->SendMessages(ctx_, {result}).ok());
  // The offset is the one from before the hand-over. The 5 s leave the server time to write the
  // result it has just received.
  auto followed = FollowResult(dir_.path(), env->CommandID, offset, 5s);
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(*followed, result.Payload);
}

}  // namespace
}  // namespace dovevav::devplane
