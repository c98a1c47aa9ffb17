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

#include "runner/db/database.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// Checks that no key appears twice in MSP (N_PRESTAMO), CMP, CPR and TNM
// (CODIGO), BALANCES (N_PRESTAMO, CONCEPTO), SETTINGS (NAME) and
// CONCEPT_SETTINGS (CONCEPTO less trailing blanks, as it is read; NAME).
// Keys compare byte for byte; a key that a unique index of the table
// already guards is not read. REQUIRES: check_schema(db) has passed.
// Throws DataError naming the first duplicated key found, DatabaseError.
void check_unique_keys(Database& db);

// Checks the period's dates by the rules of CPR's columns and rows: F_INI
// and F_FIN are given, and F_FIN is not before F_INI. Throws DataError
// naming the CPR row and the field.
void check_period_dates(const Payroll& payroll);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_PAYROLL_CHECKS_H_
