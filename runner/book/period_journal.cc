/*
 * Builds the journal in a fixed sequence: the period's own data, the close that made it final, the
 * totals per concept, and last the accounts of each concept. A missing period, close or accounts
 * table throws before any item is read. The items accumulate in a map keyed by concept, and its
 * entries move into the result only once each of them has both accounts, so a caller gets a whole
 * journal or an exception.
 */
#include "runner/book/period_journal.h"

#include <map>

#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// Codes and accounts are short; the bound keeps a damaged row from filling
// memory.
constexpr std::size_t kLongestText = 4096;

std::string text_of(const Value& v, const RowRef& ref, const char* field) {
  return text_from_value(v, ref, field, kLongestText);
}

}  // namespace

Journal period_journal(Database& db, const std::string& period) {
  Journal j;
  j.period = period;
  // Set before any item is read, because saved_item and both totals take it.
  j.money = money_of_database(db);
  {
    auto rows = db.query("SELECT TNM, F_INI, F_FIN FROM CPR WHERE CODIGO = $1", {period});
    if (!rows->next()) {
      throw DataError("the period " + shown(period) + " is not in table CPR (no row CODIGO=" +
                      shown(period) + ")");
    }
    const RowRef ref{"CPR", "CODIGO=" + shown(period)};
    j.tnm = text_of(rows->value(0), ref, "TNM");
    j.f_ini = date_from_value(rows->value(1), ref, "F_INI");
    j.f_fin = date_from_value(rows->value(2), ref, "F_FIN");
  }
  {
    // Stays null when CLOSED_PERIODS does not exist, so a missing table and a missing row end in
    // the same refusal below.
    std::unique_ptr<Rows> rows;
    if (db.table_exists("CLOSED_PERIODS")) {
      rows = db.query("SELECT CIERRE, CUANDO FROM CLOSED_PERIODS WHERE PERIODO = $1", {period});
    }
    if (!rows || !rows->next()) {
      throw DataError("the period " + shown(period) +
                      " is not closed: its journal is made once its items are final (tervok "
                      "close --period " + period + ")");
    }
    const RowRef ref{"CLOSED_PERIODS", "PERIODO=" + shown(period)};
    j.cierre = long_from_value(rows->value(0), ref, "CIERRE");
    j.closed_when = text_of(rows->value(1), ref, "CUANDO");
  }
  if (!db.table_exists("CONCEPT_ACCOUNTS")) {
    throw DataError("the database has no table CONCEPT_ACCOUNTS, which gives each payroll "
                    "concept its ledger accounts (tervok init adds it; tervok import fills it)");
  }

  // The query below has no ORDER BY; the order of the entries comes from this map's sorted keys.
  std::map<std::string, JournalEntry, std::less<>> entries;
  if (db.table_exists("TAB_N")) {
    auto rows = db.query(
        "SELECT N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE FROM TAB_N WHERE PERIODO = $1", {period});
    while (rows->next()) {
      // Two references: this one names the row while its loan and SECUENCIA are still being read,
      // the next one names it exactly for errors in the other fields.
      const RowRef period_ref{"TAB_N", "PERIODO=" + shown(period)};
      const std::string loan = text_of(rows->value(0), period_ref, "N_PRESTAMO");
      const RowRef ref{"TAB_N", period_ref.key + " N_PRESTAMO=" + shown(loan) + " SECUENCIA=" +
                                    std::to_string(long_from_value(rows->value(1), period_ref,
                                                                   "SECUENCIA"))};
      const PostedRow row = saved_item(text_of(rows->value(2), ref, "CONCEPTO"),
                                       real_from_value(rows->value(3), ref, "IMPORTE"), ref.key,
                                       j.money);
      // The first item of a concept creates its entry. Each row goes into its entry's total and
      // into the journal's, so the two levels cover the same items.
      JournalEntry& e = entries[row.concepto];
      e.concepto = row.concepto;
      e.total.add(row, j.money);
      j.total.add(row, j.money);
    }
  }

  // Collected over the whole loop, so that one refusal names every concept that lacks an account.
  std::vector<std::string> missing;
  for (auto& [concepto, e] : entries) {
    auto rows = db.query(
        "SELECT CUENTA_DEBE, CUENTA_HABER, DESCRIPCION FROM CONCEPT_ACCOUNTS WHERE CONCEPTO = $1",
        {concepto});
    const RowRef ref{"CONCEPT_ACCOUNTS", "CONCEPTO=" + shown(concepto)};
    // Without a row the accounts stay empty, so the test below catches an unlisted concept and a
    // row with only one account alike.
    if (rows->next()) {
      e.debit_account = text_of(rows->value(0), ref, "CUENTA_DEBE");
      e.credit_account = text_of(rows->value(1), ref, "CUENTA_HABER");
      e.description = text_of(rows->value(2), ref, "DESCRIPCION");
    }
    if (e.description.empty()) e.description = concepto;
    if (e.debit_account.empty() || e.credit_account.empty()) missing.push_back(shown(concepto));
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    throw DataError("table CONCEPT_ACCOUNTS gives no debit and credit account to the concept" +
                    std::string(missing.size() > 1 ? "s " : " ") + names + " of period " +
                    shown(period) + " (add a row CONCEPTO, CUENTA_DEBE, CUENTA_HABER with "
                    "tervok import)");
  }
  // Moved out only after the check above; the map is not used again.
  for (auto& [concepto, e] : entries) j.entries.push_back(std::move(e));
  return j;
}

}  // namespace tervok::runner
