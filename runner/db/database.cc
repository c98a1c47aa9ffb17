#include "runner/db/database.h"

namespace tervok::runner {

namespace {

std::unique_ptr<Database> open_target(const std::string& target, bool create,
                                      bool read_only_fallback) {
  if (target_kind(target) == TargetKind::kSqliteFile) {
    return open_sqlite(target, create, read_only_fallback);
  }
  return open_postgresql(libpq_target(target), create);
}

}  // namespace

std::unique_ptr<Database> open_database(const std::string& target, bool create) {
  return open_target(target, create, /*read_only_fallback=*/false);
}

WorkerReads::WorkerReads(Database& db) : db_(db.holds_read_snapshot() ? &db : nullptr) {
  if (db_) db_->execute("BEGIN");
}

WorkerReads::~WorkerReads() {
  try {
    if (db_) db_->execute("COMMIT");
  } catch (const std::exception&) {
  }
}

std::unique_ptr<Database> open_database_to_read(const std::string& target) {
  return open_target(target, /*create=*/false, /*read_only_fallback=*/true);
}

}  // namespace tervok::runner
