// Table TAB_N: the saved rows of payroll periods.
//
// Saving a run is one transaction, recorded in PERIOD_HISTORY at its
// commit (store/period_history.h): begin() deletes the rows the run
// replaces (the period's, or one loan's of it), add() inserts each loan's
// rows, commit() makes them all visible at once; rollback() (or destroying
// the store uncommitted) leaves the previous rows untouched. add() keeps
// the rows of a few loans and inserts them together, in one statement of
// many rows (binding the period once), when it has enough, and binds the
// whole statements' rows a TabNRows brings as they come; flush() (and
// commit()) inserts the rest. The rows come made ahead (tab_n_rows.h), so
// that the thread that inserts only binds what it is given.
//
// TAB_N columns: PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA (1, 2, 3 within
// the loan, in posting order), CONCEPTO, IMPORTE, EXPLICACION (the
// explanation of the loan's run, kept once, on its first row, in the stored
// form of runner/explain/stored.h; NULL on its other rows and when the run
// kept none; rows saved by earlier versions hold the JSON form on each
// row), HASH_EMPLEADO (employee_hash() of EMPLEADO,
// runner/shard.h, so that a shard's rows can be selected in SQL; NULL on
// rows saved before the column existed). A due loan that saves no row keeps
// its explanation in SAVED_EXPLANATIONS instead (runner/store/schema.h), so
// that closing the period still moves its dates; begin() replaces those
// with the rows.
//
// Where the database writes in bulk (Database::writes_in_bulk(),
// PostgreSQL), add() copies the rows into TAB_N instead, as they come, all
// through one COPY statement that stays open until flush(); the
// explanations without rows are held (a few thousand at most) and copied
// into SAVED_EXPLANATIONS between two of TAB_N's. A period whose rows are
// the only ones of a table is replaced by emptying the table at once
// (Database::empty_table_statement()); otherwise its rows are deleted.
//
// Not thread-safe: one store per run, used by the writing thread.
#ifndef TERVOK_RUNNER_STORE_TAB_N_STORE_H_
#define TERVOK_RUNNER_STORE_TAB_N_STORE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/db/database.h"
#include "runner/store/loan_result.h"
#include "runner/store/shard.h"
#include "runner/store/tab_n_rows.h"

namespace tervok::runner {

class TabNStore {
 public:
  // Saves through `db`, opened for Workload::kSave (open.h) so that the
  // back end is tuned for one long write of many rows.
  explicit TabNStore(std::unique_ptr<Database> db);
  ~TabNStore();

  // Opens the transaction and removes the rows being replaced: the
  // period's, the period's of `loan`, or those of `shard`'s employees.
  // Throws DatabaseError (a database locked past the wait, a read-only
  // file).
  void begin(const std::string& period, const std::optional<std::string>& loan,
             const std::optional<Shard>& shard = std::nullopt);
  // Adds `rows`, moving their parameters out (`rows` is left empty).
  // Throws DatabaseError when an insert fails (of these rows or of those
  // kept from earlier ones); the transaction has then ended on the
  // database's side, and nothing of it is saved: rollback() is all that is
  // left to do.
  void add(TabNRows&& rows);
  // Adds the rows of `result` (as TabNRows::add() makes them). Throws as
  // add(TabNRows&&).
  void add(const LoanResult& result);
  // Whether the explanation goes in as bytes (TabNRows::add()'s
  // `explanation_as_bytes`): where both tables' EXPLICACION keeps bytes
  // (Database::keeps_bytes_in()). Known once begin() has run.
  bool explanation_as_bytes() const { return explanation_as_bytes_; }
  // Inserts the rows add() keeps. Throws DatabaseError.
  void flush();
  // Takes the parameters of the statements run since the last call, so
  // that another thread can free them: the texts they own are most of what
  // the inserting thread would otherwise free. Those not taken are freed
  // by commit() or rollback().
  std::vector<std::vector<Param>> take_spent();
  // Flushes, then commits. Throws DatabaseError.
  void commit();
  void rollback() noexcept;

 private:
  // Inserts the `rows` rows of `params` (the period first), then keeps
  // them for take_spent(). Throws DatabaseError.
  void insert(std::vector<Param> params, std::size_t rows);
  // Deletes the period's rows of the employees of `shard`.
  void delete_shard(const std::string& period, const Shard& shard);
  // add() where the database writes in bulk.
  void copy(TabNRows&& rows);
  // Ends the copy of TAB_N's rows, if one is open, then copies the
  // explanations held into SAVED_EXPLANATIONS. Throws DatabaseError.
  void copy_held();

  std::unique_ptr<Database> db_;
  std::string period_;
  std::optional<std::string> scope_;  // what the save replaces, as PERIOD_HISTORY.ALCANCE keeps it
  bool open_ = false;
  // The period, then the parameters of the rows not inserted yet,
  // TabNRows::kRowColumns a row; empty until the first row.
  std::vector<Param> pending_;
  std::size_t pending_rows_ = 0;
  std::vector<std::vector<Param>> spent_;  // run, not yet taken
  // The statement that inserts n rows at [n], made when first needed.
  std::vector<std::string> inserts_;
  bool explanation_as_bytes_ = false;
  std::unique_ptr<RowCopy> rows_copy_;  // into TAB_N, while open
  // Explanations without rows held to be copied: their parameters, the
  // period's first.
  std::vector<std::vector<Param>> held_explanations_;
  // Rows copied since begin(), and how many make the save bring the
  // planner's figures of the saved tables up to date at its commit.
  long copied_rows_ = 0;
  static constexpr long kRowsThatRefreshStatistics = 10000;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_TAB_N_STORE_H_
