// The rows of some loans in the form TabNStore (tab_n_store.h) binds them:
// each saved row's parameters but the period (which the store binds once
// for each statement), made ahead, so that the one thread that inserts
// only binds and steps. A run's workers make one for each batch of loans
// beside the batch's output, in parallel, and the writer hands it over to
// the saving thread.
//
// The rows come cut into the parameters of whole statements, kRowsPerInsert
// rows each after a first parameter left for the period: the store binds a
// full one as it is, without moving its parameters elsewhere, and every
// full one is of the same size, reserved once (no vector grown by doubling
// and freed on another thread, which leaves the memory allocator blocks of
// every size to keep).
//
// A TabNRows owns its parameters; add() copies from the result (or takes
// its explanation out of it). Not
// thread-safe: one thread at a time (made by one, then moved to another).
#ifndef TERVOK_RUNNER_STORE_TAB_N_ROWS_H_
#define TERVOK_RUNNER_STORE_TAB_N_ROWS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "runner/db/database.h"
#include "runner/store/loan_result.h"

namespace tervok::runner {

class TabNRows {
 public:
  // The parameters of a row of TAB_N after PERIODO, in order: EMPLEADO,
  // N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, EXPLICACION, HASH_EMPLEADO.
  static constexpr std::size_t kRowColumns = 7;
  // Rows inserted by one statement: each statement costs about as much as
  // a few rows, and this many keeps well inside every backend's limit on
  // parameters.
  static constexpr std::size_t kRowsPerInsert = 32;
  // The parameters of a full statement: the period's, then its rows'.
  static constexpr std::size_t kStatementParams = 1 + kRowsPerInsert * kRowColumns;

  // Adds the rows of `result`: its posted rows, numbered 1, 2, 3 with the
  // explanation on the first; a due loan that posted none but has an
  // explanation keeps that explanation alone (SAVED_EXPLANATIONS). The
  // explanation is bound as bytes when `explanation_as_bytes`
  // (Database::keeps_bytes_in_text()), otherwise as text.
  void add(const LoanResult& result, bool explanation_as_bytes);
  // As above, taking the explanation's bytes out of `result` instead of
  // copying them.
  void add(LoanResult&& result, bool explanation_as_bytes);

  // The rows' parameters in the order added, by statement: each begins
  // with a parameter the store sets to the period, then kRowColumns a row;
  // every one but the last holds kRowsPerInsert rows, the last 1 to
  // kRowsPerInsert (none when no row was added).
  std::vector<std::vector<Param>>& statements() { return statements_; }
  // The explanations of due loans without rows: EMPLEADO, N_PRESTAMO,
  // EXPLICACION, HASH_EMPLEADO of each.
  std::vector<std::vector<Param>>& explained_only() { return explained_only_; }

 private:
  // add() with the explanation given apart (`result`'s own is not read).
  void add(const LoanResult& result, std::string explanation, bool explanation_as_bytes);

  std::vector<std::vector<Param>> statements_;
  std::vector<std::vector<Param>> explained_only_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_TAB_N_ROWS_H_
