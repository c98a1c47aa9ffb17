#include "runner/store/payroll_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/store/payroll_checks.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// A field's name for messages: the record fields' column names are C
// texts, measured only when a message names them.
class FieldName {
 public:
  FieldName(std::string_view name) : view_(name) {}
  FieldName(const char* name) : text_(name) {}
  operator std::string_view() const { return text_ ? std::string_view(text_) : view_; }

 private:
  const char* text_ = nullptr;
  std::string_view view_;
};

[[noreturn]] void bad(const RowRef& row, FieldName field, const std::string& what) {
  throw DataError(row.table + " row " + row.key_text() + ", field " +
                  std::string(std::string_view(field)) + ": " + what);
}

std::string value_shown(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return "NULL";
    case ValueType::kInteger: return decimal_text(v.integer);
    case ValueType::kReal: return decimal_text(v.real);
    case ValueType::kText: return shown(v.text);
  }
  return "";
}

// The value of the two decimal digits at `t`, or -1 when either is none.
int two_digits(const char* t) {
  const unsigned a = static_cast<unsigned char>(t[0]) - '0', b = static_cast<unsigned char>(t[1]) - '0';
  return a <= 9 && b <= 9 ? static_cast<int>(a * 10 + b) : -1;
}

// Reads a date column as date_from_value() describes; returns false for a
// blank one (NULL or empty), else true with `*date` set. Throws DataError.
bool civil_date_from_value(const Value& v, const RowRef& row, FieldName field,
                           CivilDate* date) {
  if (v.type == ValueType::kNull) return false;
  if (v.type != ValueType::kText) {
    bad(row, field, "the date " + value_shown(v) + " is not written YYYY-MM-DD");
  }
  if (v.text.empty()) return false;
  const std::string_view t = v.text;
  // Each part's digits are read where they are checked, once.
  const int century = t.size() == 10 ? two_digits(t.data()) : -1;
  const int year_in = t.size() == 10 ? two_digits(t.data() + 2) : -1;
  const int month = t.size() == 10 ? two_digits(t.data() + 5) : -1;
  const int day = t.size() == 10 ? two_digits(t.data() + 8) : -1;
  if (century < 0 || year_in < 0 || month < 0 || day < 0 || t[4] != '-' || t[7] != '-') {
    bad(row, field, "the date " + shown(t) + " is not written YYYY-MM-DD");
  }
  const unsigned year = static_cast<unsigned>(century * 100 + year_in);
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    bad(row, field, "the date " + shown(t) + " does not exist");
  }
  *date = {year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  return true;
}

// Returns the text of `v` as text_from_value() reads it: a view of the
// row's own text, or of `*kept` holding a number's decimal text. An empty
// text views a literal, never a null pointer, so that it may be copied.
std::string_view text_of_value(const Value& v, std::string* kept) {
  switch (v.type) {
    case ValueType::kNull: return "";
    case ValueType::kInteger: *kept = decimal_text(v.integer); return *kept;
    case ValueType::kReal: *kept = decimal_text(v.real); return *kept;
    case ValueType::kText: return v.text.empty() ? std::string_view("") : v.text;
  }
  return "";
}

// True when every byte of `text` is ASCII other than NUL: such a text
// passes both checks of its bytes. Eight bytes at a time, in one pass.
bool plain_ascii(std::string_view text) {
  constexpr std::uint64_t kLow = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t eight;
    std::memcpy(&eight, p, sizeof eight);
    // A high bit set, or a zero byte (which borrows into its high bit).
    if ((eight | ((eight - kLow) & ~eight)) & kHigh) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) - 1u >= 0x7fu) return false;
  }
  return true;
}

// Checks a text value as text_from_value() does; throws DataError.
void check_text(std::string_view text, const RowRef& row, FieldName field,
                std::size_t capacity) {
  if (text.size() <= capacity && plain_ascii(text)) return;
  if (text.find('\0') != std::string_view::npos) {
    bad(row, field, "the text " + shown(text) + " holds a NUL byte");
  }
  // What the runner writes (rows, JSON, TAB_N, messages) is UTF-8: a text
  // in another encoding would reach a JSON reader as bytes it refuses.
  if (const auto at = invalid_utf8_at(text)) {
    bad(row, field, "the text " + shown(text) + " is not UTF-8 (byte " + std::to_string(*at + 1) + ")");
  }
  if (text.size() > capacity) {
    bad(row, field, "the text " + shown(text) + " is longer than " +
                        std::to_string(capacity) + " characters");
  }
}

// Returns the checked text of `v`, a view of the row or of `*kept` (as
// text_of_value()). Throws DataError.
std::string_view checked_text(const Value& v, const RowRef& row, FieldName field,
                              std::size_t capacity, std::string* kept) {
  const std::string_view text = text_of_value(v, kept);
  check_text(text, row, field, capacity);
  return text;
}

RowRef key_ref(std::string table, std::string column, std::string_view key) {
  return {std::move(table), column + "=" + shown(key)};
}

}  // namespace

std::string RowRef::key_text() const {
  if (!key.empty() || key_column.empty()) return key;
  return std::string(key_column) + "=" + shown(key_value);
}

std::string shown(std::string_view text) {
  // A text that is not UTF-8 is shown in ASCII alone, so that the message
  // itself is UTF-8 whatever the text held.
  const bool utf8 = !invalid_utf8_at(text);
  std::string out = "'";
  std::size_t characters = 0, at = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // A character begins at every byte but UTF-8's continuation bytes.
    if (!(utf8 && (c & 0xC0) == 0x80) && characters++ == kShownCharacters) break;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (at < text.size()) return out + "\u2026' (" + std::to_string(text.size()) + " bytes)";
  return out + "'";
}

int32_t date_from_value(const Value& v, const RowRef& row, std::string_view field) {
  CivilDate date{};
  if (!civil_date_from_value(v, row, field, &date)) return 0;
  return static_cast<int32_t>(days_from_civil(date.year, date.month, date.day));
}

double real_from_value(const Value& v, const RowRef& row, std::string_view field) {
  switch (v.type) {
    case ValueType::kNull: return 0;
    case ValueType::kInteger: return static_cast<double>(v.integer);
    case ValueType::kReal:
      if (!std::isfinite(v.real)) bad(row, field, "the amount " + value_shown(v) + " is not finite");
      return v.real;
    case ValueType::kText: {
      // A text column may hold a number written out; nothing else passes.
      double x = 0;
      const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
      const bool whole = end == v.text.data() + v.text.size() && !v.text.empty();
      if (ec == std::errc::result_out_of_range && whole) {
        bad(row, field, "the amount " + value_shown(v) + " is outside a 64-bit real's range");
      }
      if (ec != std::errc() || !whole) {
        bad(row, field, "the amount " + value_shown(v) + " is not a number");
      }
      if (!std::isfinite(x)) bad(row, field, "the amount " + value_shown(v) + " is not finite");
      return x;
    }
  }
  return 0;
}

int32_t long_from_value(const Value& v, const RowRef& row, std::string_view field) {
  double x = 0;
  if (v.type == ValueType::kInteger) {
    if (v.integer < INT32_MIN || v.integer > INT32_MAX) {
      bad(row, field, "the number " + value_shown(v) + " is out of range");
    }
    return static_cast<int32_t>(v.integer);
  }
  x = real_from_value(v, row, field);
  if (x != std::floor(x)) bad(row, field, "the number " + value_shown(v) + " is not whole");
  if (x < INT32_MIN || x > INT32_MAX) {
    bad(row, field, "the number " + value_shown(v) + " is out of range");
  }
  return static_cast<int32_t>(x);
}

std::string text_from_value(const Value& v, const RowRef& row, std::string_view field,
                            std::size_t capacity) {
  std::string kept;
  return std::string(checked_text(v, row, field, capacity, &kept));
}

void store_field(unsigned char* record, const host::FieldDef& f, const Value& v,
                 const RowRef& row) {
  switch (f.type) {
    // A finite real, and a whole number within 32 bits, as they are; the
    // rest is read (or refused) by name.
    case host::FieldType::kReal:
      host::write_real(record, f.offset,
                       v.type == ValueType::kReal && std::isfinite(v.real)
                           ? v.real
                           : real_from_value(v, row, f.column));
      break;
    case host::FieldType::kLong:
      host::write_long(record, f.offset,
                       v.type == ValueType::kInteger && v.integer >= INT32_MIN &&
                               v.integer <= INT32_MAX
                           ? static_cast<int32_t>(v.integer)
                           : long_from_value(v, row, f.column));
      break;
    case host::FieldType::kDate: {
      // Written from the date's own parts: no turn through its day number.
      CivilDate date{};
      if (civil_date_from_value(v, row, f.column, &date)) {
        host::write_civil_date(record, f.offset, date);
      } else {
        host::write_date(record, f.offset, 0);
      }
      break;
    }
    case host::FieldType::kText: {
      std::string kept;
      store_terminated(record + f.offset, f.width,
                       checked_text(v, row, f.column, f.width - 1, &kept));
      break;
    }
    case host::FieldType::kPadded: {
      std::string kept;
      store_padded(record + f.offset, f.width, checked_text(v, row, f.column, f.width, &kept));
      break;
    }
  }
}

namespace {

struct TableColumns {
  const char* table;
  std::vector<std::string> columns;
};

std::vector<TableColumns> required_tables() {
  std::vector<TableColumns> tables = {
      {"TNM", {"CODIGO"}},
      {"CPR", {"CODIGO", "TNM"}},
      {"CMP", {"CODIGO"}},
      {"MSP", {"CMP"}},
      {"LIB", {"EMPLEADO", "N_PRESTAMO", "FECHA"}},
      {"BALANCES", {"N_PRESTAMO", "CONCEPTO", "SALDO"}},
      {"SETTINGS", {"NAME", "VALUE"}},
      {"CONCEPT_SETTINGS", {"CONCEPTO", "NAME", "VALUE"}},
  };
  auto add = [&](const char* table, std::span<const host::FieldDef> fields) {
    for (auto& t : tables) {
      if (std::string_view(t.table) == table) {
        for (const auto& f : fields) t.columns.emplace_back(f.column);
      }
    }
  };
  add("TNM", host::tnm::kFields);
  add("CPR", host::cpr::kFields);
  add("CMP", host::cmp::kFields);
  add("MSP", host::msp::kFields);
  add("LIB", host::lib::kFields);
  return tables;
}

// Reads one row's columns into a record by the fields' column names.
void fill_record(unsigned char* record, std::span<const host::FieldDef> fields,
                 const Rows& rows, int first_column, const RowRef& ref) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    store_field(record, fields[i], rows.value(first_column + static_cast<int>(i)), ref);
  }
}

std::string column_list(std::span<const host::FieldDef> fields) {
  std::string list;
  for (const auto& f : fields) {
    list += ", ";
    list += f.column;
  }
  return list;
}

}  // namespace

void check_schema(Database& db) {
  for (const auto& t : required_tables()) {
    if (!db.table_exists(t.table)) {
      throw DataError(std::string("the database has no table ") + t.table);
    }
    const auto have = db.table_columns(t.table);
    for (const auto& column : t.columns) {
      if (std::find(have.begin(), have.end(), column) == have.end()) {
        throw DataError(std::string("table ") + t.table + " has no column " + column);
      }
    }
  }
}

std::map<std::string, std::string> load_settings(Database& db) {
  std::map<std::string, std::string> settings;
  auto rows = db.query("SELECT NAME, VALUE FROM SETTINGS");
  while (rows->next()) {
    const std::string name = text_from_value(rows->value(0), {"SETTINGS", "(name)"}, "NAME", 1000);
    settings[name] = text_from_value(rows->value(1), key_ref("SETTINGS", "NAME", name), "VALUE", 10000);
  }
  return settings;
}

Payroll load_payroll(Database& db, const std::string& period) {
  Payroll p;
  p.period = period;
  const RowRef period_ref = key_ref("CPR", "CODIGO", period);
  std::string tnm_code;
  {
    auto rows = db.query("SELECT TNM" + column_list(host::cpr::kFields) +
                             " FROM CPR WHERE CODIGO = $1",
                         {period});
    if (!rows->next()) {
      throw DataError("the period " + shown(period) + " is not in table CPR (no row CODIGO=" +
                      shown(period) + ")");
    }
    tnm_code = text_from_value(rows->value(0), period_ref, "TNM", 1000);
    fill_record(p.cpr.data(), host::cpr::kFields, *rows, 1, period_ref);
  }
  {
    auto rows = db.query("SELECT CODIGO" + column_list(host::tnm::kFields) +
                             " FROM TNM WHERE CODIGO = $1",
                         {tnm_code});
    if (!rows->next()) {
      throw DataError("CPR row " + period_ref.key + ", field TNM: the payroll type " +
                      shown(tnm_code) + " is not in table TNM");
    }
    fill_record(p.tnm.data(), host::tnm::kFields, *rows, 1, key_ref("TNM", "CODIGO", tnm_code));
  }
  {
    auto rows = db.query("SELECT CODIGO" + column_list(host::cmp::kFields) + " FROM CMP");
    while (rows->next()) {
      const std::string code = text_from_value(rows->value(0), {"CMP", "(code)"}, "CODIGO", 1000);
      auto& record = p.parameter_sets[code];
      const RowRef ref = key_ref("CMP", "CODIGO", code);
      fill_record(record.data(), host::cmp::kFields, *rows, 1, ref);
      // A posting keeps a concept's first four characters: blank ones
      // would post a row under no concept.
      for (const auto& f : host::cmp::kFields) {
        if (!is_posting_concept(f.column)) continue;
        if (auto why = blank_posting_code("CMP", ref.key, f.column,
                                          terminated_view(record.data() + f.offset, f.width))) {
          throw DataError(*why);
        }
      }
    }
  }
  p.settings = load_settings(db);
  p.tnm_code = std::string(trim_right(tnm_code));
  p.employees = load_employees(db);
  {
    auto rows = db.query("SELECT CONCEPTO, NAME, VALUE FROM CONCEPT_SETTINGS");
    while (rows->next()) {
      const RowRef any{"CONCEPT_SETTINGS", "(key)"};
      const std::string concepto = std::string(trim_right(text_from_value(rows->value(0), any, "CONCEPTO", 1000)));
      const std::string name = text_from_value(rows->value(1), any, "NAME", 1000);
      p.concept_settings[{concepto, name}] = text_from_value(
          rows->value(2), {"CONCEPT_SETTINGS", "CONCEPTO=" + shown(concepto) + " NAME=" + shown(name)},
          "VALUE", 10000);
    }
  }
  check_period_dates(p);
  check_unique_keys(db);
  return p;
}

namespace {

// The record's fields after its two key texts, which the statement reads
// first (with CMP) and loan_from_row() stores from those.
constexpr std::span<const host::FieldDef> kLoanFieldsAfterKeys =
    std::span(host::msp::kFields).subspan(2);
static_assert(host::msp::kFields[0].column == std::string_view("EMPLEADO") &&
              host::msp::kFields[1].column == std::string_view("N_PRESTAMO"));

// The loans' columns as loan_from_row() reads them, then `more`.
std::string loans_select(std::string_view more = {}) {
  return "SELECT N_PRESTAMO, EMPLEADO, CMP" + column_list(kLoanFieldsAfterKeys) + std::string(more) +
         " FROM MSP";
}

std::string run_order(const Database& db) {
  // A NULL code reads as an empty text, and sorts as one on every database.
  return " ORDER BY " + db.byte_order("COALESCE(EMPLEADO, '')") + ", " + db.byte_order("N_PRESTAMO");
}

}  // namespace

std::string loans_query(const Database& db, bool one_loan) {
  return loans_select() + (one_loan ? " WHERE N_PRESTAMO = $1" : "") + run_order(db);
}

std::string loans_in_range_query(const Database& db, bool from, bool below) {
  const std::string key = db.byte_order("COALESCE(EMPLEADO, '')");
  std::string where;
  int param = 0;
  if (from) where += key + " >= $" + std::to_string(++param);
  if (below) where += (where.empty() ? "" : " AND ") + key + " < $" + std::to_string(++param);
  return loans_select() + (where.empty() ? "" : " WHERE " + where) + run_order(db);
}

std::string employee_bound_query(const Database& db, bool after) {
  const std::string key = db.byte_order("COALESCE(EMPLEADO, '')");
  return "SELECT COALESCE(EMPLEADO, '') FROM MSP WHERE " + key + (after ? " > $1" : " >= ''") +
         " ORDER BY " + key + " LIMIT 1 OFFSET " + (after ? "$2" : "$1");
}

std::string loan_addresses_query(const Database& db, std::string_view address) {
  return "SELECT " + std::string(address) + ", N_PRESTAMO FROM MSP" + run_order(db);
}

std::string loan_keys_query(std::string_view address) {
  const std::string a(address);
  return "SELECT " + a + ", EMPLEADO, N_PRESTAMO FROM MSP WHERE " + a + " >= $1 AND " + a +
         " <= $2";
}

std::string loan_address_span_query(std::string_view address) {
  const std::string a(address);
  // Each in a query of its own, which the database answers from either end
  // of the table; min() and max() in one query would read every row.
  return "SELECT (SELECT min(" + a + ") FROM MSP), (SELECT max(" + a + ") FROM MSP)";
}

int loan_columns() { return 3 + static_cast<int>(kLoanFieldsAfterKeys.size()); }

std::string loans_at_addresses_query(std::string_view address, int count) {
  const std::string a(address);
  std::string sql = loans_select(", " + a) + " WHERE " + a + " IN (";
  for (int i = 1; i <= count; ++i) sql += (i > 1 ? ", $" : "$") + std::to_string(i);
  return sql + ") ORDER BY " + a;
}

Loan loan_from_row(const Rows& rows, const Payroll& payroll) {
  Loan loan;
  const Value key = rows.value(0);
  // The key's text is needed only for a message, which a good row never
  // makes: kept as a view where the row holds a text.
  std::string key_other;
  if (key.type != ValueType::kText) key_other = key.type == ValueType::kNull ? "NULL" : value_shown(key);
  const RowRef ref{"MSP", "", "N_PRESTAMO",
                   key.type == ValueType::kText ? key.text : std::string_view(key_other)};
  // The two key texts are checked as the record's fields are (the same
  // width, the same messages), once, and stored in the record from there.
  std::string kept;
  const std::string_view n_prestamo =
      checked_text(key, ref, "N_PRESTAMO", host::msp::N_PRESTAMO.width - 1, &kept);
  loan.n_prestamo.assign(n_prestamo);
  const std::string_view empleado =
      checked_text(rows.value(1), ref, "EMPLEADO", host::msp::EMPLEADO.width - 1, &kept);
  loan.empleado.assign(empleado);
  loan.cmp.assign(checked_text(rows.value(2), ref, "CMP", 1000, &kept));
  if (payroll.parameter_sets.find(loan.cmp) == payroll.parameter_sets.end()) {
    throw DataError("MSP row " + ref.key_text() + ", field CMP: the parameter set " + shown(loan.cmp) +
                    " is not in table CMP");
  }
  store_terminated(loan.msp.data() + host::msp::EMPLEADO.offset, host::msp::EMPLEADO.width,
                   loan.empleado);
  store_terminated(loan.msp.data() + host::msp::N_PRESTAMO.offset, host::msp::N_PRESTAMO.width,
                   loan.n_prestamo);
  fill_record(loan.msp.data(), kLoanFieldsAfterKeys, rows, 3, ref);
  return loan;
}

}  // namespace tervok::runner
