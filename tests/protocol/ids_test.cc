/*
 * Checks how ids are made and validated: a prefix, an underscore and a 26-character ULID whose
 * leading part is the time in milliseconds. NewID output is fed to ValidateID, and NewULID is
 * decoded by hand and compared with the system clock. Sorting ids as text therefore sorts them by
 * creation time, down to the millisecond.
 */
#include "internal/protocol/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "internal/base/strings.h"
#include "tests/testutil/testutil.h"

namespace dovevav::protocol {
namespace {

TEST(IDsTest, NewIDHasPrefixAndValidBody) {
  for (std::string_view prefix : {"msg", "evt", "cmd", "agt", "hx", "org", "app", "dep", "db"}) {
    std::string id = NewID(prefix);
    EXPECT_EQ(id.size(), prefix.size() + 1 + 26) << id;
    EXPECT_OK(ValidateID(prefix, id)) << id;
  }
  std::set<std::string> seen;
  // Ids made within one millisecond share their first ten characters, so the other sixteen must
  // keep them apart. A duplicate would leave the set smaller than 1000.
  for (int i = 0; i < 1000; ++i) seen.insert(NewULID());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IDsTest, FirstTenCharactersCarryTheMilliseconds) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Reading the clock on both sides of the call gives the range in which the encoded time must
  // fall.
  const int64_t before = now_ms();
  const std::string id = NewULID();
  const int64_t after = now_ms();
  // 10 characters of 5 bits: the 48 bits of milliseconds, big-endian, behind two zero bits.
  uint64_t ms = 0;
  for (char c : id.substr(0, 10)) {
    const size_t digit = kAlphabet.find(c);
    ASSERT_NE(digit, std::string_view::npos) << id;
    // Each character appends five bits. A start of 01H has the digits 0, 1 and 17 and gives 0,
    // then 1, then 1 * 32 + 17 = 49.
    ms = ms << 5 | digit;
  }
  // Two zero bits leave three for the first character, hence at most 7.
  EXPECT_LE(NewULID()[0], '7');
  EXPECT_GE(static_cast<int64_t>(ms), before) << id;
  EXPECT_LE(static_cast<int64_t>(ms), after) << id;
}

TEST(IDsTest, LaterMillisecondSortsAfter) {
  std::string a = NewID("msg");
  // Two milliseconds guarantee a different time part; order within one millisecond is not tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string b = NewID("msg");
  EXPECT_LT(a, b);
}

TEST(IDsTest, ValidateIDMessages) {
  struct Case {
    std::string prefix, id, want;
  };
  const std::string body = "01HZY3M8Q4W5X6Y7Z8A9B0C1D2";
  // The prefix, underscore included, is checked before the body. Lower case and a 27th character
  // are refused, and control characters appear escaped in the message.
  const std::vector<Case> cases = {
      {"cmd", "cmd_" + body, ""},
      {"cmd", "cmd_", "id \"cmd_\": malformed ULID body"},
      {"cmd", "cmd_" + base::ToLower(body),
       "id \"cmd_01hzy3m8q4w5x6y7z8a9b0c1d2\": malformed ULID body"},
      {"app", "cmd_" + body, "id \"cmd_" + body + "\": expected prefix \"app_\""},
      {"cmd", "cmd_" + body + "3", "id \"cmd_" + body + "3\": malformed ULID body"},
      // I, L, O and U are not in the alphabet.
      {"cmd", "cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DI",
       "id \"cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DI\": malformed ULID body"},
      {"cmd", "cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DU",
       "id \"cmd_01HZY3M8Q4W5X6Y7Z8A9B0C1DU\": malformed ULID body"},
      {"cmd", "", "id \"\": expected prefix \"cmd_\""},
      {"cmd", "cmd" + body, "id \"cmd" + body + "\": expected prefix \"cmd_\""},
      {"hx", "hx_\n", "id \"hx_\\n\": malformed ULID body"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateID(c.prefix, c.id);
    EXPECT_EQ(err.Message(), c.want) << c.id;
  }
}

}  // namespace
}  // namespace dovevav::protocol
