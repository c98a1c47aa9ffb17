// The state of every payroll period in the loan book, for `tervok periods`:
// open, saved (when, and what the save replaced), closed (the close's
// number and when), reopened, with the saved rows and totals per concept,
// and the next period each payroll type's book closes.
//
// Thread-safety: one call at a time on a connection; the values are plain.
#ifndef TERVOK_RUNNER_BOOK_BOOK_PERIODS_H_
#define TERVOK_RUNNER_BOOK_BOOK_PERIODS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/db/database.h"
#include "runner/store/money.h"

namespace tervok::runner {

// The saved rows of one concept in a period.
struct ConceptRows {
  std::string concepto;
  int64_t rows = 0;
  std::string total;  // the exact sum of the items, as run prints an item
};

enum class PeriodStatus { kOpen, kSaved, kClosed };

// Returns "open", "saved" or "closed".
const char* status_name(PeriodStatus status);

struct PeriodState {
  std::string tnm, code;
  int32_t f_ini = 0, f_fin = 0;  // day numbers; 0 for a blank date
  PeriodStatus status = PeriodStatus::kOpen;
  // The last save (PERIOD_HISTORY): when, and what it replaced ("loan X",
  // "shard K/N"; empty for the whole period). A period saved by an older
  // version has rows but no time.
  std::optional<std::string> saved_at, saved_scope;
  int64_t rows = 0;  // rows in TAB_N
  std::vector<ConceptRows> concepts;  // in byte order of CONCEPTO
  std::optional<int64_t> close;       // CLOSED_PERIODS.CIERRE while closed
  std::optional<std::string> closed_at;
  std::optional<std::string> reopened_at;  // the last reopen
  std::optional<int64_t> reopened_close;   // ... and the close it undid
};

struct BookPeriods {
  Money money;  // "TERVOK:Decimales", for the totals
  std::vector<PeriodState> periods;  // in calendar order: start, end, payroll type, code
  // Per payroll type, the period its book closes next: the first after its
  // last closed period (the first of all before any close); none when
  // every period is closed.
  std::map<std::string, std::optional<std::string>> next_to_close;
};

// Reads the periods of CPR (of payroll type `tnm` only, when given) with
// their states. Throws DatabaseError, and DataError for a bad
// "TERVOK:Decimales".
BookPeriods read_book_periods(Database& db, const std::optional<std::string>& tnm);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_BOOK_PERIODS_H_
