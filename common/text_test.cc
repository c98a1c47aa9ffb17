/*
 * Pins down the text helpers by example: where a stored text ends, how it is cut, how blanks and
 * letter case count in comparisons, and how numbers print. The storing tests fill a buffer with
 * dots first, so a byte written past the given width or after the NUL shows as a missing dot. The
 * tests share no state, so their order does not matter.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace tervok {
namespace {

using Bytes = std::array<unsigned char, 8>;

std::string bytes_text(const Bytes& b) {
  // The size is passed so that NULs inside the buffer are kept and the bytes behind them are
  // compared too.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(TerminatedViewTest, EndsAtNulOrWidth) {
  const unsigned char with_nul[] = {'A', 'B', 0, 'C', 'D', 'X'};
  EXPECT_EQ(terminated_view(with_nul, 5), "AB");
  // No NUL within the width: the whole width, never the byte after it.
  const unsigned char no_nul[] = {'A', 'B', 'C', 'D', 'E', 'X'};
  EXPECT_EQ(terminated_view(no_nul, 5), "ABCDE");
  // With width 0 the search finds no NUL, so the length falls back to the width and the view is
  // empty.
  EXPECT_EQ(terminated_view(no_nul, 0), "");
}

TEST(StoreTest, TerminatedIsCutAndWritesNothingAfterItsNul) {
  Bytes b;
  b.fill('.');
  store_terminated(b.data(), 5, "ABCDEFG");
  // The expected text needs its length of 8: built from the literal alone it would end at the
  // embedded NUL, as "ABCD".
  EXPECT_EQ(bytes_text(b), std::string("ABCD\0...", 8));
  b.fill('.');
  store_terminated(b.data(), 5, "AB");
  EXPECT_EQ(bytes_text(b), std::string("AB\0.....", 8));
  b.fill('.');
  // Width 1 has room for the NUL alone, so no character of the value is stored.
  store_terminated(b.data(), 1, "AB");
  EXPECT_EQ(bytes_text(b), std::string("\0.......", 8));
}

TEST(StoreTest, PaddedIsCutAndBlankFilled) {
  Bytes b;
  b.fill('.');
  store_padded(b.data(), 4, "AB");
  EXPECT_EQ(bytes_text(b), "AB  ....");
  b.fill('.');
  store_padded(b.data(), 4, "ABCDEF");
  EXPECT_EQ(bytes_text(b), "ABCD....");
  b.fill('.');
  store_padded(b.data(), 4, "");
  EXPECT_EQ(bytes_text(b), "    ....");
}

TEST(CompareTest, BlankAndTrailingBlanks) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("   "));
  EXPECT_FALSE(is_blank(" a"));
  EXPECT_FALSE(is_blank("\t"));  // only blanks are blank
  EXPECT_EQ(trim_right("AB  "), "AB");
  EXPECT_EQ(trim_right("  AB"), "  AB");
}

TEST(CompareTest, UpperTrimmed) {
  struct Case {
    const char* text;
    const char* upper;
    bool equal;
  };
  const Case cases[] = {
      {"S", "S", true},    {"s", "S", true},    {"s   ", "S", true},
      {" S", "S", false},  {"SS", "S", false},  {"", "S", false},
      {"No", "NO", true},  {"j", "J", true},    {"", "", true},
      {"   ", "", true},   {"\xf1", "\xd1", false},  // only a-z are upper-cased
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equals_upper_trimmed(c.text, c.upper), c.equal)
        << "'" << c.text << "' vs '" << c.upper << "'";
  }
}

// Only the ASCII letters change case, whatever the locale; other bytes,
// blanks included, stay as they are.
TEST(CaseTest, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(ascii_upper(std::string_view("msp:TpCalcInt _9\xf1\xe9")), "MSP:TPCALCINT _9\xf1\xe9");
  EXPECT_EQ(ascii_lower(std::string_view("MSP_Run Order\xd1")), "msp_run order\xd1");
  EXPECT_TRUE(equals_upper("select", "SELECT"));
  EXPECT_FALSE(equals_upper("select ", "SELECT"));  // no trimming here
  EXPECT_FALSE(equals_upper("\xf1", "\xd1"));
}

TEST(CompareTest, ExactTrimmed) {
  EXPECT_TRUE(equals_trimmed("A", "A"));
  EXPECT_TRUE(equals_trimmed("A  ", "A"));
  EXPECT_FALSE(equals_trimmed("a", "A"));
  EXPECT_FALSE(equals_trimmed(" A", "A"));
  EXPECT_FALSE(equals_trimmed("", "A"));
}

TEST(RunTextTest, TerminatedTextIsCutToItsCapacity) {
  TerminatedText<5> t;
  EXPECT_EQ(t.view(), "");
  t.assign("ABCDEFG");
  EXPECT_EQ(t.view(), "ABCD");
  EXPECT_EQ(std::string(t.c_str()), "ABCD");
  t.assign("AB");
  // Two of the four places are taken, so only "CD" fits; the next append finds no room and changes
  // nothing.
  t.append("CDEF");
  EXPECT_EQ(t.view(), "ABCD");
  t.append("X");
  EXPECT_EQ(t.view(), "ABCD");
  t.cut(2);
  EXPECT_EQ(t.view(), "AB");
  EXPECT_EQ(std::string(t.c_str()), "AB");
  t.cut(3);  // longer than the text: nothing changes
  EXPECT_EQ(t.view(), "AB");
}

TEST(RunTextTest, PaddedTextStartsBlankAndIsCut) {
  PaddedText<4> p;
  EXPECT_EQ(p.view(), "    ");
  p.assign("S");
  EXPECT_EQ(p.view(), "S   ");
  p.assign("ABCDEF");
  EXPECT_EQ(p.view(), "ABCD");
}

TEST(DecimalTextTest, ShortestRoundTrip) {
  struct Case {
    double x;
    const char* text;
  };
  // 0.1 + 0.2 is not the same double as 0.3, so it needs 17 digits to read back exactly. Negative
  // zero loses its sign, and 1e21 is the first power of ten written with an exponent.
  const Case cases[] = {
      {491, "491"},
      {0.3, "0.3"},
      {4.125, "4.125"},
      {-2, "-2"},
      {-0.0, "0"},
      {1000000, "1000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_text(c.x), c.text);
  }
}

TEST(DecimalTextTest, Integers) {
  // The braces choose the int64_t overload; a plain int converts equally well to double and would
  // make the call ambiguous.
  EXPECT_EQ(decimal_text(int64_t{0}), "0");
  EXPECT_EQ(decimal_text(int64_t{-42}), "-42");
  // The smallest value has no positive counterpart in int64_t, so a conversion that simply negates
  // its argument would overflow here.
  EXPECT_EQ(decimal_text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace tervok
