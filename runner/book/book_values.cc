/*
 * Carries stored values as optional text and back into statement parameters, with NULL as nullopt
 * throughout, and turns stored dates into day numbers so that a blank date and a malformed one
 * stay distinguishable.
 */
#include "runner/book/book_values.h"

#include <charconv>

#include "common/day_number.h"

namespace tervok::runner {

std::string real_text(double x) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, x);
  return std::string(text, result.ptr);
}

Logged logged(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return std::nullopt;
    case ValueType::kInteger: return std::to_string(v.integer);
    case ValueType::kReal: return real_text(v.real);
    case ValueType::kText: return std::string(v.text);
  }
  return std::nullopt;
}

Param param_of(const Logged& value) { return value ? Param(*value) : Param::null(); }

std::optional<int32_t> stored_day(const Logged& value) {
  if (!value || value->empty()) return 0;
  const std::string& t = *value;
  unsigned y = 0, m = 0, d = 0;
  auto num = [&](std::size_t at, std::size_t n, unsigned* out) {
    // Parsing into an unsigned refuses a sign, and the end check refuses a part with too few
    // digits.
    const auto r = std::from_chars(t.data() + at, t.data() + at + n, *out);
    return r.ec == std::errc() && r.ptr == t.data() + at + n;
  };
  // The length test comes first to keep the indexing in bounds; 2027-02-30 fails on the month's
  // length.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !num(0, 4, &y) || !num(5, 2, &m) ||
      !num(8, 2, &d) || y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) {
    return std::nullopt;
  }
  return static_cast<int32_t>(days_from_civil(y, m, d));
}

}  // namespace tervok::runner
