// The accountant's journal of a closed period: the period's saved items
// (TAB_N) totalled per payroll concept, each concept posted to the ledger
// accounts table CONCEPT_ACCOUNTS gives it, one debit line and one credit
// line of that total, dated the period's last day. Debits equal credits by
// construction; the totals are sums of the items' units (the setting
// "TERVOK:Decimales", runner/store/money.h), the same as `report`'s.
//
// Thread-safety: one call at a time on a connection.
#ifndef TERVOK_RUNNER_BOOK_PERIOD_JOURNAL_H_
#define TERVOK_RUNNER_BOOK_PERIOD_JOURNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "runner/db/database.h"
#include "runner/output/output.h"

namespace tervok::runner {

// One concept of the journal: its accounts and total.
struct JournalEntry {
  std::string concepto;
  std::string debit_account, credit_account;
  std::string description;  // CONCEPT_ACCOUNTS.DESCRIPCION, or the concept's code
  ConceptTotal total;
};

struct Journal {
  Money money;
  std::string period, tnm;
  int32_t f_ini = 0, f_fin = 0;  // day numbers
  int64_t cierre = 0;            // the close's number
  std::string closed_when;       // CLOSED_PERIODS.CUANDO
  std::vector<JournalEntry> entries;  // in the concepts' byte order
  ConceptTotal total;                 // of every item: each side's total
};

// The journal of `period`. Refused with DataError: a period not in CPR, not
// closed (its items may still change), a database without table
// CONCEPT_ACCOUNTS, a concept of the period's items that it does not list
// (every such concept named). Throws DatabaseError when the database cannot
// be read.
Journal period_journal(Database& db, const std::string& period);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_PERIOD_JOURNAL_H_
