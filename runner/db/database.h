// The runner's view of a SQL database: SQLite (a file path) or PostgreSQL
// (a URI or libpq keyword/value string), behind one small interface.
//
// A Database is one connection, opened through open.h for what it is used
// for (workload.h), which tunes it there. It is used by one thread at a
// time; each worker thread of a run opens its own. Statements take positional
// parameters written $1, $2, ... in the SQL (both backends accept that
// form), so that no value is ever spliced into a statement's text. A
// parameter is a text, or a real that is bound as a real (never through a
// decimal text, so that it is stored bit for bit).
//
// Values come back typed: SQL NULL, a 64-bit integer, a 64-bit real or a
// text. A backend that only speaks text (PostgreSQL's text results) reports
// integer and real columns by their declared type, parsed exactly; a
// PostgreSQL NUMERIC beyond a 64-bit real's range comes back as its text,
// which the payroll's readers refuse naming the table, row and field.
//
// Errors: every call that fails throws DatabaseError, whose what() is the
// runner's message and whose backend_message() is the database's own text.
// Messages never show a password.
#ifndef TERVOK_RUNNER_DB_DATABASE_H_
#define TERVOK_RUNNER_DB_DATABASE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/connection_target.h"

namespace tervok::runner {

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, std::string backend_message,
                bool gave_up_waiting = false)
      : std::runtime_error(message),
        backend_(std::move(backend_message)),
        gave_up_waiting_(gave_up_waiting) {}
  const std::string& backend_message() const noexcept { return backend_; }
  // True when the statement gave up waiting for another session's lock
  // (busy_timeout_ms()); what() then says so.
  bool gave_up_waiting() const noexcept { return gave_up_waiting_; }

 private:
  std::string backend_;
  bool gave_up_waiting_ = false;
};

enum class ValueType { kNull, kInteger, kReal, kText };

// A statement parameter: a text, a real, a whole number (Param::integer()),
// bytes (Param::bytes(), only where Database::keeps_bytes_in_text()) or
// SQL NULL (Param::null()).
struct Param {
  Param(std::string t) : text(std::move(t)) {}
  Param(const char* t) : text(t) {}
  Param(double r) : is_real(true), real(r) {}
  static Param null() {
    Param p("");
    p.is_null = true;
    return p;
  }
  // A whole number: bound as one where the backend binds numbers (SQLite),
  // otherwise as its decimal text (`text`), which the server reads as the
  // column's type.
  static Param integer(int64_t n) {
    Param p(std::to_string(n));
    p.is_integer = true;
    p.whole = n;
    return p;
  }
  // Bytes of any value, kept as they are in a text column.
  static Param bytes(std::string b) {
    Param p(std::move(b));
    p.is_bytes = true;
    return p;
  }
  std::string text;  // the text, or the bytes
  bool is_bytes = false;
  bool is_real = false;
  bool is_null = false;
  bool is_integer = false;
  double real = 0;
  int64_t whole = 0;
};

// One value of a row. `text` is valid until the row cursor moves on.
struct Value {
  ValueType type = ValueType::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// Returns `v` as a number when it is one (a real or an integer), else 0.
inline double number_or_zero(const Value& v) {
  return v.type == ValueType::kReal      ? v.real
         : v.type == ValueType::kInteger ? static_cast<double>(v.integer)
                                         : 0.0;
}

// The rows of one statement, read forward once.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row; false at the end. Throws DatabaseError.
  virtual bool next() = 0;
  virtual int column_count() const = 0;
  // The column's name as the database reports it (any letter case).
  virtual std::string column_name(int column) const = 0;
  // The value of `column` in the current row.
  virtual Value value(int column) const = 0;
  // True when the columns are `names`, in order, as column_name() gives
  // them: to tell a statement's columns from the last one's without
  // copying each name.
  virtual bool columns_named(const std::vector<std::string>& names) const;
};

// Rows being copied into a table (Database::copy_into()): each row's
// values in the columns' order, sent to the server as they come, in one
// statement. Destroyed before finish(), the copy is cancelled: the
// statement fails, and with it the transaction it is in.
// Thread-safety: one thread, as its Database.
class RowCopy {
 public:
  virtual ~RowCopy() = default;
  // Adds the next value of the current row. Throws DatabaseError (a text
  // holding a NUL byte; the connection lost).
  virtual void value(const Param& value) = 0;
  // Ends the current row.
  virtual void end_row() = 0;
  // Sends what is left and ends the copy. Throws DatabaseError with the
  // server's refusal of any row (a key already there, a value its column
  // cannot hold); the transaction has then failed.
  virtual void finish() = 0;
};

class Database {
 public:
  virtual ~Database() = default;

  // ---- What the backend does differently; callers ask these, never its name ----

  // True when a connection that only reads (a run's worker) should read
  // through one transaction held from its first statement to its last
  // (WorkerReads): each statement outside a transaction would take and drop
  // the file's locks and check it afresh, which costs more than the
  // statement. Reads inside it all see one snapshot. SQLite: true.
  virtual bool holds_read_snapshot() const = 0;

  // True when each statement costs a round trip to a server, so that a
  // worker should read the balances and ledger rows of a batch of loans in
  // one statement each (runner/host/batch_reads.h). PostgreSQL: true.
  virtual bool batches_reads() const = 0;

  // The statement that begins a write transaction and takes the write lock
  // at once, so that a database locked by another writer fails there.
  virtual std::string_view begin_write() const = 0;

  // True when a write transaction (begin_write()) keeps every other writer
  // of the whole database out until it ends, so that a writer needs no lock
  // of its own on the tables it reads and changes. SQLite: true; PostgreSQL
  // locks rows, and a writer that must be alone locks its tables.
  virtual bool write_excludes_writers() const = 0;

  // Inside a write transaction, takes an exclusive lock on `key` held to
  // the transaction's end, waiting at most as long as any lock wait (the
  // busy timeout), so that two writers of the same rows go one at a time.
  // Does nothing where write_excludes_writers(). Throws DatabaseError when
  // the wait gives up.
  virtual void lock_for_transaction(int64_t key) = 0;

  // True when the connection must be switched to a write-ahead log before
  // a long write, so that other connections go on reading. SQLite: true.
  virtual bool needs_write_ahead_log() const = 0;
  // True when a text column keeps bytes bound as Param::bytes() as they
  // are, and reads them back as a text value of those bytes: a stored form
  // can then go in without being written as text first. SQLite: true (the
  // column keeps a BLOB); PostgreSQL: false (a text holds characters only).
  virtual bool keeps_bytes_in_text() const = 0;
  // True when each statement costs a round trip to a server, so that rows
  // are written many to a statement: new ones through copy_into(), changed
  // ones by one UPDATE ... FROM unnest() of arrays of their values
  // (bulk_text.h's array_literal(), cast to column_type()). PostgreSQL:
  // true; SQLite runs a statement in less time than binding its rows.
  virtual bool writes_in_bulk() const { return false; }

  // Starts copying rows into the `columns` of `table` (names of the
  // runner's own, never outside input) in one statement (PostgreSQL's
  // COPY ... FROM STDIN, text format). Until the copy is finished or
  // destroyed, any other statement on this connection throws
  // DatabaseError. REQUIRES: writes_in_bulk() (elsewhere it throws
  // DatabaseError). Throws DatabaseError.
  virtual std::unique_ptr<RowCopy> copy_into(std::string_view table,
                                             std::span<const std::string_view> columns);

  // The type of `column` of `table` as the database spells it in a cast
  // (PostgreSQL's format_type(): "date", "double precision", ...), for an
  // array parameter of that column's values, read once a connection.
  // REQUIRES: writes_in_bulk(). Throws DatabaseError when there is no such
  // column.
  virtual std::string column_type(std::string_view table, std::string_view column);

  // True when `column` of `table` keeps bytes bound as Param::bytes() (or
  // copied) as they are: keeps_bytes_in_text() on SQLite; a bytea column
  // on PostgreSQL, whose rows then read those bytes as a text value.
  // Throws DatabaseError.
  virtual bool keeps_bytes_in(std::string_view table, std::string_view column) {
    (void)table;
    (void)column;
    return keeps_bytes_in_text();
  }

  // The column type that keeps bytes as they are, for a table of the
  // runner's own: SQLite's TEXT (which keeps a BLOB as it is), PostgreSQL's
  // BYTEA.
  virtual std::string_view bytes_column_type() const { return "TEXT"; }

  // The statement that removes every row of `table` at once, inside a
  // transaction, undone by its rollback: SQLite frees the pages of a
  // DELETE without WHERE without visiting each row; PostgreSQL's TRUNCATE
  // leaves no dead rows for what is written next to be put beside (it
  // keeps other sessions out of the table to the transaction's end).
  virtual std::string empty_table_statement(std::string_view table) const {
    return "DELETE FROM " + std::string(table);
  }

  // The statement that brings the planner's figures of `table` up to date
  // after many of its rows were written, run inside the writing
  // transaction (PostgreSQL's ANALYZE, which samples the table and sees the
  // transaction's own rows); "" where none is needed (SQLite's planner
  // goes by its indexes).
  virtual std::string statistics_statement(std::string_view table) const {
    (void)table;
    return "";
  }

  // What follows the column list of a table that every close and reopen
  // rewrites row by row (MSP, BALANCES) when init creates it
  // (kPostgresqlRewrittenTableOptions below; nothing on SQLite).
  virtual std::string_view rewritten_table_options() const { return ""; }

  // The key terms of the index MSP_RUN_ORDER, in the order a run reads the
  // loans: EMPLEADO (NULL as empty) then N_PRESTAMO, in byte order.
  // (kSqliteRunOrderTerms and kPostgresqlRunOrderTerms below.)
  virtual std::string_view run_order_index_terms() const = 0;

  // The name under which every row of table `name` has an address: a whole
  // number that reads the row by a point look-up (`WHERE <name> = $1`), so
  // that a run can sort a table's small (key, address) pairs where no index
  // is in the order it needs, and read each row after by its address. An
  // address holds within one snapshot: a rewrite of the table by another
  // connection (VACUUM) may give a row another one, so a reader on another
  // connection checks that the row it finds is the one it meant. SQLite:
  // the rowid, under the first of its names (rowid, _rowid_, oid) that no
  // column of the table hides; none for a table WITHOUT ROWID or a view.
  // PostgreSQL: none (a row's place changes with each update). Throws
  // DatabaseError.
  virtual std::optional<std::string> row_address(std::string_view name) = 0;

  // A number that changes whenever another connection commits a change to
  // the database, read outside a transaction: two readings that are equal
  // say that nothing was committed between them, so that reads of other
  // connections made between them all saw the same data. SQLite: its
  // data_version. None where the backend cannot tell (PostgreSQL). Throws
  // DatabaseError.
  virtual std::optional<int64_t> change_version() = 0;

  // Runs a statement that returns no rows (DDL, INSERT, DELETE, BEGIN...).
  virtual void execute(std::string_view sql,
                       const std::vector<Param>& params = {}) = 0;

  // Runs a query and returns its rows. The rows must be read (or dropped)
  // before the next statement on this connection.
  virtual std::unique_ptr<Rows> query(std::string_view sql,
                                      const std::vector<Param>& params = {}) = 0;

  // Runs a query as query() does, through a statement the connection
  // prepares once, on its first use, and keeps for its life: for a
  // statement run many times with other parameters. (SQLite keeps every
  // statement prepared: query() itself.) A statement whose result columns
  // change since (another table in its place) fails; the caller then runs
  // it another way.
  virtual std::unique_ptr<Rows> query_prepared(std::string_view sql,
                                               const std::vector<Param>& params) {
    return query(sql, params);
  }

  // Sends `sql` with `params`, as query_prepared() runs it, without waiting
  // for its rows, so that the server runs it while the caller works on:
  // where each statement costs a round trip, the next batch's reads go out
  // while the current batch runs. take_ahead() then returns the rows, whole,
  // of each statement sent ahead, in the order sent, each once. Any other
  // statement on this connection first reads the rows of every statement
  // still ahead and keeps them for take_ahead(). REQUIRES: batches_reads()
  // (elsewhere both throw DatabaseError). Throws DatabaseError when the
  // statement cannot be sent; its own failure comes from take_ahead().
  virtual void send_ahead(std::string_view sql, const std::vector<Param>& params);
  // The rows of the oldest statement sent ahead and not yet taken. Throws
  // DatabaseError when it failed, or none is ahead.
  virtual std::unique_ptr<Rows> take_ahead();

  // Runs a statement text exactly as given, with no parameters: the
  // pass-through statement of the ledger. Throws DatabaseError on failure.
  virtual std::unique_ptr<Rows> query_text(const std::string& sql) = 0;

  // Returns `value` as a complete SQL text literal of this database, quoted
  // as its own client library quotes it, so that no value can change a
  // statement.
  virtual std::string quote_literal(std::string_view value) = 0;

  // Returns true when table `name` exists.
  virtual bool table_exists(std::string_view name) = 0;

  // Returns true when index `name` exists (of a table in the tables this
  // connection sees first: PostgreSQL's current schema).
  virtual bool index_exists(std::string_view name) = 0;

  // Returns the column names of table `name`, upper-cased.
  virtual std::vector<std::string> table_columns(std::string_view name) = 0;

  // Returns true when table `name` has a unique index (or primary key),
  // neither partial nor on expressions, whose columns are all among
  // `columns` (upper-case names): the database then keeps those columns'
  // values unique together.
  virtual bool has_unique_key(std::string_view name, const std::vector<std::string>& columns) = 0;

  // The ORDER BY term that sorts a text column in byte order.
  virtual std::string byte_order(std::string_view column) const = 0;

  // Who holds a lock on table `name` that may keep this connection waiting,
  // as the server says it ("session 4242 (user 'pay', application 'psql',
  // from local, idle in transaction for 12 s) holds AccessExclusiveLock"),
  // for the message of a wait that gave up; "" when the database does not
  // say (SQLite) or no one does now. Never throws.
  virtual std::string lock_holders(std::string_view name);
};

// The read transaction a worker holds over its whole run on a backend that
// holds_read_snapshot(); nothing on the others. Its end is a COMMIT, whose
// failure is ignored (nothing was written).
class WorkerReads {
 public:
  // Begins the transaction when the backend wants one. Throws DatabaseError.
  explicit WorkerReads(Database& db);
  ~WorkerReads();
  WorkerReads(const WorkerReads&) = delete;
  WorkerReads& operator=(const WorkerReads&) = delete;

  // True when every read through the connection sees one snapshot until
  // this ends, so that a value read once may be kept.
  bool snapshot() const { return db_ != nullptr; }

 private:
  Database* db_;
};

// What run_order_index_terms() returns on each backend.
inline constexpr std::string_view kSqliteRunOrderTerms = "COALESCE(EMPLEADO, ''), N_PRESTAMO";
inline constexpr std::string_view kPostgresqlRunOrderTerms =
    "(COALESCE(EMPLEADO, '')) COLLATE \"C\", N_PRESTAMO COLLATE \"C\"";

// What rewritten_table_options() returns on PostgreSQL: pages filled to
// half, so that a close's new version of each row finds room on the row's
// own page. Such an update touches no index (no indexed column changes) and
// leaves the table and its indexes their size, where on full pages every
// close wrote each row anew elsewhere, with an entry in each index, and the
// table and indexes grew to about twice their size.
inline constexpr std::string_view kPostgresqlRewrittenTableOptions = " WITH (fillfactor = 50)";

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_DB_DATABASE_H_
