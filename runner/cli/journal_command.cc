// `tervok journal`: the accountant's journal of a closed period
// (runner/book/period_journal.h) as a table, CSV in the layout accounting
// packages import (date, account, description, debit, credit), JSON, or an
// HTML page.
#include <iostream>
#include <memory>

#include "common/day_number.h"
#include "runner/book/period_journal.h"
#include "runner/cli/command.h"
#include "runner/status/exit_status.h"
#include "runner/output/html.h"
#include "runner/output/output.h"
#include "runner/output/text_table.h"

namespace tervok::runner {

namespace {

// Option values of one command line. add_journal_options hands the parser the addresses of these
// fields, so the object has to outlive that function; a field set here, such as format, is the
// default when its option is not given.
struct JournalArgs {
  std::string db;
  std::string period;
  std::string format = "table";
  CsvOptions csv;
};

// The five names match, by position, the cells journal_lines builds. A column moved here must also
// move there, in kAmounts, in the total rows of table_text and html_text, and in the cell numbers
// csv_text guards.
const std::vector<std::string> kColumns = {"DATE", "ACCOUNT", "DESCRIPTION", "DEBIT", "CREDIT"};
const std::vector<bool> kAmounts = {false, false, false, true, true};

// The lines of the journal: each concept's debit line, then its credit
// line; the side without an amount is empty.
std::vector<std::vector<std::string>> journal_lines(const Journal& j) {
  const std::string date = iso_date_text_from_days(j.f_fin);
  std::vector<std::vector<std::string>> lines;
  for (const JournalEntry& e : j.entries) {
    // The concept code and period make a line readable by itself once imported: description
    // "Interest", concept INTP and period 2027-01-1 give "Interest (INTP), payroll period
    // 2027-01-1".
    const std::string description =
        e.description + " (" + e.concepto + "), payroll period " + j.period;
    // One text serves both sides, so the two lines of an entry cannot differ by rounding: a total
    // of 491.00 gives "491.00" and "" on the debit line, "" and "491.00" on the credit line.
    const std::string total = e.total.text(j.money);
    lines.push_back({date, e.debit_account, description, total, ""});
    lines.push_back({date, e.credit_account, description, "", total});
  }
  return lines;
}

std::string csv_text(const Journal& j, const CsvOptions& csv) {
  const std::string end = csv.crlf ? "\r\n" : "\n";
  // The UTF-8 byte order mark counts only as the very first bytes of the output, so it has to come
  // before the header.
  std::string out = csv.byte_order_mark ? "\xEF\xBB\xBF" : "";
  // The column names are fixed words without commas or quotes, so they are joined as they are; the
  // data cells below go through append_csv_field. No total row follows them, since an import would
  // read it as one more posting.
  for (std::size_t i = 0; i < kColumns.size(); ++i) out += (i ? "," : "") + kColumns[i];
  out += end;
  for (const auto& line : journal_lines(j)) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i) out += ',';
      // Accounts and descriptions are texts a spreadsheet may take for a
      // formula; the amounts stay numbers.
      append_csv_field(out, line[i], csv.guard_formulas && (i == 1 || i == 2));
    }
    out += end;
  }
  return out;
}

std::string json_text(const Journal& j) {
  const std::string date = iso_date_text_from_days(j.f_fin);
  std::string out = "{\"PERIODO\":" + json_string(j.period) + ",\"TNM\":" + json_string(j.tnm) +
                    ",\"DATE\":" + json_string(date) + ",\"CIERRE\":" + std::to_string(j.cierre) +
                    ",\"entries\":[";
  for (std::size_t i = 0; i < j.entries.size(); ++i) {
    const JournalEntry& e = j.entries[i];
    // The std::string makes the first + a string concatenation; two literals cannot be added. The
    // separator goes before an entry, not after it, so no comma trails, and a journal without
    // entries still gives a valid empty array. AMOUNT is written without quotes, so its text must
    // stay a plain JSON number.
    out += std::string(i ? ",\n" : "\n") + "{\"CONCEPTO\":" + json_string(e.concepto) +
           ",\"DESCRIPTION\":" + json_string(e.description) + ",\"rows\":" +
           std::to_string(e.total.rows) + ",\"DEBIT_ACCOUNT\":" + json_string(e.debit_account) +
           ",\"CREDIT_ACCOUNT\":" + json_string(e.credit_account) + ",\"AMOUNT\":" +
           e.total.text(j.money) + "}";
  }
  const std::string total = j.total.text(j.money);
  return out + "\n],\"DEBIT\":" + total + ",\"CREDIT\":" + total + "}\n";
}

std::string heading(const Journal& j) {
  return "Journal of payroll period " + j.period + " (payroll type " + j.tnm + ", " +
         iso_date_text_from_days(j.f_ini) + " to " + iso_date_text_from_days(j.f_fin) +
         "), close " + std::to_string(j.cierre) + " of " + j.closed_when;
}

std::string table_text(const Journal& j) {
  // A copy that can be extended: the total row belongs to this view, and journal_lines must stay
  // free of it because csv_text uses the same lines.
  auto lines = journal_lines(j);
  const std::string total = j.total.text(j.money);
  lines.push_back({"", "", "Total", total, total});
  return heading(j) + "\n" + aligned_table(kColumns, lines, kAmounts);
}

std::string html_text(const Journal& j) {
  HtmlPage page("Journal of payroll period " + j.period);
  page.facts("facts", {{"Period", j.period},
                       {"Payroll type", j.tnm},
                       {"Days", iso_date_text_from_days(j.f_ini) + " to " +
                                    iso_date_text_from_days(j.f_fin)},
                       {"Closed", "close " + std::to_string(j.cierre) + " of " + j.closed_when}});
  // The last two members are the body rows, filled by the loop below, and the total rows, left
  // empty here because the journal table shows the total.
  HtmlTable concepts{"concepts", "Totals per concept",
                     {"CONCEPTO", "DESCRIPTION", "ROWS", "DEBIT ACCOUNT", "CREDIT ACCOUNT", "TOTAL"},
                     {false, false, true, false, false, true}, {}, {}};
  for (const JournalEntry& e : j.entries) {
    concepts.rows.push_back({e.concepto, e.description, std::to_string(e.total.rows),
                             e.debit_account, e.credit_account, e.total.text(j.money)});
  }
  page.table(concepts);
  const std::string total = j.total.text(j.money);
  HtmlTable lines{"journal", "Journal lines (debits equal credits)", kColumns, kAmounts,
                  journal_lines(j), {{"Total", "", "", total, total}}};
  page.table(lines);
  return page.finish();
}

int run_journal(const JournalArgs& args) {
  // No failure is handled here because the IsMember check on --format lets through just the four
  // names. A new format needs its name there and its case in the switch below.
  Format format = Format::kTable;
  format_from_text(args.format, &format);
  // The callback returns the finished text instead of printing as it goes, so when period_journal
  // refuses a period or a concept, no half-written journal has gone out.
  return print_from_database("journal", args.db, [&](Database& db) {
    const Journal j = period_journal(db, args.period);
    switch (format) {
      case Format::kCsv: return csv_text(j, args.csv);
      case Format::kJson: return json_text(j);
      case Format::kHtml: return html_text(j);
      // The table case leaves the switch for the return after it. With no default label, a
      // compiler can warn when a Format value has no case.
      case Format::kTable: break;
    }
    return table_text(j);
  });
}

// Adds journal's options to `sub`; the function returned carries the command out.
RunCommand add_journal_options(CLI::App* sub) {
  // The parser fills these fields after this function has returned. The returned function shares
  // ownership, so the fields live as long as it does.
  auto args = std::make_shared<JournalArgs>();
  add_db_option(sub, &args->db);
  sub->add_option("--period", args->period, "The closed period (CPR.CODIGO)")->required();
  sub->add_option("--format", args->format,
                  "Output: table, csv (DATE, ACCOUNT, DESCRIPTION, DEBIT, CREDIT, as accounting\n"
                  "packages import), json or html")
      ->check(CLI::IsMember({"table", "csv", "json", "html"}))
      ->capture_default_str();
  add_csv_flags(sub, &args->csv);
  return [args] { return run_journal(*args); };
}

}  // namespace

CommandEntry journal_entry() {
  CommandEntry entry;
  entry.name = "journal";
  entry.summary =
      "Show the accountant's journal of a closed period: its saved items totalled per payroll\n"
      "concept, each posted as one debit line and one credit line to the ledger accounts\n"
      "table CONCEPT_ACCOUNTS gives the concept, dated the period's last day; debits equal\n"
      "credits. A concept without accounts is refused, named.";
  entry.options = add_journal_options;
  // These notes are text for the reader; the status itself is what run_journal returns, so a
  // change in either must be matched in the other.
  entry.exit_statuses = {
      {"0", "shown"},
      {"1", "standard output cannot be written to its end"},
      {"2", "the database cannot be used, the period is not closed, or a concept has no "
            "accounts (nothing printed)"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
