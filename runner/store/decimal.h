// Exact decimal amounts for the loan book: a balance, a payroll item or an
// amount typed by a user, held as an integer coefficient and a power of ten,
// so that 46.38 - 45.90 - 0.48 is 0 and not a binary remainder.
//
// The book stores reals (a SQLite REAL, a PostgreSQL DOUBLE PRECISION): an
// amount is read from a stored real through its shortest text (the decimal
// the real was written as), worked out exactly, and stored as the real
// nearest the exact result. The coefficient is unbounded (Boost's cpp_int),
// so no text that parses can overflow.
//
// Pure values; thread-safe.
#ifndef TERVOK_RUNNER_STORE_DECIMAL_H_
#define TERVOK_RUNNER_STORE_DECIMAL_H_

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "runner/store/loan_result.h"

namespace tervok::runner {

class Decimal {
 public:
  Decimal() = default;  // zero

  // Returns the value of a decimal number text: an optional sign, digits
  // with an optional '.' and fraction, and an optional exponent
  // ("1.5", "-0.25", "3.996802888650563e-15"); nullopt for anything else
  // (blanks, "inf", "nan", "1,5", an empty text).
  static std::optional<Decimal> parse(std::string_view text);

  // Returns the exact value of the shortest text that reads back as `x`
  // (the decimal a stored real was written as); nullopt when `x` is not
  // finite.
  static std::optional<Decimal> from_real(double x);

  // Returns `units` of 10^-decimals (a payroll item).
  static Decimal from_units(Int128 units, int decimals);

  Decimal operator-(const Decimal& other) const;
  Decimal operator+(const Decimal& other) const;
  Decimal operator-() const;
  std::strong_ordering operator<=>(const Decimal& other) const;
  bool operator==(const Decimal& other) const { return (*this <=> other) == 0; }

  bool is_zero() const { return coefficient_ == 0; }
  bool negative() const { return coefficient_ < 0; }

  // Returns the number of decimals of the value written without trailing
  // zeros: 0 for 12 and 12.0, 2 for 0.25, 15 for 3e-15.
  int decimals() const;

  // Returns the value in plain decimal notation with no trailing zeros in
  // its fraction and no exponent: "0", "-0.25", "4576.8".
  std::string text() const;

  // Returns the value with exactly `decimals` decimals (0..9), when it has
  // no more than that; nullopt otherwise.
  std::optional<std::string> text_with(int decimals) const;

  // Returns the value as units of 10^-decimals when it has no more
  // decimals and fits; nullopt otherwise.
  std::optional<Int128> units(int decimals) const;

  // Returns the real nearest the value, as the book stores it.
  double nearest_real() const;

 private:
  using Integer = boost::multiprecision::cpp_int;
  Decimal(Integer coefficient, int exponent);
  // Returns the coefficient of this value scaled to `exponent` (at most
  // exponent_).
  Integer scaled_to(int exponent) const;

  Integer coefficient_ = 0;  // the value is coefficient_ * 10^exponent_
  int exponent_ = 0;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_DECIMAL_H_
