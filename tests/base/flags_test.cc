/*
 * Feeds argument lists to a FlagSet and checks the parsed values, the leftover arguments, the
 * returned error and the exact text printed. ParseArgs builds a new set for each call, so no case
 * sees flags left by an earlier one.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/testutil/testutil.h"

namespace dovevav::base {
namespace {

struct Parsed {
  std::string str;
  bool flag = false;
  std::vector<std::string> rest;
  Error err;
  std::string output;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  FlagSet fs("test");
  std::ostringstream out;
  fs.SetOutput(out);
  // The set writes through pointers into p, so p has to stay in place until Parse has run.
  Parsed p;
  fs.StringVar(&p.str, "config", "/etc/x.json", "path to config.json");
  fs.BoolVar(&p.flag, "dry-run", false, "do nothing");
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  p.output = out.str();
  return p;
}

TEST(FlagSet, AcceptsGoSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string str;
    bool flag;
    std::vector<std::string> rest;
  };
  // The first '=' splits name from value, so "-config=a=b" yields "a=b", and "--config=" gives
  // empty text, not the default. A repeated flag keeps its last value. Parsing stops at the first
  // plain argument or "-", both of which stay in the rest, while "--" is dropped.
  const Case cases[] = {
      {{}, "/etc/x.json", false, {}},
      {{"-config", "a"}, "a", false, {}},
      {{"--config", "a"}, "a", false, {}},
      {{"-config=a=b"}, "a=b", false, {}},
      {{"--config="}, "", false, {}},
      {{"-config", "-dry-run"}, "-dry-run", false, {}},  // a text flag takes the next argument
      {{"-dry-run"}, "/etc/x.json", true, {}},
      {{"--dry-run=true", "-dry-run=false"}, "/etc/x.json", false, {}},
      {{"-dry-run=T"}, "/etc/x.json", true, {}},
      {{"-dry-run", "false"}, "/etc/x.json", true, {"false"}},  // booleans never take the next
      {{"-dry-run", "--", "-config", "x"}, "/etc/x.json", true, {"-config", "x"}},
      {{"pos", "-dry-run"}, "/etc/x.json", false, {"pos", "-dry-run"}},
      {{"-", "-dry-run"}, "/etc/x.json", false, {"-", "-dry-run"}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.str, c.str);
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSet, RejectsWithGoMessagesAndTheFlagList) {
  const std::string list =
      "Usage of test:\n"
      "  -config string\n"
      "    \tpath to config.json (default \"/etc/x.json\")\n"
      "  -dry-run\n"
      "    \tdo nothing\n";
  // Messages name the flag with one dash and without its value, however it was typed: "--nope=1"
  // is reported as -nope.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Parsed p = ParseArgs(args);
    EXPECT_TRUE(IsFlagError(p.err)) << want;
    EXPECT_FALSE(Is(p.err, kErrHelp));
    EXPECT_EQ(p.err.Message(), want);
    EXPECT_EQ(p.output, want + "\n" + list);
  }
  // Help is not a defined flag here. It prints the list with no message before it and returns its
  // own error, so a caller can tell it from a mistake.
  for (const char* help : {"-h", "--help", "-help"}) {
    Parsed p = ParseArgs({help});
    EXPECT_TRUE(Is(p.err, kErrHelp)) << help;
    EXPECT_FALSE(IsFlagError(p.err));
    EXPECT_EQ(p.output, list);
  }
}

// Flags are listed by name, not in order of registration. A backquoted word in the description
// replaces the type name, and an empty default is not shown.
TEST(FlagSet, FlagListFormatting) {
  FlagSet fs("x");
  fs.String("v", "", "verbose `LEVEL`\nsecond line");
  fs.Bool("b", true, "a bool");
  fs.String("path", "a\"b", "where");
  EXPECT_EQ(fs.Defaults(),
            "  -b\ta bool (default true)\n"
            "  -path string\n"
            "    \twhere (default \"a\\\"b\")\n"
            "  -v LEVEL\n"
            "    \tverbose LEVEL\n"
            "    \tsecond line\n");
  std::ostringstream out;
  fs.SetOutput(out);
  ASSERT_OK(fs.Parse({"-path", "p"}));
  EXPECT_TRUE(fs.IsSet("path"));
  EXPECT_FALSE(fs.IsSet("v"));
}

}  // namespace
}  // namespace dovevav::base
