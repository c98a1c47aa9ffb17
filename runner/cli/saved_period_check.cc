#include "runner/cli/saved_period_check.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runner/book/book_values.h"
#include "runner/explain/explain.h"
#include "runner/host/host_services.h"
#include "runner/output/money.h"
#include "runner/store/employees.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// N_PRESTAMO -> the digest of what its run reads today.
using TodayDigests = std::unordered_map<std::string, uint64_t>;

// Returns the loans the period's save kept a run of: those with saved rows
// and the due ones kept without rows.
std::unordered_set<std::string> read_saved_loans(Database& db, const std::string& period) {
  std::unordered_set<std::string> loans;
  struct Source {
    const char* table;
    const char* sql;
  };
  for (const Source& source :
       {Source{"TAB_N", "SELECT N_PRESTAMO FROM TAB_N WHERE PERIODO = $1 AND SECUENCIA = 1"},
        Source{"SAVED_EXPLANATIONS",
               "SELECT N_PRESTAMO FROM SAVED_EXPLANATIONS WHERE PERIODO = $1"}}) {
    if (!db.table_exists(source.table)) continue;
    auto rows = db.query(source.sql, {period});
    while (rows->next()) loans.insert(logged(rows->value(0)).value_or(""));
  }
  return loans;
}

std::string save_again(const std::string& period) {
  return "; run --save the period " + period + " again first";
}

// What one checking thread found: the first changed loan of its share, by
// its place in loan order.
struct Finding {
  long place = -1;  // -1: none
  std::string refusal;
};

// Runs the loans at places `first`, `first + step`, ... of the period's
// loan order, on its own connections, putting the digest of what each saved
// one reads today into `*today`; finds a loan due today that `saved` lacks.
Finding check_share(const std::string& db_target, const Payroll& payroll, RunContext& hs,
                    const std::unordered_set<std::string>& saved, long first, long step,
                    TodayDigests* today) {
  const std::string& period = payroll.period;
  auto reader = open_database_to_read(db_target);
  Worker worker(open_database_to_read(db_target), hs);
  auto rows = reader->query(loans_query(*reader, false), {});
  for (long place = 0; rows->next(); ++place) {
    if (place % step != first) continue;
    const auto refused = [&](std::string text) { return Finding{place, std::move(text)}; };
    const Loan loan = loan_from_row(*rows, payroll);
    if (select_loan(payroll, loan) != Selection::kRun) continue;
    const LoanResult now = run_explained(worker, loan);
    if (!saved.count(loan.n_prestamo)) {
      const std::string which = "loan " + shown(loan.n_prestamo) + " of period " + period;
      if (now.due || !now.rows.empty()) {
        return refused(which + " is due today but nothing was saved for it (its loan, "
                               "balances, settings or ledger changed after the period was "
                               "saved)" + save_again(period));
      }
      continue;
    }
    (*today)[loan.n_prestamo] = now.read_digest;
  }
  return {};
}

}  // namespace

SavedRunChecks saved_run_checks(const std::string& db_target, int threads) {
  auto today = std::make_shared<TodayDigests>();
  SavedRunChecks checks;
  checks.period = [db_target, threads, today](Database& db,
                                              const std::string& period) -> std::string {
    const std::unordered_set<std::string> saved = read_saved_loans(db, period);
    RunContext hs;
    hs.on_stop = StopMode::kContinue;
    try {
      auto reader = open_database_to_read(db_target);
      check_schema(*reader);
      const Payroll payroll = load_payroll(*reader, period);
      hs.payroll = &payroll;
      hs.money = money_from_settings(payroll.settings);

      // The loans are dealt out by their place in loan order, one share a
      // thread; the refusal shown is that of the first such loan.
      const int count = std::max(1, threads);
      std::vector<Finding> findings(count);
      std::vector<TodayDigests> shares(count);
      std::vector<std::exception_ptr> errors(count);
      {
        std::vector<std::thread> pool;
        for (int t = 0; t < count; ++t) {
          pool.emplace_back([&, t] {
            try {
              findings[t] = check_share(db_target, payroll, hs, saved, t, count, &shares[t]);
            } catch (...) {
              errors[t] = std::current_exception();
            }
          });
        }
        for (std::thread& thread : pool) thread.join();
      }
      for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
      }
      const Finding* first = nullptr;
      for (const Finding& f : findings) {
        if (f.place >= 0 && (!first || f.place < first->place)) first = &f;
      }
      if (first) return first->refusal;
      for (TodayDigests& share : shares) today->merge(share);
      if (today->size() != saved.size()) {
        for (const std::string& loan : saved) {
          if (today->count(loan)) continue;
          return "loan " + shown(loan) + " of period " + period +
                 " is no longer in the period's payroll (table MSP or EMPLEADOS changed after "
                 "the period was saved)" + save_again(period);
        }
      }
    } catch (const DataError& e) {
      return "period " + period + " cannot be run today to check its save: " + e.what();
    }
    return "";
  };
  checks.loan = [today](const std::string& period, const std::string& loan,
                        const std::optional<uint64_t>& saved_digest) -> std::string {
    const std::string which = "loan " + shown(loan) + " of period " + period;
    if (!saved_digest) {
      return which + " was saved by an earlier version, which kept no record of what its run "
                     "read" + save_again(period);
    }
    const auto now = today->find(loan);
    if (now == today->end() || now->second != *saved_digest) {
      return which + ": its loan, balances, settings or ledger changed after the period was "
                     "saved" + save_again(period);
    }
    return "";
  };
  return checks;
}

}  // namespace tervok::runner
