#include "runner/cli/command.h"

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

}  // namespace tervok::runner
