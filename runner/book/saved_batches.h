// The loans a close applies, read in batches: each saved loan of a period
// with its saved amounts, its explanation read and checked, its stored
// book (the MSP fields and the capital balance the close moves) and what
// closing it writes, worked out.
//
// SavedBatches reads the period's saved loans, TAB_N's and then those
// SAVED_EXPLANATIONS keeps without rows, a batch at a time in N_PRESTAMO
// order. cut_saved_ranges() first reads the saved loans' keys alone and
// cuts them into ranges of whole loans, about `batch_rows` saved rows each;
// a batch is one range. Given connections of their own it reads and decodes the ranges
// ahead on a thread each, a few ranges at most beyond the one being applied
// (never more, whatever the period's size), and hands them out in order;
// otherwise it reads on the caller's connection when asked, decoding on
// several threads.
//
// A batch's book is read before the loans before it are closed: sound, since
// closing a loan changes only that loan's own book rows. A reading
// connection of its own sees what the closing one saw at its start only
// while no other writer can commit: the caller holds the write lock
// (SQLite) or share locks on the tables read (PostgreSQL).
//
// Thread-safety: one caller thread; the reading threads and the decoding
// threads are its own.
#ifndef TERVOK_RUNNER_BOOK_SAVED_BATCHES_H_
#define TERVOK_RUNNER_BOOK_SAVED_BATCHES_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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
  std::vector<std::string> conceptos;  // and the concepts they were saved under
  StoredBook book;
  // Why the loan cannot be closed (its explanation missing, unreadable,
  // refused by the saved-loan check, or lacking a fact, or its book not one
  // the close can move): none when `facts` and `close` hold.
  std::optional<std::string> refusal;
  LoanRunFacts facts;
  LoanClose close;  // what closing it writes
};

// Where a period's saved loans are kept: the saved rows (TAB_N, a loan's
// rows in SECUENCIA order) or the explanations of due loans that saved no
// row (SAVED_EXPLANATIONS).
enum class SavedIn { kRows, kExplanationsOnly };

// The saved loans of one source from `first` to `last` (their keys, both
// included).
struct SavedRange {
  SavedIn source;
  std::string first, last;
};

// Reads, on `db`, the keys of `period`'s loans saved in `sources`, in that
// order, and cuts them into ranges of whole loans of about `batch_rows`
// saved rows each (at least 4; a loan with more alone), in N_PRESTAMO order
// within each source. Throws DatabaseError.
std::vector<SavedRange> cut_saved_ranges(Database& db, const std::vector<SavedIn>& sources,
                                         const std::string& period, int batch_rows);

class SavedBatches {
 public:
  // Reads `period`'s loans saved in `ranges` (cut_saved_ranges()), a range
  // a batch, decoding with options.saved_loan_check and working out each
  // loan's close of the period that ends on day number `period_end`, each
  // loan's rows with their `addresses`. With `readers` (connections of their
  // own to the same database), reads ahead on a thread each; otherwise on
  // `db`, in next(), decoding on options.threads threads. REQUIRES: `db`
  // and `options` outlive this.
  SavedBatches(Database& db, std::vector<std::unique_ptr<Database>> readers,
               const std::string& period, int32_t period_end, const CloseTerms& terms,
               BookAddresses addresses, std::vector<SavedRange> ranges,
               const BookOptions& options);
  // Stops the reading threads, if any, and waits for them.
  ~SavedBatches();
  SavedBatches(const SavedBatches&) = delete;
  SavedBatches& operator=(const SavedBatches&) = delete;

  // Returns the next batch, in N_PRESTAMO order within each source; empty
  // at the end. A source's batches hold each of its loans once. Calls
  // `new_source` (when given) before it reads on the caller's connection,
  // or hands out, the first range of a source after another's: the place to
  // write what the loans of the source before wrote, before any loan of
  // the next is read. Throws what reading it threw (DatabaseError,
  // BookRefusal), and what `new_source` throws.
  std::vector<SavedLoan> next(const std::function<void()>& new_source = {});

  // Takes back a batch next() returned, once the caller is done with it:
  // with reading threads, one of them frees it as it takes its next range,
  // so that the calling thread neither frees what they allocated nor waits
  // on their allocator's locks; otherwise it is freed here.
  void release(std::vector<SavedLoan>&& batch);

 private:
  using Range = SavedRange;
  // A range read ahead, or what reading it threw.
  struct Slot {
    bool ready = false;
    std::vector<SavedLoan> loans;
    std::exception_ptr failure;
  };

  // Reads range `range` from `from` and decodes it on `threads` threads.
  std::vector<SavedLoan> read_range(Database& from, const Range& range, int threads) const;
  // A reading thread's loop on `reader`: takes the next range not taken,
  // while it is at most kRangesAhead beyond the one being applied, until
  // none is left or stop.
  void read_ahead(Database& reader);

  Database& db_;
  std::vector<std::unique_ptr<Database>> readers_;
  const std::string period_;
  const int32_t period_end_;
  const CloseTerms terms_;
  const BookAddresses addresses_;
  const BookOptions& options_;
  std::vector<Range> ranges_;
  std::size_t taken_ = 0;  // ranges handed to next()'s caller

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;       // one a range, with readers
  // Batches released, for a reading thread to free.
  std::vector<std::vector<SavedLoan>> spent_;
  std::size_t next_to_read_ = 0;  // the next range a reading thread takes
  bool stop_ = false;             // the caller wants no more
  std::vector<std::thread> threads_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_SAVED_BATCHES_H_
