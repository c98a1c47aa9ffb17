// The SQLite back end: a Database on one sqlite3 connection to a file
// (sqlite_database.cc), tuned at open for its workload. Only the opening
// of a target (runner/db/open.cc) and this back end's own tests include
// this header.
//
// Thread-safety: open_sqlite may be called from any thread; each
// connection is used by one thread at a time.
#ifndef TERVOK_RUNNER_DB_SQLITE_SQLITE_DATABASE_H_
#define TERVOK_RUNNER_DB_SQLITE_SQLITE_DATABASE_H_

#include <memory>
#include <optional>
#include <string>

#include "runner/db/database.h"
#include "runner/db/workload.h"

namespace tervok::runner {

// Opens SQLite file `path` for `workload` (workload.h); `create` as for
// open_database(). Throws DatabaseError naming the file.
std::unique_ptr<Database> open_sqlite(const std::string& path, Workload workload,
                                      bool create = false);

// The write-ahead log left beside SQLite file `path` (log_left_behind()).
std::optional<std::string> sqlite_log_left_behind(const std::string& path);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_SQLITE_SQLITE_DATABASE_H_
