/*
 * Formats day numbers by way of their civil date; only the full-stop form treats 0 and below as no
 * date.
 */
#include "common/day_number.h"

#include <cstdio>

namespace tervok {

std::string date_text_from_days(int64_t n) {
  if (n <= 0) return "00.00.0000";
  const CivilDate c = civil_from_days(n);
  // Fits any 64-bit year: 20 characters at most, plus six others and the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%02u.%02u.%04lld", c.day, c.month,
                static_cast<long long>(c.year));
  return text;
}

std::string iso_date_text_from_days(int64_t n) {
  const CivilDate c = civil_from_days(n);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return text;
}

}  // namespace tervok
