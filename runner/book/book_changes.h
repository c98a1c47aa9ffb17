// The changes the loan book logs for a loan, read in one place for every
// command that lists them (the statement): today the fields that closes
// changed (CLOSE_LOG, runner/store/close_log.h), each action of a close
// that still stands; a close that was reopened changed nothing that stands,
// and neither its rows nor the reopen's are listed.
//
// Thread-safety: one call at a time on a connection.
#ifndef TERVOK_RUNNER_BOOK_BOOK_CHANGES_H_
#define TERVOK_RUNNER_BOOK_BOOK_CHANGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// One logged change of a loan's field.
struct BookChange {
  int64_t cierre = 0;     // the close's number (CLOSE_LOG.CIERRE)
  int64_t secuencia = 0;  // the log row's
  std::string row;        // the log row, as a message names it ("table CLOSE_LOG row ...")
  std::string before_field, after_field;  // the row's fields that hold before and after
  std::string action;     // "close", or another action of a close ("write-off")
  std::string period;     // the period whose close made it
  std::string table, field;
  std::optional<std::string> concepto;  // BALANCES rows: the balance's concept
  std::optional<std::string> before, after;  // as logged; none for NULL
  std::string when;                          // when the close was made (UTC)

  // Whether this change set the loan's capital balance.
  bool is_balance() const { return table == "BALANCES" && field == "SALDO"; }
};

// Returns the standing changes of loan `n_prestamo`, in the order they
// were made (close by close, each close's log in order). A database
// without a close log has none. Throws DatabaseError or DataError (a log
// row that cannot be read, naming it).
std::vector<BookChange> standing_changes(Database& db, const std::string& n_prestamo);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_BOOK_CHANGES_H_
