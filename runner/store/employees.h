// Which loans a period's payroll selects: table EMPLEADOS ties each
// employee to the payroll type that pays them.
//
// With no employee listed (an empty or missing EMPLEADOS), every loan of
// MSP belongs to every payroll, as in a one-payroll office. Once employees
// are listed, a period's payroll selects the loans of its type's active
// employees (ACTIVO 1 or NULL); a loan whose employee is not listed is bad
// data. Codes compare without their trailing blanks.
//
// Thread-safety: the map is read-only once loaded; the functions are pure.
#ifndef TERVOK_RUNNER_STORE_EMPLOYEES_H_
#define TERVOK_RUNNER_STORE_EMPLOYEES_H_

#include <map>
#include <string>

#include "runner/db/database.h"

namespace tervok::runner {

struct Loan;
struct Payroll;

// One row of EMPLEADOS.
struct Employee {
  std::string tnm;  // the payroll type that pays the employee
  bool active = true;
};

// EMPLEADOS.CODIGO (trailing blanks removed) -> the employee.
using Employees = std::map<std::string, Employee, std::less<>>;

// Reads EMPLEADOS; none when the table is missing. Throws DataError naming
// the row and field for a repeated code, a TNM that is not in table TNM or
// an ACTIVO other than 0, 1 or NULL.
Employees load_employees(Database& db);

enum class Selection {
  kRun,            // the loan belongs to the period's payroll
  kInactive,       // its employee is of the payroll but not active: not run
  kOtherPayroll,   // its employee is paid by another payroll type
  kNotGranted,     // granted after the period's end (MSP.F_PRESTAMO > CPR.F_FIN): not run
};

// Decides `loan` for `payroll`'s period: a loan granted after the period
// ends is not in its payroll (a blank F_PRESTAMO does not leave it out).
// Throws DataError naming the loan and the employee when employees are
// listed but not the loan's.
Selection select_loan(const Payroll& payroll, const Loan& loan);

// The message for `loan` asked for by number but not selected (`selection`
// is not kRun): whose payroll it is, or that its employee is not active.
std::string not_selected_message(const Payroll& payroll, const Loan& loan, Selection selection);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_EMPLOYEES_H_
