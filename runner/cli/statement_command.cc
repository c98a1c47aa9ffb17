// `tervok statement`: a loan's statement (runner/book/loan_statement.h), or
// every loan of an employee's, as a table, CSV, JSON or an HTML page.
#include <iostream>
#include <memory>

#include "common/day_number.h"
#include "runner/book/loan_statement.h"
#include "runner/cli/command.h"
#include "runner/status/exit_status.h"
#include "runner/output/html.h"
#include "runner/output/output.h"
#include "runner/output/text_table.h"

namespace tervok::runner {

namespace {

// Turns one loan statement, read from the database once, into a table, CSV, JSON or an HTML page.
// The options fill a shared StatementArgs while the command line is parsed, and the function
// returned with them checks that a loan or an employee was named before it runs the request. Each
// renderer builds its whole text in memory and hands it back to be printed. They share small
// helpers for states, balances and items, so a figure reads alike in every format, and all of them
// format amounts with the statement's own Money.
struct StatementArgs {
  std::string db;
  StatementRequest request;
  std::string format = "table";
};

// One header serves all five kinds of line, which LINE tells apart; each kind leaves the columns
// it has no use for empty. The line builders in csv_text place values by position, so a change of
// order here must be made there too.
const std::vector<std::string> kCsvColumns = {"N_PRESTAMO", "EMPLEADO", "LINE",    "PERIODO",
                                              "STATE",      "INTEREST", "CAPITAL", "CHARGE",
                                              "BALANCE",    "FIELD",    "BEFORE",  "AFTER"};
// The order period_fields fills, and the HTML foot row as well.
const std::vector<std::string> kPeriodColumns = {"PERIODO", "F_FIN",  "STATE",  "INTEREST",
                                                 "CAPITAL", "CHARGE", "BALANCE_AFTER"};
// One flag for each of kPeriodColumns, true for the four amounts; the two lists must stay the same
// length.
const std::vector<bool> kPeriodAmounts = {false, false, false, true, true, true, true};

// A missing balance becomes an empty cell, not a zero; JSON writes null for it through json_amount
// instead.
std::string balance_text(const std::optional<PostedRow>& balance, const Money& money) {
  return balance ? item_text(*balance, money) : "";
}

std::string state_text(const StatementPeriod& p) { return p.paid ? "paid" : "pending"; }

// The changed field as the outputs name it: TABLE.FIELD, with a balance's
// concept.
std::string field_text(const BookChange& c) {
  return c.table + "." + c.field + (c.concepto ? " (" + *c.concepto + ")" : "");
}

// The three items of a period (or totals), by kind, as texts.
std::vector<std::string> item_texts(const std::array<ConceptTotal, kItemKinds>& items,
                                    const Money& money) {
  std::vector<std::string> texts;
  // Callers put these texts under interest, capital and charge by position alone, so the array
  // must keep that order.
  for (const ConceptTotal& t : items) texts.push_back(t.text(money));
  return texts;
}

// Gives seven cells to match kPeriodColumns: three that name the period, three items and the
// balance.
std::vector<std::string> period_fields(const StatementPeriod& p, const Money& money) {
  std::vector<std::string> fields = {p.period, iso_date_text_from_days(p.f_fin), state_text(p)};
  for (auto& t : item_texts(p.items, money)) fields.push_back(std::move(t));
  fields.push_back(balance_text(p.balance_after, money));
  return fields;
}

std::string who(const LoanStatement& s) {
  return "employee " + s.empleado + (s.nombre.empty() ? "" : " (" + s.nombre + ")");
}

std::string csv_text(const Statement& st) {
  std::string out;
  const auto line = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      append_csv_field(out, fields[i]);
    }
    out += '\n';
  };
  line(kCsvColumns);
  for (const LoanStatement& s : st.loans) {
    const std::vector<std::string> lead = {s.n_prestamo, s.empleado};
    // Takes its fields by value, puts loan and employee in front and pads with empty cells to the
    // header's width. A period line has 2 + 3 + 3 + 1 = 9 cells, so FIELD, BEFORE and AFTER are
    // added empty. The resize would also cut a line that is too long, without a sign.
    const auto with_lead = [&lead](std::vector<std::string> rest) {
      rest.insert(rest.begin(), lead.begin(), lead.end());
      rest.resize(kCsvColumns.size());
      return rest;
    };
    // The five blanks carry the balance to the seventh place here, which is the ninth column,
    // BALANCE, once the two leading cells are in.
    line(with_lead({"opening", "", "", "", "", "", balance_text(s.opening, st.money)}));
    for (const StatementPeriod& p : s.periods) {
      std::vector<std::string> fields = {"period", p.period, state_text(p)};
      for (auto& t : item_texts(p.items, st.money)) fields.push_back(std::move(t));
      fields.push_back(balance_text(p.balance_after, st.money));
      line(with_lead(fields));
    }
    for (const BookChange& c : s.changes) {
      // The action goes under STATE, and four blanks skip the three items and the balance. A value
      // that was or became absent is an empty cell here, where the table and the page write NULL.
      line(with_lead({"change", c.period, c.action, "", "", "", "", field_text(c),
                      c.before.value_or(""), c.after.value_or("")}));
    }
    line(with_lead({"closing", "", "", "", "", "", balance_text(s.closing, st.money)}));
    // Stops after the three items, so the padding leaves BALANCE empty; the closing line before it
    // carries that figure.
    std::vector<std::string> totals = {"total", "", "paid"};
    for (auto& t : item_texts(s.paid, st.money)) totals.push_back(std::move(t));
    line(with_lead(totals));
  }
  return out;
}

// The text goes in without quotes, as a JSON number, so it must hold nothing but the number.
std::string json_amount(const std::optional<PostedRow>& balance, const Money& money) {
  return balance ? item_text(*balance, money) : "null";
}

// Keeps an absent value (null) apart from an empty text, which comes out as a quoted empty string.
std::string json_optional(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}

// Returns the members without braces, so that a period can mix them with its own fields while the
// paid totals wrap them in an object of their own. The names are not escaped, so an item kind's
// name must need no escaping.
std::string json_items(const std::array<ConceptTotal, kItemKinds>& items, const Money& money) {
  std::string out;
  for (std::size_t k = 0; k < kItemKinds; ++k) {
    out += std::string(k ? ",\"" : "\"") + item_kind_name(ItemKind(k)) + "\":" +
           items[k].text(money);
  }
  return out;
}

std::string json_text(const Statement& st) {
  std::string out = "{\"range\":" + json_string(st.range) + ",\"loans\":[";
  for (std::size_t l = 0; l < st.loans.size(); ++l) {
    const LoanStatement& s = st.loans[l];
    // The separator is written before each element but the first, so no comma trails and an empty
    // list closes as []. The same pattern serves periods and changes below.
    out += std::string(l ? ",\n" : "\n") + "{\"N_PRESTAMO\":" + json_string(s.n_prestamo) +
           ",\"EMPLEADO\":" + json_string(s.empleado) + ",\"NOMBRE\":" + json_string(s.nombre) +
           ",\"OPENING_BALANCE\":" + json_amount(s.opening, st.money) + ",\"periods\":[";
    for (std::size_t i = 0; i < s.periods.size(); ++i) {
      const StatementPeriod& p = s.periods[i];
      out += std::string(i ? ",\n" : "\n") + "{\"PERIODO\":" + json_string(p.period) +
             ",\"F_INI\":" + json_string(iso_date_text_from_days(p.f_ini)) + ",\"F_FIN\":" +
             json_string(iso_date_text_from_days(p.f_fin)) + ",\"STATE\":" +
             json_string(state_text(p)) + "," + json_items(p.items, st.money) +
             ",\"BALANCE_AFTER\":" + json_amount(p.balance_after, st.money) + "}";
    }
    out += "],\"changes\":[";
    for (std::size_t i = 0; i < s.changes.size(); ++i) {
      const BookChange& c = s.changes[i];
      out += std::string(i ? ",\n" : "\n") + "{\"PERIODO\":" + json_string(c.period) +
             ",\"CIERRE\":" + std::to_string(c.cierre) + ",\"ACCION\":" + json_string(c.action) +
             ",\"TABLA\":" + json_string(c.table) + ",\"CONCEPTO\":" + json_optional(c.concepto) +
             ",\"CAMPO\":" + json_string(c.field) + ",\"ANTES\":" + json_optional(c.before) +
             ",\"DESPUES\":" + json_optional(c.after) + ",\"CUANDO\":" + json_string(c.when) + "}";
    }
    out += "],\"CLOSING_BALANCE\":" + json_amount(s.closing, st.money) + ",\"paid\":{" +
           json_items(s.paid, st.money) + "}}";
  }
  return out + "\n]}\n";
}

std::string table_text(const Statement& st) {
  std::string out;
  for (std::size_t l = 0; l < st.loans.size(); ++l) {
    const LoanStatement& s = st.loans[l];
    if (l) out += "\n";
    out += "Statement of loan " + s.n_prestamo + ", " + who(s) + ": " + st.range + "\n";
    out += "Opening balance: " + balance_text(s.opening, st.money) + "\n";
    std::vector<std::vector<std::string>> rows;
    for (const StatementPeriod& p : s.periods) rows.push_back(period_fields(p, st.money));
    // Called even for a loan with no periods in the range, while the heading for changes appears
    // only if there are some.
    out += aligned_table(kPeriodColumns, rows, kPeriodAmounts);
    if (!s.changes.empty()) out += "Changes logged:\n";
    for (const BookChange& c : s.changes) {
      out += "  " + c.period + "  " + c.action + " " + std::to_string(c.cierre) + ": " +
             field_text(c) + " " + c.before.value_or("NULL") + " -> " + c.after.value_or("NULL") +
             "\n";
    }
    out += "Closing balance: " + balance_text(s.closing, st.money) + "\n";
    const auto paid = item_texts(s.paid, st.money);
    out += "Paid: interest " + paid[0] + ", capital " + paid[1] + ", charges " + paid[2] + "\n";
  }
  return out;
}

// The chart's points: each period's balance after it; a pending period's
// balance once its capital item is taken off (where items are units).
std::vector<ChartPoint> chart_points(const LoanStatement& s, const Money& money) {
  std::vector<ChartPoint> points;
  // The latest known balance, from which a pending period's point is worked out. Without an
  // opening balance the chart gets no opening point.
  std::optional<PostedRow> last = s.opening;
  if (last) points.push_back({"opening", item_text(*last, money), last->importe, ChartMark::kOpening});
  for (const StatementPeriod& p : s.periods) {
    ChartPoint point;
    point.period = p.period;
    if (p.paid) {
      // The recorded balance replaces the carried one even when it is absent; the point is then
      // still added, with no balance text, so the period keeps its place.
      last = p.balance_after;
      point.mark = ChartMark::kPaid;
      if (last) {
        point.balance_text = item_text(*last, money);
        point.balance = last->importe;
      }
    } else {
      point.mark = ChartMark::kPending;
      if (last) {
        // A copy, so the subtraction does not alter the recorded balance.
        PostedRow after = *last;
        if (!money.real()) {
          // Subtracts in whole units and derives the amount from the result, so the label and the
          // plotted value agree. With two decimals, 58525 units less a capital item of 49400 leave
          // 9125, which is 91.25.
          after.units -= p.items[static_cast<std::size_t>(ItemKind::kCapital)].units;
          after.importe = units_value(after.units, money.decimals);
        }
        point.balance_text = item_text(after, money);
        point.balance = after.importe;
      }
    }
    points.push_back(std::move(point));
  }
  return points;
}

std::string html_text(const Statement& st) {
  // Both titles read the first loan, so the statement must hold at least one. Several loans come
  // from a request by employee, so the first one's employee names the page.
  const bool one = st.loans.size() == 1;
  HtmlPage page(one ? "Loan statement: " + st.loans[0].n_prestamo
                    : "Loan statements: " + st.loans[0].empleado);
  for (std::size_t l = 0; l < st.loans.size(); ++l) {
    const LoanStatement& s = st.loans[l];
    // Numbered from 1 and added to each section, facts and table id, which keeps them distinct
    // when the page shows several loans.
    const std::string id = std::to_string(l + 1);
    page.begin_section("loan-" + id);
    if (!one) page.heading(2, "Loan " + s.n_prestamo);
    page.facts("facts-" + id, {{"Loan", s.n_prestamo},
                               {"Employee", s.empleado},
                               {"Name", s.nombre},
                               {"Periods", st.range},
                               {"Opening balance", balance_text(s.opening, st.money)},
                               {"Closing balance", balance_text(s.closing, st.money)}});
    page.balance_chart("Capital balance of loan " + s.n_prestamo + " after each period",
                       chart_points(s, st.money));
    HtmlTable periods{"periods-" + id, "Periods (paid: closed; pending: saved, not closed)",
                      kPeriodColumns, kPeriodAmounts, {}, {}};
    for (const StatementPeriod& p : s.periods) periods.rows.push_back(period_fields(p, st.money));
    // The two blanks stand under F_FIN and STATE, so the totals fall under their items and the
    // closing balance under BALANCE_AFTER.
    std::vector<std::string> total = {"Paid in total", "", ""};
    for (auto& t : item_texts(s.paid, st.money)) total.push_back(std::move(t));
    total.push_back(balance_text(s.closing, st.money));
    periods.foot.push_back(total);
    page.table(periods);
    if (!s.changes.empty()) {
      HtmlTable changes{"changes-" + id, "Changes the book logged",
                        {"PERIODO", "ACTION", "CLOSE", "FIELD", "BEFORE", "AFTER", "WHEN"},
                        {false, false, true, false, true, true, false}, {}, {}};
      for (const BookChange& c : s.changes) {
        changes.rows.push_back({c.period, c.action, std::to_string(c.cierre), field_text(c),
                                c.before.value_or("NULL"), c.after.value_or("NULL"), c.when});
      }
      page.table(changes);
    }
    page.end_section();
  }
  return page.finish();
}

int run_statement(const StatementArgs& args) {
  Format format = Format::kTable;
  // No failure is handled here because the --format option has already limited the text to the
  // four names.
  format_from_text(args.format, &format);
  // The text is complete before it is returned for printing, so an error while reading or
  // rendering leaves no partial statement.
  return print_from_database("statement", args.db, [&](Database& db) {
    const Statement st = loan_statement(db, args.request);
    switch (format) {
      case Format::kCsv: return csv_text(st);
      case Format::kJson: return json_text(st);
      case Format::kHtml: return html_text(st);
      // Leaves the switch for the return below it, so the function ends in a return whatever the
      // format.
      case Format::kTable: break;
    }
    return table_text(st);
  });
}

// Adds statement's options to `sub`; the function returned carries the command out.
RunCommand add_statement_options(CLI::App* sub) {
  // The options keep pointers into this object and write to it during parsing, after this function
  // has returned. The returned function holds a share of it, which keeps it alive until the
  // command runs.
  auto args = std::make_shared<StatementArgs>();
  add_db_option(sub, &args->db);
  auto* loan = sub->add_option("--loan", args->request.loan, "The loan (MSP.N_PRESTAMO)");
  auto* employee =
      sub->add_option("--employee", args->request.employee, "Every loan of this employee (MSP.EMPLEADO)");
  // Rejects both together but does not require either; the returned function checks for that.
  loan->excludes(employee);
  auto* from = sub->add_option("--from", args->request.from,
                               "The first period (CPR.CODIGO): periods that end from its first day");
  auto* to = sub->add_option("--to", args->request.to,
                             "The last period (CPR.CODIGO): periods that end by its last day");
  // CLI11's needs works in one direction, so it is declared both ways to refuse either end of the
  // range alone.
  from->needs(to);
  to->needs(from);
  // Cannot be combined with --from and --to; all three may be left out.
  auto* year = sub->add_option("--year", args->request.year,
                               "The periods that end in this year (the interest paid in it, say)")
                   ->check(CLI::Range(1, 9999));
  year->excludes(from);
  year->excludes(to);
  sub->add_option("--format", args->format,
                  "Output: table, csv (one line per opening, period, change, closing and\n"
                  "total), json or html (a page with the balance as a chart)")
      ->check(CLI::IsMember({"table", "csv", "json", "html"}))
      ->capture_default_str();
  // The two option pointers belong to the subcommand, so this function must be called after
  // parsing and while that subcommand still exists.
  return [args, loan, employee] {
    // Counts whether the option was given, not whether its text is empty, so an empty value passes
    // here and goes on to the lookup.
    if (!loan->count() && !employee->count()) {
      std::cerr << "tervok statement: give --loan N_PRESTAMO or --employee EMPLEADO\n";
      return exit_code(ExitStatus::kUsage);
    }
    return run_statement(*args);
  };
}

}  // namespace

CommandEntry statement_entry() {
  CommandEntry entry;
  entry.name = "statement";
  entry.summary =
      "Show a loan's statement (or those of every loan of an employee): the opening balance,\n"
      "each period's interest, capital and charge items, each change the book logged, the\n"
      "closing balance, and the totals paid. Only closed periods count as paid; a period\n"
      "saved by run --save and not closed is shown as pending. Balances are the close log's\n"
      "own figures; items are payroll items at the setting TERVOK:Decimales.";
  // Stored, not called: the options are added when the caller applies this function to a
  // subcommand.
  entry.options = add_statement_options;
  entry.exit_statuses = {
      {"0", "shown"},
      {"1", "standard output cannot be written to its end"},
      {"2", "the database cannot be used, holds bad data, or has no such loan, employee or "
            "period (nothing printed)"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
