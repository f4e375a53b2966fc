/*
 * Pins the contract of the raw JSON readers, the decoders and the writer. A reader checks the
 * syntax and hands back the bytes of a member or element untouched; the DecodeRaw functions then
 * turn such a slice into a string, integer or bool. Error texts are compared character by
 * character, so rewording one breaks a test here. The randomised test at the end ties the parts
 * together: whatever RawMembers accepts, CheckJson must accept too, for the document and for each
 * value in it.
 */
#include "internal/protocol/rawjson.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/protocol/envelope.h"
#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

TEST(RawJsonTest, RawMemberReturnsExactBytes) {
  const std::string doc =
      R"( { "type" : "x", "data" :  { "b" : [ 1 ,2 ] , "a":"\u00e9" } , "z":null } )";
  // Two layers come back: the outer one tells failure from success, the inner one tells whether
  // the member exists. A missing member is therefore a success holding nothing, not an error.
  auto v = RawMember(doc, "data");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ(**v, R"({ "b" : [ 1 ,2 ] , "a":"\u00e9" })");
  EXPECT_EQ(**RawMember(doc, "z"), "null");
  // Member names match without regard to case, so TYPE finds type.
  EXPECT_EQ(**RawMember(doc, "TYPE"), "\"x\"");
  EXPECT_FALSE(RawMember(doc, "missing")->has_value());
  EXPECT_FALSE(RawMember("null", "data")->has_value());
  // Escaped member names are decoded before matching.
  EXPECT_EQ(**RawMember(R"({"d\u0061ta":7})", "data"), "7");
}

TEST(RawJsonTest, ElementsKeepBytes) {
  auto e = RawElements(" [ {\"id\": \"1\"} , 2,\"x\" ,[ ] ] ");
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 4u);
  EXPECT_EQ((*e)[0], "{\"id\": \"1\"}");
  EXPECT_EQ((*e)[3], "[ ]");
  // null counts as an empty array, while an object is a type error.
  EXPECT_TRUE(RawElements("null")->empty());
  EXPECT_TRUE(RawElements("[]")->empty());
  EXPECT_EQ(RawElements("{}").error().Message(),
            "json: cannot unmarshal object into Go value of type array");
}

TEST(RawJsonTest, SyntaxErrors) {
  struct Case {
    std::string in, want;
  };
  // Input that stops too early and input with a wrong character get different messages. In 1.e5
  // the point needs a digit, so the e is named; 1e+ merely ends too soon. A byte order mark is
  // refused at its first byte, 0xEF, shown as the character U+00EF.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"1 2", "invalid character '2' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckJson(c.in).Message(), c.want) << c.in.substr(0, 20);
  }
  // Only syntax is judged here: a lone surrogate escape and a byte that is not UTF-8 both pass,
  // and DecodeRawString replaces them later.
  for (const char* ok : {"0", "-0.5e-3", "1E+2", "\"\\ud800\"", "\"\xff\"", "true", "[[],{}]",
                         " {\"a\":[null,false]} \n"}) {
    EXPECT_OK(CheckJson(ok)) << ok;
  }
  // 10000 levels is the deepest nesting accepted; the table above refuses 10001.
  EXPECT_OK(CheckJson(std::string(10000, '[') + std::string(10000, ']')));
  // The object or array being walked counts towards the limit too.
  const std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(CheckJson(deep).Message(), "exceeded max depth");
  EXPECT_EQ(RawMembers(deep).error().Message(), "exceeded max depth");
  EXPECT_EQ(
      RawElements("[" + std::string(10000, '[') + std::string(10000, ']') + "]").error().Message(),
      "exceeded max depth");
}

// The escape check that the in-place string scanners share: how far it moves and, at a bad
// escape, where it stops and what it says.
TEST(RawJsonTest, SkipStringEscape) {
  struct Case {
    std::string in;  // the text after the backslash
    size_t moved;
    std::string want;
  };
  const Case cases[] = {
      {"n\"", 1, ""},
      {"/", 1, ""},
      {"u00E9x", 5, ""},
      {"", 0, "unexpected end of JSON input"},
      {"u0", 2, "unexpected end of JSON input"},
      {"u12g4", 3, "invalid character 'g' in \\u hexadecimal character escape"},
      {"x", 0, "invalid character 'x' in string escape code"},
      {"U0041", 0, "invalid character 'U' in string escape code"},
  };
  for (const auto& c : cases) {
    const char* p = c.in.data();
    const base::Error err = SkipStringEscape(p, c.in.data() + c.in.size());
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.in;
    EXPECT_EQ(static_cast<size_t>(p - c.in.data()), c.moved) << c.in;
  }
}

TEST(RawJsonTest, DecodeValues) {
  // The pair d83d de00 joins into one code point, 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600,
  // written as four UTF-8 bytes.
  EXPECT_EQ(DecodeRawString(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Lone surrogates and invalid UTF-8 become U+FFFD.
  EXPECT_EQ(DecodeRawString(R"("\ud800x")"), "\xef\xbf\xbdx");
  EXPECT_EQ(DecodeRawString(R"("\udc00")"), "\xef\xbf\xbd");
  EXPECT_EQ(DecodeRawString("\"\xff\xc3\""), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(DecodeRawString("1"), std::nullopt);
  EXPECT_EQ(DecodeRawInt("42"), 42);
  EXPECT_EQ(DecodeRawInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(DecodeRawInt("9223372036854775808"), std::nullopt);
  // A fraction or exponent is fine as long as the value is whole and fits: 5.0 and 1e3 pass, 1.5
  // does not.
  EXPECT_EQ(DecodeRawInt("5.0"), 5);
  EXPECT_EQ(DecodeRawInt("1e3"), 1000);
  EXPECT_EQ(DecodeRawInt("1.5"), std::nullopt);
  EXPECT_EQ(DecodeRawInt("1e400"), std::nullopt);
  EXPECT_EQ(DecodeRawInt("\"1\""), std::nullopt);
  EXPECT_EQ(DecodeRawBool("true"), true);
  EXPECT_EQ(DecodeRawBool("1"), std::nullopt);
}

TEST(RawJsonTest, WriterEscapesLikePeers) {
  std::string out;
  AppendJsonString(out, "<a href=\"x\">&amp;</a>\x01\t\xe2\x80\xa8\xff\xc3\xa9");
  EXPECT_EQ(out, R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\u0001\t\u2028\ufffdé")");

  base::OrderedJson j = {{"f", 15.0},           {"g", 0.1},
                         {"h", 1e21},           {"i", 1e-7},
                         {"k", -2.5},           {"l", 1e20},
                         {"m", 123456789.0},    {"n", nullptr},
                         {"o", {1, "x", true}}, {"p", base::OrderedJson::object()},
                         {"q", UINT64_MAX}};
  // Whole doubles lose their .0, and 1e20 is written out in full while 1e21 takes an exponent.
  // UINT64_MAX keeps all its digits, which a trip through double would lose.
  EXPECT_EQ(*MarshalJson(j),
            R"({"f":15,"g":0.1,"h":1e+21,"i":1e-7,"k":-2.5,"l":100000000000000000000,)"
            R"("m":123456789,"n":null,"o":[1,"x",true],"p":{},"q":18446744073709551615})");
  EXPECT_EQ(MarshalJson(base::OrderedJson(INFINITY)).error().Message(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(MarshalJson(base::OrderedJson(-INFINITY)).error().Message(),
            "json: unsupported value: -Inf");
  // Free-form objects come out with sorted keys.
  base::Json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(*MarshalJson(sorted), R"({"a":2,"b":1})");
}

// Whatever the input, the readers return a value or an error; spans stay inside the input.
TEST(RawJsonTest, ArbitraryInputNeverCrashes) {
  // The fixed seed replays the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,\\ \n-+.0123456789eEtrufalsn\x80\xff u";
  const std::vector<std::string> seeds = {
      R"({"id":"msg_1","payload":{"a":[1,2,{"b":null}]},"attempt":1})", R"([{"data":"x"}])",
      R"({"sig":"c2ln","env":"ZW52"})"};
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the text, and rng() % 0 would be undefined, hence the check before each
    // edit.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    const bool valid = CheckJson(s).ok();
    if (auto m = RawMembers(s); m.ok()) {
      // Checked one way only, since a valid document such as an array need not have members.
      EXPECT_TRUE(valid) << s;
      for (const auto& r : *m) {
        // The values are views into s, not copies, so s must outlive them.
        EXPECT_GE(r.value.data(), s.data());
        EXPECT_LE(r.value.data() + r.value.size(), s.data() + s.size());
        EXPECT_OK(CheckJson(r.value)) << r.value;
      }
    }
    (void)RawElements(s);
    (void)Envelope::Parse(s);
    (void)CommandEnvelope::Parse(s);
    (void)SignedCommandFrame::Parse(s);
  }
}

}  // namespace
}  // namespace dovevav::protocol
