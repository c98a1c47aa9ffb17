// Checks of the payroll's tables as a whole, beyond what each value passes
// on its way into a record (payroll_data.h): keys that must be unique, and
// the period's dates.
//
// Tables made by `tervok init` have these keys as primary keys; tables made
// or filled with another SQL client may not, and a duplicated key would be
// taken silently (a loan run twice, one parameter set's row winning over
// another's). Each check throws DataError (exit status 2, nothing saved)
// naming the table and the key.
//
// Thread-safety: the functions read only what they are given.
#ifndef TERVOK_RUNNER_STORE_PAYROLL_CHECKS_H_
#define TERVOK_RUNNER_STORE_PAYROLL_CHECKS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// Calls `problem` with the message of each key (at most `limit`) that
// appears twice in MSP (N_PRESTAMO), CMP, CPR and TNM (CODIGO), EMPLEADOS
// (CODIGO less trailing blanks), BALANCES (N_PRESTAMO, CONCEPTO), SETTINGS
// (NAME) or CONCEPT_SETTINGS (CONCEPTO less trailing blanks; NAME): each
// key as the run reads it. With `tables`, only those tables; a table the
// database lacks is passed over. Keys compare byte for byte; a key that a
// unique index of the table already guards is not read. Throws
// DatabaseError.
void unique_key_problems(Database& db, std::size_t limit,
                         const std::vector<std::string_view>& tables,
                         const std::function<void(std::string)>& problem);

// Checks the keys as unique_key_problems() does, but for EMPLEADOS'
// (load_employees() refuses those). REQUIRES: check_schema(db) has passed. Throws DataError naming the first duplicated key found,
// DatabaseError.
void check_unique_keys(Database& db);

// Checks the period's dates by the rules of CPR's columns and rows: F_INI
// and F_FIN are given, and F_FIN is not before F_INI. Throws DataError
// naming the CPR row and the field.
void check_period_dates(const Payroll& payroll);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_PAYROLL_CHECKS_H_
