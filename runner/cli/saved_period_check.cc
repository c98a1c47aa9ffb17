#include "runner/cli/saved_period_check.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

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

// What one checking thread found: the first changed loan of its share, by
// its place in loan order.
struct Finding {
  long place = -1;  // -1: none
  std::string refusal;
};

// Checks the loans at places `first`, `first + step`, ... of the period's
// loan order against `saved`, on its own connections; counts in `*seen`
// the saved loans it met.
Finding check_share(const std::string& db_target, const Payroll& payroll, RunContext& hs,
                    const SavedDigests& saved, long first, long step, std::size_t* seen) {
  const std::string& period = payroll.period;
  auto reader = open_database_to_read(db_target);
  Worker worker(open_database_to_read(db_target), hs);
  auto rows = reader->query(loans_query(*reader, false), {});
  for (long place = 0; rows->next(); ++place) {
    if (place % step != first) continue;
    const auto refused = [&](std::string text) { return Finding{place, std::move(text)}; };
    const Loan loan = loan_from_row(*rows, payroll);
    if (select_loan(payroll, loan) != Selection::kRun) continue;
    const auto found = saved.find(loan.n_prestamo);
    const LoanResult now = run_explained(worker, loan);
    const std::string which = "loan " + shown(loan.n_prestamo) + " of period " + period;
    if (found == saved.end()) {
      if (now.due || !now.rows.empty()) {
        return refused(which + " is due today but nothing was saved for it (its loan, balances, "
                               "settings or ledger changed after the period was saved)" +
                       save_again(period));
      }
      continue;
    }
    ++*seen;
    if (!found->second) {
      return refused(which + " was saved by an earlier version, which kept no record of what "
                             "its run read" + save_again(period));
    }
    if (*found->second != now.read_digest) {
      return refused(which + ": its loan, balances, settings or ledger changed after the "
                             "period was saved" + save_again(period));
    }
  }
  return {};
}

}  // namespace

SavedPeriodCheck saved_digest_check(const std::string& db_target, int threads) {
  return [db_target, threads](Database& db, const std::string& period) -> std::string {
    SavedDigests saved;
    if (std::string refusal = read_saved_digests(db, period, &saved); !refusal.empty()) {
      return refusal;
    }
    RunContext hs;
    hs.on_stop = StopMode::kContinue;
    try {
      auto reader = open_database_to_read(db_target);
      check_schema(*reader);
      const Payroll payroll = load_payroll(*reader, period);
      hs.payroll = &payroll;
      hs.money = money_from_settings(payroll.settings);

      // The loans are dealt out by their place in loan order, one share a
      // thread; the refusal shown is that of the first changed loan.
      const int count = std::max(1, threads);
      std::vector<Finding> findings(count);
      std::vector<std::size_t> seen(count, 0);
      std::vector<std::exception_ptr> errors(count);
      {
        std::vector<std::thread> pool;
        for (int t = 0; t < count; ++t) {
          pool.emplace_back([&, t] {
            try {
              findings[t] = check_share(db_target, payroll, hs, saved, t, count, &seen[t]);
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

      std::size_t met = 0;
      for (std::size_t n : seen) met += n;
      if (met != saved.size()) {
        for (const auto& [loan, digest] : saved) {
          (void)digest;
          auto one = reader->query(loans_query(*reader, true), {loan});
          const bool selected =
              one->next() && select_loan(payroll, loan_from_row(*one, payroll)) == Selection::kRun;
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
