// The PostgreSQL back end: a Database on one libpq connection
// (postgres_database.cc). Only the opening of a target (runner/db/open.cc)
// and this back end's own tests include this header.
//
// Thread-safety: open_postgresql may be called from any thread; each
// connection is used by one thread at a time.
#ifndef TERVOK_RUNNER_DB_POSTGRES_POSTGRES_DATABASE_H_
#define TERVOK_RUNNER_DB_POSTGRES_POSTGRES_DATABASE_H_

#include <memory>
#include <string>

#include "runner/db/database.h"

namespace tervok::runner {

// Connects to `target` in libpq's form (libpq_target()); `create` as for
// open_database(). Every workload is the same to it: the server keeps the
// caches, logs and journals that SQLite tunes per connection. Throws
// DatabaseError.
std::unique_ptr<Database> open_postgresql(const std::string& target, bool create = false);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_POSTGRES_POSTGRES_DATABASE_H_
