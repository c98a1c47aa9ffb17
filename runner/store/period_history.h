// Table PERIOD_HISTORY: what happened to each payroll period as a whole,
// one row an event, in the transaction of the event itself: a save
// (`run --save`, of the whole period, one loan or one shard), a close, a
// reopen. `tervok periods` shows the latest of each; the fields a close
// changed are in CLOSE_LOG.
//
// Columns: PERIODO, ACCION ("save", "close", "reopen"), ALCANCE (what a save
// replaced: NULL for the whole period, "loan N_PRESTAMO", "shard K/N"),
// CIERRE (the close's number, for a close or reopen), CUANDO (UTC,
// YYYY-MM-DDTHH:MM:SSZ).
//
// Thread-safety: as the Database given.
#ifndef TERVOK_RUNNER_STORE_PERIOD_HISTORY_H_
#define TERVOK_RUNNER_STORE_PERIOD_HISTORY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "runner/db/database.h"

namespace tervok::runner {

// The statement that makes the table when it does not exist.
extern const char* const kPeriodHistoryTable;

// Adds an event of `period` to PERIOD_HISTORY, making the table first when
// it is missing. Throws DatabaseError.
void add_period_event(Database& db, const std::string& period, const char* accion,
                      const std::optional<std::string>& alcance,
                      const std::optional<int64_t>& cierre, const std::string& when);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_PERIOD_HISTORY_H_
