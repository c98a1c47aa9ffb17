#include "runner/store/row_rules.h"

#include "common/day_number.h"
#include "common/text.h"
#include "runner/store/payroll_data.h"
#include "runner/store/residue.h"

namespace tervok::runner {

namespace {

// The day number of a date value, or 0 when it is blank or no date (its
// column's own rule names that).
int32_t day_or_zero(const Value& v) {
  try {
    return date_from_value(v, {"", ""}, "");
  } catch (const DataError&) {
    return 0;
  }
}

// The text of a value as a setting's is read (a number as its decimal text).
std::string setting_text(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return "";
    case ValueType::kInteger: return decimal_text(v.integer);
    case ValueType::kReal: return decimal_text(v.real);
    case ValueType::kText: return std::string(v.text);
  }
  return "";
}

}  // namespace

std::optional<int> decimals_from_text(std::string_view value) {
  value = trim_right(value);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value == "real") return kRealDecimals;
  if (value.size() == 1 && value[0] >= '0' && value[0] <= '9') return value[0] - '0';
  return std::nullopt;
}

std::string bad_decimals_message(std::string_view value) {
  return shown(value) + " is neither a number of decimals from 0 to 9 nor \"real\"";
}

std::optional<FieldProblem> row_problem(std::string_view table, const ColumnValue& value) {
  if (table == "CPR") {
    // A period that ends before it starts has no days to deduct for.
    const int32_t start = day_or_zero(value("F_INI")), end = day_or_zero(value("F_FIN"));
    if (start != 0 && end != 0 && end < start) {
      return FieldProblem{"F_FIN", "the period ends on " + iso_date_text_from_days(end) +
                                       ", before it starts (" + iso_date_text_from_days(start) + ")"};
    }
  } else if (table == "SETTINGS") {
    const std::string name = setting_text(value("NAME"));
    if (name == kDecimalsSetting) {
      const std::string text = setting_text(value("VALUE"));
      if (!decimals_from_text(text)) return FieldProblem{"VALUE", bad_decimals_message(text)};
    } else if (name == kResidueSetting) {
      const std::string text = setting_text(value("VALUE"));
      if (!residue_limit_from_text(text)) {
        return FieldProblem{"VALUE", bad_residue_limit_message(text)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tervok::runner
