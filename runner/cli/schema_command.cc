// `tervok init --schema`: the statements init runs, for each database kind.
#include <iostream>
#include <utility>

#include "runner/cli/command.h"
#include "runner/status/exit_status.h"
#include "runner/store/schema.h"

namespace tervok::runner {

int print_schema() {
  struct Kind {
    const char* name;
    std::string_view run_order_terms, bytes_type;
  };
  const Kind kinds[] = {{"SQLite", kSqliteRunOrderTerms, "TEXT"},
                        {"PostgreSQL", kPostgresqlRunOrderTerms, "BYTEA"}};
  for (const auto& [name, terms, bytes_type] : kinds) {
    std::cout << "-- " << name << "\n";
    for (const auto& sql : table_statements(terms, bytes_type)) std::cout << sql << ";\n";
    std::cout << "\n";
  }
  return with_stdout_written(exit_code(ExitStatus::kOk));
}

}  // namespace tervok::runner
