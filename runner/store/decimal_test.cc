/*
 * Checks Decimal from text, reals and units through arithmetic and back. Expected values are
 * mostly compared as plain text, which shows the exact digits, while the cases about storage
 * compare reals. The helper d() builds most operands.
 */
#include "runner/store/decimal.h"

#include <gtest/gtest.h>

namespace tervok::runner {
namespace {

// Dereferences without a check, so it is just for texts that parse.
Decimal d(const char* text) { return *Decimal::parse(text); }

TEST(DecimalTest, ParsesNumberTextsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: refused
  } cases[] = {
      {"46.38", "46.38"},       {"-0.25", "-0.25"},     {"+7", "7"},
      {"4576.800", "4576.8"},   {"1e3", "1000"},        {"3.996802888650563e-15", "0.000000000000003996802888650563"},
      {"-2.7284841053187847e-12", "-0.0000000000027284841053187847"},
      {".5", "0.5"},            {"5.", "5"},            {"0000", "0"},
      {"-0", "0"},              {"", nullptr},          {" 1", nullptr},
      {"1 ", nullptr},          {"1,5", nullptr},       {"abc", nullptr},
      {"inf", nullptr},         {"nan", nullptr},       {"1e", nullptr},
      {"1e5000", nullptr},      {"-", nullptr},         {".", nullptr},
      {"1.2.3", nullptr},       {"0x10", nullptr},
  };
  // A refused text must give no value, and an accepted one must print in its normalised form, as
  // "4576.800" prints 4576.8. The ASSERT stops the test before a missing value would be
  // dereferenced.
  for (const Case& c : cases) {
    const auto v = Decimal::parse(c.text);
    if (!c.value) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->text(), c.value) << c.text;
    }
  }
}

TEST(DecimalTest, SubtractsPayrollItemsExactly) {
  // In reals 46.38 - 45.90 - 0.48 leaves 3.996802888650563e-15.
  const Decimal left = *Decimal::from_real(46.38) - Decimal::from_units(4590, 2) -
                       Decimal::from_units(48, 2);
  EXPECT_TRUE(left.is_zero());
  EXPECT_EQ(left.nearest_real(), 0.0);
  // -0.0 compares equal to 0.0, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(left.nearest_real()));

  // A year of fortnights of 190.70 off 4576.80 ends at exactly 0.
  Decimal balance = *Decimal::from_real(4576.8);
  // Each step passes through a real, as a stored balance would. The shortest text restores the
  // decimal every time, so no error builds up: 24 × 190.70 is 4576.80.
  for (int i = 0; i < 24; ++i) balance = *Decimal::from_real(balance.nearest_real()) - d("190.70");
  EXPECT_EQ(balance.text(), "0");
}

TEST(DecimalTest, DecimalsTextsAndUnits) {
  EXPECT_EQ(d("12.50").decimals(), 1);
  EXPECT_EQ(d("12").decimals(), 0);
  EXPECT_EQ(d("3e-15").decimals(), 15);
  EXPECT_EQ(*d("12.5").text_with(2), "12.50");
  EXPECT_EQ(*d("-3").text_with(0), "-3");
  // A value with too many decimals is refused, not rounded; units() does the same with 0.005
  // below.
  EXPECT_FALSE(d("0.125").text_with(2));
  EXPECT_EQ(*d("925.67").units(2), Int128(92567));
  EXPECT_EQ(*d("-0.5").units(1), Int128(-5));
  EXPECT_FALSE(d("0.005").units(2));
  // 1e60 has no decimals but exceeds the 2^126 limit of units().
  EXPECT_FALSE(d("1e60").units(0));
  EXPECT_EQ(Decimal::from_units(-5, 0).text(), "-5");
  EXPECT_EQ(Decimal::from_units(3, 2).text(), "0.03");
}

TEST(DecimalTest, ComparesAcrossExponents) {
  EXPECT_LT(d("0.25"), d("0.3"));
  EXPECT_EQ(d("1.10"), d("1.1"));
  // At the common exponent -3 these are -1 and -10.
  EXPECT_GT(d("-0.001"), d("-0.01"));
  EXPECT_TRUE((d("0.1") + d("0.2")) == d("0.3"));
  EXPECT_TRUE((d("0") - d("0.01")).negative());
}

TEST(DecimalTest, StoresTheNearestReal) {
  EXPECT_EQ(d("0.1").nearest_real(), 0.1);
  EXPECT_EQ(d("4576.8").nearest_real(), 4576.8);
  // An exact difference with more digits than a real keeps.
  EXPECT_EQ((d("1e-20") - d("0.01")).nearest_real(), -0.01);
  EXPECT_FALSE(Decimal::from_real(std::nan("")));
}

}  // namespace
}  // namespace tervok::runner
