// The payroll database's tables: creating them, and the demo payroll.
//
// The same statements serve SQLite and PostgreSQL: texts are TEXT, amounts
// DOUBLE PRECISION (64-bit reals on both), counts INTEGER, dates DATE
// (ISO text YYYY-MM-DD in SQLite).
//
// Throws DatabaseError on failure.
#ifndef TERVOK_RUNNER_STORE_SCHEMA_H_
#define TERVOK_RUNNER_STORE_SCHEMA_H_

#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// The statements create_tables runs, in order: what `init` would create on
// a database whose run-order index has the key terms `run_order_index_terms`
// (Database::run_order_index_terms(), or kSqliteRunOrderTerms /
// kPostgresqlRunOrderTerms to show them without a connection), the saved
// explanations in a column of `bytes_type` (Database::bytes_column_type()),
// the tables every close rewrites (MSP, BALANCES) with the options
// `rewritten_table_options` (Database::rewritten_table_options()).
std::vector<std::string> table_statements(std::string_view run_order_index_terms,
                                          std::string_view bytes_type,
                                          std::string_view rewritten_table_options);

// Creates every table and index the runner uses (those that do not exist
// yet), in one transaction. On a database that has some of them already it
// adds only the missing ones and leaves every row as it is.
void create_tables(Database& db);

// Returns whether MSP has the index MSP_RUN_ORDER that create_tables makes:
// in the order a run reads the loans, so that the run streams them instead of
// sorting them all before the first one starts.
bool has_run_order_index(Database& db);

// Creates TAB_N, the saved rows, and SAVED_EXPLANATIONS (PERIODO, EMPLEADO,
// N_PRESTAMO, EXPLICACION, HASH_EMPLEADO: the explanation of each due loan
// that saved no row) when they do not exist; adds TAB_N's columns
// EXPLICACION and HASH_EMPLEADO when an older TAB_N lacks them.
void create_saved_rows_table(Database& db);

// Creates CLOSED_PERIODS, and CLOSES and CLOSE_LOG, the loan book's closes
// (store/close_log.h: a CLOSE_LOG of the layout before is kept as
// CLOSE_LOG_V1), PERIOD_HISTORY (store/period_history.h), and LOAN_LOG, its
// change log (change_log.h), when they do not exist. With `upgrade_log`
// false a CLOSE_LOG of the layout before stays where it is (a reopen reads
// it there, and writes no rows). REQUIRES: a write transaction open on `db`.
void create_book_tables(Database& db, bool upgrade_log = true);

// Adds the demo payroll: payroll types, periods, parameter sets, settings,
// loans, balances and ledger rows. REQUIRES: the tables exist and hold no
// demo rows yet.
void add_demo_payroll(Database& db);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_SCHEMA_H_
