#include "runner/cli/command.h"

#include "runner/output/buffered_stdout.h"
#include "runner/output/exit_status.h"

namespace tervok::runner {

CLI::Option* add_db_option(CLI::App* command, std::string* db) {
  return command
      ->add_option("--db", *db,
                   "SQLite file or postgresql:// URI (default: the environment variable " +
                       std::string(kDatabaseVariable) + ")")
      ->envname(kDatabaseVariable)
      ->required();
}

void set_exit_statuses(CLI::App* command, const std::string& statuses, const std::string& more) {
  command->footer("Exit status: " + statuses +
                  ".\nA usage error (an unknown option, a missing or bad value) also exits 2,\n"
                  "with a message that begins \"tervok:\"." +
                  (more.empty() ? "" : "\n" + more));
}

int print_from_database(const std::string& db,
                        const std::function<std::string(Database&)>& make_text) {
  BufferedStdout buffered;
  if (!buffered.file()) return exit_code(print_failure(*buffered.failure()));
  try {
    auto connection = open_database_to_read(db);
    buffered.write(make_text(*connection));
  } catch (const std::exception& e) {
    return exit_code(print_failure(failure_of(e)));
  }
  if (const auto failed = publish_or_report(buffered)) return exit_code(*failed);
  return exit_code(ExitStatus::kOk);
}

}  // namespace tervok::runner
