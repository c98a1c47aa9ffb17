/*
 * Pins how a posted amount becomes an exact count of units, and how that count turns back into
 * text and a real. The expected values are written out by hand, except in the random test, which
 * takes its answers from round_whole(). The tests work on plain values, without a database, and
 * share no state, so they may run in any order.
 */
#include "runner/store/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "common/rounding.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {
namespace {

TEST(MoneyTest, SettingIsDecimalsOrReal) {
  EXPECT_EQ(money_from_settings({}).decimals, 2);
  EXPECT_EQ(money_from_settings({{"TERVOK:Decimales", "0"}}).decimals, 0);
  EXPECT_EQ(money_from_settings({{"TERVOK:Decimales", " 9 "}}).decimals, 9);
  EXPECT_TRUE(money_from_settings({{"TERVOK:Decimales", "real"}}).real());
  EXPECT_EQ(money_from_settings({{"tervok:decimales", "x"}}).decimals, 2);  // names are exact
  // A value that is present but empty is refused, unlike a missing one. "10" is just past the
  // range, and "1e1" must fail although it is a way to write ten.
  for (const char* bad : {"", "10", "-1", "2.5", "two", "REAL", "1e1"}) {
    try {
      money_from_settings({{"TERVOK:Decimales", bad}});
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const DataError& e) {
      // The message has to name both the row's key and the field. An exception of another type is
      // not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find("NAME='TERVOK:Decimales', field VALUE"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(MoneyTest, UnitsRoundHalvesAwayFromZeroOnTheDecimalValue) {
  struct Case {
    double amount;
    int decimals;
    long long units;
  };
  const Case cases[] = {
      {925.6700000000001, 2, 92567},
      {5.250000000000001, 2, 525},
      {0.0330717075, 2, 3},
      {0.0049999, 2, 0},
      {0.005, 2, 1},
      {1.005, 2, 101},  // 1.00499999999999989... in binary
      {2.675, 2, 268},  // 2.67499999999999982... in binary
      {0.125, 2, 13},   // an exact half
      {4.5, 0, 5},
      {491, 2, 49100},
      {0.3, 0, 0},
      {123.456789, 9, 123456789000},
      {0.0000000005, 9, 1},
      {0.00000000049, 9, 0},
      {1e-300, 2, 0},
      // Where 15 digits keep too few decimals, the exact value decides.
      {10000000000000.25, 2, 1000000000000025},
      {10000000000000.125, 2, 1000000000000013},
      {100000000000000.5, 0, 100000000000001},
      {999999999999999.5, 0, 1000000000000000},
      {12345678901234567.0, 0, 12345678901234568},  // nearest real of the literal
  };
  for (const Case& c : cases) {
    for (const int sign : {1, -1}) {
      // No case expects 7 or -7, so a call that returns true without setting the units is caught.
      Int128 units = -7;
      ASSERT_TRUE(units_from_amount(sign * c.amount, c.decimals, &units)) << c.amount;
      EXPECT_EQ(static_cast<long long>(units), sign * c.units)
          << std::hexfloat << sign * c.amount << " to " << c.decimals;
    }
  }
}

TEST(MoneyTest, NoUnitsForWhatCannotBeAnItem) {
  Int128 units;
  EXPECT_FALSE(units_from_amount(std::numeric_limits<double>::quiet_NaN(), 2, &units));
  EXPECT_FALSE(units_from_amount(std::numeric_limits<double>::infinity(), 2, &units));
  // 1e28 with 2 decimals, like 1e21 with 9, lands on the limit of 1e30 units and is refused.
  // 9.9e26 with 2 makes 9.9e28 units, which pass though they exceed 64 bits.
  EXPECT_FALSE(units_from_amount(1e28, 2, &units));
  EXPECT_FALSE(units_from_amount(-1e21, 9, &units));
  ASSERT_TRUE(units_from_amount(9.9e26, 2, &units));
  EXPECT_EQ(units_value(units, 2), 9.9e26);
}

// With no decimals, an item is the whole-unit rounding of the amount.
TEST(MoneyTest, NoDecimalsAgreesWithWholeUnitRounding) {
  std::mt19937_64 random(11);
  // Drawing the exponent gives small and large amounts equal weight, from 0.001 up to 1e17, where
  // reals no longer hold fractions.
  std::uniform_real_distribution<double> exponent(-3, 17);
  for (int i = 0; i < 200000; ++i) {
    double x = std::pow(10.0, exponent(random));
    if (i % 3 == 0) x = std::floor(x) + 0.5;  // exact halves
    if (i % 3 == 1) x = std::nextafter(std::floor(x) + 0.5, 0.0);  // just below one
    // The sign changes last, because the step towards 0.0 above counts on a positive x.
    if (i % 2 == 0) x = -x;
    Int128 units;
    ASSERT_TRUE(units_from_amount(x, 0, &units));
    ASSERT_EQ(static_cast<double>(units), round_whole(x))
        << std::hexfloat << x << std::defaultfloat << " gives " << static_cast<long long>(units);
  }
}

TEST(MoneyTest, TextHasExactlyTheDecimals) {
  struct Case {
    long long units;
    int decimals;
    const char* text;
  };
  const Case cases[] = {{92567, 2, "925.67"}, {3, 2, "0.03"},       {0, 2, "0.00"},
                        {-3, 2, "-0.03"},     {-5, 0, "-5"},        {491, 0, "491"},
                        {5, 9, "0.000000005"}, {49100, 2, "491.00"}, {0, 0, "0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(units_text(c.units, c.decimals), c.text);
    if (c.units != 0) {
      Int128 back;
      ASSERT_TRUE(units_from_amount(units_value(c.units, c.decimals), c.decimals, &back));
      EXPECT_EQ(static_cast<long long>(back), c.units) << c.text;
    }
  }
}

TEST(MoneyTest, TextOfUnitsBeyond64Bits) {
  // The low 64 bits hold just 16, so a count cut to 64 bits would print as "0.16".
  const Int128 above = (Int128(1) << 64) + 16;  // 18446744073709551632
  EXPECT_EQ(units_text(above, 2), "184467440737095516.32");
  EXPECT_EQ(units_text(-above, 0), "-18446744073709551632");
  EXPECT_EQ(units_text(Int128(UINT64_MAX), 9), "18446744073.709551615");
  Int128 big = 1;
  // Builds 10^29, too large for an integer literal. One less is 29 nines: 20 before the point and
  // 9 after.
  for (int i = 0; i < 29; ++i) big *= 10;
  EXPECT_EQ(units_text(big - 1, 9), "99999999999999999999.999999999");
}

}  // namespace
}  // namespace tervok::runner
