/*
 * Describes the payroll tables as constant data (columns, keys, references) and answers questions
 * from it. The lookups by name and the Markdown reference read the same kTables, and
 * value_problem() checks a value against one column's layout, so a column is found, checked and
 * documented from its single entry. A caller can go from find_table() to find_column() to
 * value_problem(), which hands back a complaint as text, or nothing when the value passes. The
 * checks on UTF-8 and on posting concepts stand apart from the layouts and judge only the texts
 * they are given. The data is constant, so calls need no particular order.
 */
#include "runner/store/table_schema.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "host/records.h"

namespace tervok::runner {

namespace {

using T = ColumnType;

// The characters a terminated text field of the host's records holds.
constexpr std::size_t chars(const host::FieldDef& f) { return f.width - 1; }

// The initializers go by position: name, type, width, unit, meaning, required, example and, where
// there is one, a rule. Width 0 sets no limit of the column's own; value_problem() still holds
// such a text to kUnboundedText.
constexpr ColumnLayout kTnm[] = {
    {"CODIGO", T::kText, 0, "", "the payroll type's code", true, "QUI"},
    {"DIVISOR_CARGO", T::kReal, 0, "", "divides the amount-based charge (with 1000)",
     false, "2"},
    {"FACTOR_CARGO", T::kReal, 0, "", "multiplies the amount-based charge", false, "3"},
    {"DIAS_PERIODO", T::kReal, 0, "days", "length of a period of this payroll type", false, "15"},
};
// The example agrees with the one of kTnm: its TNM is that row's CODIGO, QUI, and its dates span
// that row's 15 days. Changing one example means changing the other.
constexpr ColumnLayout kCpr[] = {
    {"CODIGO", T::kText, 0, "", "the period's code, given to run --period", true, "2027-01-1"},
    {"TNM", T::kText, 0, "", "the payroll type the period belongs to (TNM.CODIGO)", true, "QUI"},
    {"F_INI", T::kDate, 0, "YYYY-MM-DD", "first day of the period", true, "2027-01-01"},
    {"F_FIN", T::kDate, 0, "YYYY-MM-DD", "last day of the period", true, "2027-01-15"},
};
constexpr ColumnLayout kCmp[] = {
    {"CODIGO", T::kText, 0, "", "the parameter set's code", true, "PERS"},
    {"CPT_CAPITAL", T::kText, chars(host::cmp::Cpt_Capital), "",
     "concept of the capital installment (its first 4 characters are posted); also the "
     "concept of the loan's balance in BALANCES",
     false, "PRES"},
    {"CPT_INTERES", T::kText, chars(host::cmp::Cpt_Interes), "",
     "concept of the interest (blank: no interest posted)", false, "INTP"},
    {"CPT_CARGO", T::kText, chars(host::cmp::Cpt_Cargo), "",
     "concept of the amount-based charge (blank: no charge)", false, ""},
    {"AJUSTE_SALDO", T::kReal, 0, "money", "taken off the balance before interest and capital",
     false, "0"},
    {"TOPE_PRESTAMO", T::kReal, 0, "money",
     "loans of an amount above this pay the charge", false, "0"},
};
// Text widths come from the host's record fields through chars(), so they follow those records
// when a field is resized: a field 11 wide, with its terminator, takes 10 characters.
constexpr ColumnLayout kMsp[] = {
    {"N_PRESTAMO", T::kText, chars(host::msp::N_PRESTAMO), "", "the loan's number", true, "P-1001"},
    {"EMPLEADO", T::kText, chars(host::msp::EMPLEADO), "", "the employee who repays it", true,
     "E001"},
    {"CMP", T::kText, 0, "", "the loan's parameter set (CMP.CODIGO)", true, "PERS"},
    {"F_PRESTAMO", T::kDate, 0, "YYYY-MM-DD", "date the loan was granted", false, "2026-06-01"},
    {"F_ULT_DSCTO", T::kDate, 0, "YYYY-MM-DD", "date of the last deduction (blank: none yet)",
     false, "2026-12-31"},
    {"F_ULT_INT", T::kDate, 0, "YYYY-MM-DD",
     "date up to which interest was last generated (elapsed-days interest)", false, ""},
    {"VALOR_PRESTAMO", T::kReal, 0, "money", "the amount lent", false, "6000"},
    {"TASA_INTERES", T::kReal, 0, "% a year", "interest rate", false, "24"},
    {"CUOTA", T::kReal, 0, "money", "the installment, interest included", false, "500"},
    {"TASA_CARGO", T::kReal, 0, "%", "rate of the amount-based charge", false, "0"},
    {"AMORTIZACION", T::kInteger, 0, "days", "installment period", false, "15"},
    {"PER_I", T::kInteger, 0, "days",
     "interest period of elapsed-days interest (0: the payroll period's days)", false, "0"},
    {"TP_INTERES", T::kText, chars(host::msp::Tp_Interes), "",
     "interest mode: A on the balance, V less the installment's capital, else none", false, "A"},
    {"TP_CALENDARIO", T::kText, chars(host::msp::Tp_Calendario), "",
     "day count: J calendar days, else commercial (30-day months)", false, "C"},
};
// EMPLEADO and N_PRESTAMO take their widths from the loan's record, as in kMsp, so a code that
// fits a loan fits its ledger rows too.
constexpr ColumnLayout kLib[] = {
    {"EMPLEADO", T::kText, chars(host::msp::EMPLEADO), "", "the loan's employee", true, "E004"},
    {"N_PRESTAMO", T::kText, chars(host::msp::N_PRESTAMO), "", "the loan's number", true, "P-4001"},
    {"FECHA", T::kDate, 0, "YYYY-MM-DD", "date of the ledger row", false, "2027-01-25"},
    {"VALOR", T::kReal, 0, "money", "amount of the row", false, "130"},
    {"VALOR_EXCLUIDO", T::kReal, 0, "money", "part of the amount left out of pending payments",
     false, "30"},
    {"REFERENCIA", T::kText, chars(host::lib::Referencia), "",
     "reference (blank: not a pending payment)", false, "ADV-18"},
};
constexpr ColumnLayout kBalances[] = {
    {"N_PRESTAMO", T::kText, chars(host::msp::N_PRESTAMO), "", "the loan's number", true, "P-1001"},
    {"CONCEPTO", T::kText, 0, "", "the concept (the parameter set's CPT_CAPITAL)", true, "PRES"},
    {"SALDO", T::kReal, 0, "money", "outstanding balance", false, "900"},
};
constexpr ColumnLayout kSettings[] = {
    {"NAME", T::kText, 0, "", "the setting's name, exact letters and case", true, "MSP:TpCalcInt"},
    {"VALUE", T::kText, 0, "", "its value", false, "N"},
};
constexpr ColumnLayout kConceptSettings[] = {
    {"CONCEPTO", T::kText, 0, "", "the payroll concept", true, "ANTC"},
    {"NAME", T::kText, 0, "", "the setting's name, exact letters and case", true, "Msp:CtlPag"},
    {"VALUE", T::kText, 0, "", "its value", false, "S"},
};
// EMPLEADOS.ACTIVO: 1 active, 0 not (NULL counts as 1): any other number
// would leave it to chance whether the employee is paid.
std::optional<std::string> active_flag_rule(const Value& v) {
  // value_problem() runs a rule only on a value that is not empty and has already passed the same
  // conversion, so the row and field names are left blank here. The text returned is only the
  // reason, such as "2 is neither 1 (active) nor 0 (not active)"; the caller puts the table, row
  // and field before it.
  const int32_t flag = long_from_value(v, {"", ""}, "");
  if (flag == 0 || flag == 1) return std::nullopt;
  return std::to_string(flag) + " is neither 1 (active) nor 0 (not active)";
}

constexpr ColumnLayout kEmpleados[] = {
    {"CODIGO", T::kText, chars(host::msp::EMPLEADO), "", "the employee's code (MSP.EMPLEADO)", true,
     "E001"},
    {"TNM", T::kText, 0, "", "the payroll type the employee is paid by (TNM.CODIGO)", true, "QUI"},
    {"NOMBRE", T::kText, 0, "", "the employee's name", false, "Ana Muñoz"},
    {"ACTIVO", T::kInteger, 0, "", "1 active, 0 not; blank counts as 1", false, "1",
     active_flag_rule},
};

// The ledger accounts a payroll concept is posted to in the accountant's
// journal; keyed by the concept as the saved rows hold it (TAB_N.CONCEPTO,
// the four characters a posting keeps).
constexpr ColumnLayout kConceptAccounts[] = {
    {"CONCEPTO", T::kText, 4, "",
     "the payroll concept as saved rows hold it (TAB_N.CONCEPTO: the first 4 characters of "
     "the CMP concept)",
     true, "PRES"},
    {"CUENTA_DEBE", T::kText, 0, "", "the ledger account debited with the concept's total", true,
     "2505"},
    {"CUENTA_HABER", T::kText, 0, "", "the ledger account credited with the concept's total",
     true, "1330"},
    {"DESCRIPCION", T::kText, 0, "", "the journal lines' description (blank: the concept's code)",
     false, "Loan capital"},
};

constexpr const char* kCodigo[] = {"CODIGO"};
constexpr const char* kConceptKey[] = {"CONCEPTO"};
constexpr const char* kLoanKey[] = {"N_PRESTAMO"};
// A loan's balance is kept per concept, so the loan's number alone does not identify a row.
constexpr const char* kBalanceKey[] = {"N_PRESTAMO", "CONCEPTO"};
constexpr const char* kNameKey[] = {"NAME"};
constexpr const char* kConceptNameKey[] = {"CONCEPTO", "NAME"};

constexpr Reference kToTnm[] = {{"TNM", "TNM"}};
constexpr Reference kEmployeeToTnm[] = {{"TNM", "TNM", /*blanks_ignored=*/true}};
// EMPLEADOS is an optional table, hence once_listed: a loan's employee has to be found there only
// once the table lists any. The parameter set has no such exception.
constexpr Reference kLoanReferences[] = {
    {"CMP", "CMP"}, {"EMPLEADO", "EMPLEADOS", /*blanks_ignored=*/true, /*once_listed=*/true}};
constexpr Reference kToLoan[] = {{"N_PRESTAMO", "MSP"}};

// Each table comes after those it references (MSP after CMP and EMPLEADOS, LIB and BALANCES after
// MSP), and schema_markdown() writes them in this order. LIB has an empty key, which the reference
// shows as "No key."
constexpr TableLayout kTables[] = {
    {"TNM", "payroll types", kTnm, kCodigo, {}},
    {"CPR", "payroll periods", kCpr, kCodigo, kToTnm},
    {"CMP", "loan-deduction parameter sets", kCmp, kCodigo, {}},
    {"EMPLEADOS", "employees and the payroll type each is paid by", kEmpleados, kCodigo,
     kEmployeeToTnm, /*optional=*/true},
    {"MSP", "loans", kMsp, kLoanKey, kLoanReferences},
    {"LIB", "loan ledger", kLib, {}, kToLoan},
    {"BALANCES", "outstanding balance of a loan for a concept", kBalances, kBalanceKey, kToLoan},
    {"SETTINGS", "named settings", kSettings, kNameKey, {}},
    {"CONCEPT_SETTINGS", "settings kept per payroll concept", kConceptSettings, kConceptNameKey, {}},
    {"CONCEPT_ACCOUNTS", "the ledger accounts of each payroll concept, for tervok journal",
     kConceptAccounts, kConceptKey, {}, /*optional=*/true},
};

// Texts without a record field's limit are still bounded, as the run bounds
// a setting's value.
constexpr std::size_t kUnboundedText = 10000;

}  // namespace

// The span views constants that last as long as the program, so callers may keep it, as well as
// the pointers find_table() and find_column() return from the same data.
std::span<const TableLayout> payroll_tables() { return kTables; }

const TableLayout* find_table(std::string_view name) {
  for (const auto& t : kTables) {
    // The lengths must be equal besides, so "MSP " with a trailing space finds nothing, whatever
    // the comparison makes of spaces.
    if (equals_upper_trimmed(name, t.name) && name.size() == std::string_view(t.name).size()) {
      return &t;
    }
  }
  return nullptr;
}

const ColumnLayout* find_column(const TableLayout& table, std::string_view name) {
  for (const auto& c : table.columns) {
    if (equals_upper_trimmed(name, c.name) && name.size() == std::string_view(c.name).size()) {
      return &c;
    }
  }
  return nullptr;
}

const char* type_name(ColumnType type) {
  // With no default case, a compiler that checks switches over enumerations can point out a type
  // added without a name here. The return after the switch serves only a value outside the
  // enumeration.
  switch (type) {
    case T::kText: return "TEXT";
    case T::kReal: return "REAL";
    case T::kInteger: return "INTEGER";
    case T::kDate: return "DATE";
  }
  return "";
}

// Returns the offset of the first byte of the first malformed sequence, not of the byte inside it
// that broke the rule: for the bytes 61 C3 28 it gives 1, where C3 stands, though 28 is what
// cannot follow. An empty text is valid.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII, the most of every text, passes eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t eight;
      // Copying the bytes avoids reading a misaligned integer. The mask tests the top bit of each
      // byte, so the machine's byte order does not matter. When one is set, the code below takes a
      // single character and the next turn tries eight bytes again from there.
      std::memcpy(&eight, s + i, sizeof eight);
      if ((eight & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // Left over are bytes that cannot begin a character: 80 to BF only continue one, C0 and C1
      // would begin overlong forms, and F5 and up would pass U+10FFFF.
      return i;
    }
    // The length is tested first, which keeps s[i + 1] and the loop below inside the text when it
    // ends in mid-character. Only the second byte has a narrowed range; later ones take the full
    // 80 to BF.
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<std::string> value_problem(const ColumnLayout& c, const Value& v, const RowRef& row) {
  // Null and the empty text count alike as no value, and are settled here, so neither the
  // conversions nor a column's rule sees them. A text of spaces is not empty in this sense and
  // goes on to the conversion.
  const bool empty = v.type == ValueType::kNull || (v.type == ValueType::kText && v.text.empty());
  if (empty) {
    if (!c.required) return std::nullopt;
    return row.table + " row " + row.key_text() + ", field " + c.name + ": a value is required";
  }
  // The conversions are run only for the DataError they throw, whose message becomes the answer;
  // their results are dropped. Any other exception passes through to the caller.
  try {
    switch (c.type) {
      case T::kDate: date_from_value(v, row, c.name); break;
      case T::kReal: real_from_value(v, row, c.name); break;
      case T::kInteger: long_from_value(v, row, c.name); break;
      case T::kText: text_from_value(v, row, c.name, c.width ? c.width : kUnboundedText); break;
    }
  } catch (const DataError& e) {
    return std::string(e.what());
  }
  // This stands after the conversion, so a rule can count on a value of the column's type, and
  // outside the try, so a DataError thrown by a rule would reach the caller.
  if (c.rule) {
    if (auto why = c.rule(v)) return row.table + " row " + row.key_text() + ", field " + c.name + ": " + *why;
  }
  return std::nullopt;
}

bool is_posting_concept(std::string_view column) {
  // The comparison is exact, case included, unlike find_column(), so pass the name as the layout
  // spells it.
  for (const char* c : kPostingConcepts) {
    if (column == c) return true;
  }
  return false;
}

std::optional<std::string> blank_posting_code(std::string_view table, std::string_view key,
                                              std::string_view field, std::string_view code) {
  // A wholly blank code is let through, since a blank concept is how a parameter set says that
  // nothing is posted. Four spaces before PRES are reported, while one space is not, as " PRE"
  // still holds letters. A code shorter than four characters is judged whole.
  if (is_blank(code) || !is_blank(code.substr(0, 4))) return std::nullopt;
  return std::string(table) + " row " + std::string(key) + ", field " + std::string(field) +
         ": the concept " + shown(code) +
         " is blank in its first four characters, which are what a posting keeps";
}

std::string schema_markdown() {
  std::string out;
  for (const auto& t : kTables) {
    out += "#### `" + std::string(t.name) + "`: " + t.meaning + "\n\n";
    if (!t.key.empty()) {
      out += "Key:";
      for (const char* k : t.key) out += std::string(" `") + k + "`";
      out += ".";
    } else {
      out += "No key.";
    }
    for (const auto& r : t.references) {
      // For MSP this gives, after the key, that CMP names a row of CMP and that EMPLEADO names a
      // row of EMPLEADOS once it lists any.
      out += std::string(" `") + r.column + "` names a row of `" + r.table + "`" +
             (r.once_listed ? " once it lists any" : "") + ".";
    }
    out += "\n\n| column | type | width | unit | required | meaning |\n|---|---|---|---|---|---|\n";
    // Meanings and units go into the cells as they are, so a vertical bar in one would split its
    // row.
    for (const auto& c : t.columns) {
      out += std::string("| `") + c.name + "` | " + type_name(c.type) + " | " +
             (c.width ? std::to_string(c.width) : std::string("")) + " | " + c.unit + " | " +
             (c.required ? "yes" : "") + " | " + c.meaning + " |\n";
    }
    out += "\nWorked row:\n\n```csv\n";
    std::string header, example;
    for (const auto& c : t.columns) {
      // The test is on the header because a name is never empty while an example may be: the CMP
      // row comes out as PERS,PRES,INTP,,0,0, its empty CPT_CARGO keeping its place. Examples are
      // joined without quoting, so they must hold no comma, quote or line break.
      if (!header.empty()) {
        header += ",";
        example += ",";
      }
      header += c.name;
      example += c.example;
    }
    out += header + "\n" + example + "\n```\n\n";
  }
  return out;
}

}  // namespace tervok::runner
