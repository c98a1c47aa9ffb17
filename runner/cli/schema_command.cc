// `tervok init --schema`: the statements init runs, for each database kind.
#include <iostream>
#include <utility>

#include "runner/cli/command.h"
#include "runner/output/exit_status.h"
#include "runner/store/schema.h"

namespace tervok::runner {

int print_schema() {
  const std::pair<const char*, std::string_view> kinds[] = {
      {"SQLite", kSqliteRunOrderTerms}, {"PostgreSQL", kPostgresqlRunOrderTerms}};
  for (const auto& [name, terms] : kinds) {
    std::cout << "-- " << name << "\n";
    for (const auto& sql : table_statements(terms)) std::cout << sql << ";\n";
    std::cout << "\n";
  }
  return with_stdout_written(exit_code(ExitStatus::kOk));
}

}  // namespace tervok::runner
