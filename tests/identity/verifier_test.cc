/*
 * Tests how a Verifier is built from a comma-separated list of base64 public keys, and how it
 * turns a frame, a JSON object with base64 sig and env members, into a command envelope. Frames
 * come from two sources: the reference vector, signed ahead of time, and key pairs generated
 * within a test, which can sign whatever text a case needs. Refusals are tried against verifiers
 * holding one key and holding two in either order. Where a message is checked, it shows which step
 * refused: JSON, base64, signature, parsing or validation.
 */
#include "internal/identity/verifier.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "internal/base/build_info.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "tests/identity/vectors.h"

namespace dovevav::identity {
namespace {

using base::Base64;
using fixtures::Unbase64;
using fixtures::Vectors;

// A control-plane key pair of our own, for frames the vectors do not cover.
struct SigningKey {
  // libsodium must be initialised before a key pair is drawn. sodium_init returns 1 when that was
  // already done, so only a negative result is a failure and a test may create several keys.
  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string PublicBase64() const {
    return base::EncodeBase64(std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  // The signature covers the bytes of msg as given, before any base64. A detached signature has a
  // fixed size, so the string is sized up front and no length is asked back.
  std::string Sign(const std::string& msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return sig;
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

// The texts are pasted in without JSON escaping, which works because neither base64 alphabet
// contains a quote or a backslash. Nothing is decoded here, so a case can pass text in the wrong
// alphabet or padding.
std::string Frame(const std::string& sig_text, const std::string& env_text) {
  return R"({"sig":")" + sig_text + R"(","env":")" + env_text + R"("})";
}
// The signature is made over the decoded envelope, while env carries it in the unpadded URL
// alphabet and sig uses the padded standard one.
std::string SignedFrame(const SigningKey& key, const std::string& envelope) {
  return Frame(base::EncodeBase64(key.Sign(envelope)),
               base::EncodeBase64(envelope, Base64::kRawURL));
}

const base::Json& FrameVector() { return Vectors()["commandFrame"]; }
std::string VectorFrame() {
  return Frame(FrameVector()["frame"]["sig"], FrameVector()["frame"]["env"]);
}
Verifier VectorVerifier() {
  return Verifier::FromKeyList(FrameVector()["trustedKeyBase64"].get<std::string>()).value();
}

// Blanks around a key are trimmed and empty entries skipped, so a trailing comma adds no key. One
// bad entry fails the whole list, even after a good key, and a list with no entries left is an
// error too.
TEST(VerifierTest, KeyLists) {
  const std::string k1 = SigningKey().PublicBase64();
  const std::string k2 = SigningKey().PublicBase64();
  // Valid base64 of 31 bytes, one short of a public key, so it passes decoding and is refused for
  // its length.
  const std::string short_key = base::EncodeBase64(std::string(31, 'x'));
  struct Case {
    std::string list;
    size_t keys;      // when no error
    std::string err;  // "" for success
  };
  const std::vector<Case> cases = {
      {"  " + k1 + " ,", 1, ""},
      {k1 + ",\n" + k2, 2, ""},
      {k1 + "," + short_key, 0, "trusted signing key: expected 32 bytes, got 31"},
      {k1 + ",not base64!", 0, "decode trusted signing key: illegal base64 data"},
      {"", 0, "no trusted control plane signing keys are compiled into this binary"},
      {" , ,\t,", 0, "no trusted control plane signing keys are compiled into this binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto v = Verifier::FromKeyList(c.list);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Message();
      EXPECT_EQ(v->key_count(), c.keys);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.err);
    }
  }
}

// The production verifier is built from the list compiled into the binary and nothing
// else; this test binary is built with the default (empty) list unless a build sets one.
TEST(VerifierTest, ProductionVerifierUsesTheCompiledList) {
  auto v = NewVerifier();
  auto expected = Verifier::FromKeyList(base::kTrustedKeys);
  ASSERT_EQ(v.ok(), expected.ok());
  // A list of nothing but separators and blanks holds no key, so the error is known in full. A
  // list with a malformed key takes neither branch: both verifiers have then failed alike, which
  // the assertion above covers.
  if (std::string_view(base::kTrustedKeys).find_first_not_of(" ,\t\n") == std::string::npos) {
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(),
              "no trusted control plane signing keys are compiled into this binary");
  } else if (v.ok()) {
    EXPECT_EQ(v->key_count(), expected->key_count());
  }
}

TEST(VerifierTest, OpensTheIndependentlySignedFrame) {
  // Receives the decoded envelope exactly as it was signed, so its hash can be compared with the
  // vector's.
  std::string signed_bytes;
  auto env = VectorVerifier().OpenCommandFrame(VectorFrame(), &signed_bytes);
  ASSERT_TRUE(env.ok()) << env.error().Message();
  EXPECT_EQ(signed_bytes, FrameVector()["envelopeJson"]);
  EXPECT_EQ(base::EncodeHex(base::Sha256(signed_bytes)), FrameVector()["envelopeSha256"]);
  EXPECT_EQ(env->ID, "msg_01JF2Q3M4N5P6Q7R8S9T0V1W2X");
  EXPECT_EQ(env->Type, "telemetry.request");
  EXPECT_EQ(env->CommandID, "cmd_01JF2Q3M4N5P6Q7R8S9T0V1W30");
  EXPECT_EQ(env->AgentID, "agt_01JF2Q3M4N5P6Q7R8S9T0V1W2Y");
  EXPECT_EQ(env->TimeoutSeconds, 60);
  EXPECT_EQ(env->Attempt, 1);
  // The payload keeps its bytes, odd spacing included.
  EXPECT_EQ(env->Payload, R"({"reason":"vector", "includePackages":false})");
}

TEST(VerifierTest, AnyTrustedKeyInTheListVerifies) {
  // The unrelated key stands first in the list, so the frame opens only if the verifier goes on
  // after a key that does not match.
  const SigningKey other;
  const std::string list =
      other.PublicBase64() + "," + FrameVector()["trustedKeyBase64"].get<std::string>();
  auto env = Verifier::FromKeyList(list).value().OpenCommandFrame(VectorFrame());
  EXPECT_TRUE(env.ok()) << env.error().Message();
}

// The verifier with the vector's key and an unrelated one, in both orders (as during a key
// rotation): refusals must hold whichever key a forged frame is tried against first.
std::vector<Verifier> VectorVerifiers() {
  const SigningKey other;
  const std::string vector_key = FrameVector()["trustedKeyBase64"].get<std::string>();
  std::vector<Verifier> out;
  out.push_back(VectorVerifier());
  out.push_back(Verifier::FromKeyList(other.PublicBase64() + "," + vector_key).value());
  out.push_back(Verifier::FromKeyList(vector_key + "," + other.PublicBase64()).value());
  return out;
}

// The first two loops change the encoded text and accept any refusal, since a changed character
// may break the encoding or the signature. The last two change decoded bytes and encode them again
// properly, so there the refusal must come from the signature check.
void NoAlteredFrameYieldsAnEnvelopeBody(const Verifier& v) {
  const std::string sig = FrameVector()["frame"]["sig"];
  const std::string env = FrameVector()["frame"]["env"];
  static constexpr std::string_view kUrl =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Gives the next character of the alphabet, the last one wrapping to 'A'. A character outside it
  // would give npos, and npos + 1 is 0, so that also becomes 'A'.
  auto bump = [](char c, std::string_view alphabet) {
    const size_t at = alphabet.find(c);
    return alphabet[(at + 1) % alphabet.size()];
  };
  for (size_t i = 0; i < env.size(); ++i) {
    std::string e = env;
    e[i] = bump(e[i], kUrl);
    EXPECT_FALSE(v.OpenCommandFrame(Frame(sig, e)).ok()) << "env position " << i;
  }
  static constexpr std::string_view kStd =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The 64 signature bytes take 88 characters, two of them padding. The last character before the
  // padding carries only two bits of data, so bumping it, say from A to B, sets just unused bits.
  // A lenient decoder would return the same signature and the frame would open, so this position
  // needs strict decoding.
  for (size_t i = 0; i + 2 < sig.size(); ++i) {  // the last two are padding
    std::string s = sig;
    s[i] = bump(s[i], kStd);
    EXPECT_FALSE(v.OpenCommandFrame(Frame(s, env)).ok()) << "sig position " << i;
  }
  // Flipped bits in the decoded bytes, re-encoded canonically.
  const std::string env_bytes = Unbase64(env, Base64::kRawURL);
  const std::string sig_bytes = Unbase64(sig);
  for (size_t i = 0; i < env_bytes.size(); ++i) {
    std::string b = env_bytes;
    // Flipping the lowest bit can leave a plausible envelope: the 6 of timeoutSeconds 60 becomes
    // 7, and 70 is within range. Only the signature tells the two apart.
    b[i] ^= 0x01;
    auto got = v.OpenCommandFrame(Frame(sig, base::EncodeBase64(b, Base64::kRawURL)));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "command signature does not verify against any trusted key");
  }
  for (size_t i = 0; i < sig_bytes.size(); ++i) {
    std::string b = sig_bytes;
    b[i] ^= 0x80;
    auto got = v.OpenCommandFrame(Frame(base::EncodeBase64(b), env));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "command signature does not verify against any trusted key");
  }
}

// Every single-character change of either member, whatever it decodes to, is refused, by a
// verifier with one trusted key and by one with two.
TEST(VerifierTest, NoAlteredFrameYieldsAnEnvelope) {
  for (const Verifier& v : VectorVerifiers()) {
    NoAlteredFrameYieldsAnEnvelopeBody(v);
  }
}

// The cases follow the order of the steps: JSON, base64 of either member, signature, envelope
// parsing, validation. Absent members get as far as the signature check and fail there, not as a
// decoding error.
TEST(VerifierTest, RefusalsAtEachStep) {
  const SigningKey cp;
  const Verifier v = Verifier::FromKeyList(cp.PublicBase64()).value();
  const std::string sig = FrameVector()["frame"]["sig"];
  const std::string env = FrameVector()["frame"]["env"];
  const std::string env_json = FrameVector()["envelopeJson"];
  // The vector's genuine signature in the other alphabet and without padding, so nothing but its
  // encoding can be the reason for refusal.
  const std::string sig_url = base::EncodeBase64(Unbase64(sig), Base64::kRawURL);
  auto reencoded = [&] {
    // The same envelope with different spacing: same meaning, other bytes.
    return base::ParseOrderedJson(env_json).value().dump(1);
  };
  std::string invalid = env_json;
  // The 19 characters replaced are the whole member with its value 60. The new value 4 is one
  // below the lowest allowed, and the envelope is signed after this edit, so it passes the
  // signature check and fails in validation.
  invalid.replace(invalid.find("\"timeoutSeconds\":60"), 19, "\"timeoutSeconds\":4");
  // An envelope whose encoding needs the characters in which the two alphabets differ.
  std::string odd = env_json;
  // Both ~ (0x7E) and > (0x3E) end in the bits 111110, which is 62. Whichever of them falls third
  // in its group of three bytes is therefore written + in the standard alphabet and - in the URL
  // one, wherever the text starts.
  odd.replace(odd.find("vector"), 6, "~~~>>>");
  const std::string odd_sig = base::EncodeBase64(cp.Sign(odd));
  const std::string std_alphabet_env = base::EncodeBase64(odd, Base64::kRawStd);
  ASSERT_NE(std_alphabet_env.find_first_of("+/"), std::string::npos);

  // The vector's envelope signed by cp. It opens with v at the end, so the envelope's content is
  // not what makes v refuse the vector's own frame.
  const std::string sig_for_vector_key = SignedFrame(cp, env_json);
  struct Case {
    std::string name;
    // Points at v or vector_key, which must outlive the cases. The address also selects the
    // matching two-key verifiers in the loop below.
    const Verifier* verifier;
    std::string frame;
    std::string want;  // the whole message, or a prefix ending in ": "
  };
  const Verifier vector_key = VectorVerifier();
  const std::vector<Case> cases = {
      {"not JSON", &v, "sig=x", "decode command frame: "},
      {"not an object", &v, "[1]", "decode command frame: "},
      {"sig not a string", &v, R"({"sig":1,"env":""})", "decode command frame: "},
      {"padded env", &vector_key, Frame(sig, base::EncodeBase64(env_json, Base64::kURL)),
       "decode command envelope: illegal base64 data"},
      {"standard alphabet env", &v, Frame(odd_sig, std_alphabet_env),
       "decode command envelope: illegal base64 data"},
      {"URL alphabet sig", &vector_key, Frame(sig_url, env),
       "decode command signature: illegal base64 data"},
      {"unpadded sig", &vector_key, Frame(sig.substr(0, sig.size() - 2), env),
       "decode command signature: illegal base64 data"},
      {"missing members", &vector_key, "{}",
       "command signature does not verify against any trusted key"},
      {"untrusted key", &v, VectorFrame(),
       "command signature does not verify against any trusted key"},
      {"re-encoded envelope", &vector_key,
       Frame(sig, base::EncodeBase64(reencoded(), Base64::kRawURL)),
       "command signature does not verify against any trusted key"},
      {"signed but not an envelope", &v, SignedFrame(cp, "[]"), "parse command envelope: "},
      {"signed but invalid", &v, SignedFrame(cp, invalid),
       "validate command envelope: command envelope timeoutSeconds 4: out of range 5..7200"},
  };
  // Each case also runs against its verifier's key plus an unrelated trusted key, in both
  // orders: a second key in the list must not let anything through.
  const SigningKey unrelated;
  auto with_unrelated = [&](const std::string& key) {
    return std::vector<Verifier>{
        Verifier::FromKeyList(key + "," + unrelated.PublicBase64()).value(),
        Verifier::FromKeyList(unrelated.PublicBase64() + "," + key).value()};
  };
  const std::vector<Verifier> v_two = with_unrelated(cp.PublicBase64());
  const std::vector<Verifier> vector_two =
      with_unrelated(FrameVector()["trustedKeyBase64"].get<std::string>());
  for (const Case& c : cases) {
    std::vector<const Verifier*> verifiers = {c.verifier};
    // Bound by reference because the pointers stored here must refer to the elements of v_two or
    // vector_two, not to a loop copy.
    for (const Verifier& two : c.verifier == &v ? v_two : vector_two) verifiers.push_back(&two);
    for (size_t i = 0; i < verifiers.size(); ++i) {
      SCOPED_TRACE(c.name + " (verifier " + std::to_string(i) + ")");
      // A marker that must survive each refusal, including those where the signature was good and
      // only parsing or validation failed: signed bytes are handed out only with a valid envelope.
      std::string out = "untouched";
      auto got = verifiers[i]->OpenCommandFrame(c.frame, &out);
      ASSERT_FALSE(got.ok());
      // A want ending in ": " is matched as a prefix, and the message must be longer than it, so
      // that some detail of the cause follows.
      if (base::HasSuffix(c.want, ": ")) {
        EXPECT_TRUE(base::HasPrefix(got.error().Message(), c.want)) << got.error().Message();
        EXPECT_GT(got.error().Message().size(), c.want.size());
      } else {
        EXPECT_EQ(got.error().Message(), c.want);
      }
      EXPECT_EQ(out, "untouched");
    }
  }
  // The fixtures themselves are sound: signed by our own key, they open.
  for (const std::string& f : {sig_for_vector_key, SignedFrame(cp, odd)}) {
    // The second frame also shows that the ~ and > envelope is acceptable once encoded in the URL
    // alphabet, so its refusal above is due to the alphabet alone.
    auto ok = v.OpenCommandFrame(f);
    EXPECT_TRUE(ok.ok()) << ok.error().Message();
  }
}

}  // namespace
}  // namespace dovevav::identity
