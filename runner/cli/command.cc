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

int print_whole(const std::string& who, const std::function<std::string()>& make,
                const std::string& tail) {
  BufferedStdout buffered;
  if (!buffered.file()) {
    std::cerr << "tervok: " << buffered.failure()->message << "\n";
    return exit_code(buffered.failure()->status);
  }
  try {
    buffered.write(make());
  } catch (const BookRefusal& e) {
    std::cerr << "tervok " << who << ": " << e.what() << tail << "\n";
    return exit_code(ExitStatus::kBadData);
  } catch (const EngineCannotStart& e) {
    return exit_code(print_failure(e.failure, "tervok " + who, tail));
  } catch (const std::exception& e) {
    return exit_code(print_failure(failure_of(e), "tervok " + who, tail));
  }
  if (const auto failed = publish_or_report(buffered)) return exit_code(*failed);
  return exit_code(ExitStatus::kOk);
}

int print_from_database(const std::string& who, const std::string& db,
                        const std::function<std::string(Database&)>& make_text) {
  return print_whole(who, [&] {
    auto connection = open_database_to_read(db);
    return make_text(*connection);
  });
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
