/*
 * Appends one event row to PERIOD_HISTORY through the caller's Database, creating the table first
 * when it is missing. It begins and commits no transaction of its own, so the caller decides what
 * the row is saved with.
 */
#include "runner/store/period_history.h"


namespace tervok::runner {

const char* const kPeriodHistoryTable =
    "CREATE TABLE IF NOT EXISTS PERIOD_HISTORY (PERIODO TEXT NOT NULL, ACCION TEXT NOT NULL, "
    "ALCANCE TEXT, CIERRE INTEGER, CUANDO TEXT NOT NULL)";

void add_period_event(Database& db, const std::string& period, const char* accion,
                      const std::optional<std::string>& alcance,
                      const std::optional<int64_t>& cierre, const std::string& when) {
  if (!db.table_exists("PERIOD_HISTORY")) {
    // Savers on several machines may make it at once: one of them does.
    try {
      db.execute(kPeriodHistoryTable);
    } catch (const DatabaseError&) {
      // A failed creation is forgiven only if the table exists by now; otherwise the error goes on
      // to the caller.
      if (!db.table_exists("PERIOD_HISTORY")) throw;
    }
  }
  db.execute(
      "INSERT INTO PERIOD_HISTORY (PERIODO, ACCION, ALCANCE, CIERRE, CUANDO) VALUES ($1, $2, $3, "
      "$4, $5)",
      {period, accion, alcance ? Param(*alcance) : Param::null(),
       cierre ? Param::integer(*cierre) : Param::null(), when});
}

}  // namespace tervok::runner
