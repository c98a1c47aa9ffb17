/*
 * Turns loan results into rows of a chosen format and adds up a total per concept. A writer's
 * constructor writes any header, format() appends one loan's bytes and partial totals to a
 * FormattedRows without changing the writer, write() sends those bytes and merges the partial
 * totals into totals_, and finish() writes what follows the rows. loan() does both middle steps
 * for one loan. Rows come out in the order of the write() calls, and finish() must come last. Real
 * amounts are summed as exact decimal units as long as their texts allow it, and as doubles
 * otherwise.
 */
#include "runner/output/output.h"

#include <charconv>
#include <cstring>

#include "common/text.h"
#include "runner/output/html_rows.h"
#include "runner/output/text_width.h"

namespace tervok::runner {

// The match is exact, in lower case; on false `*format` keeps its former value.
bool format_from_text(std::string_view text, Format* format) {
  if (text == "table") *format = Format::kTable;
  else if (text == "csv") *format = Format::kCsv;
  else if (text == "json") *format = Format::kJson;
  else if (text == "html") *format = Format::kHtml;
  else return false;
  return true;
}

namespace {
// kScale is ten to the power kScaleDigits, and the two must change together: fractions are padded
// to that many digits before they are added to whole * kScale.
constexpr int kScaleDigits = 12;
constexpr Int128 kScale = 1'000'000'000'000;

// Reads a plain decimal text ("-12.345") as units of 1e-12; false when it
// has an exponent or more decimals than the scale keeps.
bool units_from_text(const std::string& text, Int128* units) {
  // The 'n' also turns away "nan" and "inf". This matters because the loops below take each
  // remaining character for a digit.
  if (text.find_first_of("eEn") != std::string::npos) return false;
  std::string_view t = text;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : t.substr(dot + 1);
  // Up to 20 whole digits times 1e12 stays below 1e32, well within a signed 128-bit integer, and
  // up to 12 decimals fit without rounding.
  if (fraction.size() > kScaleDigits || whole.size() > 20) return false;
  Int128 n = 0;
  for (char c : whole) n = n * 10 + (c - '0');
  Int128 f = 0;
  for (char c : fraction) f = f * 10 + (c - '0');
  // Pads the fraction to 12 digits: for "-12.345", f goes from 345 to 345,000,000,000, and the
  // result is -12,345,000,000,000 units.
  for (std::size_t i = fraction.size(); i < kScaleDigits; ++i) f *= 10;
  *units = (n * kScale + f) * (negative ? -1 : 1);
  return true;
}
}  // namespace

// Keeps the sum of doubles from the first amount on, so that it is complete if a later amount has
// no exact units. One such amount ends the exact sum for good.
void DecimalTotal::add(double amount) {
  real_ += amount;
  if (!exact_) return;
  Int128 units;
  // Units come from the amount's decimal text, not its binary value: ten amounts whose text is
  // "0.1" make exactly 1, where the doubles add up to slightly less.
  if (units_from_text(decimal_text(amount), &units)) {
    units_ += units;
  } else {
    exact_ = false;
  }
}

void DecimalTotal::add(Int128 units, bool exact, const std::vector<double>& amounts) {
  // Adds the amounts one by one rather than as a subtotal, so the rounding is the same as if each
  // had been added by itself in this order.
  for (const double amount : amounts) real_ += amount;
  if (!exact_) return;
  if (exact) {
    units_ += units;
  } else {
    exact_ = false;
  }
}

std::string DecimalTotal::text() const {
  if (!exact_) return decimal_text(real_);
  // Digits are taken from the magnitude, as the remainder of a negative number would be negative;
  // the sign is put back at the end.
  Int128 u = units_ < 0 ? -units_ : units_;
  std::string whole;
  Int128 n = u / kScale;
  // Runs at least once, so an amount below one still gets its "0" before the point.
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n > 0);
  std::string fraction(kScaleDigits, '0');
  Int128 f = u % kScale;
  // Fills from the right, which keeps leading zeros: 50,000,000,000 units give "050000000000",
  // then "05" once the trailing zeros are dropped, and the text "0.05".
  for (int i = kScaleDigits - 1; i >= 0; --i) {
    fraction[static_cast<std::size_t>(i)] = static_cast<char>('0' + static_cast<int>(f % 10));
    f /= 10;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out = (units_ < 0 ? "-" : "") + whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

// money.real() decides which of the two sums is used, `total` or `units`. text() makes the same
// choice, so one total must see the same kind of Money throughout.
void ConceptTotal::add(const PostedRow& row, const Money& money) {
  ++rows;
  if (money.real()) {
    total.add(row.importe);
  } else {
    units += row.units;
  }
}

void ConceptPart::add(const PostedRow& row, const Money& money) {
  ++rows;
  if (!money.real()) {
    units += row.units;
    return;
  }
  // The amounts are kept beside the units because whether the whole total stays exact is known
  // only at the merge, which may need to fall back on the doubles.
  amounts.push_back(row.importe);
  Int128 u;
  // After the first amount without exact units the parsing stops; the units so far are then
  // incomplete, and the merge ignores them.
  if (exact && units_from_text(decimal_text(row.importe), &u)) {
    units += u;
  } else {
    exact = false;
  }
}

void ConceptTotal::add(const ConceptPart& part, const Money& money) {
  rows += part.rows;
  if (money.real()) {
    total.add(part.units, part.exact, part.amounts);
  } else {
    units += part.units;
  }
}

std::string ConceptTotal::text(const Money& money) const {
  return money.real() ? total.text() : units_text(units, money.decimals);
}

namespace {

// Spreadsheets may read a field that starts with one of these characters as a formula.
bool begins_a_formula(std::string_view field) {
  return !field.empty() &&
         (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@');
}

}  // namespace

// Searches `parts` from the start and appends a new part when the concept is not there yet, so
// each concept has one entry, in order of first appearance.
void add_to_parts(ConceptParts& parts, const PostedRow& row, const Money& money) {
  for (auto& [concepto, part] : parts) {
    if (concepto == row.concepto) {
      part.add(row, money);
      return;
    }
  }
  parts.emplace_back(row.concepto, ConceptPart{}).second.add(row, money);
}

// Quotes a field only when it holds a comma, a quote or a line break. With `guard`, a field that
// begins a formula gets an apostrophe inside the quotes: =1,2 becomes "'=1,2".
void append_csv_field(std::string& out, std::string_view field, bool guard) {
  bool plain = true;
  for (const char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      plain = false;
      break;
    }
  }
  if (!plain) out += '"';
  if (guard && begins_a_formula(field)) out += '\'';
  if (plain) {
    out.append(field);
    return;
  }
  for (char c : field) {
    // A quote within a quoted field is written twice, so that it does not end the field.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(std::string_view field) {
  std::string out;
  append_csv_field(out, field);
  return out;
}

std::string formula_guarded(std::string_view field) {
  if (begins_a_formula(field)) return "'" + std::string(field);
  return std::string(field);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // The bytes are read as unsigned: where char is signed, those of UTF-8 text would be negative,
  // fall below 0x20 and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void RowWriter::write(const FormattedRows& rows) {
  std::string_view bytes = rows.bytes;
  // The lead is dropped once, before the first row of the whole output. A loan without rows leaves
  // the flag unset, so the drop waits for the first loan that has some.
  if (!bytes.empty() && !wrote_a_row_) {
    bytes.remove_prefix(lead_);
    wrote_a_row_ = true;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  for (const auto& [concepto, part] : rows.totals) {
    auto found = totals_.find(concepto);
    if (found == totals_.end()) found = totals_.emplace(concepto, ConceptTotal{}).first;
    found->second.add(part, money_);
  }
}

void RowWriter::loan(const LoanResult& result) {
  // format() appends, so both members must be emptied first, or the previous loan would be written
  // and counted again. Reusing one object lets its memory be reused too.
  one_loan_.bytes.clear();
  one_loan_.totals.clear();
  format(result, one_loan_);
  write(one_loan_);
}

namespace {

void put(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

// The bytes that lead each row of one loan (its employee and loan number,
// the same on every row): written by the formatter for the first row, then
// copied from there for the others, so that they are escaped, padded or
// quoted once a loan.
class LoanLead {
 public:
  // Appends the lead to `out`: by calling `write` (which appends it to
  // `out`) the first time, by copying what it wrote after that. REQUIRES:
  // `out` is the same string every time and keeps what was appended.
  template <typename Write>
  void append(std::string& out, const Write& write) {
    if (!written_) {
      at_ = out.size();
      write();
      size_ = out.size() - at_;
      written_ = true;
    } else {
      // Copies by offset, not by pointer, because `out` may move its buffer as it grows;
      // std::string allows appending a part of itself.
      out.append(out, at_, size_);
    }
  }

 private:
  bool written_ = false;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

// Appends `text` padded with blanks to `columns` columns (text_width.h).
void append_padded(std::string& out, std::string_view text, std::size_t columns) {
  // A text wider than the column is kept whole and pushes the rest of the line to the right.
  out.append(text);
  const std::size_t width = text_width(text);
  if (width < columns) out.append(columns - width, ' ');
}

class CsvWriter final : public RowWriter {
 public:
  CsvWriter(std::FILE* out, const Money& money, const CsvOptions& options)
      : RowWriter(out, money, 0), guard_(options.guard_formulas), end_(options.crlf ? "\r\n" : "\n") {
    // A byte order mark counts only at the very start of the output, so it goes before the header.
    if (options.byte_order_mark) put(out_, "\xEF\xBB\xBF");
    put(out_, "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE" + end_);
  }
  // The text columns are fields as csv_field writes them; IMPORTE is a
  // number and stays one.
  void format(const LoanResult& r, FormattedRows& rows) const override {
    std::string& out = rows.bytes;
    LoanLead lead;
    for (const auto& row : r.rows) {
      lead.append(out, [&] {
        append_csv_field(out, r.empleado, guard_);
        out += ',';
        append_csv_field(out, r.n_prestamo, guard_);
        out += ',';
      });
      append_csv_field(out, row.concepto, guard_);
      out += ',';
      append_item_text(out, row, money_);
      out += end_;
      add_to_parts(rows.totals, row, money_);
    }
  }
  // The totals are added up here too but not written, so that nothing except rows follows the
  // header.
  void finish() override {}

 private:
  bool guard_;
  std::string end_;
};

class TableWriter final : public RowWriter {
 public:
  TableWriter(std::FILE* out, const Money& money) : RowWriter(out, money, 0) {
    // The widths and the two-blank gaps must match those in format().
    std::fprintf(out_, "%-20s  %-20s  %-8s  %18s\n", "EMPLEADO", "N_PRESTAMO", "CONCEPTO",
                 "IMPORTE");
  }
  // Texts are padded by the columns they take, not their bytes, so that a
  // name with accents lines up with the others; the amount is right-aligned
  // in 18 bytes.
  void format(const LoanResult& r, FormattedRows& rows) const override {
    std::string& out = rows.bytes;
    LoanLead lead;
    for (const auto& row : r.rows) {
      lead.append(out, [&] {
        append_padded(out, r.empleado, 20);
        out += "  ";
        append_padded(out, r.n_prestamo, 20);
        out += "  ";
      });
      append_padded(out, row.concepto, 8);
      out += "  ";
      // The amount is written first and the blanks are inserted before it once its length is
      // known: "1250.50" takes 7 bytes and gets 11 blanks.
      const std::size_t at = out.size();
      append_item_text(out, row, money_);
      const std::size_t width = out.size() - at;
      if (width < 18) out.insert(at, 18 - width, ' ');
      out += '\n';
      add_to_parts(rows.totals, row, money_);
    }
  }
  void finish() override {
    std::fprintf(out_, "\nTotal per concept\n%-8s  %8s  %18s\n", "CONCEPTO", "ROWS", "TOTAL");
    for (const auto& [concepto, t] : totals_) {
      // printf pads by bytes, which would misplace the columns after a concept with accents, hence
      // padded_right() here.
      put(out_, padded_right(concepto, 8));
      std::fprintf(out_, "  %8ld  %18s%s\n", t.rows, t.text(money_).c_str(),
                   t.exact(money_) ? "" : " (real sum)");
    }
  }
};

class JsonWriter final : public RowWriter {
 public:
  // Each row is formatted after a ",": the writer leaves out the first one.
  JsonWriter(std::FILE* out, const std::string& period, const Money& money)
      : RowWriter(out, money, 1) {
    // Leaves the object and its "rows" array open; finish() closes both.
    put(out_, "{\"period\":" + json_string(period) + ",\"rows\":[");
  }
  void format(const LoanResult& r, FormattedRows& rows) const override {
    std::string& out = rows.bytes;
    LoanLead lead;
    for (const auto& row : r.rows) {
      lead.append(out, [&] {
        out += ",\n{\"EMPLEADO\":";
        append_json_string(out, r.empleado);
        out += ",\"N_PRESTAMO\":";
        append_json_string(out, r.n_prestamo);
        out += ",\"CONCEPTO\":";
      });
      append_json_string(out, row.concepto);
      out += ",\"IMPORTE\":";
      append_item_text(out, row, money_);
      out += '}';
      add_to_parts(rows.totals, row, money_);
    }
  }
  void finish() override {
    put(out_, "\n],\"totals\":[");
    // The totals do not go through write(), which drops the first comma of the rows, so they need
    // a flag of their own. With no rows both arrays hold just a line break, which is still valid
    // JSON.
    bool first = true;
    for (const auto& [concepto, t] : totals_) {
      put(out_, std::string(first ? "\n" : ",\n") + "{\"CONCEPTO\":" + json_string(concepto) +
                    ",\"rows\":" + std::to_string(t.rows) + ",\"total\":" + t.text(money_) + "}");
      first = false;
    }
    put(out_, "\n]}\n");
  }
};

}  // namespace

std::unique_ptr<RowWriter> make_row_writer(Format format, std::FILE* out,
                                           const std::string& period, const Money& money,
                                           const CsvOptions& csv) {
  switch (format) {
    case Format::kCsv: return std::make_unique<CsvWriter>(out, money, csv);
    case Format::kJson: return std::make_unique<JsonWriter>(out, period, money);
    case Format::kHtml: return make_html_row_writer(out, "Payroll period " + period, {}, money);
    case Format::kTable: break;
  }
  // The table is returned after the switch, so a value outside the enumerators also gets it, and
  // the switch needs no default that would hide a missing case from compiler warnings.
  return std::make_unique<TableWriter>(out, money);
}

}  // namespace tervok::runner
