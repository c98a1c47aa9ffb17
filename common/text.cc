#include "common/text.h"

#include <charconv>
#include <cmath>

namespace tervok {

std::string decimal_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char text[64];
  // Shortest round-trip form; fixed notation keeps whole values plain
  // ("1000000", not "1e+06") while the value stays below 1e21.
  const auto format = std::fabs(x) < 1e21 && std::fabs(x) >= 1e-6
                          ? std::chars_format::fixed
                          : std::chars_format::general;
  if (x == 0) return "0";  // -0 too
  const auto written = std::to_chars(text, text + sizeof text, x, format);
  return std::string(text, written.ptr);
}

std::string decimal_text(int64_t n) {
  char text[24];
  const auto written = std::to_chars(text, text + sizeof text, n);
  return std::string(text, written.ptr);
}

}  // namespace tervok
