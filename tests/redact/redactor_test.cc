#include "internal/redact/redactor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dovevav::redact {
namespace {

constexpr std::string_view M = kMask;

std::string R(std::string_view s) { return std::string(s); }

TEST(RedactorTest, ShortValuesAreIgnored) {
  Redactor r;
  r.Add("1234567");
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_EQ(r.Line("x1234567y"), "x1234567y");
  r.Add("12345678");
  r.Add("12345678");  // already known
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_EQ(r.Line("ab12345678cd"), "ab" + R(M) + "cd");
}

TEST(RedactorTest, KnownValues) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"inside a word", {"hunter22pass"}, "pw=xhunter22passx.", "pw=x" + R(M) + "x."},
      {"overlap merges", {"abcdefgh", "efghijkl"}, "<abcdefghijkl>", "<" + R(M) + ">"},
      {"contained value", {"0123456789", "23456789"}, "a0123456789b", "a" + R(M) + "b"},
      {"suffix value", {"xxsecret1", "secret1!zz"}, "xxsecret1!zz", R(M)},
      {"separate occurrences",
       {"s3cr3t-value"},
       "s3cr3t-value and s3cr3t-value",
       R(M) + " and " + R(M)},
      {"adjacent occurrences", {"s3cr3t-value"}, "[s3cr3t-values3cr3t-value]", "[" + R(M) + "]"},
      {"case sensitive", {"Password123"}, "password123 PASSWORD123", "password123 PASSWORD123"},
      {"whole text", {"only-the-secret"}, "only-the-secret", R(M)},
      {"shorter than a value", {"0123456789abcdef"}, "0123456789abcde", "0123456789abcde"},
      {"binary bytes",
       {std::string("\x00\xff\x01\x02\x03\x04\x05\x06", 8)},
       std::string("a\x00\xff\x01\x02\x03\x04\x05\x06z", 10),
       "a" + R(M) + "z"},
  };
  for (const Case& c : cases) {
    Redactor r;
    r.Add(c.values);
    EXPECT_EQ(r.Line(c.in), c.want) << c.name;
  }
}

TEST(RedactorTest, NothingToRedactIsNotCopied) {
  Redactor r;
  r.Add("a-known-secret");
  EXPECT_EQ(r.LineIfChanged(""), std::nullopt);
  EXPECT_EQ(r.LineIfChanged("plain text, a known value nowhere"), std::nullopt);
  // Literal prefixes of the fixed patterns without the rest of the shape.
  EXPECT_EQ(r.LineIfChanged("ask-me key: eyJ ghp_ postgres://db AKIA"), std::nullopt);
  EXPECT_EQ(r.LineIfChanged("xa-known-secret"), "x" + R(M));

  std::string big(1 << 20, 'q');
  const char* data = big.data();
  std::string out = r.Line(std::move(big));
  EXPECT_EQ(out.data(), data);  // the same buffer came back
}

TEST(RedactorTest, ValueAddedLaterAppliesToTheNextLine) {
  Redactor r;
  r.Add("first-secret");
  EXPECT_EQ(r.Line("first-secret second-secret"), R(M) + " second-secret");
  r.Add({"second-secret", "short"});
  EXPECT_EQ(r.Size(), 2u);
  EXPECT_EQ(r.Line("first-secret second-secret"), R(M) + " " + R(M));
}

TEST(RedactorTest, FixedPatterns) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
      "XgL0n3I9PlFUP0THsR8U";
  const Case cases[] = {
      {"key sk-abcDEF12_-xyz end", "key " + R(M) + " end"},
      {"key sk-abc1234 end", "key sk-abc1234 end"},  // 7 characters after the prefix
      {"token ghp_0123456789abcdefABCDEF.", "token " + R(M) + "."},
      {"token ghp_0123456_89", "token ghp_0123456_89"},
      {"github_pat_11ABCDEFG_0123456789abcdef", R(M)},
      {"oauth=gho_AbCdEfGh12", "oauth=" + R(M)},
      {"GHO_AbCdEfGh12", "GHO_AbCdEfGh12"},  // case-sensitive
      {"dsn postgres://app:s3cret@db.internal:5432/app", "dsn " + R(M) + "db.internal:5432/app"},
      {"postgresql://app:p%40ss:w@rd@db/x", R(M) + "rd@db/x"},
      {"postgres://app@db.internal/app", "postgres://app@db.internal/app"},
      {"postgres://:pw@db/x", "postgres://:pw@db/x"},
      {"id AKIAIOSFODNN7EXAMPLE!", "id " + R(M) + "!"},
      {"id AKIAIOSFODNN7EXAMPL", "id AKIAIOSFODNN7EXAMPL"},
      {"Bearer " + jwt, "Bearer " + R(M) + R(M) + "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
      {"eyJshort.x", "eyJshort.x"},
      {"two sk-aaaaaaaa1 sk-bbbbbbbb2", "two " + R(M) + " " + R(M)},
      {"non-ascii \xc3\xa9 postgres://u\xc3\xa9:p\xff@h", "non-ascii \xc3\xa9 " + R(M) + "h"},
  };
  Redactor r;
  for (const Case& c : cases) EXPECT_EQ(r.Line(c.in), c.want) << c.in;
}

TEST(RedactorTest, KnownValuesBeforeFixedPatterns) {
  Redactor r;
  r.Add("app:s3cret");
  // The known value is replaced first; what is left no longer has the URL's shape.
  EXPECT_EQ(r.Line("postgres://app:s3cret@db/x"), "postgres://" + R(M) + "@db/x");
}

TEST(MergeSpansTest, SortsAndMerges) {
  EXPECT_EQ(MergeSpans({{5, 9}, {0, 2}, {2, 3}, {8, 12}, {20, 21}}),
            (std::vector<Span>{{0, 3}, {5, 12}, {20, 21}}));
  EXPECT_EQ(MergeSpans({}), std::vector<Span>{});
}

// The automaton, with its candidate filter and jumps, finds exactly what a naive search
// finds. A tiny alphabet makes values share prefixes and suffixes, exercising failure links.
TEST(RedactorTest, MatchesNaiveSearch) {
  std::mt19937 rng(7);
  auto random_text = [&](size_t len, const char* alphabet, size_t k) {
    std::string s(len, ' ');
    for (char& c : s) c = alphabet[rng() % k];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Redactor r;
    std::vector<std::string> values;
    const int nvalues = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < nvalues; ++i) values.push_back(random_text(8 + rng() % 6, "ab", 2));
    r.Add(values);
    const std::string text = random_text(rng() % 300, "abc", 2 + rng() % 2);

    std::vector<Span> naive;
    for (const std::string& v : values) {
      for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
        naive.push_back({at, at + v.size()});
      }
    }
    ASSERT_EQ(r.KnownSpans(text), MergeSpans(naive)) << "text " << text;
  }
}

TEST(RedactorTest, ConcurrentScansAndAdds) {
  Redactor r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string v = "secret-" + std::to_string(t) + "-" + std::to_string(i);
        r.Add(v);
        // A value is always redacted once its Add has returned.
        ASSERT_EQ(r.Line("x " + v + " y"), "x " + std::string(kMask) + " y");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.Size(), 800u);
}

}  // namespace
}  // namespace dovevav::redact
