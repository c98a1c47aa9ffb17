/*
 * Gives the commands one way to put text on standard output and to turn what goes wrong into an
 * exit status. print_whole(), print_committed() and print_from_database() all end in print_made(),
 * which opens a buffer, runs the caller's function to get the text, and publishes it last. The
 * `committed` flag decides how that last step treats a signal and a failed write.
 * with_stdout_written() is for output that went to std::cout directly, and has to be called after
 * it.
 */
#include "runner/cli/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "runner/book/loan_copy.h"
#include "runner/book/period_close.h"
#include "runner/db/open.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/exit_status.h"
#include "runner/status/interruption.h"

namespace tervok::runner {

CLI::Option* add_db_option(CLI::App* command, std::string* db) {
  // CLI11 keeps a reference to `*db` and fills it during parsing, so the string must live at least
  // until the command line is parsed.
  return command
      ->add_option("--db", *db,
                   "SQLite file or postgresql:// URI (default: the environment variable " +
                       std::string(kDatabaseVariable) + ")")
      ->envname(kDatabaseVariable)
      ->required();
}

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

namespace {

// print_whole() and print_committed(): `committed` says that once `make`
// has returned, its text is printed whatever signal came meanwhile.
int print_made(const std::string& who, const std::function<std::string()>& make,
               const std::string& tail, bool committed) {
  BufferedStdout buffered;
  // Checked before `make` runs, so that no change is committed when there is nowhere to hold the
  // text that reports it.
  if (!buffered.file()) {
    std::cerr << "tervok: " << buffered.failure()->message << "\n";
    return exit_code(buffered.failure()->status);
  }
  try {
    buffered.write(make());
  } catch (const EngineCannotStart& e) {
    return exit_code(print_failure(e.failure, "tervok " + who, tail));
  } catch (const std::exception& e) {
    return exit_code(print_failure(failure_of(e), "tervok " + who, tail));
  }
  if (!committed) {
    if (const auto failed = publish_or_report(buffered)) return exit_code(*failed);
    return exit_code(ExitStatus::kOk);
  }
  // publish() is called directly, since the change is already made: a write that fails still gives
  // its own status, but the tail tells the user that the change stands.
  if (const auto failed = buffered.publish()) {
    print_failure(*failed, "tervok " + who, "; the change was committed all the same");
    return exit_code(failed->status);
  }
  tell_signal_after_commit("tervok " + who, "the change is made as printed");
  return exit_code(ExitStatus::kOk);
}

}  // namespace

void tell_signal_after_commit(const std::string& who, const std::string& committed) {
  if (const int signal = interruption()) {
    std::cerr << who << ": " << interruption_name(signal) << " came after the commit: "
              << committed << "\n";
  }
}

int print_whole(const std::string& who, const std::function<std::string()>& make,
                const std::string& tail) {
  return print_made(who, make, tail, /*committed=*/false);
}

int print_committed(const std::string& who, const std::function<std::string()>& make,
                    const std::string& tail) {
  return print_made(who, make, tail, /*committed=*/true);
}

int print_from_database(const std::string& who, const std::string& db,
                        const std::function<std::string(Database&)>& make_text) {
  return print_whole(who, [&] {
    // Opened inside the lambda so that an exception from opening reaches print_made()'s handlers,
    // as one from `make_text` does.
    auto connection = open_database_to_read(db);
    return make_text(*connection);
  });
}

int with_stdout_written(int status) {
  // Cleared so that a value left by an earlier call is not shown as the reason; if it is still 0
  // after a failure, the message gives no reason.
  errno = 0;
  std::cout.flush();
  // The order matters: std::cout may pass its text on to stdout's buffer, which fflush() then
  // empties. ferror() also catches an error from an earlier write, which a successful last flush
  // would not show.
  if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  std::cout.clear();
  return exit_code(print_failure(
      {ExitStatus::kOutputFailed, std::string("cannot write to standard output") +
                                      (error != 0 ? std::string(": ") + std::strerror(error) : "")}));
}

}  // namespace tervok::runner
