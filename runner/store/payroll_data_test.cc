// The checks every value passes on its way from a table into a record.
#include "runner/store/payroll_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tervok::runner {
namespace {

const RowRef kRow{"MSP", "N_PRESTAMO='P-1'"};

Value null_value() { return Value{}; }
Value text_value(std::string_view t) {
  Value v;
  v.type = ValueType::kText;
  v.text = t;
  return v;
}
Value real_value(double r) {
  Value v;
  v.type = ValueType::kReal;
  v.real = r;
  return v;
}
Value integer_value(int64_t n) {
  Value v;
  v.type = ValueType::kInteger;
  v.integer = n;
  return v;
}

// Runs `f` and returns the DataError's message, or "" when none was thrown.
template <typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const DataError& e) {
    return e.what();
  }
  return "";
}

// ---- Dates ----

struct DateCase {
  const char* text;  // null: SQL NULL
  int32_t day;       // the day number when accepted
  const char* error; // a part of the message when refused; null when accepted
};

class DateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTest, ReadsOrRefuses) {
  const DateCase& c = GetParam();
  const Value v = c.text ? text_value(c.text) : null_value();
  if (!c.error) {
    EXPECT_EQ(date_from_value(v, kRow, "F_PRESTAMO"), c.day);
    return;
  }
  const std::string message = error_of([&] { date_from_value(v, kRow, "F_PRESTAMO"); });
  EXPECT_NE(message.find("MSP row N_PRESTAMO='P-1', field F_PRESTAMO"), std::string::npos)
      << message;
  EXPECT_NE(message.find(c.error), std::string::npos) << message;
}

// Day numbers as Python's date.toordinal() gives them.
INSTANTIATE_TEST_SUITE_P(
    Texts, DateTest,
    ::testing::Values(
        DateCase{"2027-02-28", 740040, nullptr}, DateCase{"0001-01-01", 1, nullptr},
        DateCase{"2024-02-29", 738945, nullptr}, DateCase{"9999-12-31", 3652059, nullptr},
        DateCase{nullptr, 0, nullptr},  // NULL is a blank date
        DateCase{"", 0, nullptr},       // so is an empty text
        DateCase{"2027-02-30", 0, "'2027-02-30' does not exist"},
        DateCase{"2027-02-29", 0, "does not exist"},  // 2027 is a common year
        DateCase{"2027-13-01", 0, "does not exist"},
        DateCase{"2027-01-00", 0, "does not exist"},
        DateCase{"0000-06-15", 0, "does not exist"},  // there is no year 0
        DateCase{"27/02/2027", 0, "'27/02/2027' is not written YYYY-MM-DD"},
        DateCase{"2027-2-3", 0, "is not written YYYY-MM-DD"},
        DateCase{"2027-02-03 ", 0, "is not written YYYY-MM-DD"},
        DateCase{" 2027-02-3", 0, "is not written YYYY-MM-DD"},
        DateCase{"2027-02-03T00:00", 0, "is not written YYYY-MM-DD"},
        DateCase{"+027-02-03", 0, "is not written YYYY-MM-DD"},
        DateCase{"20a7-02-03", 0, "is not written YYYY-MM-DD"},
        DateCase{"2027-0:-03", 0, "is not written YYYY-MM-DD"},
        DateCase{"2027-02/03", 0, "is not written YYYY-MM-DD"},
        DateCase{"   ", 0, "is not written YYYY-MM-DD"}));

TEST(DateTest, NumbersAreNoDates) {
  // A date column that holds a number (a day count, a Julian day) is
  // refused rather than guessed at.
  EXPECT_NE(error_of([] { date_from_value(integer_value(20270228), kRow, "F_FIN"); })
                .find("the date 20270228 is not written YYYY-MM-DD"),
            std::string::npos);
  EXPECT_NE(error_of([] { date_from_value(real_value(2461465.5), kRow, "F_FIN"); }),
            "");
}

// ---- Amounts ----

TEST(AmountTest, ReadsNumbers) {
  EXPECT_EQ(real_from_value(null_value(), kRow, "CUOTA"), 0);
  EXPECT_EQ(real_from_value(integer_value(500), kRow, "CUOTA"), 500);
  EXPECT_EQ(real_from_value(integer_value(-7), kRow, "CUOTA"), -7);
  EXPECT_EQ(real_from_value(real_value(0.1), kRow, "CUOTA"), 0.1);
  // A text column may hold a number written out; it reads exactly.
  EXPECT_EQ(real_from_value(text_value("491.25"), kRow, "CUOTA"), 491.25);
  EXPECT_EQ(real_from_value(text_value("0.1"), kRow, "CUOTA"), 0.1);
  EXPECT_EQ(real_from_value(text_value("-3e2"), kRow, "CUOTA"), -300);
}

TEST(AmountTest, RefusesWhatIsNoFiniteNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    const char* error;
  } cases[] = {
      {text_value("abc"), "the amount 'abc' is not a number"},
      {text_value(""), "the amount '' is not a number"},
      {text_value("12,50"), "is not a number"},
      {text_value("500 "), "is not a number"},
      {text_value("1.5x"), "is not a number"},
      {text_value("nan"), "the amount 'nan' is not finite"},
      {text_value("inf"), "is not finite"},
      {text_value("-infinity"), "is not finite"},
      {text_value("1e999"), "the amount '1e999' is outside a 64-bit real's range"},
      {text_value("-1e999"), "is outside a 64-bit real's range"},
      {real_value(std::nan("")), "the amount nan is not finite"},
      {real_value(inf), "the amount inf is not finite"},
      {real_value(-inf), "the amount -inf is not finite"},
  };
  for (const auto& c : cases) {
    const std::string message =
        error_of([&] { real_from_value(c.value, kRow, "TASA_INTERES"); });
    EXPECT_NE(message.find("MSP row N_PRESTAMO='P-1', field TASA_INTERES: "), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

// ---- Counts ----

TEST(CountTest, ReadsWholeNumbersWithin32Bits) {
  EXPECT_EQ(long_from_value(null_value(), kRow, "PER_I"), 0);
  EXPECT_EQ(long_from_value(integer_value(30), kRow, "PER_I"), 30);
  EXPECT_EQ(long_from_value(integer_value(INT32_MIN), kRow, "PER_I"), INT32_MIN);
  EXPECT_EQ(long_from_value(integer_value(INT32_MAX), kRow, "PER_I"), INT32_MAX);
  EXPECT_EQ(long_from_value(real_value(15.0), kRow, "PER_I"), 15);
  EXPECT_EQ(long_from_value(text_value("15"), kRow, "PER_I"), 15);
}

TEST(CountTest, RefusesOutOfRangeAndFractions) {
  const struct {
    Value value;
    const char* error;
  } cases[] = {
      {integer_value(int64_t{INT32_MAX} + 1), "the number 2147483648 is out of range"},
      {integer_value(int64_t{INT32_MIN} - 1), "the number -2147483649 is out of range"},
      {real_value(1e10), "is out of range"},
      {real_value(2147483648.0), "is out of range"},
      {real_value(15.5), "the number 15.5 is not whole"},
      {real_value(-0.25), "is not whole"},
      {text_value("30.5"), "is not whole"},
      {text_value("thirty"), "is not a number"},
      {real_value(std::nan("")), "is not finite"},
  };
  for (const auto& c : cases) {
    const std::string message =
        error_of([&] { long_from_value(c.value, kRow, "AMORTIZACION"); });
    EXPECT_NE(message.find("MSP row N_PRESTAMO='P-1', field AMORTIZACION: "), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

// ---- Texts ----

TEST(TextTest, ReadsUpToCapacity) {
  EXPECT_EQ(text_from_value(null_value(), kRow, "EMPLEADO", 20), "");
  EXPECT_EQ(text_from_value(text_value("E001"), kRow, "EMPLEADO", 20), "E001");
  EXPECT_EQ(text_from_value(text_value(std::string(20, 'x')), kRow, "EMPLEADO", 20),
            std::string(20, 'x'));
  // Trailing blanks are kept: they are the stored text.
  EXPECT_EQ(text_from_value(text_value("E1  "), kRow, "EMPLEADO", 20), "E1  ");
  EXPECT_EQ(text_from_value(integer_value(1001), kRow, "EMPLEADO", 20), "1001");
}

TEST(TextTest, RefusesLongerTextsAndNulBytes) {
  const std::string long_loan(21, '9');
  std::string message =
      error_of([&] { text_from_value(text_value(long_loan), kRow, "N_PRESTAMO", 20); });
  EXPECT_EQ(message, "MSP row N_PRESTAMO='P-1', field N_PRESTAMO: the text '" + long_loan +
                         "' is longer than 20 characters");
  // Capacity counts bytes: a two-byte character can be the one too many.
  message = error_of([] { text_from_value(text_value("\xC3\xB1"), kRow, "TP_INTERES", 1); });
  EXPECT_NE(message.find("longer than 1 characters"), std::string::npos) << message;

  const std::string with_nul("P\0Q", 3);
  message = error_of([&] { text_from_value(text_value(with_nul), kRow, "N_PRESTAMO", 20); });
  EXPECT_NE(message.find("'P\\x00Q' holds a NUL byte"), std::string::npos) << message;
}

// A NUL or a byte from 0x80 up at any place of a text, in its first eight
// bytes, further on or in its tail, is seen; UTF-8 beyond ASCII still reads.
TEST(TextTest, SeesANulOrANonAsciiByteAnywhere) {
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char bad : {'\0', '\x80', '\xFF'}) {
        std::string text(size, 'a');
        text[at] = bad;
        const std::string message =
            error_of([&] { text_from_value(text_value(text), kRow, "REFERENCIA", 20); });
        EXPECT_NE(message.find(bad == '\0' ? "holds a NUL byte" : "is not UTF-8"), std::string::npos)
            << size << " " << at << " " << message;
      }
    }
  }
  EXPECT_EQ(text_from_value(text_value("\x7F a\xC3\xB1o 12345678"), kRow, "REFERENCIA", 20),
            "\x7F a\xC3\xB1o 12345678");
}

TEST(ShownTest, QuotesAndShowsControlBytes) {
  EXPECT_EQ(shown("P-1"), "'P-1'");
  EXPECT_EQ(shown("O'Neil"), "'O'Neil'");
  EXPECT_EQ(shown("a\nb\x7f"), "'a\\x0Ab\\x7F'");
}

// ---- Into the record ----

TEST(StoreFieldTest, FillsTheFieldsBytesOnly) {
  std::array<unsigned char, host::kMspSize> msp;
  msp.fill(0xAA);
  store_field(msp.data(), host::msp::N_PRESTAMO, text_value("P-1001"), kRow);
  store_field(msp.data(), host::msp::F_Ult_Int, text_value("2027-01-31"), kRow);
  store_field(msp.data(), host::msp::Cuota, integer_value(500), kRow);
  store_field(msp.data(), host::msp::Per_I, text_value("30"), kRow);

  const host::MspView view(msp.data());
  EXPECT_EQ(view.N_PRESTAMO(), "P-1001");
  EXPECT_EQ(view.F_Ult_Int(), 740012);  // date(2027, 1, 31).toordinal()
  EXPECT_EQ(view.Cuota(), 500);
  EXPECT_EQ(view.Per_I(), 30);
  // The text's NUL ends what was written; the rest of the field, and the
  // bytes around every field, are as they were.
  EXPECT_EQ(msp[21 + 6], 0);
  EXPECT_EQ(msp[21 + 7], 0xAA);
  EXPECT_EQ(msp[20], 0xAA);
  EXPECT_EQ(msp[165], 0xAA);
  EXPECT_EQ(msp[175], 0xAA);

  // NULL and an empty text store an empty text.
  store_field(msp.data(), host::msp::N_PRESTAMO, null_value(), kRow);
  EXPECT_EQ(view.N_PRESTAMO(), "");
  store_field(msp.data(), host::msp::N_PRESTAMO, text_value(""), kRow);
  EXPECT_EQ(view.N_PRESTAMO(), "");

  // A refused value names the field by its column.
  const std::string message = error_of(
      [&] { store_field(msp.data(), host::msp::F_Prestamo, text_value("2027-02-30"), kRow); });
  EXPECT_NE(message.find("field F_PRESTAMO"), std::string::npos) << message;
}

TEST(StoreFieldTest, DateBytesAreThoseOfItsDayNumber) {
  // A date is stored from its parts; the bytes must be those the host
  // writes for the same date's day number, blank ones included.
  const Value values[] = {text_value("0001-01-01"), text_value("2024-02-29"),
                          text_value("2027-12-31"), text_value("9999-12-31"),
                          text_value(""),           null_value()};
  for (const Value& v : values) {
    std::array<unsigned char, host::kMspSize> stored, expected;
    stored.fill(0xAA);
    expected.fill(0xAA);
    store_field(stored.data(), host::msp::F_Prestamo, v, kRow);
    host::write_date(expected.data(), host::msp::F_Prestamo.offset,
                     date_from_value(v, kRow, "F_PRESTAMO"));
    EXPECT_EQ(stored, expected) << v.text;
  }
}

}  // namespace
}  // namespace tervok::runner
