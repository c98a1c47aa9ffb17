// `tervok repay`, `tervok payoff`, `tervok change` and `tervok write-off`:
// a loan changed between two payrolls, each change one transaction that
// writes its rows of the change log LOAN_LOG (runner/book/loan_changes.h),
// and the settlement quote (runner/book/loan_payoff.h).
//
// Their exit statuses are in their entries, below.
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

// The common end of repay, change and write-off: `action` makes or rehearses the change, and its
// outcome becomes the text printed. The caller picks the action; the request's dry_run picks the
// way of printing.
int run_change(const LoanChangeRequest& request, ChangeAction action, const char* who) {
  // Nothing runs on this line: the action is carried out when the print function calls `make`.
  // That lets print_committed surround the change itself, not just its text.
  const auto make = [&] { return outcome_text(action(request), request.dry_run); };
  // A dry run changes nothing, so a signal stops its text like any other.
  if (request.dry_run) return print_whole(who, make, "; nothing changed");
  // A real change cannot be dropped halfway through its report: once begun, it is committed and
  // printed even if a signal arrives, as change_statuses tells the user.
  return print_committed(who, make, "; nothing changed");
}

// Adds what every change takes: --db, --loan, --dry-run.
void add_common_change_options(CLI::App* sub, LoanChangeRequest& r) {
  // The options keep references into `r`, so the caller must pass a request that lives until the
  // command has run, not a local one.
  add_db_option(sub, &r.db);
  sub->add_option("--loan", r.loan, "The loan (MSP.N_PRESTAMO)")->required();
  // The flag has two readers: run_change, to choose the way of printing, and the action, which
  // receives it inside the request.
  sub->add_flag("--dry-run", r.dry_run, "Print what would change, and change nothing");
}

// The exit statuses of repay, change and write-off.
std::vector<ExitStatusNote> change_statuses() {
  return {{"0", "done (with --dry-run: shown, nothing changed)"},
          {"1", "standard output could not take the text"},
          {"2", "refused (the message names the loan and the value), bad data or the database "
                "cannot be used, with nothing changed"},
          interrupted_statuses("with --dry-run (nothing printed); a change being made is "
                               "committed and printed, status 0")};
}

// Adds repay's options to `sub`; the function returned carries the command out.
RunCommand add_repay_options(CLI::App* sub) {
  auto r = std::make_shared<LoanChangeRequest>();
  // Set before --plugin is added, because capture_default_str copies the value held at that moment
  // into the help.
  r->plugin = default_plugin_path();
  add_common_change_options(sub, *r);
  // The option itself is kept so that its presence can be tested later. It cannot be marked
  // required: `repay --loan P-1001 --settle` is complete without an amount or a date.
  auto* amount = sub->add_option("--amount", r->amount,
                                 "The amount paid (no more decimals than TERVOK:Decimales); "
                                 "with --settle, checked against the quote");
  auto* date = sub->add_option("--date", r->date,
                               "The day it was paid, YYYY-MM-DD (not inside a closed period; "
                               "--settle: default today)");
  sub->add_option("--reference", r->reference, "The payment's reference (a receipt number)");
  sub->add_option("--reason", r->reason, "Why, for the log");
  // Kept apart from the request because it chooses between settle_loan and repay_loan; the actions
  // do not receive it.
  auto settling = std::make_shared<bool>(false);
  CLI::Option* settle =
      sub->add_flag("--settle", *settling, "Pay the loan off: the quote of tervok payoff");
  auto* period = sub->add_option("--period", r->period,
                                 "--settle: at the end of this period (the next open one)")
                     ->excludes(date);
  // Together with the exclusion above, the parser refuses --period beside --date and --period
  // without --settle, so a plain repayment never carries a period.
  period->needs(settle);
  sub->add_option("--plugin", r->plugin, "--settle: the plug-in to load")->capture_default_str();
  // The shared pointers are copied to keep the values alive. `amount` and `date` are plain
  // pointers to options owned by `sub`, so this function must run while the CLI::App still exists.
  return [r, amount, date, settling] {
    // Tested first, since a settlement may lack both options required below. An amount that was
    // given still travels in the request, where settle_loan checks it against the quote: 9000
    // against a quote of 9661.80 is refused.
    if (*settling) return run_change(*r, settle_loan, "repay");
    // count() tells whether an option was given, not whether its value is good: `--amount 0`
    // passes here and is refused by repay_loan. A missing option ends the command before the
    // database is touched.
    if (!amount->count() || !date->count()) {
      std::cerr << "tervok repay: give --amount and --date (or --settle)\n";
      return exit_code(ExitStatus::kUsage);
    }
    return run_change(*r, repay_loan, "repay");
  };
}

}  // namespace

CommandEntry repay_entry() {
  CommandEntry entry;
  entry.name = "repay";
  entry.summary =
      "Record a payment made outside the payroll: the loan's capital balance\n"
      "(BALANCES.SALDO of its capital concept) lowered by the amount exactly, logged in table\n"
      "LOAN_LOG; the ledger LIB is not written (a row there would count as pending and cut the\n"
      "next installment again). An amount above the balance is refused. With --settle, the\n"
      "payoff quote of the date (tervok payoff) is taken whole: the loan is paid off.";
  entry.options = add_repay_options;
  entry.exit_statuses = change_statuses();
  return entry;
}

namespace {

// Adds payoff's options to `sub`; the function returned carries the command out.
RunCommand add_payoff_options(CLI::App* sub) {
  // A quote has its own request type, with no dry-run flag, amount or reason, because it writes
  // nothing. The plug-in path is again set before its option is added, so that the help shows it.
  auto r = std::make_shared<PayoffRequest>();
  r->plugin = default_plugin_path();
  add_db_option(sub, &r->db);
  sub->add_option("--loan", r->loan, "The loan (MSP.N_PRESTAMO)")->required();
  auto* date = sub->add_option("--date", r->date, "The settlement day, YYYY-MM-DD (default today)");
  // Neither option is required: with both left out, the settlement day is today. They exclude each
  // other because each fixes the day.
  sub->add_option("--period", r->period, "Settle at the end of this open period")
      ->excludes(date);
  sub->add_option("--plugin", r->plugin, "The plug-in to load")->capture_default_str();
  // The quote is worked out and turned into text inside the callback, so a refusal comes before
  // any output. Being read-only, it needs neither print_committed nor the "; nothing changed"
  // ending.
  return [r] { return print_whole("payoff", [&] { return payoff_text(work_out_payoff(*r)); }); };
}

}  // namespace

CommandEntry payoff_entry() {
  CommandEntry entry;
  entry.name = "payoff";
  entry.summary =
      "Show what the employee must pay to settle a loan on a date (after the payrolls of the\n"
      "periods before it, when it falls beyond the next open period):\n"
      "the whole capital balance, the interest owed to that date by the loan's own method and\n"
      "reckoning (the period method: the days from the period's start; elapsed days: every day\n"
      "since MSP.F_ULT_INT), and the charge of those days, each explained. Worked out through\n"
      "the plug-in on a copy of the loan: the database is only read. `repay --settle` takes\n"
      "exactly this amount.";
  entry.options = add_payoff_options;
  // Not change_statuses(): payoff has no change to commit, and its status 1 also covers a plug-in
  // that cannot be loaded.
  entry.exit_statuses = {
      {"0", "shown"},
      {"1", "the plug-in cannot be loaded or the output cannot be written"},
      {"2", "refused (a date that is no date, before the grant, in a closed period or after "
            "the next open one), bad data or the database cannot be used"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

namespace {

// Adds change's options to `sub`; the function returned carries the command out.
RunCommand add_change_options(CLI::App* sub) {
  auto r = std::make_shared<LoanChangeRequest>();
  add_common_change_options(sub, *r);
  // The four terms are optional to the parser and can be combined: `--installment 300 --rate 12`
  // logs two rows, CUOTA 500 to 300 and TASA_INTERES 24 to 12, both with the same reason.
  sub->add_option("--installment", r->installment, "The new installment (CUOTA), 0 or more");
  sub->add_option("--rate", r->rate, "The new interest rate, percent a year");
  sub->add_option("--charge-rate", r->charge_rate, "The new charge rate (TASA_CARGO), percent");
  sub->add_option("--every", r->every, "The new days between installments (AMORTIZACION)");
  // Not marked required() although the help calls it so: change_loan makes the check, and its
  // refusal can then name the loan and ends with status 2, like its other refusals.
  sub->add_option("--reason", r->reason, "Why (required), for the log");
  return [r] { return run_change(*r, change_loan, "change"); };
}

}  // namespace

CommandEntry change_entry() {
  CommandEntry entry;
  entry.name = "change";
  // The two limits are built in from their constants, so the help follows them when they change.
  entry.summary =
      "Change a loan's terms from its next open period: the installment (MSP.CUOTA), the\n"
      "interest rate (TASA_INTERES), the charge rate (TASA_CARGO), the days between\n"
      "installments (AMORTIZACION), with the reason, logged in table LOAN_LOG. Refused while a\n"
      "period saved with the loan's present terms is not closed, for an inactive employee's\n"
      "loan, and for values the run cannot take: a negative installment, a rate below 0 or\n"
      "above " +
          std::to_string(kMaxRatePercent) + " percent, days outside 1 to " +
          std::to_string(kMaxEveryDays) + ".";
  entry.options = add_change_options;
  entry.exit_statuses = change_statuses();
  return entry;
}

namespace {

// Adds write-off's options to `sub`; the function returned carries the command out.
RunCommand add_write_off_options(CLI::App* sub) {
  // There is no option for an amount: write_off_loan takes the whole balance, so a loan with 300
  // left is logged as 300.00, SALDO 300 to 0. As with change, a missing reason is refused by the
  // action, not by the parser.
  auto r = std::make_shared<LoanChangeRequest>();
  add_common_change_options(sub, *r);
  sub->add_option("--reason", r->reason, "Why (required), for the log");
  return [r] { return run_change(*r, write_off_loan, "write-off"); };
}

}  // namespace

CommandEntry write_off_entry() {
  CommandEntry entry;
  entry.name = "write-off";
  entry.summary =
      "Take the rest of a loan's capital balance off the book (BALANCES.SALDO to 0): the loan\n"
      "is paid off. The reason is required, and logged with the amount in table LOAN_LOG.";
  entry.options = add_write_off_options;
  entry.exit_statuses = change_statuses();
  return entry;
}

}  // namespace tervok::runner
