// The SQLite backend: one sqlite3 connection per Database, which keeps the
// statements it has prepared and reuses each once its rows are done (reset
// and bound afresh), so that the statements a payroll run repeats for every
// loan are prepared once per connection.
#include <sqlite3.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "common/text.h"
#include "runner/db/sqlite/sqlite_database.h"
#include "runner/db/statement_shape.h"
#include "runner/db/sqlite/write_back_vfs.h"

namespace tervok::runner {

namespace {

// The most statements a connection keeps prepared. The runner uses a
// handful; past the limit the idle ones are dropped.
constexpr std::size_t kMaxCachedStatements = 64;

// How much of the file a connection maps into memory: reads of mapped pages
// are plain memory reads instead of a system call and a copy per page.
// SQLite caps it at its build's limit and maps nothing where the platform
// cannot; writes still go through the file.
constexpr long long kMmapBytes = 1LL << 30;

// The page size of a database file the runner makes: measured at 1M loans
// against SQLite's default 4 KiB and 64 KiB (bench/README.md), 16 KiB
// pages save and close faster (the close by about a sixth), and runs and
// reports no slower. A file that holds anything keeps its own.
constexpr int kNewFilePageSize = 16384;

// The page cache of a connection, in KiB: the database file's size, so that
// a run reads each page it keeps needing once, within the default 2 MiB and
// 64 MiB. The memory is taken only as pages are read.
long long page_cache_kib(const std::string& path) {
  constexpr long long kMinKib = 2048, kMaxKib = 64 * 1024;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kMinKib;
  return std::clamp<long long>(static_cast<long long>(st.st_size) / 1024, kMinKib, kMaxKib);
}

// The page cache of a save's connection (Workload::kSave), in KiB. It
// appends rows: its changed pages go to the write-ahead log as the cache
// fills, and what it reads again is mostly the last pages of the table and
// its key, so that a small cache costs no time and keeps memory flat
// however many loans are saved.
constexpr long kSavingCacheKib = 8 * 1024;

// The words an INSERT of a workload that rolls back on any failure begins
// with in place of "INSERT INTO " (Workload::kSave, kClose): a failed
// insert then ends the whole transaction, as every failed statement does on
// PostgreSQL, so that SQLite keeps nothing to undo that statement alone
// (its statement journal: a copy of each page the statement changes, made
// before it changes it).
constexpr std::string_view kInsertInto = "INSERT INTO ";
constexpr std::string_view kInsertEndingTransaction = "INSERT OR ROLLBACK INTO ";

// A prepared statement, shared by the connection's cache and the rows that
// read it. The last owner finalizes it.
struct Statement {
  explicit Statement(sqlite3_stmt* s) : stmt(s) {}
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* stmt;
  // The column names last found equal to a caller's (columns_named), and
  // the statement's count of preparations again then: its columns change
  // only when it is prepared again.
  std::vector<std::string> named;
  int named_at_reprepare = -1;
  // Texts bound in place (SQLITE_STATIC) by query_text, owned here for as
  // long as the statement may read them; rebound only once its rows end.
  std::vector<std::string> texts;
  bool cached = false;  // in the cache: reset, not finalized, when its rows end
  bool busy = false;    // rows are reading it
};

// `value` as a Value: a BLOB as a text of its bytes.
Value value_of(sqlite3_value* value) {
  Value v;
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      break;
    case SQLITE_INTEGER:
      v.type = ValueType::kInteger;
      v.integer = sqlite3_value_int64(value);
      break;
    case SQLITE_FLOAT:
      v.type = ValueType::kReal;
      v.real = sqlite3_value_double(value);
      break;
    default: {  // TEXT, and a BLOB read as its bytes
      v.type = ValueType::kText;
      const auto* text = sqlite3_value_text(value);
      const int size = sqlite3_value_bytes(value);
      v.text = std::string_view(reinterpret_cast<const char*>(text), text ? size : 0);
    }
  }
  return v;
}

// What a failed step of `stmt` (result code `rc`) did not do, for its
// message: a statement that writes (COMMIT among them) is not said to have
// failed to read, and a full disk says which disks it may be.
std::string step_failure(sqlite3_stmt* stmt, int rc) {
  const std::string_view sql = sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "";
  const bool ends_transaction = sql.substr(0, 6) == "COMMIT" || sql.substr(0, 3) == "END";
  std::string what = sqlite3_stmt_readonly(stmt) && !ends_transaction
                         ? "the database could not read the rows"
                         : "the database could not write";
  if ((rc & 0xff) == SQLITE_FULL) {
    const char* tmpdir = std::getenv("TMPDIR");
    what += " (a disk is full: the one of the database file and its log beside it, or that of "
            "SQLite's temporary files, " +
            std::string(tmpdir && *tmpdir ? tmpdir : "/var/tmp or /tmp") + ")";
  }
  return what;
}

class SqliteRows final : public Rows {
 public:
  SqliteRows(sqlite3* db, std::shared_ptr<Statement> statement)
      : db_(db), statement_(std::move(statement)), stmt_(statement_->stmt) {}
  ~SqliteRows() override {
    // A cached statement goes back to the cache as a fresh one would be:
    // reset (which ends its read of the database) and with no values bound.
    if (statement_->cached) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      statement_->busy = false;
    }
  }

  bool next() override {
    int rc;
    if (first_step_done_ && first_step_ != kNoStep) {
      rc = first_step_;
      first_step_ = kNoStep;
    } else {
      rc = sqlite3_step(stmt_);
      first_step_done_ = true;
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) step_error_ = sqlite3_errmsg(db_);
    }
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError(step_failure(stmt_, rc), step_error_);
  }
  int column_count() const override {
    take_first_step();
    return sqlite3_column_count(stmt_);
  }
  std::string column_name(int column) const override {
    take_first_step();
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
  }
  // Asks SQLite for the names only when the statement was prepared again
  // since they were last found equal, or other names are asked about.
  bool columns_named(const std::vector<std::string>& names) const override {
    take_first_step();  // a step may prepare the statement again
    const int reprepares = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (statement_->named_at_reprepare == reprepares && statement_->named == names) return true;
    if (static_cast<std::size_t>(sqlite3_column_count(stmt_)) != names.size()) return false;
    for (std::size_t c = 0; c < names.size(); ++c) {
      const char* name = sqlite3_column_name(stmt_, static_cast<int>(c));
      if (names[c] != std::string_view(name ? name : "")) return false;
    }
    statement_->named = names;
    statement_->named_at_reprepare = reprepares;
    return true;
  }
  // Reads the column's value object once and the value from it: the
  // connection is opened without a mutex (SQLITE_OPEN_NOMUTEX), where such
  // an object may be read directly, and each sqlite3_column_* call would
  // look the column up again.
  Value value(int column) const override { return value_of(sqlite3_column_value(stmt_, column)); }

 private:
  static constexpr int kNoStep = -1;

  // Until its first step a statement shows the columns it was prepared
  // with; the step prepares it again when the schema has changed since (a
  // reused statement may be old). So the columns are told only once the
  // first step is taken; its outcome waits for next().
  void take_first_step() const {
    if (first_step_done_) return;
    first_step_ = sqlite3_step(stmt_);
    first_step_done_ = true;
    if (first_step_ != SQLITE_ROW && first_step_ != SQLITE_DONE) {
      step_error_ = sqlite3_errmsg(db_);
    }
  }

  sqlite3* db_;
  std::shared_ptr<Statement> statement_;
  sqlite3_stmt* stmt_;
  mutable bool first_step_done_ = false;
  mutable int first_step_ = kNoStep;  // taken early, not yet given to next()
  mutable std::string step_error_;
};

// A connection's prepared statements by their text.
using StatementCache = std::map<std::string, std::shared_ptr<Statement>, std::less<>>;

class SqliteDatabase final : public Database {
 public:
  // Opens `path` read-write (`create`: creating a missing file) and tunes
  // the connection for `workload`. For Workload::kRead, a file that this
  // user can only read is opened read-only, or as immutable when its
  // write-ahead log cannot be set up (its folder is not writable) and no
  // log file waits beside it. Throws DatabaseError naming the file.
  SqliteDatabase(const std::string& path, Workload workload, bool create) : path_(path) {
    const int write = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const std::optional<DatabaseError> failed = try_open(path, write);
    if (!failed) {
      try {
        if (create) size_pages_if_new();
        tune_for(workload);
      } catch (...) {
        cache_.clear();
        sqlite3_close_v2(db_);
        throw;
      }
      return;
    }
    if (workload == Workload::kRead) {
      if (!try_open(path, SQLITE_OPEN_READONLY)) return;
      const std::string wal = path + "-wal";
      if (access(wal.c_str(), F_OK) != 0 &&
          !try_open(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)) {
        return;
      }
    }
    throw *failed;
  }
  // Rows still being read keep their statement, and the connection with it
  // (close_v2), until they are dropped.
  // A connection that left its checkpoint to its close (checkpoint_at_close)
  // checks the log after it: see checkpoint_left_log().
  ~SqliteDatabase() override {
    cache_.clear();
    std::string file, log;
    if (checkpoint_at_close_) {
      try {
        const sqlite3_filename name = sqlite3_db_filename(db_, "main");
        if (name && *name) {
          file = name;
          log = sqlite3_filename_wal(name);
        }
      } catch (...) {
        log.clear();  // no memory for the names: no checkpoint after the close
      }
    }
    sqlite3_close_v2(db_);
    if (!log.empty()) checkpoint_left_log(file, log);
  }

  bool holds_read_snapshot() const override { return true; }
  bool batches_reads() const override { return false; }
  std::string_view begin_write() const override { return "BEGIN IMMEDIATE"; }
  bool write_excludes_writers() const override { return true; }
  void lock_for_transaction(int64_t) override {}
  bool needs_write_ahead_log() const override { return true; }
  bool keeps_bytes_in_text() const override { return true; }
  std::string_view run_order_index_terms() const override {
    return kSqliteRunOrderTerms;
  }

  // The statement runs to its end within the call, while `params` live, so
  // that its texts are bound without a copy.
  void execute(std::string_view sql, const std::vector<Param>& params) override {
    std::shared_ptr<Statement> statement = cached_statement(sql);
    bind(statement->stmt, params, SQLITE_STATIC);
    SqliteRows rows(db_, std::move(statement));
    while (rows.next()) {
    }
  }

  std::unique_ptr<Rows> query(std::string_view sql,
                              const std::vector<Param>& params) override {
    std::shared_ptr<Statement> statement = cached_statement(sql);
    bind(statement->stmt, params, SQLITE_TRANSIENT);
    return std::make_unique<SqliteRows>(db_, std::move(statement));
  }

  // The ledger statement differs from loan to loan only in its literals: its
  // shape, with the literals bound as text parameters, reads the same rows
  // and is prepared once (statement_shape.h). Where no shape applies, or the
  // shape does not prepare, the statement runs as it is.
  std::unique_ptr<Rows> query_text(const std::string& sql) override {
    const StatementShape* shape = shapes_.shape_of(sql);
    if (shape && shapes_read_alike()) {
      std::shared_ptr<Statement> statement;
      try {
        statement = cached_statement(shape->text);
      } catch (const DatabaseError&) {
      }
      if (statement && sqlite3_bind_parameter_count(statement->stmt) ==
                           static_cast<int>(shape->literals.size())) {
        // Copied into the statement's own texts (their room kept from loan
        // to loan) and bound in place: no copy and free inside SQLite.
        statement->texts.resize(shape->literals.size());
        for (std::size_t i = 0; i < shape->literals.size(); ++i) {
          std::string& text = statement->texts[i];
          text.assign(shape->literals[i]);
          sqlite3_bind_text(statement->stmt, static_cast<int>(i + 1), text.c_str(),
                            static_cast<int>(text.size()), SQLITE_STATIC);
        }
        return std::make_unique<SqliteRows>(db_, std::move(statement));
      }
    }
    return std::make_unique<SqliteRows>(db_, std::make_shared<Statement>(prepare(sql)));
  }

  // As SQLite's own %Q writes it: in single quotes, each one inside
  // doubled, up to the first NUL. (Once a loan: made here, without
  // SQLite's formatting and its copies.)
  std::string quote_literal(std::string_view value) override {
    value = value.substr(0, value.find('\0'));
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    // Whole runs between quotes at a time: a code rarely holds one.
    for (std::size_t quote; (quote = value.find('\'')) != std::string_view::npos;) {
      quoted.append(value.substr(0, quote + 1)).push_back('\'');
      value.remove_prefix(quote + 1);
    }
    quoted.append(value).push_back('\'');
    return quoted;
  }

  bool table_exists(std::string_view name) override {
    auto rows = query(
        "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') "
        "AND name = $1 COLLATE NOCASE",
        {std::string(name)});
    return rows->next();
  }

  bool index_exists(std::string_view name) override {
    auto rows = query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = $1 COLLATE NOCASE",
                      {std::string(name)});
    return rows->next();
  }

  std::optional<int64_t> change_version() override {
    auto rows = query("PRAGMA data_version", {});
    if (!rows->next()) throw DatabaseError("the database gave no data_version", "");
    return rows->value(0).integer;
  }

  std::optional<std::string> row_address(std::string_view name) override {
    {
      auto rows = query(
          "SELECT 1 FROM pragma_table_list WHERE schema = 'main' AND name = $1 COLLATE NOCASE "
          "AND type = 'table' AND wr = 0",
          {std::string(name)});
      if (!rows->next()) return std::nullopt;
    }
    const std::vector<std::string> columns = table_columns(name);
    for (const char* alias : {"ROWID", "_ROWID_", "OID"}) {
      if (std::find(columns.begin(), columns.end(), alias) == columns.end()) return alias;
    }
    return std::nullopt;
  }

  std::vector<std::string> table_columns(std::string_view name) override {
    std::vector<std::string> columns;
    auto rows = query("SELECT name FROM pragma_table_info($1)", {std::string(name)});
    while (rows->next()) {
      columns.push_back(ascii_upper(rows->value(0).text));
    }
    return columns;
  }

  bool has_unique_key(std::string_view name, const std::vector<std::string>& columns) override {
    std::vector<std::string> indexes;
    {
      auto rows = query(
          "SELECT name FROM pragma_index_list($1) WHERE \"unique\" = 1 AND partial = 0",
          {std::string(name)});
      while (rows->next()) indexes.emplace_back(rows->value(0).text);
    }
    for (const std::string& index : indexes) {
      // An expression's column has no name: such an index proves nothing.
      // (SQLite numbers $N parameters in the order they appear.)
      auto rows = query(
          "SELECT count(*), sum(upper(name) IS NULL OR upper(name) NOT IN (SELECT value FROM "
          "json_each($1))) FROM pragma_index_info($2)",
          {json_names(columns), index});
      if (rows->next() && rows->value(0).integer > 0 && rows->value(1).integer == 0) return true;
    }
    return false;
  }

  std::string byte_order(std::string_view column) const override {
    return std::string(column) + " COLLATE BINARY";
  }

 private:
  // Sets what `workload` needs of this connection (workload.h). Throws
  // DatabaseError.
  void tune_for(Workload workload) {
    switch (workload) {
      case Workload::kGeneral:
      case Workload::kRead:
        return;
      case Workload::kSave:
        checkpoint_at_close();
        // Each insert of many rows keeps the pages it changes in a
        // statement journal until it ends: in memory, a few pages, not a
        // temporary file written through the whole save.
        execute("PRAGMA cache_size = -" + std::to_string(kSavingCacheKib), {});
        execute("PRAGMA temp_store = MEMORY", {});
        inserts_end_transaction_ = true;
        return;
      case Workload::kClose:
        checkpoint_at_close();
        inserts_end_transaction_ = true;
        return;
      case Workload::kScratch:
        execute("PRAGMA synchronous = OFF", {});
        return;
    }
  }

  // Leaves the copying of what this connection commits from the database's
  // write-ahead log into its file to the close of the process's last
  // connection to it, instead of after each commit that leaves a long log:
  // that close holds the file's exclusive lock, under which the copy is
  // written in few large writes (write_back_vfs.h). For a connection that
  // commits one long write and closes after the process's others (a save,
  // a close). Where another process still has the database open when this
  // connection closes, the log is copied then as far as that process's
  // readers allow, as after a commit (checkpoint_left_log()). Best effort:
  // with the automatic checkpoint refused, the connection keeps
  // checkpointing after its commits, as before.
  void checkpoint_at_close() {
    checkpoint_at_close_ =
        sqlite3_exec(db_, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Gives a database that holds no page yet (a file just made, or empty)
  // the runner's page size; its first table then writes pages of that
  // size. A database that holds anything keeps its own. Best effort: a
  // file that refuses it keeps SQLite's default.
  void size_pages_if_new() {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_count", -1, &count, nullptr) != SQLITE_OK) return;
    const bool empty = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) == 0;
    sqlite3_finalize(count);
    if (!empty) return;
    const std::string sql = "PRAGMA page_size = " + std::to_string(kNewFilePageSize);
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // Opens `name` with `flags` and reads from it once: a file that is not a
  // database, or whose log cannot be read, opens fine and fails on first
  // use. Returns the error naming the file on failure (the connection then
  // closed), nothing on success.
  std::optional<DatabaseError> try_open(const std::string& name, int flags) {
    // Through the write-back VFS where there is one: a long write's final
    // syncs then find most pages already written out (write_back_vfs.h).
    const int rc =
        sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, write_back_vfs());
    std::optional<DatabaseError> error;
    if (rc != SQLITE_OK) {
      const std::string backend = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      error.emplace("cannot open the database " + redacted(path_) + ": " + backend, backend);
    } else {
      sqlite3_busy_timeout(db_, busy_timeout_ms());
      sqlite3_extended_result_codes(db_, 1);
      // Best effort: a connection that refuses either still works, as before.
      const std::string tuning = "PRAGMA mmap_size = " + std::to_string(kMmapBytes) +
                                 "; PRAGMA cache_size = -" + std::to_string(page_cache_kib(path_));
      sqlite3_exec(db_, tuning.c_str(), nullptr, nullptr, nullptr);
      try {
        query("SELECT count(*) FROM sqlite_master", {})->next();
      } catch (const DatabaseError& e) {
        error.emplace("cannot use the database " + redacted(path_) + ": " + e.backend_message(),
                      e.backend_message());
      }
    }
    if (error) {
      cache_.clear();
      recent_.fill(cache_.end());
      sqlite3_close(db_);
      db_ = nullptr;
    }
    return error;
  }

  // Called once a connection that left its checkpoint to its close has
  // closed, with the database file's name and its log's. Where that close
  // was the last of the process's connections and no other process had the
  // file open, SQLite copied the log into the file and deleted it. A log
  // still there and not empty means another connection kept that from
  // happening (most often another process's, still open): its committed
  // frames are then copied here, as far as that connection's readers
  // allow, as the automatic checkpoint after the commit would have, by one
  // passive checkpoint on a connection of its own (which waits for no
  // reader or writer). That is made here, at the close, and not by each
  // command: every connection that deferred its checkpoint gets it, at the
  // one place that knows the log's name. Its errors are ignored, as SQLite
  // ignores the automatic checkpoint's: the commits are durable in the log
  // already, and a later checkpoint copies what this one could not.
  static void checkpoint_left_log(const std::string& file, const std::string& log) noexcept {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0 || st.st_size == 0) return;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        write_back_vfs()) == SQLITE_OK) {
      sqlite3_busy_timeout(db, busy_timeout_ms());
      sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }

  // Returns `names` (plain upper-case column names) as a JSON array.
  static std::string json_names(const std::vector<std::string>& names) {
    std::string json = "[";
    for (const std::string& n : names) {
      if (json.size() > 1) json += ",";
      json += "\"" + n + "\"";
    }
    return json + "]";
  }

  // Returns the file: URI that opens `path` as immutable: SQLite then takes
  // no lock and reads no log, which is sound only while nothing writes it.
  static std::string immutable_uri(const std::string& path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        uri += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        uri += hex;
      }
    }
    return uri + "?immutable=1";
  }

  // Binds `params` to $1, $2, ... of `stmt`; texts with `text_lifetime`
  // (SQLITE_STATIC only when the texts outlive every step).
  static void bind(sqlite3_stmt* stmt, const std::vector<Param>& params,
                   sqlite3_destructor_type text_lifetime) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (params[i].is_null) {
        sqlite3_bind_null(stmt, index);
      } else if (params[i].is_real) {
        sqlite3_bind_double(stmt, index, params[i].real);
      } else if (params[i].is_integer) {
        sqlite3_bind_int64(stmt, index, params[i].whole);
      } else if (params[i].is_bytes) {
        sqlite3_bind_blob(stmt, index, params[i].text.data(),
                          static_cast<int>(params[i].text.size()), text_lifetime);
      } else {
        sqlite3_bind_text(stmt, index, params[i].text.data(),
                          static_cast<int>(params[i].text.size()), text_lifetime);
      }
    }
  }

  // Prepares `sql`; on a connection whose inserts end the transaction on
  // failure (tune_for()), an INSERT INTO as INSERT OR ROLLBACK INTO.
  sqlite3_stmt* prepare(std::string_view sql) {
    std::string ending;
    if (inserts_end_transaction_ && sql.starts_with(kInsertInto)) {
      ending.reserve(kInsertEndingTransaction.size() + sql.size() - kInsertInto.size());
      ending.append(kInsertEndingTransaction).append(sql.substr(kInsertInto.size()));
      sql = ending;
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
      throw DatabaseError("the database refused a statement", sqlite3_errmsg(db_));
    }
    if (!stmt) throw DatabaseError("the database was given an empty statement", "");
    return stmt;
  }

  // Returns the prepared statement of `sql`, ready to bind and marked busy:
  // the cached one when no rows are reading it, otherwise a new one (kept
  // in the cache when `sql` is not there yet). Throws DatabaseError.
  std::shared_ptr<Statement> cached_statement(std::string_view sql) {
    const auto found = find_cached(sql);
    if (found != cache_.end() && !found->second->busy) {
      found->second->busy = true;
      return found->second;
    }
    auto statement = std::make_shared<Statement>(prepare(sql));
    statement->busy = true;
    if (found == cache_.end()) {
      if (cache_.size() >= kMaxCachedStatements) {
        std::erase_if(cache_, [](const auto& entry) { return !entry.second->busy; });
        recent_.fill(cache_.end());
      }
      if (cache_.size() < kMaxCachedStatements) {
        statement->cached = true;
        cache_.emplace(std::string(sql), statement);
      }
    }
    return statement;
  }

  // Returns the cache's entry of `sql`, or end(): one of the last two found
  // when it is one of them (a run's worker alternates between its ledger
  // statement and its balance read), without a search of the cache.
  StatementCache::iterator find_cached(std::string_view sql) {
    for (const StatementCache::iterator& r : recent_) {
      if (r != cache_.end() && r->first == sql) return r;
    }
    const auto found = cache_.find(sql);
    if (found != cache_.end()) recent_ = {found, recent_[0]};
    return found;
  }

  // A literal and a parameter can lead the planner to different indexes
  // only through an index that holds a condition of its own (a partial
  // index on REFERENCIA = 'x' may serve "= 'x'" and not "= ?"), and a
  // different index may return rows of equal sort keys in another order.
  // With no partial index and no comparison in an indexed expression, both
  // forms read the same rows in the same order. Checked once per
  // connection.
  bool shapes_read_alike() {
    if (shapes_read_alike_ < 0) {
      shapes_read_alike_ = 0;
      try {
        auto rows = query(
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' "
            "AND (sql LIKE '%WHERE%' OR sql LIKE '%=%')",
            {});
        if (rows->next() && rows->value(0).integer == 0) shapes_read_alike_ = 1;
      } catch (const DatabaseError&) {
      }
    }
    return shapes_read_alike_ == 1;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  // Prepared statements by their text, each reused once its rows are done.
  StatementCache cache_;
  // The entries find_cached() found last, most recent first, or end().
  std::array<StatementCache::iterator, 2> recent_{cache_.end(), cache_.end()};
  int shapes_read_alike_ = -1;  // unknown, no, yes
  ShapeCache shapes_;  // the last pass-through statement's shape
  bool checkpoint_at_close_ = false;  // the automatic checkpoint is off (checkpoint_at_close)
  bool inserts_end_transaction_ = false;  // INSERT INTO prepared as INSERT OR ROLLBACK INTO
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, Workload workload, bool create) {
  // SQLite counts every allocation of every connection under one process-
  // wide lock, for statistics the runner never reads; with a connection per
  // worker thread that lock is where the threads queue. Turned off before
  // the library starts up (it refuses once started: then the count stays).
  static const bool memory_statistics_off = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)memory_statistics_off;
  return std::make_unique<SqliteDatabase>(path, workload, create);
}

std::optional<std::string> sqlite_log_left_behind(const std::string& path) {
  const std::string log = path + "-wal";
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  if (ec || size == 0) return std::nullopt;
  return log;
}

}  // namespace tervok::runner
