// Whole-unit rounding and truncation of amounts.
//
// Amounts are 64-bit reals in currency units. Rounding to a whole unit
// decides halves on the decimal value of the real, not on its base-2
// approximation: 1.005 * 100 is 100.49999999999999 in binary but 100.5 in
// decimal, and rounds to 101. The decimal value is the real written with 15
// significant digits (the most that every real keeps through decimal and
// back). Reals of 1e14 or more in magnitude keep no decimal digit in 15
// significant digits, so they are rounded on their exact value: an exact
// half there still goes away from zero.
//
// Pure functions; thread-safe.
#ifndef TERVOK_COMMON_ROUNDING_H_
#define TERVOK_COMMON_ROUNDING_H_

#include <cstdint>

namespace tervok {

// Returns `x` rounded to the nearest whole unit, halves away from zero, as
// decided on its 15-significant-digit decimal value. NaN and infinities are
// returned unchanged.
double round_whole(double x) noexcept;

// Returns `x` with its fraction dropped (toward zero) as an integer, clamped
// to the range of a signed 32-bit integer; NaN gives 0. This is the
// truncation of a real into an integer field, made safe for any value.
int32_t int32_from_real_truncated(double x) noexcept;

// Returns `x` when it is finite, otherwise 0. Reals read from the host's
// bytes go through this: a NaN or infinite amount counts as not set.
inline double finite_or_zero(double x) noexcept {
  return x - x == 0 ? x : 0.0;  // x - x is NaN exactly for NaN and infinities
}

}  // namespace tervok

#endif  // TERVOK_COMMON_ROUNDING_H_
