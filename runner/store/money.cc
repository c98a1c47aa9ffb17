#include "runner/store/money.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

constexpr Int128 kPowersOfTen[] = {1,
                                   10,
                                   100,
                                   1000,
                                   10000,
                                   100000,
                                   1000000,
                                   10000000,
                                   100000000,
                                   1000000000,
                                   10000000000,
                                   100000000000,
                                   1000000000000,
                                   10000000000000,
                                   100000000000000,
                                   1000000000000000};

// Returns n / d rounded halves up; n >= 0, d > 0.
Int128 divide_rounding_half_up(Int128 n, Int128 d) {
  const Int128 q = n / d;
  return 2 * (n % d) >= d ? q + 1 : q;
}

// The exact value of `magnitude` (finite, positive) times 10^decimals,
// rounded halves up; the product is below 1e30.
Int128 exact_units(double magnitude, int decimals) {
  int exponent = 0;
  const double mantissa = std::frexp(magnitude, &exponent);  // in [0.5, 1)
  const auto m = static_cast<Int128>(std::ldexp(mantissa, 53));  // magnitude = m * 2^(exponent-53)
  const Int128 scaled = m * kPowersOfTen[decimals];
  const int shift = exponent - 53;
  if (shift >= 0) return scaled << shift;
  if (-shift >= 120) return 0;
  return divide_rounding_half_up(scaled, Int128(1) << -shift);
}

}  // namespace

std::optional<std::string_view> setting_value(const std::map<std::string, std::string>& settings,
                                              const char* name) {
  const auto it = settings.find(name);
  if (it == settings.end()) return std::nullopt;
  std::string_view value = trim_right(it->second);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

Money money_of_database(Database& db) {
  return db.table_exists("SETTINGS") ? money_from_settings(load_settings(db)) : Money{};
}

Money money_from_settings(const std::map<std::string, std::string>& settings) {
  Money money;
  const auto it = settings.find(kDecimalsSetting);
  if (it == settings.end()) return money;
  const std::optional<int> decimals = decimals_from_text(it->second);
  if (!decimals) {
    throw DataError(std::string("SETTINGS row NAME=") + shown(kDecimalsSetting) +
                    ", field VALUE: " + bad_decimals_message(it->second));
  }
  money.decimals = *decimals;
  return money;
}

bool units_from_amount(double amount, int decimals, Int128* units) {
  if (!std::isfinite(amount)) return false;
  const double magnitude = std::fabs(amount);
  const double scaled = magnitude * static_cast<double>(kPowersOfTen[decimals]);
  if (scaled >= 1e30) return false;
  if (magnitude == 0) {
    *units = 0;
    return true;
  }
  if (scaled < 0x1p52) {
    // Far from a half of a unit, the real and its decimal value round
    // alike: they differ by less than 6e-15 of the amount, the product by
    // a rounding of the product more. Only near-ties need the digits.
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) > scaled * 1e-13) {
      const auto u = static_cast<Int128>(whole) + (fraction > 0.5 ? 1 : 0);
      *units = amount < 0 ? -u : u;
      return true;
    }
  }
  // The decimal value: 15 significant digits d.dddddddddddddd × 10^e.
  char text[40];
  const auto written = std::to_chars(text, text + sizeof text, magnitude,
                                     std::chars_format::scientific, 14);
  Int128 digits = 0;
  const char* p = text;
  for (; p < written.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits = digits * 10 + (*p - '0');
  }
  int exponent = 0;
  const char* e = p + 1;
  if (e < written.ptr && *e == '+') ++e;
  std::from_chars(e, written.ptr, exponent);
  // units = digits × 10^-shift
  const int shift = 14 - exponent - decimals;
  Int128 u;
  if (shift > 15) {
    u = 0;  // below a tenth of a unit
  } else if (shift > 0) {
    u = divide_rounding_half_up(digits, kPowersOfTen[shift]);
  } else {
    // The 15 digits end at or before the N-th decimal: they were rounded
    // (halves to even) where the item is rounded. The real's exact value
    // is its decimal value here.
    u = exact_units(magnitude, decimals);
  }
  *units = amount < 0 ? -u : u;
  return true;
}

std::string units_text(Int128 units, int decimals) {
  std::string text;
  append_units_text(text, units, decimals);
  return text;
}

void append_units_text(std::string& out, Int128 units, int decimals) {
  // The digits from the last, at least decimals + 1 of them.
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  Int128 u = units < 0 ? -units : units;
  const auto n = static_cast<std::ptrdiff_t>(decimals);
  // The digits above 64 bits by 128-bit division, the rest (every amount a
  // payroll holds) by the cheaper 64-bit one.
  while (u > static_cast<Int128>(UINT64_MAX)) {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  auto low = static_cast<uint64_t>(u);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(low % 10));
    low /= 10;
  } while (low > 0 || end - p <= n);
  if (units < 0) out += '-';
  out.append(p, static_cast<std::size_t>(end - p - n));
  if (n > 0) {
    out += '.';
    out.append(end - n, static_cast<std::size_t>(n));
  }
}

double units_value(Int128 units, int decimals) {
  // Both operands exact, the quotient is the real nearest the decimal.
  constexpr Int128 kExact = Int128(1) << 53;
  if (units < kExact && units > -kExact) {
    return static_cast<double>(units) / static_cast<double>(kPowersOfTen[decimals]);
  }
  return std::strtod(units_text(units, decimals).c_str(), nullptr);
}

bool make_item(PostedRow& row, const Money& money) {
  if (money.real()) return std::isfinite(row.importe);
  if (!units_from_amount(row.importe, money.decimals, &row.units)) return false;
  row.importe = units_value(row.units, money.decimals);
  return true;
}

std::string item_text(const PostedRow& row, const Money& money) {
  return money.real() ? decimal_text(row.importe) : units_text(row.units, money.decimals);
}

void append_item_text(std::string& out, const PostedRow& row, const Money& money) {
  if (money.real()) {
    out += decimal_text(row.importe);
  } else {
    append_units_text(out, row.units, money.decimals);
  }
}

PostedRow saved_item(std::string concepto, double importe, const std::string& row_key,
                     const Money& money) {
  PostedRow row{std::move(concepto), importe, 0, importe};
  if (!make_item(row, money)) {
    throw DataError("TAB_N row " + row_key + ", field IMPORTE: " + decimal_text(row.posted) +
                    " cannot be a payroll item");
  }
  return row;
}

}  // namespace tervok::runner
