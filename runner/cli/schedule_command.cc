// `tervok schedule`: a loan's coming payrolls (runner/book/loan_schedule.h)
// printed as a table, CSV or JSON.
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "common/day_number.h"
#include "runner/book/loan_schedule.h"
#include "runner/book/loan_statement.h"
#include "runner/book/period_close.h"
#include "runner/cli/command.h"
#include "runner/db/open.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/exit_status.h"
#include "runner/output/html.h"
#include "runner/output/output.h"
#include "runner/pipeline/loan_engine.h"

namespace tervok::runner {

namespace {

// Holds the parsed command line of `tervok schedule`. The new loan's fields are kept apart from
// the request and copied into it by run_schedule just when no stored loan was named.
struct ScheduleArgs {
  ScheduleRequest request;
  NewLoan new_loan;
  std::string format = "table";
};

// The columns of one row, as the output writes them.
std::vector<std::string> row_fields(const ScheduleRow& row, const Money& money) {
  // The balance is a bare number in the row, while item_text takes a posted row. A temporary one
  // is built and put through make_item, so that the balance is written under the same money
  // settings as the three items.
  PostedRow balance{"", row.balance_after, 0, row.balance_after};
  make_item(balance, money);
  // The order must match kColumns. Other code relies on the positions: 3 is the yes/no flag, 4 and
  // up are amounts, and 7 is the balance.
  return {row.period.code,
          iso_date_text_from_days(row.period.f_ini),
          iso_date_text_from_days(row.period.f_fin),
          row.due ? "yes" : "no",
          item_text(row.interest, money),
          item_text(row.capital, money),
          item_text(row.charge, money),
          item_text(balance, money)};
}

// Serves as the CSV header, the JSON keys and the headings of the table and the page. Adding or
// moving a column means changing row_fields, the position tests in schedule_text and the flags and
// index in schedule_html as well.
const std::vector<std::string> kColumns = {"PERIODO", "F_INI",  "F_FIN",  "DUE",
                                           "INTEREST", "CAPITAL", "CHARGE", "BALANCE_AFTER"};

// Words the result in one sentence for the formats to share: the page lists it as a fact, the text
// table ends with it, and run_schedule sends it to standard error for the formats other than
// table. With 12 rows and no payoff it reads "not paid off within these 12 periods".
std::string paid_off_text(const Schedule& s) {
  std::string text = s.paid_off_in ? "paid off in period " + *s.paid_off_in
                                   : "not paid off within these " +
                                         std::to_string(s.rows.size()) + " periods";
  // Without a calendar the rows stop where table CPR does, so "not paid off" may just mean that
  // the periods ran out. The note is added whether or not the loan is paid off.
  if (!s.calendar) {
    text += " (payroll type " + s.tnm +
            " has no calendar, TNM.CALENDARIO: only its open periods of table CPR are shown)";
  }
  return text;
}

// The schedule as a page: its facts, the balance over the periods as a
// chart, and its rows. A stored loan's chart begins with its book so far
// (`book`: its statement), from the opening balance through each paid
// period; a coming period already saved and not closed is marked pending,
// the others due or not due.
std::string schedule_html(const Schedule& s, const std::vector<std::vector<std::string>>& rows,
                          const LoanStatement* book) {
  HtmlPage page("Schedule of loan " + s.n_prestamo);
  page.facts("facts", {{"Loan", s.n_prestamo},
                       {"Employee", s.empleado},
                       {"Payroll type", s.tnm + " (" + s.tnm_from + ")"},
                       {"Paid off", paid_off_text(s)}});
  // Points are added in time order: the opening balance, the paid periods of the book, then the
  // coming periods.
  std::vector<ChartPoint> points;
  std::set<std::string> pending;
  // Null for a loan described on the command line, which has no book; its chart starts at the
  // first coming period.
  if (book) {
    if (book->opening) {
      points.push_back({"opening", item_text(*book->opening, s.money), book->opening->importe,
                        ChartMark::kOpening});
    }
    for (const StatementPeriod& p : book->periods) {
      // An unpaid period of the book is just remembered here. Its point comes from the schedule's
      // rows below, so it is not drawn twice.
      if (!p.paid) pending.insert(p.period);
      // A paid period without a balance is passed over too, as there is no value to plot.
      if (!p.paid || !p.balance_after) continue;
      points.push_back({p.period, item_text(*p.balance_after, s.money), p.balance_after->importe,
                        ChartMark::kPaid});
    }
  }
  // `rows` is the text form of `s.rows`, index for index. The label is taken from the text, column
  // 7, and the plotted value from the number.
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    const ScheduleRow& row = s.rows[i];
    // Pending is tested first, so a period that is saved but not closed is marked pending even
    // when the loan is due in it.
    points.push_back({row.period.code, rows[i][7], row.balance_after,
                      pending.count(row.period.code) ? ChartMark::kPending
                      : row.due                      ? ChartMark::kDue
                                                     : ChartMark::kNotDue});
  }
  // With a book the title reads "Capital balance of loan X, paid so far and once each coming
  // period is closed"; without one, the words "paid so far and" drop out.
  page.balance_chart("Capital balance of loan " + s.n_prestamo +
                         (book ? ", paid so far and" : "") + " once each coming period is closed",
                     points);
  // The eight flags go with the eight columns and are true from position 4 on, where the amounts
  // stand.
  page.table({"schedule", "Coming periods", kColumns,
              {false, false, false, false, true, true, true, true}, rows, {}});
  return page.finish();
}

// Converts the rows to text once and lays them out for the chosen format. Page, CSV and JSON
// return early, and what is left is the aligned table. `book` matters to the page alone and may be
// null.
std::string schedule_text(const Schedule& s, Format format, const LoanStatement* book) {
  std::vector<std::vector<std::string>> rows;
  for (const ScheduleRow& row : s.rows) rows.push_back(row_fields(row, s.money));
  if (format == Format::kHtml) return schedule_html(s, rows, book);
  std::string out;
  if (format == Format::kCsv) {
    // The names are fixed words without commas or quotes, so they are written as they are; the
    // values below go through csv_field.
    for (std::size_t i = 0; i < kColumns.size(); ++i) out += (i ? "," : "") + kColumns[i];
    out += "\n";
    for (const auto& fields : rows) {
      for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + csv_field(fields[i]);
      out += "\n";
    }
    return out;
  }
  if (format == Format::kJson) {
    out = "{\"N_PRESTAMO\":" + json_string(s.n_prestamo) + ",\"EMPLEADO\":" +
          json_string(s.empleado) + ",\"TNM\":" + json_string(s.tnm) + ",\"TNM_FROM\":" +
          json_string(s.tnm_from) + ",\"PAID_OFF_IN\":" +
          (s.paid_off_in ? json_string(*s.paid_off_in) : std::string("null")) + ",\"periods\":[";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // The separator comes before an object, not after it, so no comma trails the last one. With
      // no rows the array is empty and the text is still valid JSON.
      out += r ? ",\n{" : "\n{";
      for (std::size_t i = 0; i < kColumns.size(); ++i) {
        // Amounts go out unquoted, as JSON numbers, so item_text must yield text that JSON accepts
        // as a number. The flag turns "yes" into true and anything else into false; the other
        // columns, period codes included, stay strings.
        const bool amount = i >= 4, flag = i == 3;
        out += (i ? ",\"" : "\"") + kColumns[i] + "\":" +
               (amount ? rows[r][i]
                : flag ? std::string(rows[r][i] == "yes" ? "true" : "false")
                       : json_string(rows[r][i]));
      }
      out += "}";
    }
    return out + "\n]}\n";
  }
  std::vector<std::size_t> width(kColumns.size());
  // Widths start from the headings and grow to the longest field. `line` depends on this: it
  // subtracts a field's size from the width in unsigned arithmetic, which would wrap round to a
  // huge padding if a field were longer.
  for (std::size_t i = 0; i < kColumns.size(); ++i) width[i] = kColumns[i].size();
  for (const auto& fields : rows) {
    for (std::size_t i = 0; i < fields.size(); ++i) width[i] = std::max(width[i], fields[i].size());
  }
  auto line = [&](const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string pad(width[i] - fields[i].size(), ' ');
      // Amounts are right-aligned, the rest left.
      text += (i ? "  " : "") + (i >= 4 ? pad + fields[i] : fields[i] + pad);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  out = "Loan " + s.n_prestamo + " of employee " + s.empleado + ", payroll type " + s.tnm +
        " (" + s.tnm_from + ")\n";
  out += line(kColumns);
  for (const auto& fields : rows) out += line(fields);
  return out + paid_off_text(s) + "\n";
}

// Carries the command out. `described` is true when the loan comes from the command line and not
// from the database.
int run_schedule(ScheduleArgs& args, bool described) {
  if (described) args.request.new_loan = args.new_loan;
  Format format = Format::kTable;
  format_from_text(args.format, &format);
  // The function passed in returns the complete text, so the plug-in and database work is over
  // before there is anything to print.
  return print_whole("schedule", [&] {
    const Schedule s = work_out_schedule(args.request);
    // A stored loan's page shows its book so far beside what is to come.
    std::optional<LoanStatement> book;
    // Just the page draws the past, so the other formats skip this extra read; a described loan
    // has no statement to read.
    if (format == Format::kHtml && !described) {
      auto db = open_database_to_read(args.request.db);
      StatementRequest request;
      request.loan = args.request.loan;
      // at(0) throws if the statement came back without a loan, where plain indexing would be
      // undefined behaviour.
      book = loan_statement(*db, request).loans.at(0);
    }
    // Keeps standard output purely CSV, JSON or HTML for whatever reads it. The table needs no
    // such line, as it carries the sentence itself.
    if (format != Format::kTable) std::cerr << "tervok schedule: " << paid_off_text(s) << "\n";
    return schedule_text(s, format, book ? &*book : nullptr);
  });
}

// Adds schedule's options to `sub`; the function returned carries the command out.
RunCommand add_schedule_options(CLI::App* sub) {
  // Shared with the returned function, because the options write into these fields after this
  // function has returned.
  auto args = std::make_shared<ScheduleArgs>();
  args->request.plugin = default_plugin_path();
  add_db_option(sub, &args->request.db);
  auto* loan = sub->add_option("--loan", args->request.loan, "A stored loan (MSP.N_PRESTAMO)");
  // The pointer is kept so that --until-paid can exclude it: a fixed number of periods and "until
  // paid" contradict each other.
  auto* periods = sub->add_option("--periods", args->request.periods,
                                  "Periods to show (default 12)")
                      ->check(CLI::Range(1, kMaxSchedulePeriods));
  sub->add_flag("--until-paid", args->request.until_paid,
                "Go on until the loan is paid off (at most " +
                    std::to_string(kMaxSchedulePeriods) + " periods)")
      ->excludes(periods);
  sub->add_option("--payroll-type", args->request.tnm,
                  "The payroll type (TNM.CODIGO) for an employee that table EMPLEADOS does not "
                  "list; needed when TNM has more than one");
  sub->add_option("--format", args->format,
                  "Output: table, csv, json or html (a page with the balance as a chart)")
      ->check(CLI::IsMember({"table", "csv", "json", "html"}));
  sub->add_option("--plugin", args->request.plugin, "The plug-in to load")->capture_default_str();
  // Refers into the shared `args`, so it is the same object that the options fill and run_schedule
  // later copies.
  NewLoan& n = args->new_loan;
  auto* employee = sub->add_option("--employee", n.empleado, "New loan: its employee (EMPLEADO)");
  // The five options a new loan cannot do without. The list is used twice: to exclude them from
  // --loan, and to count them before the command runs.
  std::vector<CLI::Option*> described = {
      employee,
      sub->add_option("--cmp", n.cmp, "New loan: its parameter set (CMP.CODIGO)"),
      sub->add_option("--amount", n.amount, "New loan: the amount lent (the first balance)"),
      sub->add_option("--rate", n.rate, "New loan: the interest rate, percent a year"),
      sub->add_option("--installment", n.installment, "New loan: the installment (CUOTA)")};
  for (CLI::Option* o : described) o->excludes(loan);
  // These have defaults, so they are barred beside --loan but left out of the count of required
  // options.
  std::vector<CLI::Option*> optional_described = {
      sub->add_option("--every", n.every,
                      "New loan: days between installments (AMORTIZACION; default the payroll "
                      "type's DIAS_PERIODO)"),
      sub->add_option("--granted", n.granted,
                      "New loan: the grant date YYYY-MM-DD (default the day before the first "
                      "period)"),
      sub->add_option("--charge-rate", n.charge_rate, "New loan: TASA_CARGO (default 0)"),
      sub->add_option("--interest-mode", n.interest_mode, "New loan: TP_INTERES (default A)"),
      sub->add_option("--reckoning", n.reckoning, "New loan: TP_CALENDARIO (default C)")};
  for (CLI::Option* o : optional_described) o->excludes(loan);
  return [args, loan, described] {
    std::size_t given = 0;
    // Adds 1 for an option that was given, however often. --employee with --cmp makes 2 of 5,
    // which is a usage error; so is --every alone, which makes 0.
    for (CLI::Option* o : described) given += o->count() > 0;
    if (!loan->count() && given != described.size()) {
      std::cerr << "tervok schedule: give --loan N_PRESTAMO, or a new loan's --employee, "
                   "--cmp, --amount, --rate and --installment\n";
      return exit_code(ExitStatus::kUsage);
    }
    // Past the check above, no --loan means that the five required options are all there.
    return run_schedule(*args, !loan->count());
  };
}

}  // namespace

// Describes the command for the command line. The summary's promise that the database is only read
// rests on the plug-in working on a copy of the loan.
CommandEntry schedule_entry() {
  CommandEntry entry;
  entry.name = "schedule";
  entry.summary =
      "Show what the coming payrolls would deduct for a loan: each period of the employee's\n"
      "payroll type from the first one not closed (beyond table CPR, those the payroll\n"
      "type's calendar TNM.CALENDARIO makes), whether the loan is due, its interest, capital\n"
      "and charge items and the capital balance once the period is closed, and the period\n"
      "that pays it off. Worked out through the plug-in, period after period with the close\n"
      "rule in between, on a copy of the loan: the database is only read. Either a stored\n"
      "loan (--loan) or one not granted yet (--employee, --cmp, --amount, --rate,\n"
      "--installment).";
  entry.options = add_schedule_options;
  entry.exit_statuses = {
      {"0", "shown"},
      {"1", "the plug-in cannot be loaded or the output cannot be written"},
      {"2", "the database cannot be used or holds bad data"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
