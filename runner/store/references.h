// The references between the payroll's tables (TableLayout::references),
// checked over what a database holds: a loan's parameter set and employee,
// a period's and an employee's payroll type, a ledger row's and a
// balance's loan. `check` lists every row that breaks one, `import` checks
// the tables it wrote against them before it commits, and the run refuses
// a database that breaks one it does not meet loan by loan.
//
// Thread-safety: one call uses its Database from one thread.
#ifndef TERVOK_RUNNER_STORE_REFERENCES_H_
#define TERVOK_RUNNER_STORE_REFERENCES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// Calls `problem` with the message of each row of `db` (at most `limit`
// of them) whose reference names no row of the other table, naming the
// table, the row's key and the field. With `tables`, only the references
// of those tables. Tables and columns the database lacks are passed over
// (check_schema() names them). The database compares the codes, by an
// index where the other table has its key. Throws DatabaseError.
void reference_problems(Database& db, std::size_t limit,
                        const std::vector<std::string_view>& tables,
                        const std::function<void(std::string)>& problem);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_REFERENCES_H_
