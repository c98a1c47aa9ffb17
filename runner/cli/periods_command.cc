// `tervok periods`: every payroll period with its state in the loan book
// (runner/book/book_periods.h), as a table, CSV or JSON.
#include <iostream>
#include <memory>

#include "common/day_number.h"
#include "runner/book/book_periods.h"
#include "runner/cli/command.h"
#include "runner/status/exit_status.h"
#include "runner/output/html.h"
#include "runner/output/output.h"
#include "runner/output/text_width.h"

namespace tervok::runner {

namespace {

// Carries `periods` from its command-table entry to printed text. periods_entry names the command
// and gives it add_periods_options, which binds the options to a PeriodsArgs and returns the
// function that calls run_periods. That reads the book once into a BookPeriods and hands it to one
// of four renderers, each returning the whole output as one string for print_from_database. The
// table and the page share saved_text and closed_text, while CSV and JSON write the same facts as
// separate fields. The renderers keep no state between calls.
struct PeriodsArgs {
  std::string db;
  std::optional<std::string> tnm;
  std::string format = "table";
};

// A day number of zero or less counts as no date and gives empty text; json_text tests the same
// bound itself to write null instead.
std::string date_text(int32_t day) { return day > 0 ? iso_date_text_from_days(day) : ""; }
// An absent number becomes an empty field, so it stays distinct from a real 0.
std::string number_text(const std::optional<int64_t>& n) {
  return n ? std::to_string(*n) : std::string();
}

// The columns of CSV, one line a period and concept (one line with an
// empty concept for a period with no rows).
const std::vector<std::string> kCsvColumns = {
    "TNM",   "PERIODO",   "F_INI",       "F_FIN",    "STATE", "SAVED_AT", "SAVED_SCOPE",
    "CLOSE", "CLOSED_AT", "REOPENED_AT", "CONCEPTO", "ROWS",  "TOTAL"};

// Joins the payroll types with semicolons, as in "next to close: payroll type QUI 2027-01-2;
// payroll type X none (every period closed)". A type without a code has nothing left to close,
// whereas an empty map means that no period was found, and replaces the whole text.
std::string next_text(const BookPeriods& book) {
  std::string text = "next to close:";
  bool first = true;
  for (const auto& [tnm, code] : book.next_to_close) {
    // The separator is made a std::string first because two character literals cannot be joined
    // with +.
    text += std::string(first ? " " : "; ") + "payroll type " + tnm + " " +
            (code ? *code : std::string("none (every period closed)"));
    first = false;
  }
  // `first` is still true only if the loop never ran.
  return first ? "no period in table CPR" : text;
}

// The ten fields of `head` and the three that `line` adds must match the thirteen names of
// kCsvColumns in number and order. A period with two concepts gives two lines that repeat the same
// head.
std::string csv_text(const BookPeriods& book) {
  std::string out;
  for (std::size_t i = 0; i < kCsvColumns.size(); ++i) out += (i ? "," : "") + kCsvColumns[i];
  out += "\n";
  for (const PeriodState& p : book.periods) {
    const std::vector<std::string> head = {p.tnm,
                                           p.code,
                                           date_text(p.f_ini),
                                           date_text(p.f_fin),
                                           status_name(p.status),
                                           p.saved_at.value_or(""),
                                           p.saved_scope.value_or(""),
                                           number_text(p.close),
                                           p.closed_at.value_or(""),
                                           p.reopened_at.value_or("")};
    // Only the count and the total skip csv_field: they go out as they are, so they must never
    // hold a comma or a quote.
    auto line = [&](const std::string& concepto, const std::string& rows, const std::string& total) {
      for (const std::string& f : head) out += csv_field(f) + ",";
      out += csv_field(concepto) + "," + rows + "," + total + "\n";
    };
    // Keeps a period without saved rows in the output: its line has no concept, a count of 0 and
    // an empty total.
    if (p.concepts.empty()) line("", "0", "");
    for (const ConceptRows& c : p.concepts) line(c.concepto, std::to_string(c.rows), c.total);
  }
  return out;
}

// Builds the document by hand, so the order of the pieces is the order of the keys. Absent values
// become null rather than empty strings, and REOPENED_CLOSE appears here though CSV has no column
// for it.
std::string json_text(const BookPeriods& book) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? json_string(*v) : std::string("null");
  };
  std::string out = "{\"periods\":[";
  for (std::size_t i = 0; i < book.periods.size(); ++i) {
    const PeriodState& p = book.periods[i];
    out += i ? ",\n{" : "\n{";
    // An empty SAVED_SCOPE is written as null, just like an absent one, so a reader has one case
    // to test.
    out += "\"TNM\":" + json_string(p.tnm) + ",\"PERIODO\":" + json_string(p.code) +
           ",\"F_INI\":" + (p.f_ini > 0 ? json_string(date_text(p.f_ini)) : "null") +
           ",\"F_FIN\":" + (p.f_fin > 0 ? json_string(date_text(p.f_fin)) : "null") +
           ",\"STATE\":" + json_string(status_name(p.status)) +
           ",\"SAVED_AT\":" + optional(p.saved_at) + ",\"SAVED_SCOPE\":" +
           (p.saved_scope && !p.saved_scope->empty() ? json_string(*p.saved_scope) : "null") +
           ",\"ROWS\":" + std::to_string(p.rows) + ",\"CONCEPTS\":[";
    for (std::size_t c = 0; c < p.concepts.size(); ++c) {
      // The total is appended without quotes, as a JSON number, so its text must already be a
      // valid one.
      out += (c ? ",{" : "{") + std::string("\"CONCEPTO\":") + json_string(p.concepts[c].concepto) +
             ",\"ROWS\":" + std::to_string(p.concepts[c].rows) + ",\"TOTAL\":" +
             p.concepts[c].total + "}";
    }
    out += "],\"CLOSE\":" + (p.close ? std::to_string(*p.close) : "null") +
           ",\"CLOSED_AT\":" + optional(p.closed_at) + ",\"REOPENED_AT\":" +
           optional(p.reopened_at) + ",\"REOPENED_CLOSE\":" +
           (p.reopened_close ? std::to_string(*p.reopened_close) : "null") + "}";
  }
  out += "\n],\"NEXT_TO_CLOSE\":{";
  bool first = true;
  // Each payroll type is a key of the object, and its value is null once every period is closed:
  // {"QUI":"2027-01-2"} or {"QUI":null}.
  for (const auto& [tnm, code] : book.next_to_close) {
    out += (first ? "" : ",") + json_string(tnm) + ":" + optional(code);
    first = false;
  }
  return out + "}}\n";
}

// The page: the periods with their states, the saved rows of each concept,
// and the next period of each payroll type's book.
// The saved column of a period, as the table and the page show it: when,
// and what the save replaced.
std::string saved_text(const PeriodState& p) {
  // An open period without a save time shows nothing, but in any other state the missing time is
  // pointed out, so that the period does not look unsaved.
  std::string saved = p.saved_at.value_or(p.status == PeriodStatus::kOpen ? "" : "(time not kept)");
  if (p.saved_scope && !p.saved_scope->empty()) saved += " (" + *p.saved_scope + ")";
  return saved;
}

// The closed column: the close's number and time, and the last reopen.
std::string closed_text(const PeriodState& p) {
  std::string closed =
      p.close ? "close " + std::to_string(*p.close) + " " + p.closed_at.value_or("") : "";
  // A period can show both parts, since a close may follow a reopen: "close 3 TIME; reopened TIME
  // (close 2)". The separator is left out when there is no current close.
  if (p.reopened_at) {
    closed += std::string(closed.empty() ? "" : "; ") + "reopened " + *p.reopened_at +
              (p.reopened_close ? " (close " + std::to_string(*p.reopened_close) + ")" : "");
  }
  return closed;
}

// The page: the periods with their states, the saved rows of each concept,
// and the next period of each payroll type's book.
std::string html_text(const BookPeriods& book) {
  HtmlPage page("Payroll periods in the loan book");
  // The headings, the flags and the cells pushed below go by position, so a new column has to be
  // added at the same place in all three.
  HtmlTable periods{"periods", "Every period of table CPR, in calendar order",
                    {"TNM", "PERIODO", "F_INI", "F_FIN", "STATE", "ROWS", "SAVED", "CLOSED"},
                    {false, false, false, false, false, true, false, false},
                    {},
                    {}};
  HtmlTable concepts{"concepts", "The saved rows of each period, by concept",
                     {"PERIODO", "CONCEPTO", "ROWS", "TOTAL"}, {false, false, true, true}, {}, {}};
  for (const PeriodState& p : book.periods) {
    periods.rows.push_back({p.tnm, p.code, date_text(p.f_ini), date_text(p.f_fin),
                            status_name(p.status), std::to_string(p.rows), saved_text(p),
                            closed_text(p)});
    for (const ConceptRows& c : p.concepts) {
      concepts.rows.push_back({p.code, c.concepto, std::to_string(c.rows), c.total});
    }
  }
  // The loop above fills both tables in one pass, so they are handed to the page only once it has
  // ended.
  page.table(periods);
  page.table(concepts);
  HtmlTable next{"next", "The next period each payroll type's book closes", {"TNM", "PERIODO"},
                 {false, false}, {}, {}};
  for (const auto& [tnm, code] : book.next_to_close) {
    next.rows.push_back({tnm, code.value_or("none: every period closed")});
  }
  page.table(next);
  return page.finish();
}

// Works in two passes: all cells are made first, because a column's width depends on its longest
// cell, and only then are the lines padded. All concepts of a period share the one TOTALS cell,
// joined by semicolons.
std::string table_text(const BookPeriods& book) {
  const std::vector<std::string> columns = {"TNM",  "PERIODO", "F_INI", "F_FIN",  "STATE",
                                            "ROWS", "SAVED",   "CLOSED", "TOTALS"};
  std::vector<std::vector<std::string>> rows;
  for (const PeriodState& p : book.periods) {
    const std::string saved = saved_text(p), closed = closed_text(p);
    std::string totals;
    for (const ConceptRows& c : p.concepts) {
      totals += (totals.empty() ? "" : "; ") + c.concepto + " " + c.total;
    }
    rows.push_back({p.tnm, p.code, date_text(p.f_ini), date_text(p.f_fin), status_name(p.status),
                    std::to_string(p.rows), saved, closed, totals});
  }
  std::vector<std::size_t> width(columns.size());
  // Widths start from the headings, so a column is never narrower than its name even when there
  // are no rows.
  for (std::size_t i = 0; i < columns.size(); ++i) width[i] = text_width(columns[i]);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], text_width(r[i]));
  }
  auto line = [&](const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The subtraction is unsigned, so `width` must already cover every field passed in, or the
      // count would wrap round to a huge one. With periods such as "2027-01-1" (9 wide), the
      // heading PERIODO (7) gets two blanks.
      const std::string pad(width[i] - text_width(fields[i]), ' ');
      // The count is right-aligned, the rest left.
      text += (i ? "  " : "") + (i == 5 ? pad + fields[i] : fields[i] + pad);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = line(columns);
  for (const auto& r : rows) out += line(r);
  return out + next_text(book) + "\n";
}

int run_periods(const PeriodsArgs& args) {
  Format format = Format::kTable;
  // The result needs no check here, because the option's IsMember has already limited the text to
  // the four names. A new format must be added to that list and to the switch below as well.
  format_from_text(args.format, &format);
  return print_from_database("periods", args.db, [&](Database& db) {
    const BookPeriods book = read_book_periods(db, args.tnm);
    switch (format) {
      case Format::kCsv:
        // Goes to standard error so that standard output holds nothing but CSV lines.
        std::cerr << "tervok periods: " << next_text(book) << "\n";
        return csv_text(book);
      case Format::kJson: return json_text(book);
      case Format::kHtml: return html_text(book);
      case Format::kTable: break;
    }
    return table_text(book);
  });
}

// Adds periods's options to `sub`; the function returned carries the command out.
RunCommand add_periods_options(CLI::App* sub) {
  // Shared ownership keeps the struct alive after this function returns: CLI11 writes into its
  // fields while parsing, and the returned function reads them later. A local variable would be
  // gone by then.
  auto args = std::make_shared<PeriodsArgs>();
  add_db_option(sub, &args->db);
  sub->add_option("--payroll-type", args->tnm, "Only the periods of this payroll type (TNM.CODIGO)");
  sub->add_option("--format", args->format,
                  "Output: table, csv (one line a period and concept; the next periods to close "
                  "on standard error), json or html (a page)")
      ->check(CLI::IsMember({"table", "csv", "json", "html"}));
  return [args] { return run_periods(*args); };
}

}  // namespace

// Only describes the command; the database is opened when the function that add_periods_options
// returns is run. The exit statuses listed here are text, so they have to be kept in step with
// what run_periods returns.
CommandEntry periods_entry() {
  CommandEntry entry;
  entry.name = "periods";
  entry.summary =
      "Show every payroll period of table CPR in calendar order with its state in the loan\n"
      "book: open, saved (when, the rows and the total of each concept), closed (the close's\n"
      "number and when), reopened; and, per payroll type, the next period its book closes.\n"
      "The database is only read.";
  entry.options = add_periods_options;
  entry.exit_statuses = {
      {"0", "shown"},
      {"1", "the output cannot be written"},
      {"2", "the database cannot be used"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
