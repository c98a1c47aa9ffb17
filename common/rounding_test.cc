#include "common/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tervok {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RoundWholeTest, HalvesAreDecidedOnTheDecimalValue) {
  volatile double cents = 1.005;  // computed at run time, as the run does
  const double x = cents * 100;
  ASSERT_LT(x, 100.5);  // 100.49999999999999 in binary
  EXPECT_EQ(round_whole(x), 101);
  EXPECT_EQ(round_whole(-x), -101);
}

TEST(RoundWholeTest, Table) {
  struct Case {
    double x, expected;
  };
  const Case cases[] = {
      {4.91, 5},    {4.5, 5},     {4.49, 4},     {2.5, 3},   {-2.5, -3},
      {0.5, 1},     {-0.5, -1},   {0.3, 0},      {-0.3, -0}, {0, 0},
      {9, 9},       {491, 491},   {100.4999999, 100},
      // 15 significant digits make this 0.500000000000000: a half.
      {0.49999999999999994, 1},
      // Large values: whole reals stay as they are (2^52 + 1 is where
      // floor(x + 0.5) goes wrong), halves still go away from zero.
      {4503599627370497.0, 4503599627370497.0},
      {1e15 + 0.5, 1e15 + 1},
      {123456789012.5, 123456789013},
      {-123456789012.5, -123456789013},
      {1e300, 1e300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_whole(c.x), c.expected) << std::hexfloat << c.x;
  }
}

// From 1e14 up to 1e15 the 15-digit text has no decimal left: exact halves
// must still go away from zero, not to the even neighbour.
TEST(RoundWholeTest, HalvesAwayFromZeroAcrossTheBandWithoutDecimals) {
  struct Case {
    double x, expected;
  };
  const Case cases[] = {
      {99999999999999.5, 100000000000000},    // last magnitude with a decimal
      {100000000000000.5, 100000000000001},   // the band's lower edge
      {100000000000001.5, 100000000000002},
      {123456789012344.5, 123456789012345},
      {999999999999998.5, 999999999999999},
      {999999999999999.5, 1000000000000000},  // the band's upper edge
      {100000000000000.25, 100000000000000},
      {100000000000000.75, 100000000000001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_whole(c.x), c.expected) << std::fixed << c.x;
    EXPECT_EQ(round_whole(-c.x), -c.expected) << std::fixed << -c.x;
  }
}

TEST(RoundWholeTest, NonFiniteUnchanged) {
  EXPECT_EQ(round_whole(kInf), kInf);
  EXPECT_EQ(round_whole(-kInf), -kInf);
  EXPECT_TRUE(std::isnan(round_whole(kNaN)));
}

TEST(TruncationTest, DropsTheFractionAndClamps) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    double x;
    int32_t expected;
  };
  const Case cases[] = {
      {15.0, 15},          {15.9, 15},          {-15.9, -15},
      {0.99, 0},           {-0.99, 0},          {2147483646.9, 2147483646},
      {2147483647.5, kMax}, {1e10, kMax},        {-2147483648.7, kMin},
      {-1e10, kMin},       {kInf, kMax},        {-kInf, kMin},
      {kNaN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(int32_from_real_truncated(c.x), c.expected) << c.x;
  }
}

TEST(FiniteOrZeroTest, NonFiniteIsZero) {
  EXPECT_EQ(finite_or_zero(kNaN), 0);
  EXPECT_EQ(finite_or_zero(kInf), 0);
  EXPECT_EQ(finite_or_zero(-kInf), 0);
  EXPECT_EQ(finite_or_zero(-12.5), -12.5);
  EXPECT_EQ(finite_or_zero(std::numeric_limits<double>::max()),
            std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace tervok
