#include "runner/output/output.h"

#include <charconv>
#include <cstring>

#include "common/text.h"
#include "runner/output/text_width.h"

namespace tervok::runner {

bool format_from_text(std::string_view text, Format* format) {
  if (text == "table") *format = Format::kTable;
  else if (text == "csv") *format = Format::kCsv;
  else if (text == "json") *format = Format::kJson;
  else return false;
  return true;
}

namespace {
constexpr int kScaleDigits = 12;
constexpr Int128 kScale = 1'000'000'000'000;

// Reads a plain decimal text ("-12.345") as units of 1e-12; false when it
// has an exponent or more decimals than the scale keeps.
bool units_from_text(const std::string& text, Int128* units) {
  if (text.find_first_of("eEn") != std::string::npos) return false;
  std::string_view t = text;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : t.substr(dot + 1);
  if (fraction.size() > kScaleDigits || whole.size() > 20) return false;
  Int128 n = 0;
  for (char c : whole) n = n * 10 + (c - '0');
  Int128 f = 0;
  for (char c : fraction) f = f * 10 + (c - '0');
  for (std::size_t i = fraction.size(); i < kScaleDigits; ++i) f *= 10;
  *units = (n * kScale + f) * (negative ? -1 : 1);
  return true;
}
}  // namespace

void DecimalTotal::add(double amount) {
  real_ += amount;
  if (!exact_) return;
  Int128 units;
  if (units_from_text(decimal_text(amount), &units)) {
    units_ += units;
  } else {
    exact_ = false;
  }
}

std::string DecimalTotal::text() const {
  if (!exact_) return decimal_text(real_);
  Int128 u = units_ < 0 ? -units_ : units_;
  std::string whole;
  Int128 n = u / kScale;
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n > 0);
  std::string fraction(kScaleDigits, '0');
  Int128 f = u % kScale;
  for (int i = kScaleDigits - 1; i >= 0; --i) {
    fraction[static_cast<std::size_t>(i)] = static_cast<char>('0' + static_cast<int>(f % 10));
    f /= 10;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out = (units_ < 0 ? "-" : "") + whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

void ConceptTotal::add(const PostedRow& row, const Money& money) {
  ++rows;
  if (money.real()) {
    total.add(row.importe);
  } else {
    units += row.units;
  }
}

std::string ConceptTotal::text(const Money& money) const {
  return money.real() ? total.text() : units_text(units, money.decimals);
}

std::string csv_field(std::string_view field) {
  bool plain = true;
  for (char c : field) plain = plain && c != ',' && c != '"' && c != '\r' && c != '\n';
  if (plain) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string formula_guarded(std::string_view field) {
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@')) {
    return "'" + std::string(field);
  }
  return std::string(field);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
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
  return out + "\"";
}

namespace {

void put(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

class CsvWriter final : public RowWriter {
 public:
  CsvWriter(std::FILE* out, const Money& money, const CsvOptions& options)
      : out_(out), money_(money), options_(options), end_(options.crlf ? "\r\n" : "\n") {
    if (options_.byte_order_mark) put(out_, "\xEF\xBB\xBF");
    put(out_, "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE" + end_);
  }
  void loan(const LoanResult& r) override {
    for (const auto& row : r.rows) {
      put(out_, text(r.empleado) + "," + text(r.n_prestamo) + "," + text(row.concepto) + "," +
                    item_text(row, money_) + end_);
    }
  }
  void finish() override {}

 private:
  // A text column's field; IMPORTE is a number and stays one.
  std::string text(std::string_view field) const {
    return options_.guard_formulas ? csv_field(formula_guarded(field)) : csv_field(field);
  }

  std::FILE* out_;
  Money money_;
  CsvOptions options_;
  std::string end_;
};

class TableWriter final : public RowWriter {
 public:
  TableWriter(std::FILE* out, const Money& money) : out_(out), money_(money) {
    std::fprintf(out_, "%-20s  %-20s  %-8s  %18s\n", "EMPLEADO", "N_PRESTAMO", "CONCEPTO",
                 "IMPORTE");
  }
  // Texts are padded by the columns they take, not their bytes, so that a
  // name with accents lines up with the others.
  void loan(const LoanResult& r) override {
    for (const auto& row : r.rows) {
      put(out_, padded_right(r.empleado, 20) + "  " + padded_right(r.n_prestamo, 20) + "  " +
                    padded_right(row.concepto, 8) + "  ");
      std::fprintf(out_, "%18s\n", item_text(row, money_).c_str());
      totals_[row.concepto].add(row, money_);
    }
  }
  void finish() override {
    std::fprintf(out_, "\nTotal per concept\n%-8s  %8s  %18s\n", "CONCEPTO", "ROWS", "TOTAL");
    for (const auto& [concepto, t] : totals_) {
      put(out_, padded_right(concepto, 8));
      std::fprintf(out_, "  %8ld  %18s%s\n", t.rows, t.text(money_).c_str(),
                   t.exact(money_) ? "" : " (real sum)");
    }
  }

 private:
  std::FILE* out_;
  Money money_;
  std::map<std::string, ConceptTotal> totals_;
};

class JsonWriter final : public RowWriter {
 public:
  JsonWriter(std::FILE* out, const std::string& period, const Money& money)
      : out_(out), money_(money) {
    put(out_, "{\"period\":" + json_string(period) + ",\"rows\":[");
  }
  void loan(const LoanResult& r) override {
    for (const auto& row : r.rows) {
      put(out_, std::string(first_ ? "\n" : ",\n") + "{\"EMPLEADO\":" + json_string(r.empleado) +
                    ",\"N_PRESTAMO\":" + json_string(r.n_prestamo) +
                    ",\"CONCEPTO\":" + json_string(row.concepto) +
                    ",\"IMPORTE\":" + item_text(row, money_) + "}");
      first_ = false;
      totals_[row.concepto].add(row, money_);
    }
  }
  void finish() override {
    put(out_, "\n],\"totals\":[");
    bool first = true;
    for (const auto& [concepto, t] : totals_) {
      put(out_, std::string(first ? "\n" : ",\n") + "{\"CONCEPTO\":" + json_string(concepto) +
                    ",\"rows\":" + std::to_string(t.rows) + ",\"total\":" + t.text(money_) + "}");
      first = false;
    }
    put(out_, "\n]}\n");
  }

 private:
  std::FILE* out_;
  Money money_;
  bool first_ = true;
  std::map<std::string, ConceptTotal> totals_;
};

}  // namespace

std::unique_ptr<RowWriter> make_row_writer(Format format, std::FILE* out,
                                           const std::string& period, const Money& money,
                                           const CsvOptions& csv) {
  switch (format) {
    case Format::kCsv: return std::make_unique<CsvWriter>(out, money, csv);
    case Format::kJson: return std::make_unique<JsonWriter>(out, period, money);
    case Format::kTable: break;
  }
  return std::make_unique<TableWriter>(out, money);
}

}  // namespace tervok::runner
