// Proleptic Gregorian calendar arithmetic for the readers of dates written as text (RFC 3339
// timestamps, HTTP-dates). Pure and thread-safe; no time zone is involved.
#pragma once

#include <cstdint>

namespace dovevav::base {

// Days from 1970-01-01 to year `y`, month `m` (1..12), day `d` (1..31); negative before it.
// Defined for every year an int64_t day count can hold; the date itself is not checked.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr bool LeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The number of days of month `m` (1..12) of year `y`.
constexpr unsigned DaysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2000, 3, 1) == 11017);
static_assert(DaysFromCivil(1969, 12, 31) == -1);
static_assert(DaysInMonth(2024, 2) == 29 && DaysInMonth(1900, 2) == 28 &&
              DaysInMonth(2000, 2) == 29);

}  // namespace dovevav::base
