// The control plane's agent API, exercised with the agent's own client: enrollment, request
// authentication, the event stream and long poll, batches and their acknowledgements.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/identity/verifier.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/ids.h"
#include "internal/protocol/timestamp.h"
#include "internal/transport/stream.h"
#include "tests/devplane/fixture.h"
#include "tools/devplane/agents.h"

namespace dovevav::devplane {
namespace {

using testutil::FileMode;
using testutil::ReadFileOrEmpty;

// Reads frames until one that is not a ping.
base::Result<transport::Frame> NextNonPing(transport::StreamReader& reader) {
  // A ping may arrive between two frames a test cares about, so tests that expect a particular
  // frame read through this helper. It sets no limit of its own: it ends at the first other frame,
  // or at the first error from the reader, which is handed back unchanged.
  for (;;) {
    auto f = reader.Next();
    if (!f.ok()) return f;
    // A control frame that cannot be decoded yields "" here, so it counts as not a ping and
    // reaches the caller instead of being dropped.
    if (f->Event == "control" && transport::DecodeControl(f->Data).value_or("") == "ping") {
      continue;
    }
    return f;
  }
}

// Builds a well-formed result for a succeeded command. A test that needs the same message twice
// must resend the same envelope, since the server's answers are matched by envelope ID.
protocol::Envelope ResultEnvelope(const std::string& agent_id, const std::string& command_id) {
  protocol::ResultPayload r;
  r.CommandID = command_id;
  r.Status = std::string(protocol::kStatusSucceeded);
  r.StartedAt = "2026-01-01T00:00:00.000Z";
  r.FinishedAt = "2026-01-01T00:00:01.000Z";
  // Agrees with the two times above, which lie one second apart.
  r.DurationMs = 1000;
  r.Attempt = 1;
  return *protocol::NewEnvelope(protocol::kMsgCommandResult, agent_id, "", r);
}

// Follows one enrollment token from its first use to its refusal, then shows the two ways of
// getting a new one: asking the running server, and running init again on the same directory.
TEST_F(DevplaneTest, EnrollmentIsOneTime) {
  Enroll();
  EXPECT_TRUE(protocol::ValidateID("agt", enrolled_.AgentID).ok());
  EXPECT_TRUE(protocol::ValidateID("hx", enrolled_.HarbrixID).ok());
  EXPECT_FALSE(enrolled_.AgentToken.IsEmpty());
  EXPECT_EQ(enrolled_.ProtocolVersion, "1.0");
  EXPECT_EQ(enrolled_.StreamURL, server_->URL() + "/api/agent/v1/stream");

  // The directory records the agent and a digest of its token, never the token itself.
  const std::string agents = ReadFileOrEmpty(PathIn(dir_.path(), kAgentsFile));
  // The three searches belong together: the ID must be in the file, the plain token must not, and
  // the token's digest must be there to check later requests against.
  EXPECT_NE(agents.find(enrolled_.AgentID), std::string::npos);
  EXPECT_EQ(agents.find(enrolled_.AgentToken.Reveal()), std::string::npos);
  EXPECT_NE(agents.find(TokenDigest(enrolled_.AgentToken.Reveal())), std::string::npos);
  // Readable and writable by the owner alone.
  EXPECT_EQ(FileMode(PathIn(dir_.path(), kAgentsFile)), 0600);
  // Must hold before the next line reads through the returned value.
  ASSERT_TRUE(server_->LatestAgent());
  EXPECT_EQ(server_->LatestAgent()->AgentID, enrolled_.AgentID);

  // The same token again: 409, which the agent treats as final. An unknown one: 401.
  const identity::Identity other = MustIdentity(0x21);
  // Enroll() has already used this token. The key pair is new (seeds 0x21 and 0x22, against the
  // fixture's 0x11 and 0x12), so the refusal is about the token and not about a key that is
  // already enrolled.
  auto again = client_->Enroll(ctx_, report_.enrollment_token, Payload(other));
  ASSERT_FALSE(again.ok());
  // StatusOf gives status 0 and the message text when the error is not an HTTP one, so a
  // connection failure shows up here as a readable mismatch.
  EXPECT_EQ(StatusOf(again.error()), std::make_pair(409, std::string("enrollment_token_consumed")));
  auto unknown = client_->Enroll(ctx_, "hxe_not-a-token", Payload(other));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(StatusOf(unknown.error()),
            std::make_pair(401, std::string("invalid_enrollment_token")));

  // A token issued later enrols a second agent; init replaces the used token in the file.
  auto second = client_->Enroll(ctx_, server_->IssueEnrollmentToken(), Payload(other));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_NE(second->AgentID, enrolled_.AgentID);
  // Runs on the directory of a live server. `report_` still holds the first token, which is what
  // the new one is compared with.
  auto reinit = InitDir(dir_.path());
  ASSERT_TRUE(reinit.ok()) << reinit.error().Message();
  EXPECT_NE(reinit->enrollment_token, report_.enrollment_token);
  // Only the token file is made anew; the other files of the directory, such as its keys, are not
  // reported as created again.
  EXPECT_EQ(reinit->created, std::vector<std::string>{"enrollment.token"});
  // This token did not exist when the server started, so the call succeeds only if the running
  // server notices the token that init wrote to the directory.
  EXPECT_TRUE(client_->Enroll(ctx_, reinit->enrollment_token, Payload(MustIdentity(0x31))).ok());
}

TEST_F(DevplaneTest, MalformedEnrollmentIsRefusedWithoutUsingTheToken) {
  // Enroll() is not used for the setup because it would consume the token that the bad attempts
  // have to present.
  StartServer();
  client_ = NewAgentClient(id_, tokens_);
  struct Case {
    const char* name;
    // Changes one field of a payload that is otherwise valid, so a refusal can be put down to that
    // field.
    std::function<void(protocol::EnrollPayload&)> spoil;
  };
  // The inputs fail at different points: "%%%" is not base64 at all, 44 letters 'A' decode to 33
  // zero bytes, and "AAAA" decodes to 3.
  const Case cases[] = {
      {"signing key not base64", [](auto& p) { p.SigningPublicKey = "%%%"; }},
      {"signing key raw 32 bytes", [](auto& p) { p.SigningPublicKey = std::string(44, 'A'); }},
      {"encryption key short", [](auto& p) { p.EncryptionPublicKey = "AAAA"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::EnrollPayload p = Payload(id_);
    c.spoil(p);
    auto r = client_->Enroll(ctx_, report_.enrollment_token, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(StatusOf(r.error()), std::make_pair(400, std::string("invalid_request")));
  }
  // The token survived the bad attempts.
  EXPECT_TRUE(client_->Enroll(ctx_, report_.enrollment_token, Payload(id_)).ok());
}

// Starts from a request that is accepted, then spoils one thing at a time: the key, the clock, the
// bearer token. The count of refusals at the end depends on each refused call above it, so adding
// one changes the number.
TEST_F(DevplaneTest, SignedRequestsAreVerified) {
  Enroll();
  // An empty batch is enough here: it passes through authentication without needing any message to
  // be valid.
  auto ok = client_->SendMessages(ctx_, {});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();

  // A request signed by any key but the enrolled agent's is refused.
  Tokens same_token;
  // The second client carries the same bearer token and agent ID as the first, which leaves the
  // signing key as the one difference.
  same_token.Set(tokens_.Token());
  auto impostor = NewAgentClient(MustIdentity(0x41), same_token, enrolled_.AgentID);
  auto forged = impostor->SendMessages(ctx_, {});
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(StatusOf(forged.error()), std::make_pair(401, std::string("invalid_signature")));
  // Opening a stream goes through the same signature check as posting a batch.
  auto forged_stream = impostor->OpenStream(ctx_, false);
  ASSERT_FALSE(forged_stream.ok());
  EXPECT_EQ(StatusOf(forged_stream.error()).first, 401);

  // A correct signature with a timestamp six minutes off, either way.
  for (auto skew : {-6min, 6min}) {
    // The client stamps its requests from this clock while the server stays on real time, so the
    // skew appears as the difference between the two. The signature covers the shifted timestamp
    // and is therefore still correct.
    base::FakeClock clock(std::chrono::system_clock::now() + skew);
    client_->SetClock(clock);
    auto stale = client_->SendMessages(ctx_, {});
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(StatusOf(stale.error()), std::make_pair(401, std::string("stale_request")));
  }
  // Real time has to come back first; with the skew in place, the next request could be refused
  // for its timestamp and not for its token.
  client_->SetClock(base::RealClock());

  // A bearer token that is not the agent's.
  const std::string good = tokens_.Token();
  // `client_` reads its token from `tokens_` through a reference, so the change takes effect on
  // its next request without building a new client.
  tokens_.Set("hxa_wrong");
  auto wrong = client_->SendMessages(ctx_, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(StatusOf(wrong.error()), std::make_pair(401, std::string("unauthorized")));
  tokens_.Set(good);
  const size_t refusals = server_->Refusals().size();
  // One forged batch, one forged stream, two stale timestamps and one wrong bearer token. The
  // accepted calls add nothing.
  EXPECT_EQ(refusals, 5u);
}

// Uses SendRaw because the agent's client offers no way to reuse a nonce or to sign a body other
// than the one it sends.
TEST_F(DevplaneTest, ReplayedAndTamperedRequestsAreRefused) {
  Enroll();
  const std::string body = R"({"batchId":")" + protocol::NewID("msg") + R"(","messages":[]})";
  RawRequest r("/api/agent/v1/messages", body);
  // A fixed nonce lets the first case below repeat it. The other two cases leave the nonce empty,
  // so SendRaw draws a fresh one and they cannot be refused as replays.
  r.nonce = "AAAAAAAAAAAAAAAA";
  // Has to be accepted, since this is the use of the nonce that makes the next one a replay. As
  // `timestamp` is 0, SendRaw stamps and signs each sending anew, so the second copy is a current,
  // correctly signed request whose nonce alone is old.
  auto first = SendRaw(r, id_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;

  struct Case {
    const char* name;
    RawRequest request;
    std::string code;
  };
  RawRequest tampered(r.path, body);
  // The signature is computed over this text while `body` is what goes out, so the two no longer
  // match.
  tampered.signed_body = R"({"batchId":"msg_x","messages":[]})";
  RawRequest ancient(r.path, body);
  // Five seconds before the Unix epoch. Zero would not do, because SendRaw takes it to mean the
  // present time.
  ancient.timestamp = -5;
  const Case cases[] = {
      {"same nonce again", r, "replayed_request"},
      {"body changed after signing", tampered, "invalid_signature"},
      {"timestamp from long ago", ancient, "stale_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = SendRaw(c.request, id_);
    // The result is empty when no response arrived at all, so this guards the reads of `res`
    // below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    auto err = protocol::ParseMessage<protocol::ErrorBody>(res->body);
    ASSERT_TRUE(err.ok()) << res->body;
    EXPECT_EQ(err->Error.Code, c.code) << res->body;
    EXPECT_FALSE(err->Error.Message.empty());
  }
}

// Pins the exact wording of the errors, so a change to the parser's messages has to be made here
// too.
TEST_F(DevplaneTest, MalformedBatchGetsAClearError) {
  Enroll();
  // A valid ID, so that the last case gets past the batchId check and fails on `messages`.
  const std::string id = protocol::NewID("msg");
  struct Case {
    std::string body;
    std::string message;
  };
  // The bodies get a little further each time: not JSON, JSON but no object, no batchId, a batchId
  // without its prefix, and messages of the wrong kind. In "not json" the leading 'n' starts the
  // literal null, hence the complaint that 'o' stands where 'u' was expected.
  const Case cases[] = {
      {"not json", "malformed batch: invalid character 'o' in literal null (expecting 'u')"},
      {"[]", "malformed batch: expected a JSON object"},
      {R"({"messages":[]})", "malformed batch: batchId must be a string"},
      {R"({"batchId":"b1","messages":[]})",
       R"(malformed batch: batchId: id "b1": expected prefix "msg_")"},
      {R"({"batchId":")" + id + R"(","messages":{}})",
       "malformed batch: messages must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // SendRaw signs the malformed body exactly as sent, so the request passes authentication and
    // the answer is 400 from the batch parser, not 401.
    auto res = SendRaw(RawRequest("/api/agent/v1/messages", c.body), id_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto err = protocol::ParseMessage<protocol::ErrorBody>(res->body);
    ASSERT_TRUE(err.ok()) << res->body;
    EXPECT_EQ(err->Error.Code, "invalid_batch");
    EXPECT_EQ(err->Error.Message, c.message);
  }
  // The server is still serving.
  EXPECT_TRUE(client_->SendMessages(ctx_, {}).ok());
}

TEST_F(DevplaneTest, StreamDeliversHelloAckThenVerifiableCommands) {
  // Has to come before Enroll(), which starts a server with default options when there is none
  // yet. The value 15 is looked for again in the hello.ack.
  StartServer([](ServerOptions& o) { o.negotiated.HeartbeatIntervalSeconds = 15; });
  Enroll();
  // A command queued before the stream opens waits for it and is counted in the hello.ack.
  CommandOrder order;
  order.type = "telemetry.request";
  order.payload = R"({"reason":"test"})";
  auto env = server_->PushCommand(order);
  ASSERT_TRUE(env.ok()) << env.error().Message();

  auto resp = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // The last argument is the idle limit, so a frame that never comes fails the test after ten
  // seconds instead of hanging it.
  transport::StreamReader reader(ctx_, *resp, 10s);
  auto hello = NextNonPing(reader);
  ASSERT_TRUE(hello.ok()) << hello.error().Message();
  EXPECT_EQ(hello->Event, "control");
  auto ack = protocol::ParseMessage<protocol::HelloAck>(hello->Data);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->Type, "hello.ack");
  EXPECT_EQ(ack->ProtocolVersion, "1.0");
  EXPECT_TRUE(protocol::ParseTime(ack->ServerTime).ok());
  EXPECT_EQ(ack->Config.HeartbeatIntervalSeconds, 15);
  // The one command pushed before the stream was opened.
  EXPECT_EQ(ack->PendingCommandCount, 1);
  EXPECT_TRUE(server_->StreamOpen(enrolled_.AgentID));

  auto frame = NextNonPing(reader);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ(frame->Event, "command");
  auto trusted = identity::Verifier::FromKeyList(server_->TrustedKey());
  ASSERT_TRUE(trusted.ok());
  std::string signed_bytes;
  // Hands back the bytes that the signature covers. Comparing them with the envelope's own
  // serialization shows that the command arrived byte for byte as it was signed.
  auto cmd = trusted->OpenCommandFrame(frame->Data, &signed_bytes);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(signed_bytes, env->Marshal());
  EXPECT_EQ(cmd->CommandID, env->CommandID);
  EXPECT_EQ(cmd->AgentID, enrolled_.AgentID);
  EXPECT_EQ(cmd->HarbrixID, enrolled_.HarbrixID);
  EXPECT_EQ(cmd->TimeoutSeconds, 60);  // the catalogue's default for telemetry.request
  EXPECT_EQ(cmd->ResourceKey, "telemetry.request");
  EXPECT_EQ(cmd->Payload, R"({"reason":"test"})");
  // Any other key list refuses it.
  auto stranger =
      identity::Verifier::FromKeyList(base::EncodeBase64(std::string(32, '\x01')) + "," +
                                      base::EncodeBase64(std::string(32, '\x02')));
  // The list itself must parse, so that the error below can come only from checking the signature.
  // It holds two keys, separated by a comma, and neither one verifies the frame.
  ASSERT_TRUE(stranger.ok());
  EXPECT_EQ(stranger->OpenCommandFrame(frame->Data).error().Message(),
            "command signature does not verify against any trusted key");

  // A forged frame reaches the agent, and the trusted key list refuses it.
  auto forged = server_->PushForgedCommand(order);
  // The server queues the forged frame like a real one and the stream reader passes it on; it is
  // OpenCommandFrame that tells them apart.
  ASSERT_TRUE(forged.ok());
  frame = NextNonPing(reader);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->Event, "command");
  EXPECT_EQ(trusted->OpenCommandFrame(frame->Data).error().Message(),
            "command signature does not verify against any trusted key");

  // stream.close ends the stream after the frame.
  EXPECT_TRUE(server_->CloseStream(enrolled_.AgentID, "maintenance", 10));
  frame = NextNonPing(reader);
  ASSERT_TRUE(frame.ok());
  auto close = protocol::ParseMessage<protocol::StreamClose>(frame->Data);
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->Type, "stream.close");
  EXPECT_EQ(close->Reason, "maintenance");
  EXPECT_EQ(close->ReconnectAfterSeconds, 10);
  // Calls the reader directly, since the next event must be the end of the stream. An EOF shows
  // that the server closed the connection, which an idle timeout would not.
  auto end = reader.Next();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), transport::kErrEOF)) << end.error().Message();
}

TEST_F(DevplaneTest, BatchesAreRecordedAndResultsAcknowledged) {
  Enroll();
  auto resp = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(resp.ok());
  transport::StreamReader reader(ctx_, *resp, 10s);
  // The hello.ack is taken off the stream first, so that the next frame other than a ping is the
  // result's acknowledgement.
  ASSERT_EQ(transport::DecodeControl(NextNonPing(reader)->Data).value_or(""), "hello.ack");

  const std::string cmd = protocol::NewID("cmd");
  protocol::Envelope result = ResultEnvelope(enrolled_.AgentID, cmd);
  protocol::HeartbeatPayload hb;
  hb.AgentVersion = "9.9.9-test";
  // The agent ID is left empty here and the message is still accepted; `foreign` below names
  // another agent and is refused as a mismatch.
  protocol::Envelope beat = *protocol::NewEnvelope(protocol::kMsgAgentHeartbeat, "", "", hb);
  protocol::Envelope bad_id = beat;
  // Has the right prefix but not the form of a generated ID.
  bad_id.ID = "msg_nope";
  protocol::Envelope foreign = ResultEnvelope(protocol::NewID("agt"), protocol::NewID("cmd"));
  // NewEnvelopeRaw takes the type and the payload text as given, which lets the test send an
  // unknown type and, below, a result with its fields missing.
  protocol::Envelope unknown_type =
      protocol::NewEnvelopeRaw("agent.mystery", enrolled_.AgentID, "", "{}");
  protocol::Envelope bad_result =
      protocol::NewEnvelopeRaw("command.result", enrolled_.AgentID, "", R"({"commandId":"x"})");

  // Messages are judged one by one: the call succeeds although four of the six are refused, and
  // both lists in the answer keep the order of sending.
  auto br = client_->SendMessages(ctx_, {result, beat, bad_id, foreign, unknown_type, bad_result});
  ASSERT_TRUE(br.ok()) << br.error().Message();
  EXPECT_EQ(br->Accepted, (std::vector<std::string>{result.ID, beat.ID}));
  ASSERT_EQ(br->Rejected.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"msg_nope", "invalid_envelope"},
      {foreign.ID, "agent_mismatch"},
      {unknown_type.ID, "unsupported_message_type"},
      {bad_result.ID, "invalid_payload"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(br->Rejected[i].ID, want[i].first);
    EXPECT_EQ(br->Rejected[i].Code, want[i].second);
    EXPECT_TRUE(br->Rejected[i].Permanent);
  }
  EXPECT_TRUE(protocol::ParseTime(br->ServerTime).ok());

  // The result is acknowledged on the stream and recorded once, though sent twice.
  auto ack_frame = NextNonPing(reader);
  ASSERT_TRUE(ack_frame.ok());
  auto ack = protocol::ParseMessage<protocol::ResultAck>(ack_frame->Data);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->Type, "command.result_ack");
  EXPECT_EQ(ack->CommandID, cmd);
  EXPECT_TRUE(protocol::ParseTime(ack->ReceivedAt).ok());
  // The same envelope with the same ID, so this is a repeat and not a second result.
  ASSERT_TRUE(client_->SendMessages(ctx_, {result}).ok());
  auto got = server_->WaitResult(cmd, 5s);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Status, "succeeded");

  const std::string results = ReadFileOrEmpty(PathIn(dir_.path(), kResultsFile));
  // The file holds one record per line. A single newline therefore shows that neither the repeat
  // nor the two refused results were written.
  EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 1);
  // The payload is stored as it was received, so its exact text can be searched for.
  EXPECT_NE(results.find(R"("payload":)" + result.Payload), std::string::npos) << results;
  EXPECT_NE(ReadFileOrEmpty(PathIn(dir_.path(), kHeartbeatsFile)).find(beat.ID), std::string::npos);
  EXPECT_EQ(FileMode(PathIn(dir_.path(), kResultsFile)), 0600);
  // `bad_id` was a heartbeat as well, so a count of one shows that refused messages are not kept.
  EXPECT_EQ(server_->Messages("agent.heartbeat").size(), 1u);

  // Logs go to their own file.
  ASSERT_TRUE(client_->SendLogs(ctx_, {beat}).ok());
  EXPECT_NE(ReadFileOrEmpty(PathIn(dir_.path(), kLogsFile)).find(R"("type":"agent.heartbeat")"),
            std::string::npos);
}

// A result is acknowledged only once it is written: a failed write answers a passing
// rejection (the agent keeps it) and no "command.result_ack"; the next attempt is recorded.
TEST_F(DevplaneTest, AResultIsAcknowledgedOnlyAfterItsWriteSucceeded) {
  Enroll();
  const std::string path = PathIn(dir_.path(), kResultsFile);
  // Removing a file that does not exist is no error, so this works whether or not the server has
  // created it yet.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // appending to it fails
  const std::string cmd = protocol::NewID("cmd");
  protocol::Envelope result = ResultEnvelope(enrolled_.AgentID, cmd);
  auto br = client_->SendMessages(ctx_, {result});
  // The request as a whole succeeds; the failed write is reported only for the message it
  // concerns.
  ASSERT_TRUE(br.ok()) << br.error().Message();
  EXPECT_TRUE(br->Accepted.empty());
  ASSERT_EQ(br->Rejected.size(), 1u);
  EXPECT_EQ(br->Rejected[0].ID, result.ID);
  EXPECT_FALSE(br->Rejected[0].Permanent);
  // Nothing may remain in memory either. If the server remembered the message, the retry could be
  // taken for a duplicate and never reach the file.
  EXPECT_TRUE(server_->Messages("command.result").empty());

  // Works because the directory is still empty. The path is then free, and the server has to
  // create the file on its next write.
  std::filesystem::remove(path);
  br = client_->SendMessages(ctx_, {result});
  ASSERT_TRUE(br.ok()) << br.error().Message();
  EXPECT_EQ(br->Accepted, std::vector<std::string>{result.ID});
  EXPECT_NE(ReadFileOrEmpty(path).find(result.ID), std::string::npos);
  // The acknowledgement waits for the stream, and there is one.
  auto resp = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(resp.ok());
  transport::StreamReader reader(ctx_, *resp, 10s);
  // No stream was open when the result was accepted, so its acknowledgement was queued; the
  // hello.ack still comes ahead of it.
  ASSERT_EQ(transport::DecodeControl(NextNonPing(reader)->Data).value_or(""), "hello.ack");
  auto ack_frame = NextNonPing(reader);
  ASSERT_TRUE(ack_frame.ok());
  EXPECT_EQ(transport::DecodeControl(ack_frame->Data).value_or(""), "command.result_ack");
}

TEST_F(DevplaneTest, TokenRefreshReplacesTheTokenAndRevivesAnExpiredOne) {
  base::FakeClock clock(std::chrono::system_clock::now());
  StartServer([&](ServerOptions& o) {
    o.clock = &clock;
    // The token lives one hour and the clock moves on two, so it is an hour past its end when next
    // presented.
    o.token_ttl = 1h;
  });
  Enroll();
  // Client and server must share the clock. If only the server's moved, the client's timestamps
  // would be two hours off and could be refused as stale before the token's age mattered.
  client_->SetClock(clock);
  ASSERT_TRUE(client_->SendMessages(ctx_, {}).ok());

  clock.Advance(2h);
  auto expired = client_->SendMessages(ctx_, {});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(StatusOf(expired.error()), std::make_pair(401, std::string("token_expired")));

  // The refresh is signed by the agent's key, so it may present the expired token.
  const std::string old = tokens_.Token();
  auto fresh = client_->RefreshToken(ctx_);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_NE(fresh->AgentToken.Reveal(), old);
  // The new lifetime counts from the moment of the refresh: with the clock started at T, that is
  // T+2h, so the token ends at T+3h. The fake clock stands still between calls, which makes the
  // comparison exact once it is cut to the milliseconds of the wire format.
  EXPECT_EQ(*protocol::ParseTime(fresh->AgentTokenExpiresAt),
            std::chrono::time_point_cast<std::chrono::milliseconds>(clock.Now() + 1h));
  tokens_.Set(fresh->AgentToken.Reveal());
  EXPECT_TRUE(client_->SendMessages(ctx_, {}).ok());
  tokens_.Set(old);
  // The old token is by now both expired and replaced, so only the status is checked and not the
  // code.
  EXPECT_EQ(StatusOf(client_->SendMessages(ctx_, {}).error()).first, 401);
}

TEST_F(DevplaneTest, LongPollAnswersHelloAckAndQueuedFrames) {
  // Keeps the first poll short, as it finds nothing queued.
  StartServer([](ServerOptions& o) { o.long_poll_wait = 100ms; });
  Enroll();
  // Makes one long poll and parses its whole body. The lambda returns a value, so it cannot use
  // the ASSERT macros; on failure it gives back an empty list, and the size checks after each call
  // stop the test before a frame is indexed.
  auto read = [&]() -> std::vector<transport::Frame> {
    auto resp = client_->OpenStream(ctx_, true);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    auto frames = transport::ReadLongPoll(*resp->body);
    EXPECT_TRUE(frames.ok()) << frames.error().Message();
    return frames.ok() ? *frames : std::vector<transport::Frame>{};
  };
  auto frames = read();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Event, "control");
  EXPECT_EQ(transport::DecodeControl(frames[0].Data).value_or(""), "hello.ack");

  CommandOrder order;
  order.type = "health.check";
  auto env = server_->PushCommand(order);
  ASSERT_TRUE(env.ok());
  // The text is no valid JSON, and it arrives as a JSON string, quotes included, so a frame's data
  // can still be parsed as JSON.
  server_->PushFrame(enrolled_.AgentID, "control", "not json");
  frames = read();
  // The hello.ack, then the command and the pushed frame in the order they were queued. One poll
  // takes them all, which leaves nothing pending.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].Event, "command");
  auto trusted = identity::Verifier::FromKeyList(server_->TrustedKey());
  auto cmd = trusted->OpenCommandFrame(frames[1].Data);
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  EXPECT_EQ(cmd->CommandID, env->CommandID);
  EXPECT_EQ(frames[2].Data, R"("not json")");
  EXPECT_EQ(server_->Pending(enrolled_.AgentID), 0u);
}

TEST_F(DevplaneTest, InjectedFailuresAndSilence) {
  Enroll();
  // Fails the next two batch requests with status 429 and a retry delay of 7 seconds; the third
  // goes through again.
  server_->FailNext(Endpoint::kMessages, 2, 429, "", 7);
  for (int i = 0; i < 2; ++i) {
    auto r = client_->SendMessages(ctx_, {});
    ASSERT_FALSE(r.ok());
    const transport::HTTPError* h = transport::AsHTTPError(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->StatusCode, 429);
    EXPECT_EQ(h->RetryAfter, 7s);
  }
  EXPECT_TRUE(client_->SendMessages(ctx_, {}).ok());

  // The given body is sent as it stands, so the client finds the code "revoked" in it.
  server_->FailNext(Endpoint::kStream, 1, 403, R"({"error":{"code":"revoked","message":"no"}})");
  auto refused = client_->OpenStream(ctx_, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(StatusOf(refused.error()), std::make_pair(403, std::string("revoked")));

  // A silent control plane sends nothing, so the agent's idle watcher ends the stream.
  server_->SetSilent(true);
  auto resp = client_->OpenStream(ctx_, false);
  // Silence does not stop the stream from being opened. What is missing are the frames, even the
  // hello.ack, so the failure appears on the first read.
  ASSERT_TRUE(resp.ok());
  // A short limit, because this test has to wait for it to run out.
  transport::StreamReader reader(ctx_, *resp, 300ms);
  auto f = reader.Next();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), transport::kErrStreamIdleTimeout)) << f.error().Message();
}

TEST_F(DevplaneTest, PingsKeepAnIdleStreamAlive) {
  StartServer([](ServerOptions& o) { o.ping_interval = 50ms; });
  Enroll();
  auto resp = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(resp.ok());
  transport::StreamReader reader(ctx_, *resp, 10s);
  // Reads directly, not through NextNonPing: the pings are what is being tested, and the hello.ack
  // must come before the first of them.
  EXPECT_EQ(transport::DecodeControl(reader.Next()->Data).value_or(""), "hello.ack");
  for (int i = 0; i < 2; ++i) {
    auto f = reader.Next();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Event, "control");
    EXPECT_EQ(f->Data, R"({"type":"ping"})");
  }
}

TEST_F(DevplaneTest, AStreamTheAgentDroppedIsNoticedAndFramesWaitForTheNext) {
  StartServer([](ServerOptions& o) { o.ping_interval = 100ms; });
  Enroll();
  {
    auto resp = client_->OpenStream(ctx_, false);
    ASSERT_TRUE(resp.ok());
    transport::StreamReader reader(ctx_, *resp, 10s);
    // Reading the hello.ack first makes sure that the server has taken up the stream before its
    // state is asked for.
    ASSERT_TRUE(reader.Next().ok());
    EXPECT_TRUE(server_->StreamOpen(enrolled_.AgentID));
  }  // the agent hangs up
  // Waits up to five seconds (500 times 10 ms) and leaves as soon as the server sees the stream as
  // gone. The check after the loop tells that apart from running out of time.
  for (int i = 0; i < 500 && server_->StreamOpen(enrolled_.AgentID); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(server_->StreamOpen(enrolled_.AgentID));
  // The extra fields follow "type" in the frame, which is the order the exact comparison at the
  // end relies on.
  server_->PushControl(enrolled_.AgentID, "command.cancel", {{"targetCommandId", "cmd_x"}});
  EXPECT_EQ(server_->Pending(enrolled_.AgentID), 1u);

  auto resp = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(resp.ok());
  // Counts the streams opened since the server started, so the dropped one is the first and this
  // is the second.
  EXPECT_TRUE(server_->WaitStreamsOpened(2, 5s));
  transport::StreamReader reader(ctx_, *resp, 10s);
  EXPECT_EQ(transport::DecodeControl(reader.Next()->Data).value_or(""), "hello.ack");
  auto f = NextNonPing(reader);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Data, R"({"type":"command.cancel","targetCommandId":"cmd_x"})");
}

TEST_F(DevplaneTest, ANewerStreamReplacesTheOlderOne) {
  Enroll();
  auto first = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(first.ok());
  transport::StreamReader r1(ctx_, *first, 10s);
  ASSERT_TRUE(r1.Next().ok());  // hello.ack
  // Opened for the same agent while the first response is still held, so it is the server that
  // ends the older stream and not the client.
  auto second = client_->OpenStream(ctx_, false);
  ASSERT_TRUE(second.ok());
  transport::StreamReader r2(ctx_, *second, 10s);
  ASSERT_TRUE(r2.Next().ok());   // hello.ack
  EXPECT_FALSE(r1.Next().ok());  // the first stream ended
  server_->PushControl(enrolled_.AgentID, "token.expiring");
  auto f = r2.Next();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Data, R"({"type":"token.expiring"})");
  // A count of openings, not of streams now open: the replaced one is still included.
  EXPECT_EQ(server_->StreamsOpened(), 2);
}

}  // namespace
}  // namespace dovevav::devplane
