// `tervok run`: the payroll of a period through the plug-in
// (runner/pipeline/payroll_run.h).
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "runner/cli/command.h"
#include "runner/cli/run_outcome.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/pipeline/payroll_run.h"

namespace tervok::runner {

namespace {

// Holds the parsed command line of `tervok run`. Options that map straight onto RunOptions are
// written into `options`; the four kept as text are turned into their typed form once parsing is
// over, in the function add_run_options returns.
struct RunArgs {
  RunOptions options;
  std::string format = "table";
  std::string on_stop;
  std::string loan;
  std::string shard;
};

// Adds run's options to `run`; the function returned runs the payroll
// they name.
RunCommand add_run_options(CLI::App* run) {
  // CLI11 keeps references to these fields and writes to them during parsing, after this function
  // has returned. The returned function shares ownership, which keeps the fields alive at one
  // address until the run.
  auto args = std::make_shared<RunArgs>();
  RunOptions& o = args->options;
  // hardware_concurrency() may return 0 when the core count is unknown; the maximum with 1 then
  // gives one worker.
  o.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  o.plugin = default_plugin_path();
  // Chosen before parsing, so a given --on-stop replaces it. Asking makes sense just where someone
  // can type an answer; with piped input the run goes on by itself.
  args->on_stop = isatty(STDIN_FILENO) ? "ask" : "continue";
  add_db_option(run, &o.db);
  run->add_option("--period", o.period, "The period's code (CPR.CODIGO)")->required();
  run->add_option("--threads", o.threads,
                  "Worker threads, each with its own connection (default: the machine's cores); "
                  "the output is the same for any number")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  run->add_option("--format", args->format,
                  "Output: table (aligned, totals per concept), csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}))
      ->capture_default_str();
  // The pointer is kept for two uses: --shard excludes this option, and the returned function asks
  // it whether --loan was given.
  auto* loan = run->add_option("--loan", args->loan, "Run just this loan (MSP.N_PRESTAMO)");
  run->add_option("--shard", args->shard,
                  "K/N: run only shard K of N (1 <= K <= N), the loans of the employees whose\n"
                  "code hashes to K (64-bit FNV-1a of EMPLEADO's bytes, >> 2, modulo N, plus 1), so\n"
                  "that N runners on N machines split the period; with --save each replaces only\n"
                  "its own rows")
      ->check(CLI::Validator(
          [](std::string& text) {
            // The parsed value is dropped: in CLI11 a validator returns an error text, and an
            // empty one means accepted. For example 3/2 is refused because K exceeds N.
            Shard parsed;
            return parse_shard(text, &parsed)
                       ? std::string()
                       : "must be K/N with 1 <= K <= N <= " + std::to_string(kMaxShards);
          },
          "K/N"))
      ->excludes(loan);
  run->add_flag("--save", o.save,
                "Store the rows in table TAB_N, replacing the period's saved rows (with --shard,\n"
                "those of the shard's employees; with --loan, the loan's), all in one\n"
                "transaction: all or nothing, and only once the rows are printed in full.\n"
                "Each loan's explanation is stored too, worked out by the runner's own core on\n"
                "the plug-in's very answers and checked against the plug-in's rows");
  run->add_option("--trace", o.trace_file,
                  "Write the plug-in's trace records to this file (one line a record)");
  run->add_option("--on-stop", args->on_stop,
                  "At a stop prompt: ask (default when standard input is a terminal; the answer\n"
                  "may be yes, no or all: yes to every later prompt), continue (the default\n"
                  "otherwise) or abort (exit 3, nothing saved)")
      ->check(CLI::IsMember({"ask", "continue", "abort"}));
  run->add_option("--clipboard-file", o.clipboard_file,
                  "Also append every text put on the clipboard to this file");
  run->add_option("--plugin", o.plugin, "The plug-in to load")->capture_default_str();
  run->add_flag("--quiet,-q", o.quiet, "No summary on standard error (errors are still shown)");
  add_csv_flags(run, &o.csv);
  // `args` is shared, but `run` and `loan` are plain pointers into the CLI11 app, so the app must
  // outlive this function.
  return [args, run, loan] {
    RunOptions options = args->options;
    // The IsMember check has already limited the text to three names, so no failure is handled
    // here.
    format_from_text(args->format, &options.format);
    options.on_stop = args->on_stop == "ask"     ? StopMode::kAsk
                      : args->on_stop == "abort" ? StopMode::kAbort
                                                 : StopMode::kContinue;
    // Rests on the option having been given, not on its text, so without --loan `options.loan`
    // stays as RunOptions sets it.
    if (loan->count()) options.loan = args->loan;
    if (run->count("--shard")) {
      // Creates the Shard that parse_shard fills. The validator has accepted this same text, so
      // the result is not looked at again.
      options.shard.emplace();
      parse_shard(args->shard, &*options.shard);
    }
    // Follows standard error, not standard output: redirecting the rows to a file leaves progress
    // on, while redirecting the messages turns it off.
    options.progress = isatty(STDERR_FILENO);
    const RunOutcome outcome =
        run_payroll(options, [&options](const RunPlan& plan) { tell_run_plan(options, plan); });
    return exit_code(tell_run_outcome(options, outcome));
  };
}

}  // namespace

// Describes the command: its help texts and the function that adds its options.
CommandEntry run_entry() {
  CommandEntry entry;
  entry.name = "run";
  entry.summary =
      "Run the payroll of a period: every loan of its payroll through the plug-in (when\n"
      "EMPLEADOS lists employees, those of the active employees of the period's payroll\n"
      "type; otherwise every loan of MSP), the posted rows printed in loan order as\n"
      "payroll items, rounded to the decimals of the setting TERVOK:Decimales (0 to 9,\n"
      "default 2; \"real\" keeps the posted reals).";
  entry.options = add_run_options;
  // The codes are plain strings, which the compiler does not tie to ExitStatus. A change to what a
  // status means must be made here too, or the help will disagree with the exit code.
  entry.exit_statuses = {
      {"0", "clean run"},
      {"1", "the plug-in cannot be loaded, or the output, the trace or the clipboard file cannot "
            "be written to its end (nothing saved)"},
      {"2", "the database cannot be used or holds bad data (nothing printed or saved)"},
      {"3", "ended at a stop prompt (nothing saved)"},
      {"4", "completed, but ledger statements failed (the summary counts them; nothing saved)"},
      {"5", "with --save, the plug-in and the runner's own core worked out different rows for a "
            "loan (the message names it; nothing printed or saved)"},
      interrupted_statuses("(nothing printed or saved)")};
  entry.help_note =
      "With --save the rows are printed first and saved only when all of them were\n"
      "written; a save that fails after that is said so, with exit status 2.";
  return entry;
}

}  // namespace tervok::runner
