#include "runner/cli/saved_period_check.h"

#include <optional>
#include <unordered_map>

#include "runner/explain/explain.h"
#include "runner/host/host_services.h"
#include "runner/output/money.h"
#include "runner/store/employees.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// N_PRESTAMO -> the digest its saved explanation carries (none: saved by a
// version that kept no digest).
using SavedDigests = std::unordered_map<std::string, std::optional<uint64_t>>;

// Reads the digests of the period's saved explanations; returns a refusal
// for one that cannot be read, else an empty text.
std::string read_saved_digests(Database& db, const std::string& period, SavedDigests* out) {
  struct Source {
    const char* table;
    const char* sql;
  };
  for (const Source& source :
       {Source{"TAB_N", "SELECT N_PRESTAMO, EXPLICACION FROM TAB_N WHERE PERIODO = $1 AND "
                        "EXPLICACION IS NOT NULL"},
        Source{"SAVED_EXPLANATIONS",
               "SELECT N_PRESTAMO, EXPLICACION FROM SAVED_EXPLANATIONS WHERE PERIODO = $1"}}) {
    if (!db.table_exists(source.table)) continue;
    auto rows = db.query(source.sql, {period});
    while (rows->next()) {
      const Value loan = rows->value(0), text = rows->value(1);
      if (loan.type != ValueType::kText || text.type != ValueType::kText) continue;
      Explanation facts;
      std::string error;
      std::optional<uint64_t> digest;
      if (!read_saved_explanation(text.text, &facts, &error, &digest)) {
        return "loan " + std::string(loan.text) + " of period " + period + ": table " +
               source.table + ", field EXPLICACION: " + error;
      }
      (*out)[std::string(loan.text)] = digest;
    }
  }
  return "";
}

std::string save_again(const std::string& period) {
  return "; run --save the period " + period + " again first";
}

}  // namespace

SavedPeriodCheck saved_digest_check(const std::string& db_target) {
  return [db_target](Database& db, const std::string& period) -> std::string {
    SavedDigests saved;
    if (std::string refusal = read_saved_digests(db, period, &saved); !refusal.empty()) {
      return refusal;
    }
    RunContext hs;
    hs.on_stop = StopMode::kContinue;
    try {
      auto reader = open_database_to_read(db_target);
      Worker worker(open_database_to_read(db_target), hs);
      check_schema(*reader);
      const Payroll payroll = load_payroll(*reader, period);
      hs.payroll = &payroll;
      hs.money = money_from_settings(payroll.settings);
      auto rows = reader->query(loans_query(*reader, false), {});
      std::size_t seen = 0;
      while (rows->next()) {
        const Loan loan = loan_from_row(*rows, payroll);
        if (select_loan(payroll, loan) != Selection::kRun) continue;
        const auto found = saved.find(loan.n_prestamo);
        const LoanResult now = run_explained(worker, loan);
        const std::string which = "loan " + shown(loan.n_prestamo) + " of period " + period;
        if (found == saved.end()) {
          if (now.due || !now.rows.empty()) {
            return which + " is due today but nothing was saved for it (its loan, balances, "
                           "settings or ledger changed after the period was saved)" +
                   save_again(period);
          }
          continue;
        }
        ++seen;
        if (!found->second) {
          return which + " was saved by an earlier version, which kept no record of what its "
                         "run read" + save_again(period);
        }
        if (*found->second != now.read_digest) {
          return which + ": its loan, balances, settings or ledger changed after the period "
                         "was saved" + save_again(period);
        }
      }
      if (seen != saved.size()) {
        for (const auto& [loan, digest] : saved) {
          (void)digest;
          auto one = reader->query(loans_query(*reader, true), {loan});
          bool selected = false;
          if (one->next()) selected = select_loan(payroll, loan_from_row(*one, payroll)) == Selection::kRun;
          if (!selected) {
            return "loan " + shown(loan) + " of period " + period +
                   " is no longer in the period's payroll (table MSP or EMPLEADOS changed "
                   "after the period was saved)" + save_again(period);
          }
        }
      }
    } catch (const DataError& e) {
      return "period " + period + " cannot be run today to check its save: " + e.what();
    }
    return "";
  };
}

}  // namespace tervok::runner
