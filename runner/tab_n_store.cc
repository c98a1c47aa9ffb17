#include "runner/tab_n_store.h"

#include "runner/schema.h"

namespace tervok::runner {

TabNStore::TabNStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}

TabNStore::~TabNStore() { rollback(); }

void TabNStore::begin(const std::string& period, const std::optional<std::string>& loan) {
  period_ = period;
  if (db_->kind() == "sqlite") {
    // Readers go on reading the loans while this connection writes.
    db_->execute("PRAGMA journal_mode = WAL");
  }
  create_saved_rows_table(*db_);
  // Take the write lock now, so that a database locked by another writer
  // fails here, before any loan has run.
  db_->execute(db_->kind() == "sqlite" ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = true;
  if (loan) {
    db_->execute("DELETE FROM TAB_N WHERE PERIODO = $1 AND N_PRESTAMO = $2", {period, *loan});
  } else {
    db_->execute("DELETE FROM TAB_N WHERE PERIODO = $1", {period});
  }
}

void TabNStore::add(const LoanResult& result) {
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    db_->execute(
        "INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE, "
        "EXPLICACION) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {period_, result.empleado, result.n_prestamo, std::to_string(i + 1),
         result.rows[i].concepto, result.rows[i].importe,
         result.explanation.empty() ? Param::null() : Param(result.explanation)});
  }
}

void TabNStore::commit() {
  db_->execute("COMMIT");
  open_ = false;
}

void TabNStore::rollback() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    db_->execute("ROLLBACK");
  } catch (...) {
    // The transaction ends with the connection anyway: nothing is saved.
  }
}

}  // namespace tervok::runner
