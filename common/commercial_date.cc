/*
 * Moves a date on the 360-day calendar: a real day number becomes a civil date, then a commercial
 * count that is shifted and turned back, while blank dates bypass the calendar.
 */
#include "common/commercial_date.h"

#include <algorithm>
#include <limits>

#include "common/day_number.h"

namespace tervok {

namespace {
int32_t clamp_int32(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(
      n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
}  // namespace

int32_t commercial_days_from_days(int32_t day, int32_t days, bool forward) noexcept {
  // Widened before negating, because the lowest int32_t has no positive counterpart.
  const int64_t step = forward ? int64_t{days} : -int64_t{days};
  if (day <= 0) return clamp_int32(int64_t{day} + step);
  const CivilDate c = civil_from_days(day);
  const int64_t count = c.year * 360 + (int64_t{c.month} - 1) * 30 +
                        (int64_t{std::min(c.day, 30u)} - 1) + step;
  // Flooring keeps in_year non-negative before year 0: count -1 gives year -1 and in_year 359,
  // which is 30 December.
  const int64_t year = floor_div(count, 360);
  const int64_t in_year = count - year * 360;  // [0, 359]
  const unsigned month = static_cast<unsigned>(in_year / 30 + 1);
  const unsigned day_of_month =
      std::min(static_cast<unsigned>(in_year % 30 + 1), days_in_month(year, month));
  return clamp_int32(days_from_civil(year, month, day_of_month));
}

}  // namespace tervok
