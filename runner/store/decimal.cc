/*
 * Does exact decimal arithmetic on an unbounded integer coefficient and a power of ten. Texts,
 * reals and integer units all end in the private constructor, which normalises the pair, and
 * decimals(), text() and units() rely on that form. Sums and comparisons first bring both values
 * to the lower of the two exponents, where only multiplication is needed and no digit is lost.
 */
#include "runner/store/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tervok::runner {

namespace {

// The largest exponent a text may give: far beyond any amount, and small
// enough that scaling by it stays cheap.
constexpr int kExponentLimit = 400;

// n must not be negative, since the cast would turn it into a huge power. scaled_to keeps to this
// by asking only for exponents at or below its own.
boost::multiprecision::cpp_int power_of_ten(int n) {
  return boost::multiprecision::pow(boost::multiprecision::cpp_int(10), static_cast<unsigned>(n));
}

}  // namespace

Decimal::Decimal(Integer coefficient, int exponent)
    : coefficient_(std::move(coefficient)), exponent_(exponent) {
  // Normalised: no trailing zero in the coefficient, zero at exponent 0.
  if (coefficient_ == 0) {
    // Zero has to leave here: 0 % 10 is 0, so the loop below would never end.
    exponent_ = 0;
    return;
  }
  while (coefficient_ % 10 == 0) {
    coefficient_ /= 10;
    ++exponent_;
  }
}

// Gathers all digits into one integer and lowers the exponent for each digit after the point, so
// "46.38" gives 4638 and -2.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::size_t i = 0;
  bool minus = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) minus = text[i++] == '-';
  Integer coefficient = 0;
  int exponent = 0;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      coefficient = coefficient * 10 + (c - '0');
      digits = true;
      if (point) --exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    int e = 0;
    const char* begin = text.data() + i;
    if (i < text.size() && text[i] == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), e);
    // The exponent must run to the end of the text: "1e" has no digits and "1e5x" stops early. A
    // number too large for int comes back as an error in ec.
    if (ec != std::errc() || end == begin || end != text.data() + text.size() ||
        e > kExponentLimit || e < -kExponentLimit) {
      return std::nullopt;
    }
    // Adds to what the fraction digits gave: "2.5e3" is 25 with -1 + 3 = 2, which is 2500.
    exponent += e;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  return Decimal(minus ? Integer(-coefficient) : coefficient, exponent);
}

// to_chars without a precision writes the shortest text that reads back as x. The exponents of
// finite doubles stay well inside kExponentLimit, so parse does not refuse them.
std::optional<Decimal> Decimal::from_real(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, x);
  return parse(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
}

Decimal Decimal::from_units(Int128 units, int decimals) {
  __extension__ typedef unsigned __int128 UInt128;
  const bool minus = units < 0;
  auto magnitude = static_cast<UInt128>(minus ? -units : units);
  // The magnitude goes in as two 64-bit halves, high half first; the second cast keeps just the
  // low 64 bits.
  Integer c = static_cast<uint64_t>(magnitude >> 64);
  c <<= 64;
  c += static_cast<uint64_t>(magnitude);
  return Decimal(minus ? Integer(-c) : c, -decimals);
}

Decimal::Integer Decimal::scaled_to(int exponent) const {
  return coefficient_ * power_of_ten(exponent_ - exponent);
}

Decimal Decimal::operator-(const Decimal& other) const { return *this + (-other); }

Decimal Decimal::operator+(const Decimal& other) const {
  const int e = std::min(exponent_, other.exponent_);
  return Decimal(scaled_to(e) + other.scaled_to(e), e);
}

Decimal Decimal::operator-() const { return Decimal(-coefficient_, exponent_); }

// Coefficients alone do not order values: 0.25 holds 25 and 0.3 holds 3. At exponent -2 they are
// 25 and 30.
std::strong_ordering Decimal::operator<=>(const Decimal& other) const {
  const int e = std::min(exponent_, other.exponent_);
  const Integer a = scaled_to(e), b = other.scaled_to(e);
  return a < b ? std::strong_ordering::less
               : a > b ? std::strong_ordering::greater : std::strong_ordering::equal;
}

int Decimal::decimals() const { return exponent_ < 0 ? -exponent_ : 0; }

std::string Decimal::text() const {
  if (coefficient_ == 0) return "0";
  std::string digits = (coefficient_ < 0 ? Integer(-coefficient_) : coefficient_).str();
  std::string out = coefficient_ < 0 ? "-" : "";
  if (exponent_ >= 0) return out + digits + std::string(static_cast<std::size_t>(exponent_), '0');
  const auto fraction = static_cast<std::size_t>(-exponent_);
  // Leaves at least one digit before the point: 3 at exponent -2 becomes "003" and then "0.03".
  if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
  return out + digits.substr(0, digits.size() - fraction) + "." +
         digits.substr(digits.size() - fraction);
}

std::optional<std::string> Decimal::text_with(int decimals) const {
  if (this->decimals() > decimals) return std::nullopt;
  std::string t = text();
  if (decimals == 0) return t;
  const auto point = t.find('.');
  // Counts the decimals already written, so 12.5 asked for with 2 has 1 and gains one zero.
  const std::size_t have = point == std::string::npos ? 0 : t.size() - point - 1;
  if (point == std::string::npos) t += '.';
  t.append(static_cast<std::size_t>(decimals) - have, '0');
  return t;
}

std::optional<Int128> Decimal::units(int decimals) const {
  if (this->decimals() > decimals) return std::nullopt;
  const Integer u = scaled_to(-decimals);
  // The limit is tested on the unbounded integer, before narrowing. Below 2^126 the high half
  // stays under 2^62, so the shift cannot reach the sign bit and the negation cannot overflow.
  static const Integer kLimit = Integer(1) << 126;
  if (u >= kLimit || u <= -kLimit) return std::nullopt;
  const bool minus = u < 0;
  const Integer m = minus ? Integer(-u) : u;
  const auto high = static_cast<uint64_t>(m >> 64);
  const auto low = static_cast<uint64_t>(m & Integer(UINT64_MAX));
  const Int128 value = (static_cast<Int128>(high) << 64) | static_cast<Int128>(low);
  return minus ? -value : value;
}

double Decimal::nearest_real() const {
  // strtod rounds the exact decimal to the nearest real.
  return std::strtod(text().c_str(), nullptr);
}

}  // namespace tervok::runner
