/*
 * Runs one parameterized test over a table of commercial moves, each giving a start, a distance, a
 * direction and the day number expected. The dates in the table are built with days_from_civil, so
 * these cases rest on the conversions being right.
 */
#include "common/commercial_date.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "common/day_number.h"

namespace tervok {
namespace {

int32_t day_of(int64_t year, unsigned month, unsigned day) {
  // The narrowing loses nothing for the four-digit years used in the table.
  return static_cast<int32_t>(days_from_civil(year, month, day));
}

struct MoveCase {
  const char* name;
  int32_t from;
  int32_t days;
  bool forward;
  int32_t expected;
};

// Failures name the case, not its bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class CommercialDateTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(CommercialDateTest, Moves) {
  const MoveCase& c = GetParam();
  // On failure the result is also shown as a date; results of 0 or less all read "00.00.0000"
  // there.
  EXPECT_EQ(commercial_days_from_days(c.from, c.days, c.forward), c.expected)
      << date_text_from_days(commercial_days_from_days(c.from, c.days, c.forward));
}

// The February pair shows the clamp: 28 February plus 2 reaches day 30, cut back to 28, while plus
// 3 reaches 1 March. ClampsHigh overflows only when turned back into real days, since commercial
// years of 360 days become years of 365 or 366. NoDateClampsLow overflows in the plain sum,
// -2147483652.
const MoveCase kMoves[] = {
    {"MonthOfThirty", day_of(2027, 1, 15), 30, true, day_of(2027, 2, 15)},
    {"Day31CountsAs30", day_of(2027, 1, 31), 1, true, day_of(2027, 2, 1)},
    {"Day31PlusNothingIs30", day_of(2027, 3, 31), 0, true, day_of(2027, 3, 30)},
    {"ThirtyFebruaryClampsCommonYear", day_of(2027, 1, 31), 30, true, day_of(2027, 2, 28)},
    {"ThirtyFebruaryClampsLeapYear", day_of(2024, 1, 31), 30, true, day_of(2024, 2, 29)},
    {"EndOfFebruaryPlusTwoStaysInFebruary", day_of(2027, 2, 28), 2, true, day_of(2027, 2, 28)},
    {"EndOfFebruaryPlusThree", day_of(2027, 2, 28), 3, true, day_of(2027, 3, 1)},
    {"Day30OfMarch", day_of(2027, 3, 15), 15, true, day_of(2027, 3, 30)},
    {"PastDay30IsNextMonth", day_of(2027, 3, 15), 16, true, day_of(2027, 4, 1)},
    {"IntoNextYear", day_of(2027, 12, 20), 15, true, day_of(2028, 1, 5)},
    {"YearOf360", day_of(2027, 3, 15), 360, true, day_of(2028, 3, 15)},
    {"BackwardMonth", day_of(2027, 3, 15), 30, false, day_of(2027, 2, 15)},
    {"BackwardIntoFebruaryClamps", day_of(2027, 3, 30), 30, false, day_of(2027, 2, 28)},
    {"BackwardFromDay31", day_of(2027, 3, 31), 1, false, day_of(2027, 3, 29)},
    {"BackwardIntoLastYear", day_of(2027, 1, 10), 15, false, day_of(2026, 12, 25)},
    {"NoDatePlusDays", 0, 30, true, 30},
    {"NegativeDayPlusDays", -5, 10, true, 5},
    {"NoDateBackward", 0, 10, false, -10},
    {"ClampsHigh", 1, std::numeric_limits<int32_t>::max(), true,
     std::numeric_limits<int32_t>::max()},
    {"NoDateClampsLow", -5, std::numeric_limits<int32_t>::max(), false,
     std::numeric_limits<int32_t>::min()},
};

// Test names must be unique and made of letters and digits, so each new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Rule, CommercialDateTest, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervok
