// The SQLite backend: one sqlite3 connection per Database.
#include <sqlite3.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "runner/database.h"

namespace tervok::runner {

namespace {

// How long a statement waits for another connection's lock before it fails:
// 10 s, or the milliseconds that TERVOK_BUSY_TIMEOUT_MS gives (a whole number
// from 0 to one hour; anything else keeps the 10 s).
int busy_timeout_ms() {
  constexpr int kDefaultMs = 10000;
  const char* text = std::getenv("TERVOK_BUSY_TIMEOUT_MS");
  if (!text) return kDefaultMs;
  int ms = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, ms);
  // The whole text must be a number: "500" is taken, while "500ms", "-1" and "3600001" keep the
  // default. A number too large for an int sets ec.
  if (ec != std::errc() || stop != end || stop == text || ms < 0 || ms > 3600000) {
    return kDefaultMs;
  }
  return ms;
}

// Owns a prepared statement and finalizes it when destroyed. It has to go before its connection
// does, since sqlite3_close() refuses to close while a statement is open.
class SqliteRows final : public Rows {
 public:
  SqliteRows(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteRows() override { sqlite3_finalize(stmt_); }

  // The first call is what starts the statement, so an error in running it, such as a lock held
  // too long, is thrown here and not by query().
  bool next() override {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError("the database could not read the rows", sqlite3_errmsg(db_));
  }
  int column_count() const override { return sqlite3_column_count(stmt_); }
  std::string column_name(int column) const override {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
  }
  // A text value is a view of SQLite's own memory, good only until the next step or the end of
  // these rows; a caller that keeps it must copy it.
  Value value(int column) const override {
    Value v;
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        v.type = ValueType::kInteger;
        v.integer = sqlite3_column_int64(stmt_, column);
        break;
      case SQLITE_FLOAT:
        v.type = ValueType::kReal;
        v.real = sqlite3_column_double(stmt_, column);
        break;
      default: {  // TEXT, and a BLOB read as its bytes
        v.type = ValueType::kText;
        // The text is asked for before its size, because the call may convert the value and the
        // size must be that of the result. A BLOB of no bytes gives a null pointer, read as size
        // 0.
        const auto* text = sqlite3_column_text(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        v.text = std::string_view(reinterpret_cast<const char*>(text), text ? size : 0);
      }
    }
    return v;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(const std::string& path, bool create) : path_(path) {
    // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
    // once. Without `create`, a missing file is an error.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still gives a handle, which holds the message and has to be closed.
      // The message is copied first because it belongs to the handle.
      const std::string backend = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError("cannot open the database " + path + ": " + backend, backend);
    }
    // Set before the first query, so that the check below waits for a lock as well.
    sqlite3_busy_timeout(db_, busy_timeout_ms());
    sqlite3_extended_result_codes(db_, 1);
    // A file that is not a database opens fine and fails on first use: find
    // out now, with a message that names the file.
    try {
      query("SELECT count(*) FROM sqlite_master", {})->next();
    } catch (const DatabaseError& e) {
      // The destructor does not run when a constructor throws, so the connection is closed by
      // hand. The check's statement is already finalized by the unwinding.
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError("cannot use the database " + path + ": " + e.backend_message(),
                          e.backend_message());
    }
  }
  ~SqliteDatabase() override { sqlite3_close(db_); }

  std::string_view kind() const override { return "sqlite"; }

  void execute(std::string_view sql, const std::vector<Param>& params) override {
    auto rows = query(sql, params);
    // A statement does its work only as it is stepped, so even one without rows, such as an
    // INSERT, has to be run to its end.
    while (rows->next()) {
    }
  }

  std::unique_ptr<Rows> query(std::string_view sql,
                              const std::vector<Param>& params) override {
    sqlite3_stmt* stmt = prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1. It takes $1 as a name and numbers names by first
      // appearance, so the SQL has to mention $1 before $2.
      const int index = static_cast<int>(i + 1);
      if (params[i].is_null) {
        sqlite3_bind_null(stmt, index);
      } else if (params[i].is_real) {
        sqlite3_bind_double(stmt, index, params[i].real);
      } else {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so `params` may be a temporary that
        // is gone before the rows are read, as in table_exists().
        sqlite3_bind_text(stmt, index, params[i].text.data(),
                          static_cast<int>(params[i].text.size()), SQLITE_TRANSIENT);
      }
    }
    return std::make_unique<SqliteRows>(db_, stmt);
  }

  std::unique_ptr<Rows> query_text(const std::string& sql) override {
    return std::make_unique<SqliteRows>(db_, prepare(sql));
  }

  std::string quote_literal(std::string_view value) override {
    const std::string text(value);
    // %Q adds the outer quotes and doubles those inside: it's becomes 'it''s'. The result is
    // SQLite's memory, hence sqlite3_free().
    char* quoted = sqlite3_mprintf("%Q", text.c_str());
    if (!quoted) throw DatabaseError("out of memory quoting a value", "");
    std::string result(quoted);
    sqlite3_free(quoted);
    return result;
  }

  bool table_exists(std::string_view name) override {
    auto rows = query(
        "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') "
        "AND name = $1 COLLATE NOCASE",
        {std::string(name)});
    return rows->next();
  }

  // Names come back in upper case, whatever the table's own spelling. A table that does not exist
  // gives an empty list, not an error.
  std::vector<std::string> table_columns(std::string_view name) override {
    std::vector<std::string> columns;
    auto rows = query("SELECT name FROM pragma_table_info($1)", {std::string(name)});
    while (rows->next()) {
      std::string column(rows->value(0).text);
      for (char& c : column) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      columns.push_back(std::move(column));
    }
    return columns;
  }

  std::string byte_order(std::string_view column) const override {
    return std::string(column) + " COLLATE BINARY";
  }

 private:
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
      throw DatabaseError("the database refused a statement", sqlite3_errmsg(db_));
    }
    // SQL of blanks or comments alone prepares without an error but yields no statement.
    if (!stmt) throw DatabaseError("the database was given an empty statement", "");
    return stmt;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, bool create) {
  return std::make_unique<SqliteDatabase>(path, create);
}

}  // namespace tervok::runner
