/*
 * Turns a byte string into a Scenario and back. decode() pulls the fields one after another
 * through a Reader whose position only moves forward, and encode() appends the same fields in the
 * same order, so a change to a field's order or width must be made in both. kSpecials ties the two
 * sides together: an amount that matches an entry travels as its index, so reordering the table
 * changes what existing inputs mean. Short input is padded with zero bytes when decoding, while
 * encoding throws on texts or row counts that the layout cannot express.
 */
#include "fuzz/scenario.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace tervok::fuzz {

namespace {

using Limits = std::numeric_limits<double>;

// Values that random bytes seldom hit: the non-finite ones, the extremes,
// rounding ties, the edges of 32-bit truncation, and everyday amounts.
const double kSpecials[kSpecialCount] = {
    Limits::quiet_NaN(),  -Limits::quiet_NaN(), Limits::infinity(),
    -Limits::infinity(),  0.0,                  -0.0,
    Limits::max(),        -Limits::max(),       Limits::min(),
    Limits::denorm_min(), -Limits::denorm_min(), 1e300,
    -1e300,               0.5,                  -2.5,
    4503599627370495.5,   1e15 + 0.5,           2147483648.0,
    -2147483649.0,        1.005,                100,
    500,                  900,                  -300};

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Always fills all `n` bytes of `out`: what is left of the input first, then zeros. With 3 bytes
  // left and n = 8, 3 are copied and 5 are zeroed.
  void bytes(unsigned char* out, std::size_t n) {
    const std::size_t have = n < size_ - pos_ ? n : size_ - pos_;
    std::memcpy(out, data_ + pos_, have);
    std::memset(out + have, 0, n - have);
    pos_ += have;
  }
  bool done() const { return pos_ >= size_; }

  std::string text() {
    const uint8_t n = byte();
    // A length byte of 243 followed by 'A' gives 3000 times 'A'; the largest, 255, gives 15,000
    // characters from two input bytes.
    if (n > 240) return std::string(std::size_t{n - 240u} * 1000, static_cast<char>(byte()));
    // The text keeps its announced length even when the input runs out, so its tail is then NUL
    // characters.
    std::string t(n, '\0');
    bytes(reinterpret_cast<unsigned char*>(t.data()), n);
    return t;
  }
  double amount() {
    const uint8_t selector = byte();
    // On exhausted input byte() gives selector 0, so the amount is kSpecials[0], a quiet NaN.
    if (selector < kSpecialCount) return kSpecials[selector];
    double value;
    bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  // Never exceeds size_, so `size_ - pos_` in bytes() cannot wrap around.
  std::size_t pos_ = 0;
};

void put_text(std::string& out, const std::string& text) {
  if (text.size() <= 240) {
    out += static_cast<char>(text.size());
    out += text;
    return;
  }
  const std::size_t thousands = text.size() / 1000;
  // Lengths 241 to 999 fail the remainder test. 3000 equal bytes pass and are written as 243 and
  // the byte; above 15 thousands the length byte would overflow.
  if (text.size() % 1000 != 0 || thousands > 15 ||
      text.find_first_not_of(text[0]) != std::string::npos) {
    throw std::invalid_argument("a long text must be one byte repeated n * 1000 times");
  }
  out += static_cast<char>(240 + thousands);
  out += text[0];
}

void put_amount(std::string& out, double value) {
  for (std::size_t i = 0; i < kSpecialCount; ++i) {
    // Compares bit patterns because == would never match a NaN and would take -0.0 for 0.0. A NaN
    // with other bits matches no entry and is written raw.
    if (std::memcmp(&kSpecials[i], &value, sizeof value) == 0) {
      out += static_cast<char>(i);
      return;
    }
  }
  // Any selector of kSpecialCount or more makes amount() read the 8 bytes that follow.
  out += static_cast<char>(0xFF);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Writes no length, since decode() knows each record's size from the array type.
template <std::size_t N>
void put_bytes(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

}  // namespace

double special_amount(std::size_t index) { return kSpecials[index]; }

Scenario decode(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Scenario s;
  s.options = in.byte();
  in.bytes(s.msp.data(), s.msp.size());
  in.bytes(s.cmp.data(), s.cmp.size());
  in.bytes(s.cpr.data(), s.cpr.size());
  in.bytes(s.tnm.data(), s.tnm.size());
  in.bytes(s.lib.data(), s.lib.size());
  in.bytes(s.tab_n_entry.data(), s.tab_n_entry.size());
  s.rru_fill = in.byte();
  s.ctl_pag = in.text();
  s.verifica_pag = in.text();
  s.tp_calc_int = in.text();
  s.debug_int = in.text();
  s.sql_literals[0] = in.text();
  s.sql_literals[1] = in.text();
  s.lib_error = in.text();
  s.lib_backend_error = in.text();
  for (double& b : s.balances) b = in.amount();
  unsigned char commercial[4];
  in.bytes(commercial, sizeof commercial);
  std::memcpy(&s.commercial, commercial, sizeof commercial);
  s.end_of_rows = static_cast<int8_t>(in.byte());
  if (s.end_of_rows == 0) s.end_of_rows = 1;
  s.row_count = in.byte();
  // done() is tested only between rows, so a row cut off midway is still added with its missing
  // bytes read as zeros. The loop may stop below row_count, which keeps the announced count: 5
  // announced and 2 present leaves row_count 5 with 2 rows.
  while (s.rows.size() < s.row_count && !in.done()) {
    LedgerRow row;
    row.valor = in.amount();
    row.valor_excluido = in.amount();
    in.bytes(row.referencia.data(), row.referencia.size());
    s.rows.push_back(row);
  }
  if (s.rows.empty()) s.row_count = 0;
  return s;
}

std::string encode(const Scenario& s) {
  std::string out;
  out += static_cast<char>(s.options);
  put_bytes(out, s.msp);
  put_bytes(out, s.cmp);
  put_bytes(out, s.cpr);
  put_bytes(out, s.tnm);
  put_bytes(out, s.lib);
  put_bytes(out, s.tab_n_entry);
  out += static_cast<char>(s.rru_fill);
  // The order must match the text() calls in decode(), as nothing in the bytes tells one text from
  // another.
  for (const std::string* t : {&s.ctl_pag, &s.verifica_pag, &s.tp_calc_int, &s.debug_int,
                               &s.sql_literals[0], &s.sql_literals[1], &s.lib_error,
                               &s.lib_backend_error}) {
    put_text(out, *t);
  }
  for (double b : s.balances) put_amount(out, b);
  out.append(reinterpret_cast<const char*>(&s.commercial), sizeof s.commercial);
  out += static_cast<char>(s.end_of_rows);
  if (s.row_count > kMaxRows) throw std::invalid_argument("more rows than a count byte holds");
  out += static_cast<char>(s.row_count);
  // Rows come last so that decode() can recognise missing ones by the end of the input; nothing
  // may be appended after them.
  for (const LedgerRow& row : s.rows) {
    put_amount(out, row.valor);
    put_amount(out, row.valor_excluido);
    put_bytes(out, row.referencia);
  }
  return out;
}

}  // namespace tervok::fuzz
