// What a worker reads for a whole batch of loans at once, on a backend
// where each statement costs a round trip (Database::batches_reads()): the
// balances of the batch's loans, read when the batch starts, and the rows of
// the ledger statement for every loan of the batch, read on the batch's
// first ledger statement of the recognised shape (statement_shape.h: a
// SELECT whose only lifted literals are the loan's employee and loan codes).
//
// Each answer is exactly what the single statement would return, or none:
// the caller then runs the statement itself, as it would without a batch.
// A balance is answered only where the table's key columns are plain texts
// (so that a missing row means no balance), its row is the only one of its
// loan and concept, and its SALDO a finite real; anything else, and every
// ledger statement of another shape or of codes outside the batch, goes to
// the database unchanged, so that its failures and bad data are reported as
// they are without a batch. A batch statement that fails turns batching off
// for the connection (the statements then run one by one): outside a
// transaction a failed statement leaves nothing behind.
//
// Given the batch after the current one, its balances and (once a batch
// has shown the ledger statement's shape) its ledger rows are sent ahead
// (Database::send_ahead()), so that the server reads them while the
// current batch's loans run; that batch then takes them, or, when the
// batch started is another, drops them.
//
// Owned by one Worker; one thread at a time.
#ifndef TERVOK_RUNNER_HOST_BATCH_READS_H_
#define TERVOK_RUNNER_HOST_BATCH_READS_H_

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runner/db/database.h"
#include "runner/db/stored_rows.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

class BatchReads {
 public:
  // Starts a batch of `loans` on `db`: forgets the last one and reads the
  // balances of these loans in one statement, or takes them (and their
  // ledger rows) where they were sent ahead. With `next`, the loans of the
  // batch to start after this one, sends that batch's reads ahead.
  void start(Database& db, std::span<const Loan> loans, std::span<const Loan> next = {});

  // The balance of `loan` for `concept_code` when the batch knows it.
  std::optional<double> balance(const std::string& loan, const std::string& concept_code) const;

  // The rows of ledger statement `sql` for the loan coded `empleado`,
  // `n_prestamo`, from the batch; null when the batch cannot answer it.
  // Throws the DatabaseError of a batch statement that gave up waiting for
  // another session's lock (DatabaseError::gave_up_waiting()).
  std::unique_ptr<Rows> ledger(Database& db, const std::string& sql);

  // True while batching is on for this connection.
  bool on() const { return on_; }

 private:
  void read_balances(Database& db);
  void store_balances(Rows& rows);
  bool read_ledger(Database& db, const std::string& shape_text,
                   const std::vector<std::size_t>& slots);
  void store_ledger(Rows& rows);
  // Takes the results of what was sent ahead; with `use`, as this batch's.
  void take_ahead(Database& db, bool use);
  // Sends the reads of the batch of `next` ahead.
  void send_ahead(Database& db, std::span<const Loan> next);
  // Turns batching off, forgetting the batch's reads.
  void off();

  bool on_ = true;
  std::optional<bool> plain_balance_keys_;  // BALANCES' key columns are texts
  std::vector<std::pair<std::string, std::string>> codes_;  // employee, loan
  std::map<std::pair<std::string, std::string>, std::size_t> index_;  // of codes_
  // Balances of the batch: by loan and concept, or none where ambiguous.
  std::map<std::pair<std::string, std::string>, std::optional<double>> balances_;
  std::map<std::string, bool> loans_read_;  // loans whose balances were read
  // The ledger of the batch, for the shape read (empty: not read yet).
  std::string ledger_shape_;
  bool ledger_tried_ = false;
  // A statement sent ahead that gave up waiting for another session's lock:
  // thrown by the next ledger() (the run stops there, rather than wait as
  // long again for each loan).
  std::optional<DatabaseError> gave_up_;
  StoredRows ledger_rows_;
  std::vector<std::pair<std::size_t, std::size_t>> ledger_range_;  // rows of each loan
  // The last batch statement of the ledger that ran, and its shape.
  std::string ledger_sql_, ledger_sql_shape_;
  // What is sent ahead: for which loans, which statements, of what shape.
  std::vector<std::pair<std::string, std::string>> ahead_codes_;
  bool ahead_balances_ = false, ahead_ledger_ = false;
  std::string ahead_shape_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_HOST_BATCH_READS_H_
