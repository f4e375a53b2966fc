/*
 * Checks how ParseURL splits an address into scheme, host and path, and the exact message when it
 * refuses one. Each message begins with the quoted input, so a newline in the address appears
 * there as a backslash and an n.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace dovevav::base {
namespace {

TEST(ParseURL, AcceptsWhatGoAccepts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
  };
  // The scheme is lowered but the host keeps its case and port, and user information is left out
  // of it. Escapes in the path are decoded, so "/a%20b" becomes "/a b". Without a scheme the whole
  // text is a path.
  const Case cases[] = {
      {"https://cp.example.test", "https", "cp.example.test", ""},
      {"HTTPS://CP.example.test:8443/api/v1?x=1#frag", "https", "CP.example.test:8443", "/api/v1"},
      {"https://user:pw@cp.example.test/", "https", "cp.example.test", "/"},
      {"https://[::1]:443/a%20b", "https", "[::1]:443", "/a b"},
      {"https:///only/path", "https", "", "/only/path"},
      {"https:opaque", "https", "", ""},
      {"cp.example.test/api", "", "", "cp.example.test/api"},
      {"https://h%C3%A9st", "https", "h\xC3\xA9st", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(ParseURL, RejectsWithGoMessages) {
  // A scheme cannot start with a digit, so "1a:b" is taken as a path and its colon is refused,
  // while "a:b/c:d" has the valid scheme "a".
  const std::pair<const char*, const char*> cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"https://a b", R"(parse "https://a b": invalid character " " in host name)"},
      {"https://h:8x", R"(parse "https://h:8x": invalid port ":8x" after host)"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      // In a host, escapes may only stand for non-ASCII bytes.
      {"https://h%41st", R"(parse "https://h%41st": invalid URL escape "%41")"},
      {"https://a/b\n", R"(parse "https://a/b\n": net/url: invalid control character in URL)"},
      {"https://us{r@h", R"(parse "https://us{r@h": net/url: invalid userinfo)"},
      {"a:b/c:d", nullptr},  // a valid opaque URL with scheme "a"
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"https://h#%zz", R"(parse "https://h#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    // A null message marks an input that must be accepted.
    if (want == nullptr) {
      EXPECT_TRUE(u.ok()) << in;
      continue;
    }
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.error().Message(), want) << in;
  }
}

}  // namespace
}  // namespace dovevav::base
