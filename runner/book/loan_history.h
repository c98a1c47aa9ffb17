// A loan's story, read from the book's two logs: its grant (MSP), each
// close's and reopen's changes of its fields (CLOSE_LOG), and each
// repayment, settlement, change of terms and write-off (LOAN_LOG), in the
// order they happened; and the hand edits that the logs can tell.
//
// Order: a close or reopen writes a row of its own into LOAN_LOG
// (change_log.h), which places its CLOSE_LOG rows among the loan's other
// changes; closes made before LOAN_LOG existed come first, by their close
// number.
//
// Thread-safety: one call at a time on a connection; only reads.
#ifndef TERVOK_RUNNER_BOOK_LOAN_HISTORY_H_
#define TERVOK_RUNNER_BOOK_LOAN_HISTORY_H_

#include <optional>
#include <string>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// One line of a loan's story: one field changed, or an event of no field
// (the grant).
struct HistoryRow {
  std::string n_prestamo, empleado;
  std::string cuando;   // UTC ISO 8601; the grant: its date F_PRESTAMO
  std::string usuario;  // who; empty where the log does not say
  std::string orden;    // granted, close, reopen, repay, settle, change, write-off
  std::string periodo;  // the period of a close or reopen
  std::string fecha;    // the day a repayment or settlement took effect
  std::string importe;  // the amount: lent, deducted, repaid, settled, written off
  std::string referencia, motivo;
  std::string campo;  // TABLE.FIELD, with the balance's concept: BALANCES.SALDO (PRES)
  std::optional<std::string> antes, despues;
};

// The columns of a history row, in output order.
extern const std::vector<std::string> kHistoryColumns;

// Returns a history row's fields in kHistoryColumns order (NULL as empty).
std::vector<std::string> history_fields(const HistoryRow& row);

// Returns the story of loan `loan`, or of every loan of employee
// `employee` (one loan after another, by loan number). Throws DataError
// when neither names a loan of MSP.
std::vector<HistoryRow> loan_history(Database& db, const std::optional<std::string>& loan,
                                     const std::optional<std::string>& employee);

// Returns one warning for each loan field whose stored value is not what
// the logs' last change of it left: a field or balance changed by hand
// since that change. Only fields that LOAN_LOG has changed are compared.
std::vector<std::string> hand_edit_warnings(Database& db);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_HISTORY_H_
