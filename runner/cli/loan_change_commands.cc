// `tervok repay`, `tervok payoff`, `tervok change` and `tervok write-off`:
// a loan changed between two payrolls, each change one transaction that
// writes its rows of the change log LOAN_LOG (runner/book/loan_changes.h),
// and the settlement quote (runner/book/loan_payoff.h).
//
// Exit status: 0 done (or shown); 1 the plug-in cannot be loaded, or
// standard output cannot take the text; 2 refused (the message names the
// loan and the value), bad data or the database cannot be used, with
// nothing changed.
#include <iostream>
#include <memory>

#include "runner/book/loan_changes.h"
#include "runner/book/loan_payoff.h"
#include "runner/book/period_close.h"
#include "runner/cli/command.h"
#include "runner/status/exit_status.h"
#include "runner/pipeline/loan_engine.h"

namespace tervok::runner {

namespace {

using ChangeAction = LoanChangeOutcome (*)(const LoanChangeRequest&);

int run_change(const LoanChangeRequest& request, ChangeAction action, const char* who) {
  return print_whole(
      who, [&] { return outcome_text(action(request), request.dry_run); }, "; nothing changed");
}

// Adds what every change takes: --db, --loan, --dry-run.
void add_change_options(CLI::App* sub, LoanChangeRequest& r) {
  add_db_option(sub, &r.db);
  sub->add_option("--loan", r.loan, "The loan (MSP.N_PRESTAMO)")->required();
  sub->add_flag("--dry-run", r.dry_run, "Print what would change, and change nothing");
}

const char* const kChangeStatuses =
    "0 done (with --dry-run: shown, nothing changed); 1 standard output could not take\n"
    "the text; 2 refused (the message names the loan and the value), bad data or the\n"
    "database cannot be used, with nothing changed";

}  // namespace

Command add_repay_command(CLI::App& app) {
  auto r = std::make_shared<LoanChangeRequest>();
  r->plugin = default_plugin_path();
  auto* sub = app.add_subcommand(
      "repay",
      "Record a payment made outside the payroll: the loan's capital balance\n"
      "(BALANCES.SALDO of its capital concept) lowered by the amount exactly, logged in table\n"
      "LOAN_LOG; the ledger LIB is not written (a row there would count as pending and cut the\n"
      "next installment again). An amount above the balance is refused. With --settle, the\n"
      "payoff quote of the date (tervok payoff) is taken whole: the loan is paid off.");
  set_exit_statuses(sub, kChangeStatuses);
  add_change_options(sub, *r);
  auto* amount = sub->add_option("--amount", r->amount,
                                 "The amount paid (no more decimals than TERVOK:Decimales); "
                                 "with --settle, checked against the quote");
  auto* date = sub->add_option("--date", r->date,
                               "The day it was paid, YYYY-MM-DD (not inside a closed period; "
                               "--settle: default today)");
  sub->add_option("--reference", r->reference, "The payment's reference (a receipt number)");
  sub->add_option("--reason", r->reason, "Why, for the log");
  auto settling = std::make_shared<bool>(false);
  CLI::Option* settle =
      sub->add_flag("--settle", *settling, "Pay the loan off: the quote of tervok payoff");
  auto* period = sub->add_option("--period", r->period,
                                 "--settle: at the end of this period (the next open one)")
                     ->excludes(date);
  period->needs(settle);
  sub->add_option("--plugin", r->plugin, "--settle: the plug-in to load")->capture_default_str();
  return {sub, [r, amount, date, settling] {
            if (*settling) return run_change(*r, settle_loan, "repay");
            if (!amount->count() || !date->count()) {
              std::cerr << "tervok repay: give --amount and --date (or --settle)\n";
              return exit_code(ExitStatus::kUsage);
            }
            return run_change(*r, repay_loan, "repay");
          }};
}

Command add_payoff_command(CLI::App& app) {
  auto r = std::make_shared<PayoffRequest>();
  r->plugin = default_plugin_path();
  auto* sub = app.add_subcommand(
      "payoff",
      "Show what the employee must pay to settle a loan on a date (after the payrolls of the\n"
      "periods before it, when it falls beyond the next open period):\n"
      "the whole capital balance, the interest owed to that date by the loan's own method and\n"
      "reckoning (the period method: the days from the period's start; elapsed days: every day\n"
      "since MSP.F_ULT_INT), and the charge of those days, each explained. Worked out through\n"
      "the plug-in on a copy of the loan: the database is only read. `repay --settle` takes\n"
      "exactly this amount.");
  set_exit_statuses(sub,
                    "0 shown; 1 the plug-in cannot be loaded or the output cannot be\n"
                    "written; 2 refused (a date that is no date, before the grant, in a\n"
                    "closed period or after the next open one), bad data or the database\n"
                    "cannot be used");
  add_db_option(sub, &r->db);
  sub->add_option("--loan", r->loan, "The loan (MSP.N_PRESTAMO)")->required();
  auto* date = sub->add_option("--date", r->date, "The settlement day, YYYY-MM-DD (default today)");
  sub->add_option("--period", r->period, "Settle at the end of this open period")
      ->excludes(date);
  sub->add_option("--plugin", r->plugin, "The plug-in to load")->capture_default_str();
  return {sub,
          [r] { return print_whole("payoff", [&] { return payoff_text(work_out_payoff(*r)); }); }};
}

Command add_change_command(CLI::App& app) {
  auto r = std::make_shared<LoanChangeRequest>();
  auto* sub = app.add_subcommand(
      "change",
      "Change a loan's terms from its next open period: the installment (MSP.CUOTA), the\n"
      "interest rate (TASA_INTERES), the charge rate (TASA_CARGO), the days between\n"
      "installments (AMORTIZACION), with the reason, logged in table LOAN_LOG. Refused while a\n"
      "period saved with the loan's present terms is not closed, for an inactive employee's\n"
      "loan, and for values the run cannot take: a negative installment, a rate below 0 or\n"
      "above " +
          std::to_string(kMaxRatePercent) + " percent, days outside 1 to " +
          std::to_string(kMaxEveryDays) + ".");
  set_exit_statuses(sub, kChangeStatuses);
  add_change_options(sub, *r);
  sub->add_option("--installment", r->installment, "The new installment (CUOTA), 0 or more");
  sub->add_option("--rate", r->rate, "The new interest rate, percent a year");
  sub->add_option("--charge-rate", r->charge_rate, "The new charge rate (TASA_CARGO), percent");
  sub->add_option("--every", r->every, "The new days between installments (AMORTIZACION)");
  sub->add_option("--reason", r->reason, "Why (required), for the log");
  return {sub, [r] { return run_change(*r, change_loan, "change"); }};
}

Command add_write_off_command(CLI::App& app) {
  auto r = std::make_shared<LoanChangeRequest>();
  auto* sub = app.add_subcommand(
      "write-off",
      "Take the rest of a loan's capital balance off the book (BALANCES.SALDO to 0): the loan\n"
      "is paid off. The reason is required, and logged with the amount in table LOAN_LOG.");
  set_exit_statuses(sub, kChangeStatuses);
  add_change_options(sub, *r);
  sub->add_option("--reason", r->reason, "Why (required), for the log");
  return {sub, [r] { return run_change(*r, write_off_loan, "write-off"); }};
}

}  // namespace tervok::runner
