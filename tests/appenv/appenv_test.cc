/*
 * Checks a store that keeps an application's environment in two places: a copy sealed to the
 * agent's key under a state directory, and a plain env file under a runtime directory. Write makes
 * the sealed copy first and then the env file, Load opens the sealed copy, and Materialize
 * rebuilds the env file from it. The fixture tests use a real temporary directory to see modes and
 * contents, while others pass in a FaultFs to count operations, fail a chosen step or cut the
 * power. Several tests also search error text, files or log lines for the sample secrets.
 */
#include "internal/appenv/appenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/identity/identity.h"
#include "internal/protocol/ids.h"
#include "internal/redact/redactor.h"
#include "tests/testutil/fault_fs.h"
#include "tests/testutil/testutil.h"

namespace dovevav::appenv {
namespace {

using base::Error;
using testutil::FaultFs;

constexpr char kApp[] = "app_01JF0000000000000000000AAA";
// The sample values are long and distinctive, so a hit when searching an error or a file for one
// of them can only be a leak.
constexpr char kSecretDB[] = "s3cr3t-database-password-9f2c";
// A line-based KEY=value file cannot hold this value, so it separates what the env file gets from
// what Load and DockerEnv return.
constexpr char kSecretLF[] = "multi-line\nsecret-value-77aa";
constexpr char kPlain[] = "plain-visible-value-123";

// Each call generates a new key, so records sealed for one result do not open with another. A test
// that reopens a store must pass the same pointer again.
std::shared_ptr<const identity::Identity> NewIdentity() {
  auto id = identity::Identity::Generate();
  EXPECT_TRUE(id.ok());
  return std::make_shared<const identity::Identity>(std::move(*id));
}

Var V(const std::string& key, const std::string& value, bool secret) {
  return Var{key, protocol::Secret(value), secret};
}

// Given as B, A, C: the sealed record keeps that order, the env file sorts.
std::vector<Var> SampleVars() {
  return {V("B_PLAIN", kPlain, false), V("A_DB_PASSWORD", kSecretDB, true),
          V("C_MULTI", kSecretLF, true)};
}

// The two directories lie below a temporary one and are not made here, so the store has to create
// them, parents included, when it first writes.
class AppEnvTest : public ::testing::Test {
 protected:
  std::string Secrets() { return dir_.Join("state/secrets"); }
  std::string Env() { return dir_.Join("run/env"); }
  // An empty env means the fixture's default directory, not a store without one. A test that needs
  // no env directory has to construct Store itself.
  Store NewStore(std::shared_ptr<const identity::Identity> id,
                 std::shared_ptr<redact::Redactor> r = nullptr, std::string env = "") {
    return Store(Secrets(), env.empty() ? Env() : env, std::move(id), std::move(r));
  }

  testutil::TempDir dir_;
  // Set anew for each test and shared by the stores within it, so that what one store seals
  // another can open.
  std::shared_ptr<const identity::Identity> id_ = NewIdentity();
};

// The sealed file is first opened by hand with the identity and only then through Load, so that
// matching mistakes in Write and Load could not cancel out.
TEST_F(AppEnvTest, WriteSealsTheRecordAndWritesTheSortedEnvFile) {
  auto redactor = std::make_shared<redact::Redactor>();
  Store store = NewStore(id_, redactor);
  ASSERT_OK(store.Write(kApp, SampleVars()));

  const std::string env_path = *store.EnvPath(kApp);
  const std::string sealed_path = *store.SealedPath(kApp);
  EXPECT_EQ(env_path, Env() + "/" + kApp + ".env");
  EXPECT_EQ(sealed_path, Secrets() + "/" + kApp + ".enc");
  // The value with a line feed is left out of the file, nothing else is.
  EXPECT_EQ(testutil::ReadFileOrEmpty(env_path), std::string(kEnvFileHeader) + "\nA_DB_PASSWORD=" +
                                                     kSecretDB + "\nB_PLAIN=" + kPlain + "\n");
  // The env file holds secrets in plain text, so both it and its directory are for the owner
  // alone.
  EXPECT_EQ(testutil::FileMode(env_path), 0600);
  EXPECT_EQ(testutil::FileMode(Env()), 0700);
  EXPECT_EQ(testutil::FileMode(sealed_path), 0600);
  EXPECT_EQ(testutil::FileMode(Secrets()), 0700);

  // The sealed copy is a SecretValue to this agent's key holding the compact record, in
  // the order given.
  const std::string sealed_text = testutil::ReadFileOrEmpty(sealed_path);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // expected text stops before the value of ct, which differs between runs because the key is
  // generated.
  EXPECT_EQ(
      sealed_text.rfind("{\n  \"v\": 1,\n  \"alg\": \"x25519-xsalsa20-poly1305\",\n  \"ct\": ", 0),
      0u)
      << sealed_text;
  auto doc = base::ParseJson(sealed_text);
  ASSERT_TRUE(doc.ok());
  protocol::SecretValue sv;
  ASSERT_OK(protocol::FromJson(*doc, sv));
  auto plain = id_->OpenSecret(sv);
  ASSERT_TRUE(plain.ok());
  // Inside the raw string the \n of C_MULTI is a backslash and an n, which is how JSON escapes the
  // line feed; the sealed record itself has no line breaks.
  EXPECT_EQ(
      *plain,
      std::string(R"({"applicationId":")") + kApp + R"(","vars":[{"key":"B_PLAIN","value":")" +
          kPlain + R"(","secret":false},{"key":"A_DB_PASSWORD","value":")" + kSecretDB +
          R"(","secret":true},{"key":"C_MULTI","value":"multi-line\nsecret-value-77aa","secret":true}]})");

  // Loading gives the variables back in full and in the stored order; the container gets
  // every one of them.
  auto vars = store.Load(kApp);
  ASSERT_TRUE(vars.ok()) << vars.error().Message();
  ASSERT_EQ(vars->size(), 3u);
  EXPECT_EQ((*vars)[0].Key, "B_PLAIN");
  EXPECT_FALSE((*vars)[0].Secret);
  EXPECT_EQ((*vars)[2].Value.Reveal(), kSecretLF);
  EXPECT_TRUE((*vars)[2].Secret);
  EXPECT_EQ(DockerEnv(*vars), (std::vector<std::string>{std::string("B_PLAIN=") + kPlain,
                                                        std::string("A_DB_PASSWORD=") + kSecretDB,
                                                        std::string("C_MULTI=") + kSecretLF}));

  // Secret values are masked from now on; plain ones are not.
  const std::string line =
      redactor->Line(std::string("db=") + kSecretDB + " p=" + kPlain + " m=" + kSecretLF);
  EXPECT_EQ(line, std::string("db=***redacted*** p=") + kPlain + " m=***redacted***");
}

// The record is written through a store without a redactor, so the second store's redactor can
// learn the values from Load alone. The check before Load shows that constructing the store
// teaches it nothing.
TEST_F(AppEnvTest, LoadTeachesANewRedactor) {
  ASSERT_OK(NewStore(id_).Write(kApp, SampleVars()));
  auto redactor = std::make_shared<redact::Redactor>();
  Store store = NewStore(id_, redactor);
  EXPECT_EQ(redactor->Line(kSecretDB), kSecretDB);
  ASSERT_TRUE(store.Load(kApp).ok());
  EXPECT_EQ(redactor->Line(kSecretDB), "***redacted***");
  // Of the three sample variables only A_DB_PASSWORD and C_MULTI are secret, so two values are
  // registered and B_PLAIN is not.
  EXPECT_EQ(redactor->Size(), 2u);
}

TEST_F(AppEnvTest, MaterializeRewritesTheEnvFileFromTheSealedCopy) {
  Store store = NewStore(id_);
  ASSERT_OK(store.Write(kApp, SampleVars()));
  const std::string env_path = *store.EnvPath(kApp);
  // Kept before the directory is removed, because Materialize must produce the same bytes as Write
  // did.
  const std::string written = testutil::ReadFileOrEmpty(env_path);
  // A reboot empties the runtime directory.
  ASSERT_EQ(std::system(("rm -rf '" + dir_.Join("run") + "'").c_str()), 0);
  ASSERT_FALSE(testutil::Exists(env_path));
  ASSERT_OK(store.Materialize(kApp));
  EXPECT_EQ(testutil::ReadFileOrEmpty(env_path), written);
  EXPECT_EQ(testutil::FileMode(Env()), 0700);

  // An application that never had an environment: the read's "does not exist".
  Error err = store.Materialize("app_01JF0000000000000000000BBB");
  ASSERT_TRUE(err);
  // The errno must stay reachable under the message, so that a caller can tell an application
  // without an environment from a read that failed.
  EXPECT_TRUE(base::IsErrno(err, ENOENT)) << err.Message();
}

TEST_F(AppEnvTest, SealedFilesThatDoNotOpenOrDoNotParse) {
  // Both stores use the same directories and differ only in their key, so the file is found and
  // read, and the failure comes from opening the box.
  Store other = NewStore(NewIdentity());
  ASSERT_OK(other.Write(kApp, SampleVars()));  // sealed to another agent's key
  Store store = NewStore(id_);
  auto foreign = store.Load(kApp);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Message(), std::string("open sealed environment for ") + kApp +
                                           ": secret_decrypt_failed: sealed box did not open");
  EXPECT_TRUE(base::Is(foreign.error(), identity::kErrSealedBoxDidNotOpen));
  EXPECT_TRUE(base::Is(store.Materialize(kApp), identity::kErrSealedBoxDidNotOpen));

  const std::string sealed_path = *store.SealedPath(kApp);
  // Seals arbitrary text to the right key in the usual file format, so that a case gets past the
  // outer parse and the opening, and fails on the record inside.
  auto seal = [&](const std::string& plain) {
    auto sv = identity::SealSecret(id_->EncryptionPublic(), plain);
    EXPECT_TRUE(sv.ok());
    return base::DumpIndented(protocol::ToJson(*sv)).value();
  };
  struct Case {
    std::string file;
    std::string want;
  };
  // There are two layers to parse: this wording belongs to the outer JSON in the file, the next
  // one to the record found inside the box.
  const std::string prefix = std::string("parse sealed environment for ") + kApp + ": ";
  const std::string malformed = std::string("parse environment record for ") + kApp + ": malformed";
  // The first two fail in the outer parse. The third is readable JSON but is refused in the
  // opening step, hence "open" and not "parse". The last three open and then fail as records, and
  // two of them carry kSecretDB in their plain text.
  const Case cases[] = {
      {"not json", prefix},
      {"[1,2]", prefix + "json: cannot unmarshal array into Go value of type protocol.SecretValue"},
      {R"({"v": 2, "alg": "x25519-xsalsa20-poly1305", "ct": "AAAA"})",
       std::string("open sealed environment for ") + kApp +
           ": secret_decrypt_failed: malformed SecretValue"},
      {seal(std::string("not a record ") + kSecretDB), malformed},
      {seal(std::string(R"({"vars": [{"key": "A", "value": 1}], "x": ")") + kSecretDB + "\"}"),
       malformed},
      {seal(R"({"vars": "nope"})"), malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::WriteFile(sealed_path, c.file, 0600);
    auto vars = store.Load(kApp);
    ASSERT_FALSE(vars.ok());
    const std::string msg = vars.error().Message();
    EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    // A parser's message may quote its input, and here the input is decrypted text, so the message
    // must not pass such a quote on.
    EXPECT_EQ(msg.find(kSecretDB), std::string::npos) << msg;
  }
}

TEST_F(AppEnvTest, NoIdentityNoEnvDirectory) {
  Store keyless = NewStore(nullptr);
  EXPECT_EQ(keyless.Write(kApp, SampleVars()).Message(), "appenv: no identity is configured");
  EXPECT_EQ(keyless.Load(kApp).error().Message(), "appenv: no identity is configured");
  // The identity is checked before anything is created: after the refused Write not even the
  // directory exists.
  EXPECT_FALSE(testutil::Exists(Secrets()));

  // Without an env directory the sealed copy is still stored.
  Store sealed_only(Secrets(), "", id_, nullptr);
  ASSERT_OK(sealed_only.Write(kApp, SampleVars()));
  EXPECT_TRUE(testutil::Exists(*sealed_only.SealedPath(kApp)));
  // With no env directory configured, Materialize succeeds without writing, so callers need no
  // check of their own.
  ASSERT_OK(sealed_only.Materialize(kApp));
  EXPECT_FALSE(testutil::Exists(Env()));
}

TEST(AppEnvIds, InvalidApplicationIdsAreRefusedBeforeAnyPathIsFormed) {
  auto fs = std::make_shared<FaultFs>();
  Store store("/state/secrets", "/run/env", NewIdentity(), nullptr, fs.get());
  // The second id begins with a well-formed one and the last differs from kApp only in its prefix,
  // so checking just the beginning or just the part after the prefix would let one of them
  // through.
  for (const std::string& id :
       {std::string("../../etc/cron.d/x"), std::string("app_01JF0000000000000000000AAA/../../x"),
        std::string(""), std::string("app_x"), std::string("cmd_01JF0000000000000000000AAA")}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(base::Is(store.Write(id, SampleVars()), protocol::kErrInvalidApplicationID));
    EXPECT_TRUE(base::Is(store.Load(id).error(), protocol::kErrInvalidApplicationID));
    EXPECT_TRUE(base::Is(store.Materialize(id), protocol::kErrInvalidApplicationID));
    EXPECT_TRUE(base::Is(store.Remove(id), protocol::kErrInvalidApplicationID));
    EXPECT_FALSE(store.EnvPath(id).ok());
    EXPECT_FALSE(store.SealedPath(id).ok());
  }
  // This covers the constructor too: directories are made by a write, not when the store is built.
  EXPECT_EQ(fs->ops(), 0);
  EXPECT_EQ(fs->Count(FaultFs::kRead), 0);
  EXPECT_EQ(fs->Count(FaultFs::kMkdir), 0);
}

// Faults in each half of a write; and no plain value in any file but the env file, nor in
// any error text.
TEST(AppEnvFaults, FailuresStopAtTheFailingStepAndLeakNothing) {
  const std::string sealed = std::string("/state/secrets/") + kApp + ".enc";
  const std::string env = std::string("/run/env/") + kApp + ".env";
  struct Case {
    std::string path;  // the first create of this path fails
    std::string want;  // the error's beginning
    bool sealed_kept;
  };
  // Listed in the order Write takes its steps: sealed directory, sealed file, env directory, env
  // file. A failure in the last two comes after the sealed copy is stored, so that copy stays and
  // Materialize can make the env file from it later.
  const Case cases[] = {
      {"/state/secrets", "create directory /state/secrets: ", false},
      {sealed + ".tmp", std::string("write sealed environment for ") + kApp + ": open ", false},
      {"/run/env", "create directory /run/env: ", true},
      {env + ".tmp", "open " + env + ".tmp: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fs = std::make_shared<FaultFs>();
    auto redactor = std::make_shared<redact::Redactor>();
    Store store("/state/secrets", "/run/env", NewIdentity(), redactor, fs.get());
    // The hook stays in force until it is cleared below. An empty Fault lets the operation
    // through, so the steps before the chosen one really happen.
    fs->fault = [&](FaultFs::Op op, const std::string& path) -> FaultFs::Fault {
      if ((op == FaultFs::kCreate || op == FaultFs::kMkdir) && path == c.path) {
        return {base::ErrnoError(ENOSPC)};
      }
      return {};
    };
    Error err = store.Write(kApp, SampleVars());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    EXPECT_TRUE(base::IsErrno(err, ENOSPC));
    EXPECT_EQ(err.Message().find(kSecretDB), std::string::npos);
    const auto files = fs->Files();
    EXPECT_EQ(files.count(sealed), c.sealed_kept ? 1u : 0u);
    EXPECT_EQ(files.count(env), 0u);
    // Contents go to a .tmp name first, and none may be left after a failure.
    for (const auto& [path, data] : files) {
      EXPECT_FALSE(base::HasSuffix(path, ".tmp")) << path;
    }

    // The same store is used again once the fault is gone: a failed Write must leave nothing
    // behind that blocks the next one.
    fs->fault = nullptr;
    ASSERT_OK(store.Write(kApp, SampleVars()));
    ASSERT_OK(store.Materialize(kApp));
    for (const auto& [path, data] : fs->Files()) {
      if (path == env) continue;
      for (const char* v : {kSecretDB, kSecretLF, kPlain}) {
        EXPECT_EQ(data.find(v), std::string::npos) << path;
      }
    }
  }
}

// The sealed copy is durable once Write returns: a power cut then loses nothing.
TEST(AppEnvFaults, SealedCopySurvivesAPowerCut) {
  auto fs = std::make_shared<FaultFs>();
  auto id = NewIdentity();
  ASSERT_OK(Store("/state/secrets", "/run/env", id, nullptr, fs.get()).Write(kApp, SampleVars()));
  // The fixed seed gives the same twenty crashes in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) {
    auto after = fs->Crash(rng);
    // A new store over the crashed file system can take nothing from memory; only the identity is
    // carried over, as the record is sealed to it. The env file is not checked, since Materialize
    // can rebuild it.
    Store reopened("/state/secrets", "/run/env", id, nullptr, after.get());
    auto vars = reopened.Load(kApp);
    ASSERT_TRUE(vars.ok()) << vars.error().Message();
    EXPECT_EQ(DockerEnv(*vars), DockerEnv(SampleVars()));
  }
}

TEST(AppEnvVolatile, TmpfsIsVolatileAndADiskIsNot) {
  auto proc = OnVolatileFileSystem("/proc");
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  // /proc serves as the example that is not tmpfs because a Linux host has it mounted.
  EXPECT_FALSE(*proc);
  auto shm = OnVolatileFileSystem("/dev/shm");
  // Some hosts and containers have no tmpfs here, which says nothing about the function, so the
  // test is skipped and not failed.
  if (!shm.ok() || !*shm) GTEST_SKIP() << "no tmpfs at /dev/shm";
  // A directory not made yet is judged by where it would be created.
  auto later = OnVolatileFileSystem("/dev/shm/not-yet/env");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(*later);
}

}  // namespace
}  // namespace dovevav::appenv
