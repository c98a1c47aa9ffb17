/*
 * Reads and writes numbers and dates at byte offsets in a record, copying through memcpy because
 * packed fields can sit at unaligned offsets. Dates pass through DateBytes on the way in and
 * through write_civil_date() on the way out, with day number 0 standing for blank. The functions
 * do no bounds checks, so the caller must give an offset whose whole field lies inside the record.
 */
#include "host/records.h"

#include <bit>

#include "common/day_number.h"
#include "common/rounding.h"
#include "host/services.h"

namespace tervok::host {

// Records are little-endian; so is every machine this builds for.
static_assert(std::endian::native == std::endian::little,
              "record fields are read as little-endian");

double read_real(const unsigned char* record, std::size_t offset) noexcept {
  double value;
  std::memcpy(&value, record + offset, sizeof value);
  return finite_or_zero(value);
}

// Stores the bits unchanged, even a NaN or infinity; only read_real() turns those into 0.
void write_real(unsigned char* record, std::size_t offset, double value) noexcept {
  std::memcpy(record + offset, &value, sizeof value);
}

int32_t read_long(const unsigned char* record, std::size_t offset) noexcept {
  int32_t value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

void write_long(unsigned char* record, std::size_t offset, int32_t value) noexcept {
  std::memcpy(record + offset, &value, sizeof value);
}

namespace {
struct DateBytes {
  unsigned day, month;
  int year;
  bool blank;
};
DateBytes date_bytes(const unsigned char* p) noexcept {
  int16_t year;
  std::memcpy(&year, p + 2, sizeof year);
  // Blank needs all three parts zero: day 0, month 0, year 2027 is not blank and so counts as
  // invalid. The year is signed, so bytes FF FF give -1.
  return {p[0], p[1], year, p[0] == 0 && p[1] == 0 && year == 0};
}
}  // namespace

bool date_bytes_valid(const unsigned char* record, std::size_t offset) noexcept {
  const DateBytes d = date_bytes(record + offset);
  return d.blank || (d.month >= 1 && d.month <= 12 && d.day >= 1 &&
                     d.day <= 31 && d.year >= 1);
}

int32_t read_date(const unsigned char* record, std::size_t offset) noexcept {
  const DateBytes d = date_bytes(record + offset);
  // The blank test is needed on its own because date_bytes_valid() accepts a blank date, whose
  // month 0 must not reach days_from_civil().
  if (d.blank || !date_bytes_valid(record, offset)) return 0;
  return static_cast<int32_t>(days_from_civil(d.year, d.month, d.day));
}

void write_date(unsigned char* record, std::size_t offset, int64_t day) noexcept {
  if (day <= 0) {
    std::memset(record + offset, 0, 4);
    return;
  }
  // Later days are capped here because the year field is 16-bit signed; year 40000 would not
  // survive the cast in write_civil_date().
  constexpr int64_t kLast = days_from_civil(32767, 12, 31);
  write_civil_date(record, offset, civil_from_days(day < kLast ? day : kLast));
}

void write_civil_date(unsigned char* record, std::size_t offset, const CivilDate& date) noexcept {
  unsigned char bytes[4];
  const int16_t year = static_cast<int16_t>(date.year);
  bytes[0] = static_cast<unsigned char>(date.day);
  bytes[1] = static_cast<unsigned char>(date.month);
  std::memcpy(bytes + 2, &year, sizeof year);
  std::memcpy(record + offset, bytes, sizeof bytes);
}

unsigned char* RecordBuffers::record(int which) noexcept {
  switch (which) {
    case DUNMAR_MSP: return msp.data();
    case DUNMAR_CMP: return cmp.data();
    case DUNMAR_CPR: return cpr.data();
    case DUNMAR_TNM: return tnm.data();
    case DUNMAR_LIB: return lib.data();
    case DUNMAR_RRU: return rru.data();
  }
  return nullptr;
}

}  // namespace tervok::host
