// `tervok history`: a loan's whole story, or the stories of an employee's
// loans (runner/book/loan_history.h), as a table, CSV or JSON.
#include <iostream>
#include <memory>

#include "runner/book/loan_history.h"
#include "runner/cli/command.h"
#include "runner/db/open.h"
#include "runner/status/exit_status.h"
#include "runner/output/output.h"
#include "runner/output/text_table.h"

namespace tervok::runner {

namespace {

// The option parser fills this and run_history reads it. `loan` and `employee` exclude each other
// and one of them must be given, so a run starts with one of the two.
struct HistoryArgs {
  std::string db;
  std::optional<std::string> loan, employee;
  std::string format = "table";
};

// Every form is built from history_fields, and field i is named by kHistoryColumns[i]: the two
// must keep the same order and length, or values land under the wrong name.
std::string history_text(const std::vector<HistoryRow>& story, Format format) {
  std::string out;
  if (format == Format::kCsv) {
    for (std::size_t i = 0; i < kHistoryColumns.size(); ++i) {
      // Column names go out as they stand, unlike the fields below, so a name holding a comma or a
      // quote would break the header.
      out += (i ? "," : "") + kHistoryColumns[i];
    }
    out += "\n";
    for (const HistoryRow& row : story) {
      const auto fields = history_fields(row);
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ",";
        append_csv_field(out, fields[i]);
      }
      out += "\n";
    }
    return out;
  }
  if (format == Format::kJson) {
    out = "[";
    for (std::size_t r = 0; r < story.size(); ++r) {
      const auto fields = history_fields(story[r]);
      // The separator comes before each object but the first, so there is no trailing comma: two
      // rows give "[\n{...},\n{...}\n]\n" and an empty story gives "[\n]\n".
      out += r ? ",\n{" : "\n{";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out += (i ? ",\"" : "\"") + kHistoryColumns[i] + "\":";
        // A value the row does not have is null, not an empty text.
        const bool null = (kHistoryColumns[i] == "ANTES" && !story[r].antes) ||
                          (kHistoryColumns[i] == "DESPUES" && !story[r].despues) ||
                          fields[i].empty();
        // An empty field is null in whatever column; ANTES and DESPUES are also null when the row
        // itself has none, whatever text history_fields gave. Values that are present are written
        // as JSON strings, numbers included.
        if (null) {
          out += "null";
        } else {
          append_json_string(out, fields[i]);
        }
      }
      out += "}";
    }
    return out + "\n]\n";
  }
  std::vector<std::vector<std::string>> rows;
  for (const HistoryRow& row : story) rows.push_back(history_fields(row));
  return aligned_table(kHistoryColumns, rows, {});
}

int run_history(const HistoryArgs& args) {
  Format format = Format::kTable;
  // Nothing is checked after this call because the option's IsMember check has already held the
  // text to the three names.
  format_from_text(args.format, &format);
  // The whole text is built inside the callback before any of it is returned, so a failure to open
  // or read the database comes before there is anything to print.
  return print_whole("history", [&] {
    auto db = open_database_to_read(args.db);
    return history_text(loan_history(*db, args.loan, args.employee), format);
  });
}

// Adds history's options to `sub`; the function returned carries the command out.
RunCommand add_history_options(CLI::App* sub) {
  // The parser writes through pointers into this object after the function has returned; the copy
  // held by the returned command keeps it alive until then.
  auto args = std::make_shared<HistoryArgs>();
  add_db_option(sub, &args->db);
  auto* loan = sub->add_option("--loan", args->loan, "The loan (MSP.N_PRESTAMO)");
  auto* employee =
      sub->add_option("--employee", args->employee, "Every loan of this employee")->excludes(loan);
  sub->add_option("--format", args->format, "Output: table, csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  return [args, loan, employee] {
    // This looks at whether an option was given, not at its value; giving both is already refused
    // by `excludes`.
    if (!loan->count() && !employee->count()) {
      std::cerr << "tervok history: give --loan N_PRESTAMO or --employee CODE\n";
      return exit_code(ExitStatus::kUsage);
    }
    return run_history(*args);
  };
}

}  // namespace

CommandEntry history_entry() {
  CommandEntry entry;
  entry.name = "history";
  entry.summary =
      "Print a loan's whole story in order: its grant, each close's deduction and the dates it\n"
      "moved (table CLOSE_LOG), each reopen, repayment, settlement, change of terms and\n"
      "write-off (table LOAN_LOG), with who did it, when (UTC), why, and each field before and\n"
      "after. --employee prints the stories of all the employee's loans.";
  entry.options = add_history_options;
  entry.exit_statuses = {
      {"0", "printed"},
      {"1", "standard output could not take it"},
      {"2", "no such loan or employee, or the database cannot be used"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
