/*
 * Gives a test its own PostgreSQL database, made and dropped over short-lived connections to the
 * server's own database, since a database cannot be dropped from a connection to itself.
 */
#include "runner/testing/pg_scratch.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "runner/db/database.h"
#include "runner/db/open.h"

namespace tervok::runner::testing {

const char* pg_server_uri() {
  const char* uri = std::getenv("TERVOK_TEST_PG_URI");
  return uri != nullptr && *uri != '\0' ? uri : nullptr;
}

PgScratch::PgScratch() {
  static std::atomic<int> made{0};
  // The process id separates test processes and the counter separates objects within one. The drop
  // below clears a leftover from an earlier process with the same id.
  name_ = "tervok_scratch_" + std::to_string(getpid()) + "_" + std::to_string(made++);
  const std::string server = pg_server_uri();
  auto admin = open_database(server);
  admin->execute("DROP DATABASE IF EXISTS " + name_);
  admin->execute("CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
  // The server's URI with this database's name in place of its own.
  const std::size_t path = server.find('/', server.find("://") + 3);
  const std::size_t query = server.find('?', path);
  // A server URI ending in /main?a=b becomes one ending in /tervok_scratch_7_0?a=b.
  uri_ = server.substr(0, path) + "/" + name_ +
         (query == std::string::npos ? "" : server.substr(query));
}

PgScratch::~PgScratch() {
  try {
    open_database(pg_server_uri())->execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::cerr << "cannot drop " << name_ << ": " << e.what() << "\n";
  }
}

}  // namespace tervok::runner::testing
