/*
 * Checks that Reveal returns a Secret's text while formatting, logging, streaming and JSON show a
 * mask. SecretValue differs: its printed form is masked, but its JSON carries the real fields and
 * can be read back. Validate is tried on one accepted combination and on near misses.
 */
#include "internal/protocol/secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/protocol/rawjson.h"
#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

TEST(SecretTest, NeverPrints) {
  const Secret s("0123456789012345678901234567890123456789");
  const Secret& ref = s;
  EXPECT_EQ(s.Len(), 40u);
  EXPECT_FALSE(s.IsEmpty());
  EXPECT_TRUE(Secret().IsEmpty());
  EXPECT_EQ(s.Reveal(), "0123456789012345678901234567890123456789");
  // Width, fill and debug specs must not change the result: padding to 20 would otherwise put 17
  // blanks before the mask.
  for (const std::string& shown :
       {s.String(), s.MarshalText(), s.LogValue(), fmt::format("{}", s), fmt::format("{:>20}", ref),
        fmt::format("{:?}", s), fmt::format("[{:*^9}]", ref), ::testing::PrintToString(s)}) {
    EXPECT_TRUE(shown == "***" || shown == "[***]") << shown;
  }
  std::ostringstream os;
  os << ref;
  EXPECT_EQ(os.str(), "***");
  EXPECT_EQ(s.MarshalJson(), "\"***\"");

  // A record holding a Secret shows the mask in its place.
  base::Json j = {{"token", s}, {"user", "u"}};
  EXPECT_EQ(*MarshalJson(j), R"({"token":"***","user":"u"})");
  base::OrderedJson oj = {{"token", ref}};
  EXPECT_EQ(oj.dump(), R"({"token":"***"})");
  EXPECT_EQ(ToJson(s).dump(), "\"***\"");
}

TEST(SecretValueTest, Validate) {
  const SecretValue good{1, "x25519-xsalsa20-poly1305", "AAAA"};
  EXPECT_OK(good.Validate());
  // Each row but the last breaks one field; the algorithm name is compared with its case.
  const std::vector<SecretValue> bad = {
      {2, "x25519-xsalsa20-poly1305", "AAAA"},
      {1, "X25519-XSALSA20-POLY1305", "AAAA"},
      {1, "x25519-xsalsa20-poly1305", ""},
      {0, "", ""},
  };
  for (const auto& v : bad) {
    base::Error err = v.Validate();
    EXPECT_TRUE(base::Is(err, kErrMalformedSecretValue));
    EXPECT_EQ(err.Message(), "malformed SecretValue");
  }
}

TEST(SecretValueTest, JsonAndPrinting) {
  const SecretValue v{1, "x25519-xsalsa20-poly1305", "Y2lwaGVy"};
  EXPECT_EQ(ToJson(v).dump(), R"({"v":1,"alg":"x25519-xsalsa20-poly1305","ct":"Y2lwaGVy"})");
  SecretValue back;
  // The key V still fills v, so member names match without regard to case.
  ASSERT_OK(FromJson(
      *base::ParseJson(R"({"V":1,"alg":"x25519-xsalsa20-poly1305","ct":"Y2lwaGVy"})"), back));
  EXPECT_EQ(back, v);
  // An error converts to true, so this expects JSON text in place of an object to be refused.
  EXPECT_TRUE(FromJson(*base::ParseJson(R"("text")"), back));
  EXPECT_EQ(fmt::format("{}", v), "SecretValue{***}");
  EXPECT_EQ(fmt::format("{:>30}", v), "SecretValue{***}");
  EXPECT_EQ(::testing::PrintToString(v), "SecretValue{***}");
}

}  // namespace
}  // namespace dovevav::protocol
