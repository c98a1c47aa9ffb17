// The book's change log, table LOAN_LOG: who changed a loan, when, with
// which command and why, and each field before and after as exact texts.
// Every repayment, settlement, change of terms and write-off writes its
// rows here, and every close, reopen and import one row of its own (the
// fields a close changed, which its reopen sets back, stay in CLOSE_LOG,
// store/close_log.h, which that row names by its close number), all inside
// the command's own transaction.
//
// LOAN_LOG (NUMERO, SECUENCIA, CUANDO, USUARIO, ORDEN, N_PRESTAMO,
// EMPLEADO, PERIODO, CIERRE, FECHA, IMPORTE, REFERENCIA, MOTIVO, TABLA, CONCEPTO,
// CAMPO, ANTES, DESPUES): one row a field changed, numbered SECUENCIA 1...
// within the action NUMERO; an action that changes no field of a loan (a
// close, a reopen, an import) is one row with TABLA, CAMPO, ANTES and
// DESPUES NULL. Values are texts: a real as the shortest text that reads
// back as the same real, NULL as NULL.
//
// Thread-safety: one call at a time on a connection. REQUIRES for the
// writes: a write transaction open on the connection (begin_write()).
#ifndef TERVOK_RUNNER_STORE_CHANGE_LOG_H_
#define TERVOK_RUNNER_STORE_CHANGE_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

// A stored value as the log keeps it; nullopt for NULL.
using LogText = std::optional<std::string>;

// One field an action changed.
struct LoggedField {
  std::string table;  // "BALANCES" or "MSP"
  LogText concepto;   // the balance's concept; nullopt for MSP
  std::string field;
  LogText before, after;
};

// One action of a command.
struct LoggedAction {
  std::string command;  // "repay", "settle", "change", "write-off", "close", "reopen", "import"
  LogText loan, employee, period;
  std::optional<int64_t> close_number;  // CLOSE_LOG.CIERRE of a close or reopen
  LogText date;                         // the day it takes effect (a payment's), YYYY-MM-DD
  LogText amount;                       // the amount the action took, exact text
  LogText reference;                    // the user's reference (a receipt)
  LogText reason;                       // why, as the user gave it
  std::vector<LoggedField> fields;
};

// Creates LOAN_LOG when it does not exist.
void create_change_log(Database& db);

// Returns who is changing the book through `db`: the PostgreSQL role of
// the session, or the operating system's user for a SQLite file.
std::string database_user(Database& db);

// Returns the time now in UTC, ISO 8601 to the second ("2027-01-04T13:48:19Z").
std::string utc_now();

// Writes `action` as the next action of LOAN_LOG (made first when it is
// missing), at `when` (empty: now) by database_user(). Where other writers
// may run beside a write transaction (PostgreSQL) the table is locked to
// the transaction's end first, so that actions are numbered one after
// another. Returns the action's number.
int64_t write_logged_action(Database& db, const LoggedAction& action, const std::string& when = "");

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_CHANGE_LOG_H_
