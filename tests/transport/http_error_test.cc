/*
 * Checks how a failed HTTP response becomes an HTTPError, and how the Retry-After value and HTTP
 * dates are parsed. Most cases sit in tables run through one loop, with the input printed on
 * failure. A fixed kNow is passed into the parsers that need the current time, so date results do
 * not depend on the real clock. The last test follows one error from response through wrapping and
 * back, then checks which predicate belongs to which status.
 */
#include "internal/transport/http_error.h"

#include <gtest/gtest.h>

namespace dovevav::transport {
namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z, a Thursday.
const base::SystemTime kNow = base::SystemTime(std::chrono::seconds(1767225600));

// A date yields its distance from kNow: 00:00:30 on the same day gives 30 s, and 00:05:01 gives
// 301 s, which the cap lowers to 300 s. Malformed values and past dates give 0 s, so the result
// alone does not tell "no delay" from "not understood".
TEST(RetryAfterTest, SecondsAndDates) {
  struct Case {
    std::string value;
    base::Duration want;
  } cases[] = {
      {"120", 120s},
      {" 7 ", 7s},
      {"\t0\t", 0s},
      {"+5", 5s},
      {"-1", 0s},
      {"+-5", 0s},  // one sign at most: this was a delay of -5 s
      {"-+5", 0s},
      {"++5", 0s},
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"99999999999999999999", 0s},  // not a number that fits, not a date
      {"Thu, 01 Jan 2026 00:00:30 GMT", 30s},
      {"Thursday, 01-Jan-26 00:00:30 GMT", 30s},
      {"Thu Jan  1 00:00:30 2026", 30s},
      {"Thu Jan 1 00:00:30 2026", 30s},
      {"thu, 01 jan 2026 00:01:00 GMT", 60s},
      {"Wed, 31 Dec 2025 23:59:30 GMT", 0s},  // in the past
      {"Thu, 01 Jan 2026 00:00:00 GMT", 0s},  // now
      {"Thu, 1 Jan 2026 00:00:30 GMT", 0s},   // day must have two digits
      {"Thu, 01 Jan 2026 00:00:30 CET", 0s},
      {"Thu, 31 Feb 2026 00:00:30 GMT", 0s},
      {"Thu, 01 Jan 2026 24:00:30 GMT", 0s},
      {"Thu, 01 Jan 2026 00:00:30 GMT x", 0s},
      // A peer's delay is capped at 300 s, whatever form it takes.
      {"300", 300s},
      {"301", 300s},
      {"9999999999999", 300s},
      {"Thu, 01 Jan 2026 00:05:01 GMT", 300s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 300s},  // past 2262: no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << '"' << c.value << '"';
  }
  // A date no nanosecond clock holds saturates, also against a "now" far in the past.
  base::SystemTime t;
  ASSERT_TRUE(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT", &t));
  EXPECT_EQ(t, base::SystemTime::max());
  // Subtracting the smallest time from the largest does not fit the clock's 64-bit count, so the
  // cap has to hold without computing that difference naively.
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", base::SystemTime::min()), 300s);
  // And one before the clock's range saturates the other way (found by time_fuzz: it
  // overflowed).
  ASSERT_TRUE(ParseHTTPDate("Sun Nov  2 08:49:37 1194", &t));
  // A signed 64-bit count of nanoseconds reaches back only to 1677, so the year 1194 is clamped to
  // the minimum while the parse still succeeds.
  EXPECT_EQ(t, base::SystemTime::min());
  EXPECT_EQ(ParseRetryAfter("Sun Nov  2 08:49:37 1194", kNow), 0s);
}

TEST(RetryAfterTest, RFC850CenturyAndLeapDay) {
  base::SystemTime t;
  // The same instant in the three date forms HTTP allows. The two-digit year has to be placed in a
  // century: 94 means 1994 here, while 28 below means 2028.
  ASSERT_TRUE(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT", &t));
  EXPECT_EQ(t.time_since_epoch(), std::chrono::seconds(784111777));
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", &t));
  EXPECT_EQ(t.time_since_epoch(), std::chrono::seconds(784111777));
  ASSERT_TRUE(ParseHTTPDate("Sun Nov  6 08:49:37 1994", &t));
  EXPECT_EQ(t.time_since_epoch(), std::chrono::seconds(784111777));
  ASSERT_TRUE(ParseHTTPDate("Tuesday, 29-Feb-28 00:00:00 GMT", &t));
  // 789 days after kNow: 365 for 2026, 365 for 2027, then 31 + 28 to reach 29 February.
  EXPECT_EQ(t.time_since_epoch(), std::chrono::seconds(1835395200));
  // 2027 is not a leap year, so the day does not exist and the parse fails instead of rolling over
  // to 1 March.
  EXPECT_FALSE(ParseHTTPDate("Tuesday, 29-Feb-27 00:00:00 GMT", &t));
}

// The body is held by shared_ptr, so copies of the response read from the same StringBody and
// share how far it has been consumed.
Response ErrorResponse(int status, std::string body, Headers headers = {}) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

// The JSON fields are used only when code is a non-empty string; key case does not matter.
// Otherwise the code is "unknown" and the message is the trimmed body, cut to 200 bytes: "<html>"
// is 6, plus 194 of the x characters.
TEST(HTTPErrorTest, CodeAndMessage) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"error":{"code":"rate_limited","message":"slow down"}})", "rate_limited", "slow down"},
      {R"({"Error":{"Code":"bad","Message":"x"},"extra":1})", "bad", "x"},
      {R"({"error":{"code":"","message":"no code"}})", "unknown",
       R"({"error":{"code":"","message":"no code"}})"},
      {R"({"error":{"code":7}})", "unknown", R"({"error":{"code":7}})"},
      {"  \n plain text \n", "unknown", "plain text"},
      {"", "unknown", ""},
      {"<html>" + std::string(1000, 'x') + "</html>", "unknown", "<html>" + std::string(194, 'x')},
  };
  for (const auto& c : cases) {
    const HTTPError e = ReadHTTPError(ErrorResponse(500, c.body), "/api/agent/v1/messages", kNow);
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.StatusCode, 500);
    EXPECT_EQ(e.Path, "/api/agent/v1/messages");
  }
}

TEST(HTTPErrorTest, ReadsAtMost64KiB) {
  // A valid error body behind 64 KiB of white space is cut off, so it is not decoded.
  std::string body = std::string(kMaxErrorBody, ' ') + R"({"error":{"code":"x"}})";
  auto resp = ErrorResponse(400, body);
  const HTTPError e = ReadHTTPError(resp, "/p", kNow);
  EXPECT_EQ(e.Code, "unknown");
  // Only white space was read, and trimming it leaves nothing.
  EXPECT_EQ(e.Message, "");
  auto rest = ReadUpTo(*resp.body, 1 << 20);
  // Exactly the 22 bytes of JSON remain unread; reading even one byte past the limit would leave
  // fewer.
  EXPECT_EQ(rest->size(), body.size() - kMaxErrorBody);
}

TEST(HTTPErrorTest, TextPredicatesAndRetryAfter) {
  const HTTPError e =
      ReadHTTPError(ErrorResponse(429, R"({"error":{"code":"rate_limited","message":"wait"}})",
                                  {{"retry-after", "120"}}),
                    "/api/agent/v1/stream", kNow);
  EXPECT_EQ(e.RetryAfter, 120s);
  // Wrapping puts "session: " in front of the text, and AsHTTPError must still find the HTTPError
  // underneath.
  const base::Error err = base::Wrap(e.ToError(), "session");
  EXPECT_EQ(err.Message(), "session: /api/agent/v1/stream: HTTP 429 rate_limited: wait");
  const HTTPError* found = AsHTTPError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->RateLimited());

  // A status satisfies at most one predicate. 401, 403, 409, 413 and 429 have their own and are
  // not Permanent, and an empty name means that none applies, as for 404.
  struct Case {
    int status;
    std::string predicate;
  } cases[] = {{400, "Permanent"},
               {401, "Unauthorized"},
               {403, "Forbidden"},
               {409, "Conflict"},
               {413, "TooLarge"},
               {429, "RateLimited"},
               {500, "ServerError"},
               {503, "ServerError"},
               {302, ""},
               {404, ""},
               {499, ""}};
  for (const auto& c : cases) {
    HTTPError h;
    h.StatusCode = c.status;
    const std::pair<std::string, bool> got[] = {
        {"Permanent", h.Permanent()},    {"Unauthorized", h.Unauthorized()},
        {"Forbidden", h.Forbidden()},    {"Conflict", h.Conflict()},
        {"TooLarge", h.TooLarge()},      {"RateLimited", h.RateLimited()},
        {"ServerError", h.ServerError()}};
    // Checks the false answers as well: for 413 only TooLarge may be true, and for an empty
    // predicate no name matches, so all must be false.
    for (const auto& [name, value] : got) EXPECT_EQ(value, name == c.predicate) << c.status << name;
  }
}

}  // namespace
}  // namespace dovevav::transport
