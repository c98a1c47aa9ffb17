// `tervok init --schema`: the statements init runs, for each database kind.
#include <iostream>
#include <utility>

#include "runner/cli/command.h"
#include "runner/status/exit_status.h"
#include "runner/store/schema.h"

namespace tervok::runner {

// Prints the same set of table statements once for SQLite and once for PostgreSQL, each filled in
// with that database's own terms, under a heading that SQL reads as a comment. No database is
// opened, and the exit status is settled last, after all output.
int print_schema() {
  struct Kind {
    const char* name;
    std::string_view run_order_terms, bytes_type, rewritten_options;
  };
  const Kind kinds[] = {
      {"SQLite", kSqliteRunOrderTerms, "TEXT", ""},
      {"PostgreSQL", kPostgresqlRunOrderTerms, "BYTEA", kPostgresqlRewrittenTableOptions}};
  for (const auto& [name, terms, bytes_type, options] : kinds) {
    std::cout << "-- " << name << "\n";
    for (const auto& sql : table_statements(terms, bytes_type, options)) {
      std::cout << sql << ";\n";
    }
    std::cout << "\n";
  }
  return with_stdout_written(exit_code(ExitStatus::kOk));
}

}  // namespace tervok::runner
