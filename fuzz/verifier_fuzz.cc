// Command-frame verification and opening, with an Ed25519 key pair made at start-up (so no
// input can carry a valid signature by chance). The first byte picks what is tried:
//   0: the rest is an envelope, signed with the trusted key: opening it reaches the envelope
//      parser and validation behind the signature; it may fail only there, and on success
//      the verified bytes are exactly the ones signed;
//   1: an envelope signed with the trusted key, then changed (a bit of the envelope or the
//      signature, a byte of the frame text, another key's signature, a cut): a frame whose
//      envelope bytes differ from what was signed must never open;
//   2: the rest is a frame's text as it arrives: it must never open.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/identity/verifier.h"
#include "internal/protocol/envelope.h"

namespace {

using namespace dovevav;
using fuzz::Check;

struct Keys {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sec{};
  Keys() {
    base::EnsureSodium();
    crypto_sign_keypair(pub.data(), sec.data());
  }
  std::string Sign(std::string_view msg) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<uint8_t*>(sig.data()), nullptr,
                         reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sec.data());
    return sig;
  }
};

const Keys& Trusted() {
  static const Keys k;
  return k;
}
const Keys& Stranger() {
  static const Keys k;
  return k;
}
const identity::Verifier& TheVerifier() {
  static const identity::Verifier v = *identity::Verifier::FromKeyList(base::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(Trusted().pub.data()), Trusted().pub.size())));
  return v;
}

std::string Frame(std::string_view sig, std::string_view env) {
  protocol::SignedCommandFrame f{base::EncodeBase64(sig, base::Base64::kStd),
                                 base::EncodeBase64(env, base::Base64::kRawURL)};
  return f.Marshal();
}

void SignedEnvelope(std::string_view env) {
  std::string verified;
  auto opened = TheVerifier().OpenCommandFrame(Frame(Trusted().Sign(env), env), &verified);
  if (!opened.ok()) {
    const std::string& msg = opened.error().Message();
    Check(base::HasPrefix(msg, "parse command envelope: ") ||
              base::HasPrefix(msg, "validate command envelope: "),
          "a correctly signed frame failed before its envelope was read");
    return;
  }
  Check(verified == env, "the verified bytes are not the bytes signed");
  Check(opened->Validate().ok(), "an opened envelope does not validate");
  auto direct = protocol::CommandEnvelope::Parse(env);
  Check(direct.ok() && *direct == *opened, "opening changed the envelope");
}

void Tampered(FuzzedDataProvider& p) {
  const std::string env = p.ConsumeRandomLengthString(400);
  std::string sig = Trusted().Sign(env);
  std::string sent = env;
  std::string frame;
  bool bytes_changed = true;  // the signed pair itself was altered
  switch (p.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {  // a bit of the envelope
      if (sent.empty())
        sent.push_back('x');
      else
        sent[p.ConsumeIntegralInRange<size_t>(0, sent.size() - 1)] ^=
            static_cast<char>(1 << p.ConsumeIntegralInRange<int>(0, 7));
      break;
    }
    case 1:  // a bit of the signature
      sig[p.ConsumeIntegralInRange<size_t>(0, sig.size() - 1)] ^=
          static_cast<char>(1 << p.ConsumeIntegralInRange<int>(0, 7));
      break;
    case 2:  // another key's signature over the same bytes
      sig = Stranger().Sign(env);
      break;
    case 3:  // cut or extended
      if (p.ConsumeBool() && !sent.empty())
        sent.pop_back();
      else
        sent += p.ConsumeRandomLengthString(8).append("\x01", 1);
      break;
    default: {  // a byte of the frame text; may or may not change the decoded bytes
      frame = Frame(sig, env);
      frame[p.ConsumeIntegralInRange<size_t>(0, frame.size() - 1)] = p.ConsumeIntegral<char>();
      bytes_changed = false;
      break;
    }
  }
  if (frame.empty()) frame = Frame(sig, sent);
  std::string verified;
  auto opened = TheVerifier().OpenCommandFrame(frame, &verified);
  if (bytes_changed) {
    Check(!opened.ok(), "a tampered frame opened");
    Check(opened.error().Message().find("does not verify") != std::string::npos,
          "a tampered frame failed for another reason than its signature");
  } else if (opened.ok()) {
    Check(verified == env, "a changed frame opened with bytes that were never signed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      SignedEnvelope(rest);
      break;
    case 1: {
      FuzzedDataProvider p(data + 1, size - 1);
      Tampered(p);
      break;
    }
    default:
      Check(!TheVerifier().OpenCommandFrame(rest).ok(), "a frame nobody signed opened");
      break;
  }
  return 0;
}
