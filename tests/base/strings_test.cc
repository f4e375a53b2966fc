#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace dovevav::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // printable UTF-8 kept
      {"\xff", "\"\\xff\""},                                          // invalid byte
      {"\xe2\x80\xa8", "\"\\u2028\""},                                // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EncodingTest, Base64IsStrict) {
  EXPECT_EQ(EncodeBase64("hi?>"), "aGk/Pg==");
  EXPECT_EQ(EncodeBase64("hi?>", Base64::kRawURL), "aGk_Pg");
  EXPECT_EQ(*DecodeBase64("aGk/Pg=="), "hi?>");
  EXPECT_FALSE(DecodeBase64("aGk_Pg==").ok());  // URL alphabet in standard text
  EXPECT_FALSE(DecodeBase64("aGk/Pg").ok());    // missing padding
  EXPECT_FALSE(DecodeBase64("aGk/Ph==").ok());  // non-canonical trailing bits
  EXPECT_EQ(EncodeHex(Sha256("abc")).substr(0, 16), "ba7816bf8f01cfea");
  EXPECT_FALSE(DecodeHex("abc").ok());
}

TEST(JsonReaderTest, LenientCaseInsensitiveWithExactPreferred) {
  auto j = ParseJson(R"({"NAME":"upper","name":"exact","Count":3,"extra":1,"opt":null})");
  ASSERT_TRUE(j.ok());
  std::string name;
  int count = 0;
  std::string opt = "keep";
  JsonReader r(*j, "Rec");
  r.Get("name", name).Get("count", count).Get("opt", opt);
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(opt, "keep");

  auto bad = ParseJson(R"({"count":"3"})");
  JsonReader r2(*bad, "Rec");
  r2.Get("count", count);
  EXPECT_EQ(r2.Err().Message(), "json: cannot unmarshal string into field Rec.count of type int");
  auto frac = ParseJson(R"({"count":1.5})");
  JsonReader r3(*frac, "Rec");
  r3.Get("count", count);
  EXPECT_TRUE(r3.Err());
  EXPECT_FALSE(ParseJson("{} x").ok());
}

}  // namespace
}  // namespace dovevav::base
