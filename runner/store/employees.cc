/*
 * Loads the employees with their payroll types and decides from them whether a loan belongs to a
 * period's payroll. load_employees checks each row while reading and stops at the first bad one.
 * select_loan then looks up the loan's employee and compares dates, and not_selected_message turns
 * a refusal into text using the same lookup and the same dates.
 */
#include "runner/store/employees.h"

#include <set>

#include "common/day_number.h"
#include "common/text.h"
#include "host/records.h"
#include "runner/store/payroll_data.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

Employees load_employees(Database& db) {
  Employees employees;
  // The empty map makes select_loan skip its employee checks, leaving just the grant date to
  // decide.
  if (!db.table_exists("EMPLEADOS")) return employees;
  std::set<std::string, std::less<>> payroll_types;
  {
    auto types = db.query("SELECT CODIGO FROM TNM");
    while (types->next()) {
      payroll_types.emplace(trim_right(text_from_value(types->value(0), {"TNM", "(code)"}, "CODIGO", 1000)));
    }
  }
  auto rows = db.query("SELECT CODIGO, TNM, ACTIVO FROM EMPLEADOS");
  while (rows->next()) {
    // The trimmed code is the key, and select_loan trims the loan's code before the lookup, so
    // trailing blanks cannot cause a miss.
    const std::string code(trim_right(
        text_from_value(rows->value(0), {"EMPLEADOS", "(code)"}, "CODIGO", 1000)));
    const RowRef ref{"EMPLEADOS", "CODIGO=" + shown(code)};
    Employee e;
    e.tnm = std::string(trim_right(text_from_value(rows->value(1), ref, "TNM", 1000)));
    // An employee of no known payroll type would never be paid, silently.
    if (payroll_types.find(e.tnm) == payroll_types.end()) {
      throw DataError("EMPLEADOS row " + ref.key + ", field TNM: the payroll type " + shown(e.tnm) +
                      " is not in table TNM");
    }
    const Value activo = rows->value(2);
    // ACTIVO's rule is its column's, as check and import apply it.
    if (auto why = value_problem(*find_column(*find_table("EMPLEADOS"), "ACTIVO"), activo, ref)) {
      throw DataError(*why);
    }
    // NULL is tested first and counts as active, so long_from_value is not called for it.
    e.active = activo.type == ValueType::kNull || long_from_value(activo, ref, "ACTIVO") == 1;
    // emplace keeps the first entry and reports the clash. Codes that differ just in trailing
    // blanks, such as "A1" and "A1 ", clash too.
    if (!employees.emplace(code, std::move(e)).second) {
      throw DataError("EMPLEADOS row " + ref.key + ", field CODIGO: the employee is listed twice");
    }
  }
  return employees;
}

namespace {

// True when `loan` was granted after `payroll`'s period ends.
bool granted_after(const Payroll& payroll, const Loan& loan) {
  const int32_t granted = host::read_date(loan.msp.data(), host::msp::F_Prestamo.offset);
  // The comparison is strict: a loan granted on the period's last day still belongs to it.
  return granted > 0 && granted > host::read_date(payroll.cpr.data(), host::cpr::F_Fin.offset);
}

}  // namespace

// The order of the tests decides the answer when several apply. An inactive employee of another
// payroll gives kOtherPayroll, and the grant date counts only once the employee has passed.
Selection select_loan(const Payroll& payroll, const Loan& loan) {
  if (!payroll.employees.empty()) {
    const auto it = payroll.employees.find(trim_right(loan.empleado));
    if (it == payroll.employees.end()) {
      throw DataError("MSP row N_PRESTAMO=" + shown(loan.n_prestamo) +
                      ", field EMPLEADO: the employee " + shown(loan.empleado) +
                      " is not in table EMPLEADOS");
    }
    // The employee's type was trimmed on loading but tnm_code is compared as it stands, so it must
    // carry no trailing blanks.
    if (it->second.tnm != payroll.tnm_code) return Selection::kOtherPayroll;
    if (!it->second.active) return Selection::kInactive;
  }
  return granted_after(payroll, loan) ? Selection::kNotGranted : Selection::kRun;
}

std::string not_selected_message(const Payroll& payroll, const Loan& loan, Selection selection) {
  // Handled before the lookup because this result can also come when no employees are listed.
  if (selection == Selection::kNotGranted) {
    return "the loan " + shown(loan.n_prestamo) + " is not of the payroll of period " +
           shown(payroll.period) + ": it was granted on " +
           iso_date_text_from_days(host::read_date(loan.msp.data(), host::msp::F_Prestamo.offset)) +
           " (MSP.F_PRESTAMO), after the period ends on " +
           iso_date_text_from_days(host::read_date(payroll.cpr.data(), host::cpr::F_Fin.offset));
  }
  const auto it = payroll.employees.find(trim_right(loan.empleado));
  // The test for end() keeps the last branch from dereferencing an entry that does not exist.
  const std::string why = selection == Selection::kInactive || it == payroll.employees.end()
                              ? " is not active"
                              : " is paid by payroll " + shown(it->second.tnm);
  return "the loan " + shown(loan.n_prestamo) + " is not of the payroll of period " +
         shown(payroll.period) + ": its employee " + shown(loan.empleado) + why;
}

}  // namespace tervok::runner
