// tervok: the payroll runner. Keeps the host's records in a SQL database,
// loads the loan-deduction plug-in and runs it for every loan of a period.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <thread>

#include "runner/db/database.h"
#include "runner/cli/command.h"
#include "runner/cli/explain_command.h"
#include "runner/store/payroll_data.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/pipeline/payroll_run.h"
#include "runner/cli/report_command.h"
#include "runner/cli/close_command.h"
#include "runner/store/schema.h"

namespace {

using namespace tervok::runner;

ExitStatus init_command(const std::string& target, bool demo) {
  try {
    auto db = open_database(target, /*create=*/true);
    create_tables(*db);
    if (demo) {
      auto rows = db->query("SELECT count(*) FROM MSP");
      if (rows->next() && rows->value(0).integer > 0) {
        std::cerr << "tervok: " << redacted(target)
                  << " already holds loans; the demo payroll goes only into an empty database\n";
        return ExitStatus::kBadData;
      }
      rows.reset();
      add_demo_payroll(*db);
    }
    std::cerr << "tervok: " << redacted(target) << " is ready"
              << (demo ? ", with the demo payroll (periods 2027-01-1, 2027-01-2, 2027-02-1, "
                         "2027-02-2 fortnightly and 2027-02 monthly)"
                       : "")
              << "\n";
    return ExitStatus::kOk;
  } catch (const DatabaseError& e) {
    std::cerr << "tervok: " << failure_of(e).message << "\n";
    return ExitStatus::kBadData;
  }
}

// Adds the flags that shape the CSV output for a spreadsheet to `command`.
void add_csv_flags(CLI::App* command, CsvOptions* csv) {
  command->add_flag("--crlf", csv->crlf, "CSV: end lines with CR LF (RFC 4180) rather than LF");
  command->add_flag("--bom", csv->byte_order_mark,
                    "CSV: begin with a UTF-8 byte order mark, so that a spreadsheet reads the\n"
                    "accents right");
  command->add_flag("--guard-formulas", csv->guard_formulas,
                    "CSV: put a ' before a text field (EMPLEADO, N_PRESTAMO, CONCEPTO) that begins\n"
                    "with =, +, - or @, so that a spreadsheet shows it rather than run it as a\n"
                    "formula; amounts stay numbers");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "tervok: the payroll runner for loan deductions.\n"
      "Keeps the payroll's records in a SQL database (a SQLite file, or a\n"
      "postgresql:// URI), loads the loan-deduction plug-in libtervok.so and\n"
      "works out, for every loan of a payroll period, the interest, capital\n"
      "installment and charge to deduct."};
  app.require_subcommand(1);

  std::string init_db;
  bool demo = false;
  auto* init = app.add_subcommand(
      "init",
      "Create the payroll tables and indexes in a database; on an existing one, add those "
      "missing and change no row");
  init->add_option("DB", init_db, "SQLite file (created when missing) or postgresql:// URI");
  init->add_flag("--demo", demo, "Add a small sample payroll to run (needs an empty database)");
  bool schema = false;
  init->add_flag("--schema", schema,
                 "Print the SQL that init runs, for SQLite and for PostgreSQL, and stop");
  const Command import_command = add_import_command(app);
  const Command check_command = add_check_command(app);
  const Command schedule_command = add_schedule_command(app);

  RunOptions run_options;
  run_options.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  run_options.plugin = default_plugin_path();
  std::string format = "table";
  std::string on_stop = isatty(STDIN_FILENO) ? "ask" : "continue";
  std::string loan;
  auto* run = app.add_subcommand(
      "run",
      "Run the payroll of a period: every loan of its payroll through the plug-in (when\n"
      "EMPLEADOS lists employees, those of the active employees of the period's payroll\n"
      "type; otherwise every loan of MSP), the posted rows printed in loan order as\n"
      "payroll items, rounded to the decimals of the setting TERVOK:Decimales (0 to 9,\n"
      "default 2; \"real\" keeps the posted reals).\n"
      "Exit status: 0 clean run; 1 the plug-in cannot be loaded or the trace or output\n"
      "file cannot be written; 2 the database cannot be used or holds bad data (nothing\n"
      "printed or saved); 3 ended at a stop prompt (nothing saved); 4 completed, but\n"
      "ledger statements failed (the summary counts them); 5 with --save, the plug-in and\n"
      "the runner's own core worked out different rows for a loan (the message names it;\n"
      "nothing printed or saved).");
  run->add_option("--db", run_options.db, "SQLite file or postgresql:// URI")->required();
  run->add_option("--period", run_options.period, "The period's code (CPR.CODIGO)")->required();
  run->add_option("--threads", run_options.threads,
                  "Worker threads, each with its own connection (default: the machine's cores); "
                  "the output is the same for any number")
      ->check(CLI::Range(1, 256));
  run->add_option("--format", format, "Output: table (aligned, totals per concept), csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  auto* run_loan = run->add_option("--loan", loan, "Run just this loan (MSP.N_PRESTAMO)");
  std::string shard;
  run->add_option("--shard", shard,
                  "K/N: run only shard K of N (1 <= K <= N), the loans of the employees whose\n"
                  "code hashes to K (64-bit FNV-1a of EMPLEADO's bytes, >> 2, modulo N, plus 1), so\n"
                  "that N runners on N machines split the period; with --save each replaces only\n"
                  "its own rows")
      ->check(CLI::Validator(
          [](std::string& text) {
            Shard parsed;
            return parse_shard(text, &parsed)
                       ? std::string()
                       : "must be K/N with 1 <= K <= N <= " + std::to_string(kMaxShards);
          },
          "K/N"))
      ->excludes(run_loan);
  run->add_flag("--save", run_options.save,
                "Store the rows in table TAB_N, replacing the period's saved rows (with --shard,\n"
                "those of the shard's employees; with --loan, the loan's), all in one\n"
                "transaction: all or nothing. Each loan's explanation is stored too, worked out\n"
                "by the runner's own core on the plug-in's very answers and checked against\n"
                "the plug-in's rows");
  run->add_option("--trace", run_options.trace_file,
                  "Write the plug-in's trace records to this file (one line a record)");
  run->add_option("--on-stop", on_stop,
                  "At a stop prompt: ask (default when standard input is a terminal), continue "
                  "(the default otherwise) or abort (exit 3, nothing saved)")
      ->check(CLI::IsMember({"ask", "continue", "abort"}));
  run->add_option("--clipboard-file", run_options.clipboard_file,
                  "Also append every text put on the clipboard to this file");
  run->add_option("--plugin", run_options.plugin, "The plug-in to load")
      ->capture_default_str();
  add_csv_flags(run, &run_options.csv);

  ExplainOptions explain_options;
  std::string explain_format = "text";
  auto* explain = app.add_subcommand(
      "explain",
      "Show how the run works out each amount of a loan: the payment control, the due check,\n"
      "the interest, capital and charge steps with their figures, and the rows posted. A loan\n"
      "whose rows were saved by run --save shows the explanation stored with them.");
  explain->add_option("--db", explain_options.db, "SQLite file or postgresql:// URI")->required();
  explain->add_option("--period", explain_options.period, "The period's code (CPR.CODIGO)")
      ->required();
  auto* explain_loan = explain->add_option("--loan", loan, "The loan to explain (MSP.N_PRESTAMO)");
  bool explain_every = false;
  auto* explain_all =
      explain->add_flag("--all", explain_every, "Explain every loan of the period, in loan order");
  explain_loan->excludes(explain_all);
  explain->add_flag("--now", explain_options.now,
                    "Compute the explanation afresh from today's data, even for a saved loan");
  explain->add_option("--format", explain_format, "Output: text or json (one object)")
      ->check(CLI::IsMember({"text", "json"}));
  explain_options.plugin = run_options.plugin;
  explain->add_option("--plugin", explain_options.plugin,
                      "The plug-in that works the loans out; the runner's own core, run on the\n"
                      "same answers, explains them and must post the same rows")
      ->capture_default_str();

  ReportOptions report_options;
  std::string report_format = "table";
  auto* report = app.add_subcommand(
      "report",
      "Print the rows saved by run --save for a period, whichever runs or shards saved them,\n"
      "in loan order and in the forms of run. Exit status: 0 rows printed; 2 the database\n"
      "cannot be used or holds no saved row of the period (nothing printed).");
  report->add_option("--db", report_options.db, "SQLite file or postgresql:// URI")->required();
  report->add_option("--period", report_options.period, "The period's code (CPR.CODIGO)")
      ->required();
  report->add_option("--format", report_format,
                     "Output: table (aligned, totals per concept), csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
  add_csv_flags(report, &report_options.csv);

  const auto book_commands = add_book_commands(app);
  CLI11_PARSE(app, argc, argv);
  if (const auto status = book_commands()) return *status;

  if (report->parsed()) {
    format_from_text(report_format, &report_options.format);
    return exit_code(report_period(report_options));
  }

  if (explain->parsed()) {
    if (!explain_loan->count() && !explain_all->count()) {
      std::cerr << "tervok explain: give --loan N_PRESTAMO or --all\n";
      return static_cast<int>(CLI::ExitCodes::RequiredError);
    }
    if (explain_loan->count()) explain_options.loan = loan;
    explain_options.format = explain_format == "json" ? Format::kJson : Format::kTable;
    return exit_code(explain_payroll(explain_options));
  }

  if (import_command.sub->parsed()) return import_command.run();
  if (check_command.sub->parsed()) return check_command.run();
  if (schedule_command.sub->parsed()) return schedule_command.run();
  if (init->parsed() && schema) return print_schema();
  if (init->parsed() && init_db.empty()) {
    std::cerr << "tervok init: give the database: DB (a SQLite file or a postgresql:// URI)\n";
    return static_cast<int>(CLI::ExitCodes::RequiredError);
  }
  if (init->parsed()) return exit_code(init_command(init_db, demo));

  format_from_text(format, &run_options.format);
  run_options.on_stop = on_stop == "ask"        ? StopMode::kAsk
                        : on_stop == "abort"    ? StopMode::kAbort
                                                : StopMode::kContinue;
  if (run->count("--loan")) run_options.loan = loan;
  if (run->count("--shard")) {
    run_options.shard.emplace();
    parse_shard(shard, &*run_options.shard);
  }
  run_options.progress = isatty(STDERR_FILENO);
  return exit_code(run_payroll(run_options));
}
