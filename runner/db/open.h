// Opening a database target (connection_target.h) on the back end it
// names: a PostgreSQL URI or keyword/value string on PostgreSQL, anything
// else as a SQLite file path. The one place that knows both back ends:
// everything above the database layer opens through here and sees only
// the Database interface (database.h).
//
// Thread-safety: every function may be called from any thread; each
// connection it returns is then used by one thread at a time.
#ifndef TERVOK_RUNNER_DB_OPEN_H_
#define TERVOK_RUNNER_DB_OPEN_H_

#include <memory>
#include <optional>
#include <string>

#include "runner/db/database.h"
#include "runner/db/workload.h"

namespace tervok::runner {

// Opens `target` for `workload` (workload.h), which tunes the connection
// for what it is used for. `create` (init, and a scratch file just made)
// creates what is missing: SQLite's file, or PostgreSQL's database (through
// the server's maintenance database); a SQLite file that holds no page yet
// gets the runner's page size, one that holds any keeps its own. Throws
// DatabaseError.
std::unique_ptr<Database> open_database(const std::string& target, Workload workload,
                                        bool create = false);

// Opens `target` for statements of any kind (Workload::kGeneral).
inline std::unique_ptr<Database> open_database(const std::string& target, bool create = false) {
  return open_database(target, Workload::kGeneral, create);
}

// Opens `target` for a connection that only reads (Workload::kRead).
inline std::unique_ptr<Database> open_database_to_read(const std::string& target) {
  return open_database(target, Workload::kRead);
}

// The write-ahead log left beside SQLite file `target` once its
// connections are closed: its path when it is there and not empty (its
// commits, durable in it, not yet copied into the file: another program
// has the file open, or the copy failed, a full disk say), else nothing.
// Nothing for PostgreSQL.
std::optional<std::string> log_left_behind(const std::string& target);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_OPEN_H_
