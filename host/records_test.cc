/*
 * Checks the record accessors against raw bytes: dates, reals, longs and texts first, then the
 * layouts that the views rely on. The tests work on a local 256-byte Record, either writing
 * through the accessors and inspecting the bytes, or planting bytes by hand and reading them
 * through the functions and views. The last test checks the field tables themselves, without any
 * record.
 */
#include "host/records.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "common/day_number.h"

namespace tervok::host {
namespace {

using Record = std::array<unsigned char, 256>;

// Plants date bytes without write_date(), so that tests can build dates it would not produce.
// Values are cut to the field widths, and nothing is validated.
void put_date_bytes(Record& r, std::size_t offset, unsigned day, unsigned month,
                    int year) {
  r[offset] = static_cast<unsigned char>(day);
  r[offset + 1] = static_cast<unsigned char>(month);
  const int16_t y = static_cast<int16_t>(year);
  std::memcpy(r.data() + offset + 2, &y, 2);
}

TEST(DateFieldTest, LayoutIsDayMonthYear) {
  Record r{};
  // Offset 10 leaves bytes on both sides of the field, so the checks of r[9] and r[14] catch a
  // write that strays outside its 4 bytes.
  write_date(r.data(), 10, days_from_civil(2027, 3, 15));
  EXPECT_EQ(r[10], 15);
  EXPECT_EQ(r[11], 3);
  EXPECT_EQ(r[12], 0xEB);  // 2027 = 0x07EB, little-endian
  EXPECT_EQ(r[13], 0x07);
  EXPECT_EQ(r[9], 0);
  EXPECT_EQ(r[14], 0);
}

TEST(DateFieldTest, RoundTripsEveryDayOf1900To2100) {
  Record r{};
  for (int64_t day = days_from_civil(1900, 1, 1);
       day <= days_from_civil(2100, 12, 31); ++day) {
    write_date(r.data(), 0, day);
    // ASSERT rather than EXPECT stops at the first bad day instead of reporting up to some 73,000
    // failures.
    ASSERT_TRUE(date_bytes_valid(r.data(), 0));
    ASSERT_EQ(read_date(r.data(), 0), day);
  }
}

TEST(DateFieldTest, BlankAndOutOfRange) {
  Record r;
  // A non-zero fill proves that the zeros found below were written and not just left over.
  r.fill(0xEE);
  write_date(r.data(), 0, 0);
  // The OR is 0 only when all four bytes are 0.
  EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0);
  EXPECT_EQ(read_date(r.data(), 0), 0);
  EXPECT_EQ(r[4], 0xEE);

  write_date(r.data(), 0, -100);
  EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0);

  // Year 40000 does not fit the 16-bit year, so the last day that can be stored is expected back.
  write_date(r.data(), 0, days_from_civil(40000, 6, 1));
  EXPECT_EQ(date_text_from_days(read_date(r.data(), 0)), "31.12.32767");
}

TEST(DateFieldTest, InvalidBytesReadAsBlank) {
  struct Case {
    unsigned day, month;
    int year;
  };
  // Covers month, day and year each out of range, the all-0xFF pattern {255, 255, -1}, and partly
  // zero dates such as {0, 0, 2027}, which must not pass for blank.
  const Case invalid[] = {
      {5, 0, 2027},  {5, 13, 2027}, {5, 255, 2027}, {0, 3, 2027},
      {32, 3, 2027}, {255, 255, -1}, {5, 3, 0},     {5, 3, -2027},
      {0, 0, 2027},  {5, 0, 0},
  };
  for (const Case& c : invalid) {
    Record r{};
    put_date_bytes(r, 0, c.day, c.month, c.year);
    EXPECT_FALSE(date_bytes_valid(r.data(), 0)) << c.day << "." << c.month << "." << c.year;
    EXPECT_EQ(read_date(r.data(), 0), 0) << c.day << "." << c.month << "." << c.year;
  }
  Record r{};
  EXPECT_TRUE(date_bytes_valid(r.data(), 0));  // all zero: blank
  // A day past the end of its month counts on into the next.
  put_date_bytes(r, 0, 31, 4, 2027);
  EXPECT_EQ(read_date(r.data(), 0), days_from_civil(2027, 5, 1));
}

TEST(RealFieldTest, NonFiniteReadsAsZero) {
  Record r{};
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::signaling_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    // The write keeps the non-finite bits, so the 0 comes from the read. Offset 3 also exercises
    // an unaligned field, and the finite value after the loop shows that the write does reach the
    // record.
    write_real(r.data(), 3, v);
    EXPECT_EQ(read_real(r.data(), 3), 0);
  }
  write_real(r.data(), 3, -491.25);
  EXPECT_EQ(read_real(r.data(), 3), -491.25);
  write_long(r.data(), 3, -7);
  EXPECT_EQ(read_long(r.data(), 3), -7);
}

TEST(TextFieldTest, NoNulReadsTheWholeWidthOnly) {
  Record r;
  r.fill('X');
  // EMPLEADO fills bytes 0 to 20 and N_PRESTAMO starts at 21 with 'X', so reading even one byte
  // too far would show up as an extra 'X'.
  std::memset(r.data() + msp::EMPLEADO.offset, 'E', msp::EMPLEADO.width);
  const MspView m(r.data());
  EXPECT_EQ(m.EMPLEADO(), std::string(21, 'E'));
  EXPECT_EQ(m.N_PRESTAMO(), std::string(21, 'X'));
  EXPECT_EQ(m.Tp_Interes(), "XX");
}

// The fields sit at the offsets of the host's layout: bytes put there by
// hand read back through the views.
TEST(LayoutTest, ViewsReadTheHostOffsets) {
  // Offsets are spelled out as literals here instead of being taken from the FieldDefs; otherwise
  // a wrong offset in the tables would agree with itself.
  Record r{};
  auto put_real = [&](std::size_t offset, double v) { std::memcpy(&r[offset], &v, 8); };
  auto put_long = [&](std::size_t offset, int32_t v) { std::memcpy(&r[offset], &v, 4); };
  // Copies no terminator; the zero-filled record supplies the NUL that ends each text.
  auto put_text = [&](std::size_t offset, const char* v) { std::memcpy(&r[offset], v, std::strlen(v)); };

  put_text(0, "EMP");
  put_text(21, "LOAN");
  put_date_bytes(r, 78, 10, 1, 2026);
  put_real(82, 5000);
  put_long(110, 30);
  put_text(127, "V");
  put_real(129, 24);
  put_long(145, 15);
  put_date_bytes(r, 157, 28, 2, 2027);
  put_date_bytes(r, 161, 31, 1, 2027);
  put_real(167, 500);
  put_real(175, 4);
  put_text(185, "J");
  const MspView m(r.data());
  EXPECT_EQ(m.EMPLEADO(), "EMP");
  EXPECT_EQ(m.N_PRESTAMO(), "LOAN");
  EXPECT_EQ(m.F_Prestamo(), days_from_civil(2026, 1, 10));
  EXPECT_EQ(m.Valor_Prestamo(), 5000);
  EXPECT_EQ(m.Amortizacion(), 30);
  EXPECT_EQ(m.Tp_Interes(), "V");
  EXPECT_EQ(m.Tasa_Interes(), 24);
  EXPECT_EQ(m.Per_I(), 15);
  EXPECT_EQ(m.F_Ult_Dscto(), days_from_civil(2027, 2, 28));
  EXPECT_EQ(m.F_Ult_Int(), days_from_civil(2027, 1, 31));
  EXPECT_EQ(m.Cuota(), 500);
  EXPECT_EQ(m.Tasa_Cargo(), 4);
  EXPECT_EQ(m.Tp_Calendario(), "J");

  // The layouts reuse the same offsets, so the record is cleared before each new one to keep old
  // bytes from extending a text or posing as a value. `m` points into `r`, so its checks have to
  // come before this.
  r = {};
  put_text(36, "CAPITAL");
  put_text(46, "INT");
  put_real(51, 12.5);
  put_text(69, "CARGO");
  put_real(82, 100);
  const CmpView c(r.data());
  EXPECT_EQ(c.Cpt_Capital(), "CAPITAL");
  EXPECT_EQ(c.Cpt_Interes(), "INT");
  EXPECT_EQ(c.Ajuste_Saldo(), 12.5);
  EXPECT_EQ(c.Cpt_Cargo(), "CARGO");
  EXPECT_EQ(c.Tope_Prestamo(), 100);

  r = {};
  put_date_bytes(r, 203, 1, 3, 2027);
  put_date_bytes(r, 207, 15, 3, 2027);
  EXPECT_EQ(CprView(r.data()).F_Ini(), days_from_civil(2027, 3, 1));
  EXPECT_EQ(CprView(r.data()).F_Fin(), days_from_civil(2027, 3, 15));

  r = {};
  put_real(36, 2);
  put_real(44, 3);
  put_real(52, 15);
  EXPECT_EQ(TnmView(r.data()).Divisor_Cargo(), 2);
  EXPECT_EQ(TnmView(r.data()).Factor_Cargo(), 3);
  EXPECT_EQ(TnmView(r.data()).Dias_Periodo(), 15);

  r = {};
  put_real(64, 100);
  put_real(72, 30);
  put_text(82, "REF");
  EXPECT_EQ(LibView(r.data()).Valor(), 100);
  EXPECT_EQ(LibView(r.data()).Valor_Excluido(), 30);
  EXPECT_EQ(LibView(r.data()).Referencia(), "REF");
}

// No two fields of a record share a byte, and each fits the reference
// host's record.
TEST(LayoutTest, FieldsDoNotOverlap) {
  // Pairs a record's field table with the size of the reference host's buffer for it.
  struct Layout {
    std::span<const FieldDef> fields;
    std::size_t size;
  };
  const Layout layouts[] = {{msp::kFields, kMspSize},
                            {cmp::kFields, kCmpSize},
                            {cpr::kFields, kCprSize},
                            {tnm::kFields, kTnmSize},
                            {lib::kFields, kLibSize}};
  for (const Layout& l : layouts) {
    for (const FieldDef& a : l.fields) {
      // For the last LIB field this is 82 + 21 = 103, within 128.
      EXPECT_LE(a.offset + a.width, l.size) << a.column;
      for (const FieldDef& b : l.fields) {
        // Both loops walk the same array by reference, so equal addresses mean the same field;
        // without the skip each field would overlap itself.
        if (&a == &b) continue;
        // Fields are half-open ranges, so touching is allowed: EMPLEADO ends at 21, exactly where
        // N_PRESTAMO begins.
        EXPECT_TRUE(a.offset + a.width <= b.offset || b.offset + b.width <= a.offset)
            << a.column << " overlaps " << b.column;
      }
    }
  }
}

}  // namespace
}  // namespace tervok::host
