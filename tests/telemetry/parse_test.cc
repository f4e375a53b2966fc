/*
 * Checks the telemetry text parsers on literal strings, with no files or collector involved. The
 * number parsers are strict and return a value or an error, and the uptime and load average
 * parsers pass such errors on with the file named. The parsers for CPU, memory, network,
 * os-release and update text return plain values and skip what they cannot read. The cases fix
 * both the arithmetic and the fate of bad input: reported, dropped or counted as zero.
 */
#include "internal/telemetry/parse.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/testutil/testutil.h"

namespace dovevav::telemetry {
namespace {

// 18446744073709551615 is the largest 64-bit unsigned value, so one more is out of range, an error
// kept apart from invalid syntax. ParseInt accepts a leading plus sign, ParseUint does not.
TEST(ParseNumbers, StrictWholeField) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Message(),
            "parsing \"18446744073709551616\": value out of range");
  for (const char* bad : {"", "+1", "-1", "1x", " 1", "0x10"}) {
    EXPECT_FALSE(ParseUint(bad).ok()) << bad;
  }
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*ParseInt("+12"), 12);
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseInt("-").error().Message(), "parsing \"-\": invalid syntax");
  EXPECT_DOUBLE_EQ(*ParseFloat("+1.5e2"), 150);
  EXPECT_DOUBLE_EQ(*ParseFloat("-0.25"), -0.25);
  // Not representable in JSON, and truncating them to an integer is undefined.
  for (const char* bad : {"nan", "NaN", "inf", "-Infinity", "1e999", "1.5x", "++1", ""}) {
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  }
}

TEST(ParseUptime, Cases) {
  // Takes the first field and cuts off its fraction. The second field is not needed, as the lone 7
  // shows.
  EXPECT_EQ(*ParseUptime("12345.99 54321.00\n"), 12345);
  EXPECT_EQ(*ParseUptime("7"), 7);
  EXPECT_EQ(ParseUptime(" \n").error().Message(), "read /proc/uptime: empty");
  EXPECT_EQ(ParseUptime("abc 1").error().Message(),
            "parse /proc/uptime: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseUptime("nan").error().Message(),
            "parse /proc/uptime: parsing \"nan\": invalid syntax");
  // 1e300 is a valid double but does not fit a 64-bit integer, so the range must be checked before
  // converting.
  EXPECT_EQ(ParseUptime("1e300").error().Message(),
            "parse /proc/uptime: parsing \"1e300\": value out of range");
}

TEST(ParseLoadAverage, Cases) {
  std::array<double, 3> la{};
  ASSERT_OK(ParseLoadAverage("0.52 0.58 0.59 2/1234 5678\n", &la));
  EXPECT_DOUBLE_EQ(la[0], 0.52);
  EXPECT_DOUBLE_EQ(la[1], 0.58);
  EXPECT_DOUBLE_EQ(la[2], 0.59);

  // Cleared so that the zeros below show the short line stored nothing: too few fields is detected
  // before a value is written.
  la = {};
  EXPECT_EQ(ParseLoadAverage("0.1 0.2", &la).Message(),
            "parse /proc/loadavg: expected 3 values, got 2");
  EXPECT_EQ(la, (std::array<double, 3>{0, 0, 0}));

  // Values before the failing field are kept.
  EXPECT_EQ(ParseLoadAverage("1.5 x 3", &la).Message(),
            "parse /proc/loadavg field 1: parsing \"x\": invalid syntax");
  EXPECT_EQ(la, (std::array<double, 3>{1.5, 0, 0}));
}

TEST(CPU, LineAndUsage) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const CPUTicks t = ParseCPULine(" 100 5 50 700 45 0 10 0 0 0");
  EXPECT_EQ(t.total, 910u);
  EXPECT_EQ(t.idle, 745u);
  // Unparseable fields add nothing; positions still count.
  const CPUTicks u = ParseCPULine("10 x 10 20 -5 1");
  EXPECT_EQ(u.total, 41u);
  EXPECT_EQ(u.idle, 20u);

  // Usage is the non-idle share of the growth in total, so the last row gives (400 - 100) / 400 =
  // 75 percent. When idle drops from 700 to 690 the wanted result is 0, not the 110 that signed
  // subtraction would give.
  struct Case {
    CPUTicks prev, cur;
    double want;
  } cases[] = {
      {{900, 700}, {1000, 750}, 50},  // (100 − 50) ÷ 100 × 100
      {{900, 700}, {900, 750}, 0},    // total did not grow
      {{900, 700}, {800, 600}, 0},    // total went back
      {{900, 700}, {1000, 700}, 100},
      {{900, 700}, {1000, 690}, 0},  // idle went back: below 0, clamped
      {{0, 0}, {400, 100}, 75},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CPUUsagePercent(c.prev, c.cur), c.want)
        << c.prev.total << "/" << c.prev.idle << " -> " << c.cur.total << "/" << c.cur.idle;
  }
}

TEST(ParseMeminfo, Cases) {
  // Used memory is (1000 - 250) * 1024 = 768000, taken from MemAvailable and not MemFree. Used
  // swap is (400 - 100) * 1024 = 307200.
  const MemoryFigures m = ParseMeminfo(
      "MemTotal:        1000 kB\nMemFree:  10 kB\nMemAvailable:     250 kB\n"
      "SwapTotal:  400 kB\nSwapFree: 100 kB\nHugePages_Total:       0\n");
  EXPECT_EQ(m.total, 1024000);
  EXPECT_EQ(m.available, 256000);
  EXPECT_EQ(m.used, 768000);
  EXPECT_EQ(m.swap_used, 307200);

  // The last MemTotal line has no value, so the earlier 100 kB stands. Differences that would be
  // negative, 100 - 200 and 0 - 5, come out as 0.
  const MemoryFigures odd = ParseMeminfo(
      "MemTotal: 100 kB\nMemAvailable: 200 kB\nSwapFree: 5 kB\nSwapTotal: junk kB\n"
      "garbage line\nMemTotal:\n");
  EXPECT_EQ(odd.total, 102400);
  EXPECT_EQ(odd.available, 204800);
  EXPECT_EQ(odd.used, 0);       // available above total
  EXPECT_EQ(odd.swap_used, 0);  // SwapTotal missing counts as 0

  // A value that overflows once turned into bytes is skipped, not wrapped.
  EXPECT_EQ(ParseMeminfo("MemTotal: 9223372036854775807 kB\n").total, 0);
  EXPECT_EQ(ParseMeminfo("").total, 0);
}

TEST(ParseNetDev, SkipsLoopbackAndContainerInterfaces) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
      "errs drop fifo colls carrier compressed\n"
      "    lo: 5000 10 0 0 0 0 0 0 5000 10 0 0 0 0 0 0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "  ens3:100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
      "docker0: 7 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
      "br-1a2b: 7 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
      " veth9: 7 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
      " wlan0: x 1 0 0 0 0 0 0 30 1 0 0 0 0 0 0\n"
      " short: 1 2 3\n";
  // Received is 1000 + 100 = 1100; ens3 counts although no space follows its colon. Sent is 2000 +
  // 200 + 30 = 2230, because wlan0 keeps its good sent value even though its received one is
  // unreadable. The short row has too few fields and adds nothing.
  const NetworkTotals n = ParseNetDev(text);
  EXPECT_EQ(n.rx_bytes, 1100);
  EXPECT_EQ(n.tx_bytes, 2230);
}

TEST(ParseOSRelease, Quoting) {
  // Lines split at the first equals sign, so EQ keeps a=b, and blanks around key and value are
  // trimmed. Double quotes go from both ends of ODD, but the one inside stays.
  auto kv = ParseOSRelease(
      "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\n  PRETTY = 'x y'  \n"
      "ODD=\"\"a\"b\"\"\nEMPTY=\nno equals\nEQ=a=b\nID=debian\n");
  EXPECT_EQ(kv["NAME"], "Ubuntu");
  EXPECT_EQ(kv["VERSION_ID"], "24.04");
  EXPECT_EQ(kv["PRETTY"], "'x y'");  // single quotes are kept
  EXPECT_EQ(kv["ODD"], "a\"b");
  EXPECT_EQ(kv["EMPTY"], "");
  EXPECT_EQ(kv["EQ"], "a=b");
  EXPECT_EQ(kv["ID"], "debian");  // later key wins
  // Uses count because operator[] would insert the key it is asked about.
  EXPECT_EQ(kv.count("no equals"), 0u);
}

TEST(ParseUpdatesAvailable, Cases) {
  // A number counts as security if that word follows it on the line, otherwise as available if
  // updates follows, in either letter case. In the second row 1 replaces 5, giving 12 and 1; 7
  // things matches neither word.
  struct Case {
    const char* text;
    int64_t available, security;
  } cases[] = {
      {"\n12 updates can be applied immediately.\n"
       "5 of these updates are standard security updates.\n"
       "To see these additional updates run: apt list --upgradable\n\n",
       12, 5},
      {"12 updates\n5 security updates\n1 more Security fix\n", 12, 1},
      // The number need not open the line; the words before it do not count.
      {"Security: there are 3 updates\n", 3, 0},
      {"Updates: 4 packages\n", 0, 0},
      {"no numbers here about security updates\n", 0, 0},
      {"7 things\n", 0, 0},
      {"", 0, 0},
      {"\x01\xff 9 UPDATES\r\n", 9, 0},
  };
  for (const auto& c : cases) {
    const UpdateCounts u = ParseUpdatesAvailable(c.text);
    EXPECT_EQ(u.available, c.available) << c.text;
    EXPECT_EQ(u.security, c.security) << c.text;
  }
}

}  // namespace
}  // namespace dovevav::telemetry
