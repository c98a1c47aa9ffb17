#include "common/rounding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tervok {

double round_whole(double x) noexcept {
  if (!std::isfinite(x)) return x;
  const double magnitude = std::fabs(x);
  // From 1e14 on, 15 significant digits keep no decimal at all: the text
  // would round a half itself (to even) before we see it. There the real's
  // exact value is its decimal value, and std::round decides it right.
  if (magnitude >= 1e14) return std::round(x);
  // Far from a half, the binary and the decimal value round alike; only a
  // near-tie needs the decimal digits. 15 significant digits move a real
  // by less than 5e-15 of its magnitude.
  const double fraction = magnitude - std::floor(magnitude);
  if (std::fabs(fraction - 0.5) > magnitude * 1e-14 + 1e-300) {
    return std::round(x);
  }
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, x,
                                     std::chars_format::general, 15);
  double decimal = x;
  std::from_chars(text, written.ptr, decimal);
  // `decimal` is the real nearest the 15-digit text; a decimal tie k + 0.5
  // is exact in binary at this magnitude, so std::round decides it right.
  return std::round(decimal);
}

int32_t int32_from_real_truncated(double x) noexcept {
  if (std::isnan(x)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (x <= kMin) return std::numeric_limits<int32_t>::min();
  if (x >= kMax) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(x);
}

}  // namespace tervok
