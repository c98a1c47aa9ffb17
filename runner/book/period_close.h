// Closing a saved payroll period into the loan book, and reopening it.
//
// close_period() applies a period saved with `run --save` to the book in
// one transaction: for every loan with saved rows, and every due loan
// whose explanation was kept without rows (SAVED_EXPLANATIONS), the close rule
// (close_rules.h) moves its capital balance (BALANCES of the loan and its
// parameter set's full CMP.CPT_CAPITAL) and MSP.F_ULT_DSCTO, F_ULT_INT and
// PER_I; the fields it changes of each loan become one row of CLOSE_LOG,
// the close a row of CLOSES holding the digest of those rows, and the
// period a row of CLOSED_PERIODS (store/close_log.h). reopen_period()
// undoes the last close of a payroll type from its log rows, leaving every
// table but the logs as it was before that close: it reads them back in
// batches, latest first, checks each value and, at the end, their digest,
// and writes each batch's fields back many to a statement
// (book_updates.h).
//
// Tables (made by `init`, or by the first close of an older database):
//   CLOSED_PERIODS (TNM, PERIODO, CIERRE, CUANDO): one row a closed period;
//   CLOSES and CLOSE_LOG: store/close_log.h.
//
// A refusal throws BookRefusal, whose message says why; the transaction is
// rolled back, so nothing is changed. Database failures throw DatabaseError
// (nothing is changed either). Two closes at once: the second waits for
// the first's transaction (SQLite's write lock, PostgreSQL's table lock),
// then sees its outcome and is refused, or fails when the wait runs out.
// From before options.saved_check runs to the commit no other session can
// change what a loan's run reads or the saved rows: SQLite's write lock
// keeps every other writer out; on PostgreSQL the close takes share locks
// on those tables (other sessions still read them).
//
// The saved loans are read in batches (runner/book/saved_batches.h): ahead,
// on options.open_reader's connections where there are some, which a
// thread of the close's own opens, and on which it cuts the saved loans'
// keys into ranges, while options.saved_check runs.
//
// Thread-safety: one call at a time on a connection; the close's own
// threads open the reading connections, read and decode, the calling
// thread writes.
#ifndef TERVOK_RUNNER_BOOK_PERIOD_CLOSE_H_
#define TERVOK_RUNNER_BOOK_PERIOD_CLOSE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runner/db/database.h"
#include "runner/status/exit_status.h"
#include "runner/store/decimal.h"

namespace tervok::runner {

// A further check of a saved period (the place for the check that the data
// the save read is unchanged), reading on connections of its own: inside
// the close's transaction, once nothing else can change what it reads.
// Where other connections read while this one writes (a write-ahead log,
// or PostgreSQL), it runs on a thread of the close's own while the close
// writes, which other connections do not see before the commit; otherwise
// before anything changes. Either way its refusal, or what it throws,
// comes before anything the writes find, and nothing is changed. Returns a
// refusal message, or none to go on.
using SavedPeriodCheck = std::function<std::optional<std::string>(const std::string& period)>;

// A check of one saved loan, called as the close reads its explanation
// (on any of the close's threads, several at once, and while the period's
// check may still run), with the digest of what its run read (none: saved
// by a version that kept none). Returns a refusal message, or none to go
// on.
using SavedLoanCheck = std::function<std::optional<std::string>(
    const std::string& period, const std::string& loan, const std::optional<uint64_t>& digest)>;

struct BookOptions {
  SavedPeriodCheck saved_check;  // may be empty
  std::string when;              // CUANDO of the log rows; empty: now, UTC ISO 8601
  // Saved rows read at a time (at least 4, more than a loan's rows), so
  // that a close holds a few thousand loans' explanations, however many
  // loans the period has; and the log rows a reopen reads, checks and
  // writes back at a time.
  int batch_rows = 4096;
  SavedLoanCheck saved_loan_check;  // may be empty; called on several threads at once
  // Threads that read the saved explanations of a batch (at least 1).
  int threads = 1;
  // Opens another connection to the same database, on which the close reads
  // the saved loans ahead of applying them; empty: it reads on its own.
  // Called on a thread of the close's own, while saved_check runs.
  std::function<std::unique_ptr<Database>()> open_reader;
  // The first close of a payroll type may leave its earlier periods behind
  // (the book starts at this period); otherwise such a close is refused.
  bool start_book = false;
};

struct BookSummary {
  std::string period;
  std::string tnm;       // the period's payroll type
  int64_t loans = 0;     // loans whose book the close (or reopen) changed
  int64_t changes = 0;   // fields changed
  // Residues the close wrote off (store/residue.h), and their sum.
  int64_t written_off = 0;
  Decimal written_off_total;
};

// Closes `period`. Refused: a period not in CPR, not saved (no TAB_N row),
// closed already, earlier than the last closed period of its payroll type,
// later than an open period that follows that last closed one, the first
// close of its payroll type while earlier periods of that type are open
// (unless options.start_book: the book then starts at this period),
// refused by options.saved_check or (for a loan) by
// options.saved_loan_check, or whose saved rows or
// loans cannot be applied (no explanation, a loan missing from MSP, a
// capital item with no balance row).
BookSummary close_period(Database& db, const std::string& period, const BookOptions& options);

// Reopens `period`. Refused: not closed, not the last closed period of its
// payroll type, or a field its close changed has changed since (it is not
// what the close left).
BookSummary reopen_period(Database& db, const std::string& period, const BookOptions& options);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_PERIOD_CLOSE_H_
