// Table TAB_N: the saved rows of payroll periods.
//
// Saving a run is one transaction: begin() deletes the rows the run
// replaces (the period's, or one loan's of it), add() inserts each loan's
// rows, commit() makes them all visible at once; rollback() (or destroying
// the store uncommitted) leaves the previous rows untouched.
//
// TAB_N columns: PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA (1, 2, 3 within
// the loan, in posting order), CONCEPTO, IMPORTE, EXPLICACION (NULL: the
// JSON explanation that earlier versions repeated on each of a loan's rows),
// HASH_EMPLEADO (employee_hash() of EMPLEADO, runner/shard.h, so that a
// shard's rows can be selected in SQL; NULL on rows saved before the column
// existed).
//
// The explanation of a loan's run is kept once, in TAB_N_EXPLICACION
// (PERIODO, N_PRESTAMO, HASH_EMPLEADO, EXPLICACION: the stored form of
// runner/explain/stored.h), for each loan that has saved rows. It is
// replaced together with the rows.
//
// Not thread-safe: one store per run, used by the writing thread.
#ifndef TERVOK_RUNNER_STORE_TAB_N_STORE_H_
#define TERVOK_RUNNER_STORE_TAB_N_STORE_H_

#include <memory>
#include <optional>
#include <string>

#include "runner/db/database.h"
#include "runner/store/loan_result.h"
#include "runner/store/shard.h"

namespace tervok::runner {

// The table of the stored explanations.
inline constexpr const char* kExplanationsTable = "TAB_N_EXPLICACION";

class TabNStore {
 public:
  explicit TabNStore(std::unique_ptr<Database> db);
  ~TabNStore();

  // Opens the transaction and removes the rows being replaced: the
  // period's, the period's of `loan`, or those of `shard`'s employees.
  // Throws DatabaseError (a database locked past the wait, a read-only
  // file).
  void begin(const std::string& period, const std::optional<std::string>& loan,
             const std::optional<Shard>& shard = std::nullopt);
  // Inserts the loan's rows, and its explanation when it has rows and one.
  void add(const LoanResult& result);
  void commit();
  void rollback() noexcept;

 private:
  // Deletes the period's rows of the employees of `shard`.
  void delete_shard(const std::string& period, const Shard& shard);

  std::unique_ptr<Database> db_;
  std::string period_;
  bool open_ = false;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_TAB_N_STORE_H_
