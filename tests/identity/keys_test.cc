#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/identity/signing.h"
#include "tests/identity/vectors.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::identity {
namespace {

using fixtures::Unbase64;
using fixtures::Unhex;
using fixtures::Vectors;
using testutil::Exists;
using testutil::FileMode;
using testutil::ReadFileOrEmpty;
using testutil::WriteFile;

std::string Str(const PublicKey& k) { return std::string(k.begin(), k.end()); }

// The four key file paths inside a directory that does not exist yet.
struct Paths {
  explicit Paths(const testutil::TempDir& dir)
      : sign(dir.Join("keys/sub/agent.key")),
        sign_pub(sign + ".pub"),
        enc(dir.Join("keys/sub/agent.x25519")),
        enc_pub(enc + ".pub") {}
  base::Result<LoadedIdentity> LoadOrGenerate() const {
    return identity::LoadOrGenerate(sign, sign_pub, enc, enc_pub);
  }
  std::string sign, sign_pub, enc, enc_pub;
};

Identity VectorIdentity() {
  const auto& ed = Vectors()["ed25519"];
  const auto& box = Vectors()["sealedBox"];
  return Identity::FromPrivateKeys(Unhex(ed["seedHex"]), Unbase64(box["x25519PrivateKeyBase64"]))
      .value();
}

TEST(KeysTest, MatchesIndependentEncodings) {
  const auto& ed = Vectors()["ed25519"];
  const auto& box = Vectors()["sealedBox"];
  const Identity id = VectorIdentity();
  EXPECT_EQ(base::EncodeBase64(Str(id.SigningPublic())), ed["publicKeyBase64"]);
  EXPECT_EQ(id.SigningPublicKeyBase64().value(), ed["spkiDerBase64"]);
  EXPECT_EQ(id.EncryptionPublicKeyBase64(), box["x25519PublicKeyBase64"]);

  const auto der = Unbase64(id.SigningPublicKeyBase64().value());
  ASSERT_EQ(der.size(), 44u);
  EXPECT_EQ(der.substr(12), Str(id.SigningPublic()));

  testutil::TempDir dir;
  const Paths p(dir);
  ASSERT_OK(id.Save(p.sign, p.sign_pub, p.enc, p.enc_pub));
  EXPECT_EQ(ReadFileOrEmpty(p.sign), ed["pkcs8Pem"]);
  EXPECT_EQ(ReadFileOrEmpty(p.sign_pub), ed["spkiPem"]);
  EXPECT_EQ(ReadFileOrEmpty(p.enc), box["x25519PrivateKeyBase64"].get<std::string>() + "\n");
  EXPECT_EQ(ReadFileOrEmpty(p.enc_pub), box["x25519PublicKeyBase64"].get<std::string>() + "\n");
}

TEST(KeysTest, FirstBootGeneratesThenLoadsTheSameKeys) {
  testutil::TempDir dir;
  const Paths p(dir);
  auto first = p.LoadOrGenerate();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->generated);
  EXPECT_EQ(FileMode(dir.Join("keys")), 0750);
  EXPECT_EQ(FileMode(dir.Join("keys/sub")), 0750);
  EXPECT_EQ(FileMode(p.sign), 0600);
  EXPECT_EQ(FileMode(p.sign_pub), 0644);
  EXPECT_EQ(FileMode(p.enc), 0600);
  EXPECT_EQ(FileMode(p.enc_pub), 0644);
  for (const auto& f : {p.sign, p.sign_pub, p.enc, p.enc_pub}) EXPECT_FALSE(Exists(f + ".tmp"));

  const std::string enc = ReadFileOrEmpty(p.enc);
  ASSERT_EQ(enc.size(), 45u);
  EXPECT_EQ(enc.back(), '\n');
  const std::string scalar = Unbase64(enc.substr(0, 44));
  EXPECT_EQ(scalar[0] & 7, 0);  // stored clamped
  EXPECT_EQ(scalar[31] & 0xC0, 0x40);
  EXPECT_TRUE(base::HasPrefix(ReadFileOrEmpty(p.sign), "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(base::HasPrefix(ReadFileOrEmpty(p.sign_pub), "-----BEGIN PUBLIC KEY-----\n"));

  auto second = p.LoadOrGenerate();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_FALSE(second->generated);
  EXPECT_EQ(second->identity.SigningPublicKeyBase64().value(),
            first->identity.SigningPublicKeyBase64().value());
  EXPECT_EQ(second->identity.EncryptionPublicKeyBase64(),
            first->identity.EncryptionPublicKeyBase64());
  // Both identities sign alike, so the private halves loaded are the ones generated.
  EXPECT_EQ(second->identity.SignRequest("GET", "/x", 1, "n", ""),
            first->identity.SignRequest("GET", "/x", 1, "n", ""));
}

// A first boot cut short after some of the key files (here: one of them cannot be written)
// leaves an agent whose next start generates its keys afresh.
TEST(KeysTest, AFirstBootCutShortBetweenTheKeyFilesStartsNextTime) {
  for (const char* which : {"sign_pub", "enc", "enc_pub"}) {
    SCOPED_TRACE(which);
    testutil::TempDir dir;
    const Paths p(dir);
    const std::string& blocked = std::string(which) == "sign_pub" ? p.sign_pub
                                 : std::string(which) == "enc"    ? p.enc
                                                                  : p.enc_pub;
    ASSERT_EQ(::mkdir(dir.Join("keys").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(dir.Join("keys/sub").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(blocked.c_str(), 0750), 0);  // a file cannot replace a directory
    ASSERT_FALSE(p.LoadOrGenerate().ok());
    ASSERT_EQ(::rmdir(blocked.c_str()), 0);

    auto next = p.LoadOrGenerate();
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_TRUE(next->generated);
    auto again = p.LoadOrGenerate();
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(again->generated);
    EXPECT_EQ(again->identity.EncryptionPublicKeyBase64(),
              next->identity.EncryptionPublicKeyBase64());
  }
}

TEST(KeysTest, PublicKeyFilesAreNeverRead) {
  testutil::TempDir dir;
  const Paths p(dir);
  const Identity id = VectorIdentity();
  ASSERT_OK(id.Save(p.sign, p.sign_pub, p.enc, p.enc_pub));
  WriteFile(p.sign_pub, "garbage");
  ASSERT_EQ(::unlink(p.enc_pub.c_str()), 0);
  auto loaded = p.LoadOrGenerate();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_FALSE(loaded->generated);
  EXPECT_EQ(Str(loaded->identity.SigningPublic()), Str(id.SigningPublic()));
  EXPECT_EQ(loaded->identity.EncryptionPublicKeyBase64(), id.EncryptionPublicKeyBase64());
  EXPECT_FALSE(Exists(p.enc_pub));  // loading writes nothing
}

TEST(KeysTest, EncryptionKeyWithSurroundingWhiteSpaceLoads) {
  testutil::TempDir dir;
  const Paths p(dir);
  const Identity id = VectorIdentity();
  ASSERT_OK(id.Save(p.sign, p.sign_pub, p.enc, p.enc_pub));
  const std::string b64 = Vectors()["sealedBox"]["x25519PrivateKeyBase64"];
  WriteFile(p.enc, "\n\n  \t" + b64 + "  \r\n\n", 0600);
  auto loaded = Identity::Load(p.sign, p.enc);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->EncryptionPublicKeyBase64(), id.EncryptionPublicKeyBase64());
}

TEST(KeysTest, MissingSigningKeyRegeneratesAllFour) {
  testutil::TempDir dir;
  const Paths p(dir);
  const Identity old = VectorIdentity();
  ASSERT_OK(old.Save(p.sign, p.sign_pub, p.enc, p.enc_pub));
  const std::string old_enc = ReadFileOrEmpty(p.enc);
  ASSERT_EQ(::unlink(p.sign.c_str()), 0);

  auto fresh = p.LoadOrGenerate();
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE(fresh->generated);
  EXPECT_NE(ReadFileOrEmpty(p.enc), old_enc);
  EXPECT_NE(fresh->identity.EncryptionPublicKeyBase64(), old.EncryptionPublicKeyBase64());
  EXPECT_NE(Str(fresh->identity.SigningPublic()), Str(old.SigningPublic()));
  EXPECT_EQ(ReadFileOrEmpty(p.enc_pub), fresh->identity.EncryptionPublicKeyBase64() + "\n");
}

// A PKCS#8 PEM of a freshly generated key of another algorithm.
std::string ForeignKeyPem(const char* type, const char* arg) {
  EVP_PKEY* key = std::string(type) == "RSA"
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{1024})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type, arg);
  if (key == nullptr) std::abort();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// Damaged key files are reported and left exactly as they were: no identity is generated
// over them.
TEST(KeysTest, DamagedKeyFilesFailAndAreKept) {
  const std::string good_pem = Vectors()["ed25519"]["pkcs8Pem"];
  const std::string good_enc = Vectors()["sealedBox"]["x25519PrivateKeyBase64"];
  const std::string raw31 = base::EncodeBase64(std::string(31, 'k'));
  const std::string raw33 = base::EncodeBase64(std::string(33, 'k'));
  struct Case {
    std::string name;
    std::string sign;  // content of the signing key file
    std::string enc;   // content of the encryption key file; "-" for no file
    std::string want;  // the message, with {s} and {e} for the two paths
  };
  const std::vector<Case> cases = {
      {"encryption key missing", good_pem, "-",
       "read encryption key {e}: open {e}: no such file or directory"},
      {"empty signing key", "", good_enc, "read signing key {s}: not PEM encoded"},
      {"no PEM block", "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n",
       good_enc, "read signing key {s}: not PEM encoded"},
      {"truncated PEM", good_pem.substr(0, 40), good_enc, "read signing key {s}: not PEM encoded"},
      {"RSA key", ForeignKeyPem("RSA", nullptr), good_enc,
       "parse signing key {s}: expected Ed25519, got *rsa.PrivateKey"},
      {"ECDSA key", ForeignKeyPem("EC", "P-256"), good_enc,
       "parse signing key {s}: expected Ed25519, got *ecdsa.PrivateKey"},
      {"encryption key of 31 bytes", good_pem, raw31 + "\n",
       "decode encryption key {e}: expected 32 bytes, got 31"},
      {"encryption key of 33 bytes", good_pem, raw33 + "\n",
       "decode encryption key {e}: expected 32 bytes, got 33"},
      {"encryption key not base64", good_pem, "not*base64\n",
       "decode encryption key {e}: illegal base64 data"},
      {"encryption key URL alphabet", good_pem, "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw-\n",
       "decode encryption key {e}: illegal base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const Paths p(dir);
    ASSERT_EQ(::mkdir(dir.Join("keys").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.Join("keys/sub").c_str(), 0700), 0);
    WriteFile(p.sign, c.sign, 0600);
    if (c.enc != "-") WriteFile(p.enc, c.enc, 0600);

    auto got = p.LoadOrGenerate();
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    for (auto [k, v] : {std::pair<std::string, std::string>{"{s}", p.sign}, {"{e}", p.enc}}) {
      for (size_t at; (at = want.find(k)) != std::string::npos;) want.replace(at, 3, v);
    }
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_EQ(ReadFileOrEmpty(p.sign), c.sign);
    EXPECT_EQ(Exists(p.enc), c.enc != "-");
    if (c.enc != "-") {
      EXPECT_EQ(ReadFileOrEmpty(p.enc), c.enc);
    }
    EXPECT_FALSE(Exists(p.sign_pub));
    EXPECT_FALSE(Exists(p.enc_pub));
  }
}

TEST(KeysTest, UnreadableSigningKeyPathIsNotTakenForMissing) {
  testutil::TempDir dir;
  WriteFile(dir.Join("file"), "x");
  const std::string sign = dir.Join("file/agent.key");  // a path through a regular file
  auto got = LoadOrGenerate(sign, sign + ".pub", dir.Join("enc"), dir.Join("enc.pub"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "stat signing key " + sign + ": stat " + sign + ": not a directory");
  EXPECT_FALSE(Exists(dir.Join("enc")));
}

TEST(KeysTest, SaveStopsAtTheFirstFailedWrite) {
  testutil::TempDir dir;
  WriteFile(dir.Join("blocker"), "x");
  const Identity id = VectorIdentity();
  const std::string enc = dir.Join("blocker/agent.x25519");
  const base::Error err =
      id.Save(dir.Join("agent.key"), dir.Join("agent.key.pub"), enc, enc + ".pub");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + enc + ": create directory " + dir.Join("blocker") +
                               ": mkdir " + dir.Join("blocker") + ": not a directory");
  // The signing key, which decides whether the next start loads or generates, comes last.
  EXPECT_FALSE(Exists(dir.Join("agent.key")));
  EXPECT_TRUE(Exists(dir.Join("agent.key.pub")));
}

// The storage an identity occupied holds neither private key once the identity is gone.
TEST(KeysTest, PrivateKeysAreWipedWhenReleased) {
  const std::string seed = Unhex(Vectors()["ed25519"]["seedHex"]);
  const std::string scalar = Unbase64(Vectors()["sealedBox"]["x25519PrivateKeyBase64"]);
  auto made = Identity::FromPrivateKeys(seed, scalar);
  ASSERT_TRUE(made.ok());
  alignas(Identity) unsigned char storage[sizeof(Identity)];
  auto* copy = new (storage) Identity(*made);
  const std::string_view before(reinterpret_cast<const char*>(storage), sizeof storage);
  ASSERT_NE(before.find(seed), std::string_view::npos);
  ASSERT_NE(before.find(scalar), std::string_view::npos);
  copy->~Identity();
  const std::string_view after(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(after.find(seed), std::string_view::npos);
  EXPECT_EQ(after.find(scalar), std::string_view::npos);
}

TEST(KeysTest, FromPrivateKeysChecksLengths) {
  EXPECT_EQ(Identity::FromPrivateKeys(std::string(31, 'a'), std::string(32, 'b')).error().Message(),
            "ed25519 seed: expected 32 bytes, got 31");
  EXPECT_EQ(Identity::FromPrivateKeys(std::string(32, 'a'), std::string(33, 'b')).error().Message(),
            "x25519 private key: expected 32 bytes, got 33");
}

TEST(RequestSigningTest, ReproducesIndependentSignatures) {
  const Identity id = VectorIdentity();
  for (const auto& v : Vectors()["requestSigning"]) {
    SCOPED_TRACE(v["path"].get<std::string>());
    const std::string body = Unbase64(v["bodyBase64"]);
    EXPECT_EQ(SigningString(v["method"].get<std::string>(), v["path"].get<std::string>(),
                            v["timestamp"].get<int64_t>(), v["nonce"].get<std::string>(), body),
              v["signingString"]);
    const std::string header =
        id.SignRequest(v["method"].get<std::string>(), v["path"].get<std::string>(),
                       v["timestamp"].get<int64_t>(), v["nonce"].get<std::string>(), body);
    EXPECT_EQ(header, v["signatureHeader"]);
    EXPECT_EQ(header.size(), 91u);
  }
}

TEST(RequestSigningTest, SigningStringShape) {
  const std::string s = SigningString("GET", "/api/agent/v1/stream", -5, "AAAAAAAAAAAAAAAA", "");
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 5);
  EXPECT_TRUE(base::HasSuffix(
      s,
      "\n-5\nAAAAAAAAAAAAAAAA\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(SigningString("POST", "/p", 0, "n", "x").substr(0, 24),
            "do-vevav-v1\nPOST\n/p\n0\nn\n");
}

// The key files are written and read through the file system given: every way one
// replacement can fail is reported with its file's name, the first failure stops the save,
// and the keys already on that file system stay as they were and still load.
TEST(KeysTest, FailedSaveKeepsTheKeysOnTheFileSystemGiven) {
  testutil::TempDir dir;  // real paths, so that writing past the file layer would succeed
  const Paths p(dir);
  for (const testutil::ReplaceFault& f : testutil::ReplaceFaults()) {
    SCOPED_TRACE(f.name);
    testutil::FaultFs fs;
    auto first = identity::LoadOrGenerate(p.sign, p.sign_pub, p.enc, p.enc_pub, &fs);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_TRUE(first->generated);
    const auto before = fs.Files();
    ASSERT_EQ(before.size(), 4u);

    testutil::FailOnce(fs, f);
    base::Error err = VectorIdentity().Save(p.sign, p.sign_pub, p.enc, p.enc_pub, &fs);
    // The first file written is the signing public key (the private key, which decides
    // between loading and generating, comes last).
    EXPECT_EQ(err.Message().rfind("write " + p.sign_pub + ": ", 0), 0u) << err.Message();
    EXPECT_TRUE(base::IsErrno(err, ENOSPC)) << err.Message();
    EXPECT_EQ(fs.Files(), before);

    auto again = identity::LoadOrGenerate(p.sign, p.sign_pub, p.enc, p.enc_pub, &fs);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(again->generated);
    EXPECT_EQ(again->identity.SigningPublic(), first->identity.SigningPublic());
    EXPECT_EQ(again->identity.EncryptionPublic(), first->identity.EncryptionPublic());
  }
  EXPECT_FALSE(Exists(p.sign));
}

TEST(RequestSigningTest, NoncesAreFreshUrlSafeAndSixteenCharacters) {
  const std::string a = NewNonce().value();
  const std::string b = NewNonce().value();
  EXPECT_NE(a, b);
  for (const auto& n : {a, b}) {
    ASSERT_EQ(n.size(), 16u);
    EXPECT_EQ(base::DecodeBase64(n, base::Base64::kRawURL).value().size(), 12u);
  }
}

}  // namespace
}  // namespace dovevav::identity
