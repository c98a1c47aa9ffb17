#include "runner/cli/close_command.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <memory>

#include "runner/book/period_close.h"
#include "runner/cli/command.h"
#include "runner/book/saved_period_check.h"
#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/exit_status.h"
#include "runner/status/interruption.h"

namespace tervok::runner {

namespace {

using BookAction = BookSummary (*)(Database&, const std::string&, const BookOptions&);

// Runs `action` on the period with `book` and reports it; `verb` names it
// in messages.
int book_command(const BookCommandOptions& options, BookAction action, const BookOptions& book,
                 const char* verb, const char* done) {
  try {
    // The check's and the readers' connections close before the commit,
    // so that this one closes last: the log its commit leaves is copied
    // into the file at that close, in few large writes, rather than page by
    // page after the commit (Workload::kClose).
    auto db = open_database(options.db, Workload::kClose);
    const BookSummary s = action(*db, options.period, book);
    std::cerr << "tervok " << verb << ": period " << s.period << " of payroll type " << s.tnm
              << " " << done << ": " << s.loans << " loans, " << s.changes
              << " fields changed (each one logged in table CLOSE_LOG)";
    if (s.written_off > 0) {
      std::cerr << "; " << s.written_off << (s.written_off == 1 ? " residue" : " residues")
                << " that no run can deduct written off, " << s.written_off_total.text()
                << " in all (logged as 'write-off'; tervok check lists residues)";
    }
    std::cerr << "\n";
    // The last connection's close copies the log into the file; what it
    // leaves is committed all the same, and said to be.
    db.reset();
    if (const auto log = log_left_behind(options.db)) {
      std::cerr << "tervok " << verb << ": committed; its log " << *log
                << " is not copied into the database file yet (another program has the file "
                   "open, or the disk is full): every reader sees the changes, and the copy is "
                   "finished when the file's last connection closes, or by sqlite3 FILE "
                   "'PRAGMA wal_checkpoint(TRUNCATE)'\n";
    }
    tell_signal_after_commit(std::string("tervok ") + verb,
                             std::string("the period is ") + done + " as said above");
    return exit_code(ExitStatus::kOk);
  } catch (const Interrupted& e) {
    std::cerr << "tervok " << verb << ": " << interrupted_message(e.signal())
              << " before the commit; nothing changed (the transaction was rolled back)\n";
    return exit_code(interruption_status(e.signal()));
  } catch (const BookRefusal& e) {
    print_failure(failure_of(e), std::string("tervok ") + verb, "; nothing changed");
  } catch (const DatabaseError& e) {
    print_failure(failure_of(e), std::string("tervok ") + verb, "; nothing changed");
  }
  return exit_code(ExitStatus::kBadData);
}

}  // namespace

int close_command(const BookCommandOptions& options) {
  // A close applies only a save that still stands: each loan reads today
  // what its save read.
  BookOptions book;
  SavedRunChecks checks = saved_run_checks(options.db, options.threads);
  book.saved_check = std::move(checks.period);
  book.saved_loan_check = std::move(checks.loan);
  book.threads = options.threads;
  book.open_reader = [target = options.db] { return open_database_to_read(target); };
  book.start_book = options.start_book;
  return book_command(options, close_period, book, "close", "closed");
}

int reopen_command(const BookCommandOptions& options) {
  // The close's log and the book fields it names are read on connections
  // of their own while this one writes them back.
  BookOptions book;
  book.threads = 2;
  book.open_reader = [target = options.db] { return open_database_to_read(target); };
  return book_command(options, reopen_period, book, "reopen", "reopened");
}

namespace {

// Adds --db and --period to `sub`, bound to `options`.
void add_period_options(CLI::App* sub, BookCommandOptions& options) {
  add_db_option(sub, &options.db);
  sub->add_option("--period", options.period, "The period's code (CPR.CODIGO)")->required();
}

// Adds close's options to `close`; the function returned closes the period.
RunCommand add_close_options(CLI::App* close) {
  auto options = std::make_shared<BookCommandOptions>();
  add_period_options(close, *options);
  // Each thread holds one reading connection and its page cache: up to 8
  // do, beyond which the close's own writing is the longer part.
  options->threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  close->add_option("--threads", options->threads,
                    "Threads that check, each with its own connection, that every saved loan "
                    "still reads what its save read, and that read the saved explanations "
                    "(default: the machine's cores, at most 8)")
      ->check(CLI::Range(1, 256));
  close->add_flag("--start-book", options->start_book,
                  "Let the first close of a payroll type leave the type's earlier periods "
                  "behind: the book starts at this period, and they can never be closed. "
                  "Without it such a close is refused, naming them");
  return [options] { return close_command(*options); };
}

// Adds reopen's options to `reopen`; the function returned reopens the period.
RunCommand add_reopen_options(CLI::App* reopen) {
  auto options = std::make_shared<BookCommandOptions>();
  add_period_options(reopen, *options);
  return [options] { return reopen_command(*options); };
}

}  // namespace

CommandEntry close_entry() {
  CommandEntry entry;
  entry.name = "close";
  entry.summary =
      "Apply a period saved by run --save to the loan book, in one transaction: each loan's\n"
      "capital balance lowered by its saved capital item, MSP.F_ULT_DSCTO moved to the\n"
      "period's end for the loans that were due, MSP.F_ULT_INT and PER_I as the elapsed-days\n"
      "interest left them; every change logged in table CLOSE_LOG. Periods of a payroll type\n"
      "close in order.";
  entry.options = add_close_options;
  entry.exit_statuses = {
      {"0", "closed"},
      {"2", "refused (not saved, closed already, out of order, its loans, balances, settings or "
            "ledger changed since it was saved, ...) or the database cannot be used, with "
            "nothing changed"},
      interrupted_statuses("before the commit (nothing changed)")};
  return entry;
}

CommandEntry reopen_entry() {
  CommandEntry entry;
  entry.name = "reopen";
  entry.summary =
      "Undo the last close of a payroll type from its log: every table but the logs CLOSE_LOG,\n"
      "LOAN_LOG and PERIOD_HISTORY as it was before that close. Refused when a field the close\n"
      "changed has changed since.";
  entry.options = add_reopen_options;
  entry.exit_statuses = {
      {"0", "reopened"},
      {"2", "refused or the database cannot be used, nothing changed"},
      interrupted_statuses("before the commit (nothing changed)")};
  return entry;
}

}  // namespace tervok::runner
