/*
 * Chooses the backend from the trimmed target and passes that same trimmed text on.
 */
#include "runner/db/open.h"

#include "runner/db/connection_target.h"
#include "runner/db/postgres/postgres_database.h"
#include "runner/db/sqlite/sqlite_database.h"

namespace tervok::runner {

std::unique_ptr<Database> open_database(const std::string& given, Workload workload,
                                        bool create) {
  const std::string target = trimmed_target(given);
  // A malformed keyword string makes target_kind() throw here, before a SQLite file could be
  // created under that name.
  if (target_kind(target) == TargetKind::kSqliteFile) return open_sqlite(target, workload, create);
  // The workload tunes SQLite only; it is not passed on here.
  return open_postgresql(libpq_target(target), create);
}

std::optional<std::string> log_left_behind(const std::string& given) {
  const std::string target = trimmed_target(given);
  if (target_kind(target) != TargetKind::kSqliteFile) return std::nullopt;
  return sqlite_log_left_behind(target);
}

}  // namespace tervok::runner
