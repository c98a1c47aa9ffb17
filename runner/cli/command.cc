#include "runner/cli/command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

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

int with_stdout_written(int status) {
  errno = 0;
  std::cout.flush();
  if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  std::cout.clear();
  return exit_code(print_failure(
      {ExitStatus::kOutputFailed, std::string("cannot write to standard output") +
                                      (error != 0 ? std::string(": ") + std::strerror(error) : "")}));
}

}  // namespace tervok::runner
