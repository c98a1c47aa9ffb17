// The loans a close applies, read in batches: each saved loan of a period
// with its saved amounts, its explanation read and checked, its stored
// book (the MSP fields and the capital balance the close moves) and what
// closing it writes, worked out.
//
// SavedBatches reads the period's saved loans, TAB_N's and then those
// SAVED_EXPLANATIONS keeps without rows, a batch at a time in N_PRESTAMO
// order, and decodes each batch's explanations on several threads. Given a
// connection of its own it reads ahead on a thread of its own, a batch or
// two beyond the one being applied (never more, whatever the period's size);
// otherwise it reads on the caller's connection when asked.
//
// A batch's book is read before the loans before it are closed: sound, since
// closing a loan changes only that loan's own book rows. A reading
// connection of its own sees what the closing one saw at its start only
// while no other writer can commit: the caller holds the write lock
// (SQLite) or share locks on the tables read (PostgreSQL).
//
// Thread-safety: one caller thread; the reading thread and the decoding
// threads are its own.
#ifndef TERVOK_RUNNER_BOOK_SAVED_BATCHES_H_
#define TERVOK_RUNNER_BOOK_SAVED_BATCHES_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/book/book_values.h"
#include "runner/book/close_rules.h"
#include "runner/book/loan_close.h"
#include "runner/book/period_close.h"
#include "runner/db/database.h"

namespace tervok::runner {

// One saved loan of the period, ready to close.
struct SavedLoan {
  std::string n_prestamo;
  std::vector<double> importes;  // its saved amounts, by SECUENCIA
  StoredBook book;
  // Why the loan cannot be closed (its explanation missing, unreadable,
  // refused by the saved-loan check, or lacking a fact, or its book not one
  // the close can move): empty when `facts` and `close` hold.
  std::string refusal;
  LoanRunFacts facts;
  LoanClose close;  // what closing it writes
};

// Where a period's saved loans are kept: the saved rows (TAB_N, a loan's
// rows in SECUENCIA order) or the explanations of due loans that saved no
// row (SAVED_EXPLANATIONS).
enum class SavedIn { kRows, kExplanationsOnly };

class SavedBatches {
 public:
  // Reads `period`'s loans saved in `sources`, in that order, `batch_rows`
  // saved rows at a time (at least 4), decoding on options.threads threads
  // with options.saved_loan_check and working out each loan's close of the
  // period that ends on day number `period_end`, each loan's rows with
  // their `addresses`. With `reader` (a connection of its own to the same
  // database), reads ahead on a thread; otherwise on `db`, in next().
  // REQUIRES: `db` and `options` outlive this.
  SavedBatches(Database& db, std::unique_ptr<Database> reader, const std::string& period,
               int32_t period_end, BookAddresses addresses, std::vector<SavedIn> sources,
               const BookOptions& options);
  // Stops the reading thread, if any, and waits for it.
  ~SavedBatches();
  SavedBatches(const SavedBatches&) = delete;
  SavedBatches& operator=(const SavedBatches&) = delete;

  // Returns the next batch, in N_PRESTAMO order within each source; empty
  // at the end. Throws what reading threw (DatabaseError, BookRefusal).
  std::vector<SavedLoan> next();

 private:
  // Reads and decodes the next batch from `from`; empty at the end.
  std::vector<SavedLoan> read_next(Database& from);
  // The reading thread's loop: batches into `ready_` until the end, a
  // failure or stop.
  void read_ahead();

  Database& db_;
  std::unique_ptr<Database> reader_;
  const std::string period_;
  const int32_t period_end_;
  const BookAddresses addresses_;
  const std::vector<SavedIn> sources_;
  const BookOptions& options_;
  const int batch_rows_;
  std::size_t source_ = 0;                // the source being read
  std::optional<std::string> after_;      // the last loan read of it

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<SavedLoan>> ready_;  // read ahead, not yet taken
  bool done_ = false;                         // the reading thread has ended
  bool stop_ = false;                         // the caller wants no more
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_SAVED_BATCHES_H_
