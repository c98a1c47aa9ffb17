#include "runner/db/database.h"

namespace tervok::runner {

namespace {
bool is_postgresql_uri(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}
}  // namespace

std::unique_ptr<Database> open_database(const std::string& target, bool create) {
  if (is_postgresql_uri(target)) return open_postgresql(target);
  return open_sqlite(target, create);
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

std::string redacted(const std::string& target) {
  if (!is_postgresql_uri(target)) return target;
  std::string shown = target;
  const std::size_t start = shown.find("://") + 3;
  // postgresql://user:password@host/... : hide what stands between the
  // user's ':' and the '@' that ends the user part. That '@' is the last
  // one before the path, so that a password holding a bare '@' is hidden
  // whole.
  const std::size_t path = shown.find('/', start);
  const std::size_t at = shown.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = shown.find(':', start);
    if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // ...?host=...&password=secret : hide the value of every password
  // parameter.
  std::size_t param = shown.find('?', start);
  while (param != std::string::npos) {
    ++param;
    const std::size_t end = shown.find('&', param);
    if (shown.compare(param, 9, "password=") == 0) {
      const std::size_t value = param + 9;
      shown.replace(value, (end == std::string::npos ? shown.size() : end) - value, "***");
    }
    param = shown.find('&', param);
  }
  return shown;
}

}  // namespace tervok::runner
