#include "runner/cli/close_command.h"

#include <iostream>
#include <memory>

#include "runner/book/period_close.h"
#include "runner/cli/command.h"
#include "runner/db/database.h"
#include "runner/output/exit_status.h"

namespace tervok::runner {

namespace {

using BookAction = BookSummary (*)(Database&, const std::string&, const BookOptions&);

// Runs `action` on the period and reports it; `verb` names it in messages.
int book_command(const BookCommandOptions& options, BookAction action, const char* verb,
                 const char* done) {
  try {
    auto db = open_database(options.db);
    const BookSummary s = action(*db, options.period, BookOptions{});
    std::cerr << "tervok " << verb << ": period " << s.period << " of payroll type " << s.tnm
              << " " << done << ": " << s.loans << " loans, " << s.changes
              << " fields changed (each one logged in table CLOSE_LOG)\n";
    return exit_code(ExitStatus::kOk);
  } catch (const BookRefusal& e) {
    std::cerr << "tervok " << verb << ": " << e.what() << "; nothing changed\n";
  } catch (const DatabaseError& e) {
    print_failure(failure_of(e), std::string("tervok ") + verb, "; nothing changed");
  }
  return exit_code(ExitStatus::kBadData);
}

}  // namespace

int close_command(const BookCommandOptions& options) {
  return book_command(options, close_period, "close", "closed");
}

int reopen_command(const BookCommandOptions& options) {
  return book_command(options, reopen_period, "reopen", "reopened");
}

std::function<std::optional<int>()> add_book_commands(CLI::App& app) {
  auto options = std::make_shared<BookCommandOptions>();
  auto* close = app.add_subcommand(
      "close",
      "Apply a period saved by run --save to the loan book, in one transaction: each loan's\n"
      "capital balance lowered by its saved capital item, MSP.F_ULT_DSCTO moved to the\n"
      "period's end for the loans that were due, MSP.F_ULT_INT and PER_I as the elapsed-days\n"
      "interest left them; every change logged in table CLOSE_LOG. Periods of a payroll type\n"
      "close in order.");
  set_exit_statuses(close,
                    "0 closed; 2 refused (not saved, closed already, out of order, ...) or the\n"
                    "database cannot be used, with nothing changed");
  auto* reopen = app.add_subcommand(
      "reopen",
      "Undo the last close of a payroll type from its log: every table but CLOSE_LOG as it\n"
      "was before that close. Refused when a field the close changed has changed since.");
  set_exit_statuses(reopen, "0 reopened; 2 refused or the database cannot be used, nothing changed");
  for (CLI::App* command : {close, reopen}) {
    add_db_option(command, &options->db);
    command->add_option("--period", options->period, "The period's code (CPR.CODIGO)")
        ->required();
  }
  return [options, close, reopen]() -> std::optional<int> {
    if (close->parsed()) return close_command(*options);
    if (reopen->parsed()) return reopen_command(*options);
    return std::nullopt;
  };
}

}  // namespace tervok::runner
