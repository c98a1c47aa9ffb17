// Commercial reckoning of dates: months of 30 days, years of 360.
//
// This is the rule by which the reference host moves a date by a number of
// days "in commercial reckoning" (the sibling library's O_FCHCOMERCIAL):
// take year, month and day of the date, a day of 31 counted as 30; count
// year * 360 + (month - 1) * 30 + (day - 1); add the days; turn the count
// back into year, month and a day from 1 to 30; a day past the end of its
// month (30 February, 29 February of a common year) becomes the month's last
// day. A day number of 0 or less (no date) just has the days added.
//
// Pure; thread-safe.
#ifndef TERVOK_COMMON_COMMERCIAL_DATE_H_
#define TERVOK_COMMON_COMMERCIAL_DATE_H_

#include <cstdint>

namespace tervok {

// Returns the day number reached from day number `day` by moving `days`
// commercial days forward (`forward`) or backward. The result is clamped to
// the range of a signed 32-bit integer.
int32_t commercial_days_from_days(int32_t day, int32_t days, bool forward) noexcept;

}  // namespace tervok

#endif  // TERVOK_COMMON_COMMERCIAL_DATE_H_
