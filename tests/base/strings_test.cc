/*
 * Checks the text helpers against exact expected bytes: quoting, base64 and hex, lenient JSON
 * field reading, JSON string escaping and UTF-8 repair. The tests share no state, and many inputs
 * are malformed on purpose to pin down what is refused and what is replaced.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "tests/testutil/testutil.h"

namespace dovevav::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  // The case with a zero byte passes its length, since a string built from a plain literal would
  // end at that byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // printable UTF-8 kept
      {"\xff", "\"\\xff\""},                                         // invalid byte
      {"\xe2\x80\xa8", "\"\\u2028\""},                               // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The third character of "hi?>" gives the low six bits 111111, value 63, which is '/' in the
// standard alphabet and '_' in the URL one. The final byte leaves four spare bits that must be
// zero: 'g' is 100000, but 'h' is 100001 and is refused.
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

// An exact key wins even when another spelling comes first, "count" still finds "Count", unknown
// keys are ignored, and null leaves the variable as it was.
TEST(JsonReaderTest, LenientCaseInsensitiveWithExactPreferred) {
  auto j = ParseJson(R"({"NAME":"upper","name":"exact","Count":3,"extra":1,"opt":null})");
  ASSERT_TRUE(j.ok());
  std::string name;
  int count = 0;
  std::string opt = "keep";
  JsonReader r(*j, "Rec");
  r.Get("name", name).Get("count", count).Get("opt", opt);
  ASSERT_OK(r.Err());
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

// The one escaper, in its two forms: the wire form of the peers' encoder and the log form.
TEST(StringsTest, AppendJsonStringForms) {
  struct Case {
    std::string in;
    const char* wire;
    const char* log;
  };
  // Only the wire form escapes '<', '&' and '>' and uses the short \b and \f. In the bad-byte case
  // \xc3 is not followed by a continuation byte, so it is replaced alone and the '(' survives. A
  // replacement character already in the input is copied unescaped.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")", R"("q\"b\\n\nr\rt\t")"},
      {"\b\f\x01\x1f", R"("\b\f\u0001\u001f")", R"("\u0008\u000c\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"\xef\xbf\xbd\xc3\xa9", "\"\xef\xbf\xbd\xc3\xa9\"", "\"\xef\xbf\xbd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string wire, log;
    AppendJsonString(wire, c.in, true);
    AppendJsonString(log, c.in, false);
    EXPECT_EQ(wire, c.wire) << c.in;
    EXPECT_EQ(log, c.log) << c.in;
  }
}

TEST(StringsTest, ToValidUTF8ReplacesEachIllFormedByte) {
  EXPECT_EQ(ToValidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because \xffb would be read as a single hex escape.
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                  // truncated
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

}  // namespace
}  // namespace dovevav::base
