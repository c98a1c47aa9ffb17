// `tervok init --schema`: the statements init runs, for each database kind.
#include <iostream>

#include "runner/cli/command.h"
#include "runner/pipeline/payroll_run.h"
#include "runner/store/schema.h"

namespace tervok::runner {

int print_schema() {
  for (const char* kind : {"sqlite", "postgresql"}) {
    std::cout << "-- " << (std::string_view(kind) == "sqlite" ? "SQLite" : "PostgreSQL") << "\n";
    for (const auto& sql : table_statements(kind)) std::cout << sql << ";\n";
    std::cout << "\n";
  }
  return kExitOk;
}

}  // namespace tervok::runner
