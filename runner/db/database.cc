/*
 * Holds the behaviour backends inherit unless they override it, and the worker's read transaction.
 * The defaults for bulk copies and statements sent ahead throw, so callers ask writes_in_bulk() or
 * batches_reads() first.
 */
#include "runner/db/database.h"

namespace tervok::runner {

bool Rows::columns_named(const std::vector<std::string>& names) const {
  if (static_cast<std::size_t>(column_count()) != names.size()) return false;
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (column_name(static_cast<int>(c)) != names[c]) return false;
  }
  return true;
}

std::string Database::lock_holders(std::string_view) { return ""; }

std::unique_ptr<RowCopy> Database::copy_into(std::string_view,
                                             std::span<const std::string_view>) {
  throw DatabaseError("this database copies no rows", "");
}

std::string Database::column_type(std::string_view, std::string_view) {
  throw DatabaseError("this database names no column types for arrays", "");
}

void Database::send_ahead(std::string_view, const std::vector<Param>&) {
  throw DatabaseError("this database sends no statement ahead", "");
}

std::unique_ptr<Rows> Database::take_ahead() {
  throw DatabaseError("this database sends no statement ahead", "");
}

// If BEGIN throws, the object was never constructed, so its destructor sends no COMMIT.
WorkerReads::WorkerReads(Database& db) : db_(db.holds_read_snapshot() ? &db : nullptr) {
  if (db_) db_->execute("BEGIN");
}

WorkerReads::~WorkerReads() {
  // An exception leaving a destructor would end the process, so it is dropped here.
  try {
    if (db_) db_->execute("COMMIT");
  } catch (const std::exception&) {
  }
}

}  // namespace tervok::runner
