#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace dovevav::base {
namespace {

// A float holding an integer is accepted only inside the target's range; the bound one past
// the maximum (2^63, 2^64) is exactly representable and must be refused (the cast would be
// undefined behaviour).
TEST(JsonReaderTest, IntegralFloatsAtTheRangeEdges) {
  struct Case {
    const char* text;
    bool int64_ok;
    bool uint64_ok;
  };
  const Case cases[] = {
      {"9223372036854775808.0", false, true},    // 2^63
      {"18446744073709551616.0", false, false},  // 2^64
      {"-9223372036854775808.0", true, false},   // -2^63 = INT64_MIN
      {"9223372036854774784.0", true, true},     // largest double below 2^63
      {"4.0", true, true},
  };
  for (const auto& c : cases) {
    auto j = ParseJson(c.text);
    ASSERT_TRUE(j.ok()) << c.text;
    int64_t i = 0;
    uint64_t u = 0;
    EXPECT_EQ(JsonReader::Decode(*j, i), c.int64_ok) << c.text;
    EXPECT_EQ(JsonReader::Decode(*j, u), c.uint64_ok) << c.text;
  }
  int64_t i = 0;
  ASSERT_TRUE(JsonReader::Decode(*ParseJson("-9223372036854775808.0"), i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
}

// A non-finite float cannot be stored as JSON: refused, not silently written as null.
// A rejected text yields nlohmann's own message; the first-document reader stops after the
// document, where the whole-document reader refuses what follows.
TEST(JsonParseTest, WholeAndFirstDocument) {
  struct Case {
    const char* text;
    const char* whole;  // the document, or the error text
    const char* first;
  };
  const std::string end =
      "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
      "parsing value - unexpected end of input; expected '[', '{', or a literal";
  const Case cases[] = {
      {R"({"a":)", end.c_str(), end.c_str()},
      {R"({"a":1}})",
       "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while "
       "parsing value - unexpected '}'; expected end of input",
       R"({"a":1})"},
      {" 7 8",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected number literal; expected end of input",
       "7"},
      {"[1e999]", "[json.exception.out_of_range.406] number overflow parsing '1e999'",
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {R"( ["x",{"b":null}] )", R"(["x",{"b":null}])", R"(["x",{"b":null}])"},
  };
  auto shown = [](const Result<Json>& r) { return r.ok() ? r->dump() : r.error().Message(); };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(ParseJson(c.text)), c.whole) << c.text;
    EXPECT_EQ(shown(ParseFirstJson(c.text)), c.first) << c.text;
  }
}

TEST(JsonDumpTest, NonFiniteNumbersAreRefused) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    OrderedJson doc = OrderedJson::object();
    doc["nested"] = OrderedJson::array({1, OrderedJson::object({{"x", c.v}})});
    auto indented = DumpIndented(doc);
    ASSERT_FALSE(indented.ok()) << c.want;
    EXPECT_EQ(indented.error().Message(), c.want);
    auto compact = DumpCompact(Json(doc));
    ASSERT_FALSE(compact.ok()) << c.want;
    EXPECT_EQ(compact.error().Message(), c.want);
  }
  EXPECT_EQ(DumpIndented(OrderedJson::object({{"x", 1.5}})).value(), "{\n  \"x\": 1.5\n}\n");
}

}  // namespace
}  // namespace dovevav::base
