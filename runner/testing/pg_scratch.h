// A database of its own on the PostgreSQL test server that
// TERVOK_TEST_PG_URI names, for end-to-end tests that run on both
// databases.
//
// Not thread-safe: each test uses its own objects from one thread.
#ifndef TERVOK_RUNNER_TESTING_PG_SCRATCH_H_
#define TERVOK_RUNNER_TESTING_PG_SCRATCH_H_

#include <string>

namespace tervok::runner::testing {

// Returns TERVOK_TEST_PG_URI, or null when it is unset or empty.
const char* pg_server_uri();

// A fresh database on the test server, dropped (connections and all) when
// destroyed. REQUIRES: pg_server_uri() is set, and its user may create
// databases. Throws DatabaseError when it cannot be made.
class PgScratch {
 public:
  PgScratch();
  ~PgScratch();
  PgScratch(const PgScratch&) = delete;
  PgScratch& operator=(const PgScratch&) = delete;

  // The URI of the database: the server's, naming it.
  const std::string& uri() const { return uri_; }

 private:
  std::string name_, uri_;
};

}  // namespace tervok::runner::testing

#endif  // TERVOK_RUNNER_TESTING_PG_SCRATCH_H_
