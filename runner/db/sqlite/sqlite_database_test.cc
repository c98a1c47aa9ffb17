// Tests of the SQLite backend's reuse of prepared statements, and of the
// shape by which ledger statements share one: reused statements must read
// exactly what a freshly prepared one reads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/db/sqlite/sqlite_database.h"
#include "runner/db/unique_key_cases.h"
#include "runner/store/schema.h"
#include "runner/db/statement_shape.h"
#include "runner/db/sqlite/write_back_vfs.h"

namespace tervok::runner {
namespace {

// ---- shapes ----

TEST(StatementShapeTest, LiftsTheTextLiteralsComparedInTheWhereClause) {
  struct Case {
    const char* sql;
    const char* text;  // null: no shape
    std::vector<std::string> literals;
  };
  const Case cases[] = {
      // The ledger statement as the run builds it, a quote in the employee.
      {"Select * from LIB  WHERE  LIB.EMPLEADO = 'E''0 6' AND  LIB.N_PRESTAMO = 'P-1' "
       "ORDER BY LIB.FECHA",
       "Select * from LIB  WHERE  LIB.EMPLEADO = ?1 AND  LIB.N_PRESTAMO = ?2 ORDER BY LIB.FECHA",
       {"E'0 6", "P-1"}},
      {"select * from LIB where EMPLEADO='' and N_PRESTAMO=''",
       "select * from LIB where EMPLEADO=?1 and N_PRESTAMO=?2", {"", ""}},
      // The same text around other literals, then around more of them.
      {"select * from LIB where EMPLEADO='it''s' and N_PRESTAMO='P-9'",
       "select * from LIB where EMPLEADO=?1 and N_PRESTAMO=?2", {"it's", "P-9"}},
      {"select * from LIB where EMPLEADO='' and N_PRESTAMO='' and N_PRESTAMO='x'",
       "select * from LIB where EMPLEADO=?1 and N_PRESTAMO=?2 and N_PRESTAMO=?3", {"", "", "x"}},
      {"select * from LIB where EMPLEADO=''' and N_PRESTAMO=''", nullptr, {}},
      // Only after a plain "=", in the outermost WHERE: the select list
      // names its columns by their text, and other operators stay.
      {"SELECT 'a' = 'b', (SELECT 1 WHERE 1 = 'c') FROM LIB WHERE EMPLEADO = 'x' "
       "AND N_PRESTAMO <= 'y' AND REFERENCIA == 'z' AND FECHA != 'w' OR VALOR = 'v'",
       "SELECT 'a' = 'b', (SELECT 1 WHERE 1 = 'c') FROM LIB WHERE EMPLEADO = ?1 "
       "AND N_PRESTAMO <= 'y' AND REFERENCIA == 'z' AND FECHA != 'w' OR VALOR = ?2",
       {"x", "v"}},
      {"SELECT * FROM (SELECT * FROM LIB WHERE EMPLEADO = 'a') WHERE N_PRESTAMO = 'b'",
       "SELECT * FROM (SELECT * FROM LIB WHERE EMPLEADO = 'a') WHERE N_PRESTAMO = ?1", {"b"}},
      // Quoted identifiers and blobs are kept whole.
      {"SELECT * FROM LIB WHERE \"EMP'=\" = 'a' AND [x'] = X'41' AND `y` = x'42' AND z = 'b'",
       "SELECT * FROM LIB WHERE \"EMP'=\" = ?1 AND [x'] = X'41' AND `y` = x'42' AND z = ?2",
       {"a", "b"}},
      {"SELECT * FROM LIB WHERE VALOR = 1e-5 AND EMPLEADO = 'a'",
       "SELECT * FROM LIB WHERE VALOR = 1e-5 AND EMPLEADO = ?1", {"a"}},
      // No shape: nothing to lift, other statements, parameters of their own,
      // comments, a second statement, an open quote.
      {"SELECT * FROM LIB WHERE EMPLEADO <> 'a'", nullptr, {}},
      {"SELECT * FROM LIB", nullptr, {}},
      {"DELETE FROM LIB WHERE EMPLEADO = 'a'", nullptr, {}},
      {"WITH t AS (SELECT 1) SELECT * FROM LIB WHERE EMPLEADO = 'a'", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a' AND N_PRESTAMO = ?", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a' AND N_PRESTAMO = :p", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a' AND N_PRESTAMO = @p", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a' AND N_PRESTAMO = $p", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a' -- note", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a' /* note */", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a'; DELETE FROM LIB", nullptr, {}},
      {"SELECT * FROM LIB WHERE EMPLEADO = 'a", nullptr, {}},
      {"SELECT * FROM LIB WHERE \"EMPLEADO = 'a'", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    StatementShape shape;
    const bool shaped = shape_of_select(c.sql, &shape);
    ASSERT_EQ(shaped, c.text != nullptr);
    if (!shaped) continue;
    EXPECT_EQ(shape.text, c.text);
    EXPECT_EQ(shape.literals, c.literals);
  }
  // A cache that last saw any statement gives every other the shape it has.
  for (const Case& last : cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(last.sql) + " then " + c.sql);
      ShapeCache cache;
      cache.shape_of(last.sql);
      const StatementShape* shape = cache.shape_of(c.sql);
      ASSERT_EQ(shape != nullptr, c.text != nullptr);
      if (!shape) continue;
      EXPECT_EQ(shape->text, c.text);
      EXPECT_EQ(shape->literals, c.literals);
    }
  }
}

// ---- the backend ----

// A value as text, its type included, for comparing whole rows.
std::string shown_value(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return "NULL";
    case ValueType::kInteger: return "I" + std::to_string(v.integer);
    case ValueType::kReal: {
      char text[40];
      std::snprintf(text, sizeof text, "R%.17g", v.real);
      return text;
    }
    case ValueType::kText: return "T" + std::string(v.text);
  }
  return "?";
}

// Every row of `rows`, column names first.
std::vector<std::vector<std::string>> all_rows(Rows& rows) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> names;
  for (int c = 0; c < rows.column_count(); ++c) names.push_back(rows.column_name(c));
  out.push_back(names);
  while (rows.next()) {
    std::vector<std::string> row;
    for (int c = 0; c < rows.column_count(); ++c) row.push_back(shown_value(rows.value(c)));
    out.push_back(row);
  }
  return out;
}

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "sqlite_database_test_" + std::to_string(getpid()) + ".db";
    std::remove(path_.c_str());
    db_ = open_sqlite(path_, Workload::kGeneral, /*create=*/true);
  }
  void TearDown() override {
    db_.reset();
    std::remove(path_.c_str());
  }

  // The rows of `sql` read through a statement prepared for it alone, on a
  // connection of its own: the plain path.
  std::vector<std::vector<std::string>> plain_rows(const std::string& sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      auto rows = std::make_unique<RawRows>(stmt);
      out = all_rows(*rows);
    } else {
      out.push_back({"error", sqlite3_errmsg(raw)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
  }

  // A plain statement's rows through the Rows interface.
  struct RawRows : Rows {
    explicit RawRows(sqlite3_stmt* s) : stmt(s) {}
    bool next() override { return sqlite3_step(stmt) == SQLITE_ROW; }
    int column_count() const override { return sqlite3_column_count(stmt); }
    std::string column_name(int c) const override { return sqlite3_column_name(stmt, c); }
    Value value(int c) const override {
      Value v;
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: break;
        case SQLITE_INTEGER:
          v.type = ValueType::kInteger;
          v.integer = sqlite3_column_int64(stmt, c);
          break;
        case SQLITE_FLOAT:
          v.type = ValueType::kReal;
          v.real = sqlite3_column_double(stmt, c);
          break;
        default:
          v.type = ValueType::kText;
          v.text = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
      return v;
    }
    sqlite3_stmt* stmt;
  };

  std::string path_;
  std::unique_ptr<Database> db_;
};

// A file the runner makes (init) gets the runner's page size; one that
// holds anything keeps its own, whatever init then adds to it.
TEST_F(SqliteDatabaseTest, ANewFileGetsTheRunnersPageSizeAndAnOldOneKeepsItsOwn) {
  const auto page_size = [](const std::string& path) {
    auto db = open_sqlite(path, Workload::kGeneral);
    auto rows = db->query("PRAGMA page_size", {});
    return rows->next() ? rows->value(0).integer : 0;
  };
  create_tables(*db_);
  EXPECT_EQ(page_size(path_), 16384);
  const std::string old_file = path_ + ".old";
  std::remove(old_file.c_str());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(old_file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA page_size = 4096; CREATE TABLE KEPT (X TEXT)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  create_tables(*open_sqlite(old_file, Workload::kGeneral, /*create=*/true));
  EXPECT_EQ(page_size(old_file), 4096);
  std::remove(old_file.c_str());
}

// Each connection reads pages through a memory map and keeps a page cache
// of at least SQLite's default 2 MiB (cache_size in KiB is negative).
TEST_F(SqliteDatabaseTest, ConnectionMapsTheFileAndSizesItsPageCache) {
  create_tables(*db_);
  db_.reset();
  db_ = open_sqlite(path_, Workload::kGeneral);
  auto mmap = db_->query("PRAGMA mmap_size");
  ASSERT_TRUE(mmap->next());
  EXPECT_GT(mmap->value(0).integer, 0);
  mmap.reset();
  auto cache = db_->query("PRAGMA cache_size");
  ASSERT_TRUE(cache->next());
  EXPECT_LE(cache->value(0).integer, -2048);
}

// The integer a PRAGMA reads on `db`.
int64_t pragma(Database& db, const std::string& name) {
  auto rows = db.query("PRAGMA " + name);
  EXPECT_TRUE(rows->next()) << name;
  return rows->value(0).integer;
}

// Each workload sets its own settings at open and leaves the others as a
// connection for any statement has them: a save's small cache and journal
// in memory, the log's copy left to the close of a save and a close, a
// scratch copy unsynced.
TEST_F(SqliteDatabaseTest, EachWorkloadTunesItsConnectionAtOpen) {
  const int64_t cache = pragma(*db_, "cache_size");
  const int64_t temp_store = pragma(*db_, "temp_store");
  const int64_t synchronous = pragma(*db_, "synchronous");
  const int64_t autocheckpoint = pragma(*db_, "wal_autocheckpoint");
  ASSERT_GT(autocheckpoint, 0);
  ASSERT_NE(synchronous, 0);
  struct Case {
    const char* name;
    Workload workload;
    int64_t cache, temp_store, synchronous, autocheckpoint;
  };
  const Case cases[] = {
      {"general", Workload::kGeneral, cache, temp_store, synchronous, autocheckpoint},
      {"read", Workload::kRead, cache, temp_store, synchronous, autocheckpoint},
      {"save", Workload::kSave, -8192, 2, synchronous, 0},
      {"close", Workload::kClose, cache, temp_store, synchronous, 0},
      {"scratch", Workload::kScratch, cache, temp_store, 0, autocheckpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_sqlite(path_, c.workload);
    EXPECT_EQ(pragma(*db, "cache_size"), c.cache);
    EXPECT_EQ(pragma(*db, "temp_store"), c.temp_store);
    EXPECT_EQ(pragma(*db, "synchronous"), c.synchronous);
    EXPECT_EQ(pragma(*db, "wal_autocheckpoint"), c.autocheckpoint);
  }
}

// On a save's or a close's connection a failed INSERT INTO ends the whole
// transaction (nothing of it is kept, and nothing is left to commit); on
// the others it fails alone and the transaction goes on. An insert that
// says how it resolves a conflict keeps its own way.
TEST_F(SqliteDatabaseTest, InsertsOfASaveOrACloseEndTheTransactionOnFailure) {
  db_->execute("CREATE TABLE t (k INTEGER PRIMARY KEY)");
  db_->execute("INSERT INTO t VALUES (1)");
  for (const Workload workload :
       {Workload::kGeneral, Workload::kRead, Workload::kSave, Workload::kClose}) {
    const bool ends = workload == Workload::kSave || workload == Workload::kClose;
    SCOPED_TRACE(static_cast<int>(workload));
    auto db = open_sqlite(path_, workload);
    db->execute("BEGIN IMMEDIATE");
    db->execute("INSERT INTO t VALUES (2)");
    db->execute("INSERT OR IGNORE INTO t VALUES (1)");
    EXPECT_THROW(db->execute("INSERT INTO t VALUES (1)"), DatabaseError);
    if (ends) {
      EXPECT_THROW(db->execute("COMMIT"), DatabaseError);
    } else {
      db->execute("COMMIT");
    }
    auto kept = db->query("SELECT max(k) FROM t");
    ASSERT_TRUE(kept->next());
    EXPECT_EQ(kept->value(0).integer, ends ? 1 : 2);
    kept.reset();
    db->execute("DELETE FROM t WHERE k > 1");
  }
}

// A long write in write-ahead-log mode goes through the write-back VFS
// where the platform has one: a reader's snapshot, the commit, the log's
// checkpoint and a rollback behave as on the default VFS, and the kernel was
// asked to write pages out while the transaction was still open.
TEST_F(SqliteDatabaseTest, LongWritesAskForWriteBackAndKeepTheirTransaction) {
  db_->execute("PRAGMA journal_mode = WAL");
  db_->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  db_->execute("PRAGMA cache_size = -1024");
  auto reader = open_sqlite(path_, Workload::kGeneral);
  WorkerReads snapshot(*reader);
  const std::int64_t requests_before = write_back_requests();
  const std::string blob(4000, 'x');
  const int rows = static_cast<int>(3 * kWriteBackBytes / 4096);
  db_->execute("BEGIN IMMEDIATE");
  for (int i = 0; i < rows; ++i) {
    db_->execute("INSERT INTO t VALUES ($1, $2)", {Param::integer(i), Param::bytes(blob)});
  }
  const std::int64_t requested_while_open = write_back_requests() - requests_before;
  auto count = [](Database& db) {
    auto r = db.query("SELECT count(*), sum(length(v)) FROM t");
    EXPECT_TRUE(r->next());
    return std::pair(r->value(0).integer, r->value(1).integer);
  };
  EXPECT_EQ(count(*reader).first, 0);
  db_->execute("COMMIT");
  EXPECT_EQ(count(*reader).first, 0);  // its snapshot still
  db_->execute("BEGIN IMMEDIATE");
  db_->execute("DELETE FROM t");
  db_->execute("ROLLBACK");
  db_.reset();
  auto fresh = open_sqlite(path_, Workload::kGeneral);
  const auto [saved, bytes] = count(*fresh);
  EXPECT_EQ(saved, rows);
  EXPECT_EQ(bytes, int64_t{rows} * 4000);
  if (write_back_vfs()) {
    EXPECT_GE(requested_while_open, 2);
  } else {
    EXPECT_EQ(requested_while_open, 0);
  }
}

// The write-back of a database file never drops the locks SQLite holds on
// it: a descriptor of the file closed in this process would release every
// POSIX lock the process has there, and another process could then take
// the exclusive lock (and delete the log) under a reader of this one.
TEST_F(SqliteDatabaseTest, WriteBackOfTheFileKeepsEveryLockOnIt) {
  if (!write_back_vfs()) GTEST_SKIP() << "no write-back VFS on this platform";
  db_->execute("PRAGMA journal_mode = WAL");
  db_->execute("PRAGMA wal_autocheckpoint = 0");
  db_->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  const std::string blob(4000, 'y');
  db_->execute("BEGIN IMMEDIATE");
  for (int i = 0; i < static_cast<int>(3 * kWriteBackBytes / 4096); ++i) {
    db_->execute("INSERT INTO t VALUES ($1, $2)", {Param::integer(i), Param::bytes(blob)});
  }
  db_->execute("COMMIT");
  auto reader = open_sqlite(path_, Workload::kGeneral);
  WorkerReads snapshot(*reader);
  reader->query("SELECT count(*) FROM t")->next();  // its shared lock on the file
  const std::int64_t before = write_back_requests();
  db_->query("PRAGMA wal_checkpoint(PASSIVE)")->next();  // writes the file
  EXPECT_GE(write_back_requests() - before, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the requests are made
  // Another process asks whether it could lock the readers' bytes of the
  // file (SQLite's shared range, above its pending byte) for writing.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000 + 2;
    lock.l_len = 510;
    _exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader's lock was dropped";
}

// The rows of table t in the database file alone, read from a copy of it
// without its log, or -1 when the file holds no such table or fails its
// integrity check. The copy is made by another process: closing a
// descriptor of the file here would drop every lock this process holds on
// it, SQLite's included.
long rows_in_file_alone(const std::string& path) {
  const std::string alone = path + ".alone";
  std::remove(alone.c_str());
  if (std::system(("cp '" + path + "' '" + alone + "'").c_str()) != 0) return -1;
  sqlite3* raw = nullptr;
  long rows = -1;
  if (sqlite3_open_v2(("file:" + alone + "?immutable=1").c_str(), &raw,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT (SELECT count(*) FROM t), (SELECT * FROM "
                           "pragma_integrity_check)", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW &&
        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) == "ok") {
      rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(raw);
  std::remove(alone.c_str());
  return rows;
}

// A connection opened for a close, which leaves its checkpoint to its
// close, copies nothing into
// the file after its commit, however long the log; its close copies it all:
// with no other connection on the file, SQLite copies it and deletes it;
// with another one still open (of this process here, as of another
// process), so that SQLite cannot, every committed frame is copied all the
// same, as the automatic checkpoint would have, and the log is left to the
// other connection, which reads every row.
TEST_F(SqliteDatabaseTest, ACheckpointLeftToTheCloseCopiesTheWholeLog) {
  const std::string log = path_ + "-wal";
  const int rows = 1500;  // more pages than the automatic checkpoint lets a log keep
  for (const bool other_open : {false, true}) {
    SCOPED_TRACE(other_open ? "another connection open" : "no other connection");
    db_.reset();
    for (const std::string& file : {path_, log, path_ + "-shm"}) std::remove(file.c_str());
    db_ = open_sqlite(path_, Workload::kClose, /*create=*/true);
    db_->execute("PRAGMA journal_mode = WAL");
    db_->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    db_->query("PRAGMA wal_checkpoint(TRUNCATE)")->next();
    std::unique_ptr<Database> other;
    if (other_open) {
      other = open_sqlite(path_, Workload::kGeneral);
      other->query("SELECT count(*) FROM t")->next();  // its log opened, no snapshot held
    }
    // At least a page a row, whatever the file's page size.
    const std::string blob(15000, 'z');
    db_->execute("BEGIN IMMEDIATE");
    for (int i = 0; i < rows; ++i) {
      db_->execute("INSERT INTO t VALUES ($1, $2)", {Param::integer(i), Param::bytes(blob)});
    }
    db_->execute("COMMIT");
    EXPECT_EQ(rows_in_file_alone(path_), 0);
    db_.reset();
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st) == 0 && st.st_size > 0, other_open);
    EXPECT_EQ(rows_in_file_alone(path_), rows);
    if (!other) continue;
    auto seen = other->query("SELECT count(*) FROM t");
    ASSERT_TRUE(seen->next());
    EXPECT_EQ(seen->value(0).integer, rows);
    seen.reset();
    auto copied = other->query("PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(copied->next());
    EXPECT_EQ(copied->value(0).integer, 0);  // not busy
    EXPECT_GT(copied->value(1).integer, rows);
    EXPECT_EQ(copied->value(2).integer, copied->value(1).integer);
  }
  db_.reset();
  std::remove(log.c_str());
  std::remove((path_ + "-shm").c_str());
}

// A row's address is the rowid under a name no column hides, and reads
// the row back; a table without rowids, a view or a missing table has none.
TEST_F(SqliteDatabaseTest, RowAddressIsTheRowidUnderAFreeName) {
  for (const char* sql : {"CREATE TABLE plain (k TEXT PRIMARY KEY, v TEXT)",
                          "CREATE TABLE hides (k TEXT, RowId TEXT, _rowid_ INTEGER)",
                          "CREATE TABLE hides_all (rowid TEXT, _rowid_ TEXT, oid TEXT)",
                          "CREATE TABLE keyed (k TEXT PRIMARY KEY) WITHOUT ROWID",
                          "CREATE VIEW seen AS SELECT * FROM plain",
                          "INSERT INTO plain VALUES ('a', 'x'), ('b', 'y')",
                          "INSERT INTO hides VALUES ('a', 'not an address', 7)"}) {
    db_->execute(sql);
  }
  EXPECT_EQ(db_->row_address("plain"), "ROWID");
  EXPECT_EQ(db_->row_address("PLAIN"), "ROWID");
  EXPECT_EQ(db_->row_address("hides"), "OID");
  for (const char* none : {"hides_all", "keyed", "seen", "missing"}) {
    EXPECT_EQ(db_->row_address(none), std::nullopt) << none;
  }
  auto rows = db_->query("SELECT ROWID FROM plain WHERE k = 'b'");
  ASSERT_TRUE(rows->next());
  const int64_t b = rows->value(0).integer;
  rows.reset();
  rows = db_->query("SELECT v FROM plain WHERE ROWID = $1", {Param::integer(b)});
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->value(0).text, "y");
  rows.reset();
  rows = db_->query("SELECT k FROM hides WHERE OID = $1", {Param::integer(1)});
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->value(0).text, "a");
}

// The change version stays while nothing is committed, and moves when
// another connection commits.
TEST_F(SqliteDatabaseTest, ChangeVersionMovesWithAnotherConnectionsCommit) {
  db_->execute("CREATE TABLE t (k TEXT)");
  auto other = open_sqlite(path_, Workload::kGeneral);
  const std::optional<int64_t> first = db_->change_version();
  ASSERT_TRUE(first.has_value());
  other->query("SELECT count(*) FROM t")->next();
  EXPECT_EQ(db_->change_version(), first);
  other->execute("INSERT INTO t VALUES ('a')");
  EXPECT_NE(db_->change_version(), first);
}

TEST_F(SqliteDatabaseTest, ReusedStatementsReadTheirOwnValues) {
  db_->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v DOUBLE PRECISION)");
  const char* insert = "INSERT INTO t VALUES ($1, $2)";
  db_->execute(insert, {"a", 1.0});
  db_->execute(insert, {"b", 2.0});
  // A failed step leaves the statement fit for the next use.
  EXPECT_THROW(db_->execute(insert, {"a", 9.0}), DatabaseError);
  db_->execute(insert, {"c", Param::null()});

  const char* select = "SELECT k, v FROM t WHERE k >= $1 ORDER BY k";
  auto outer = db_->query(select, {"b"});
  ASSERT_TRUE(outer->next());
  EXPECT_EQ(outer->value(0).text, "b");
  {
    // The same text again while the first rows are still being read.
    auto inner = db_->query(select, {"a"});
    EXPECT_EQ(all_rows(*inner), (std::vector<std::vector<std::string>>{
                                    {"k", "v"}, {"Ta", "R1"}, {"Tb", "R2"}, {"Tc", "NULL"}}));
  }
  ASSERT_TRUE(outer->next());
  EXPECT_EQ(outer->value(0).text, "c");
  EXPECT_FALSE(outer->next());
  outer.reset();
  auto again = db_->query(select, {"c"});
  EXPECT_EQ(all_rows(*again).size(), 2u);
  again.reset();

  // No value stays bound from the use before.
  const char* is_null = "SELECT $1 IS NULL";
  auto bound = db_->query(is_null, {"x"});
  ASSERT_TRUE(bound->next());
  EXPECT_EQ(bound->value(0).integer, 0);
  bound.reset();
  auto unbound = db_->query(is_null, {});
  ASSERT_TRUE(unbound->next());
  EXPECT_EQ(unbound->value(0).integer, 1);
}

TEST_F(SqliteDatabaseTest, ReusedStatementsFollowSchemaChangesAndManyTexts) {
  db_->execute("CREATE TABLE t (a TEXT)");
  db_->execute("INSERT INTO t VALUES ('x')");
  auto before = db_->query("SELECT * FROM t");
  EXPECT_EQ(before->column_count(), 1);
  before.reset();
  db_->execute("ALTER TABLE t ADD COLUMN b TEXT");
  auto after = db_->query("SELECT * FROM t");
  EXPECT_EQ(after->column_count(), 2);
  after.reset();
  // More texts than the connection keeps: each still reads right.
  for (int i = 0; i < 200; ++i) {
    auto rows = db_->query("SELECT " + std::to_string(i));
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->value(0).integer, i);
  }
  // Rows may be dropped after their connection.
  auto orphan = db_->query("SELECT a FROM t");
  db_.reset();
  orphan.reset();
}

// A point read through a reused statement reads each key's value afresh,
// of every type; the ledger's column names are told again once another
// connection changed the table (the cached statement is prepared again).
TEST_F(SqliteDatabaseTest, PointReadsAndColumnNamesFollowTheStatement) {
  db_->execute("CREATE TABLE t (k TEXT, c TEXT, v)");
  db_->execute("INSERT INTO t VALUES ('L1', 'C', 12.5), ('', 'C', 'text'), ('L2', 'C', NULL)");
  const char* sql = "SELECT v FROM t WHERE k = $1 AND c = $2";
  struct Case {
    std::string_view key;
    bool found;
    ValueType type;
  };
  for (const Case& c : {Case{"L1", true, ValueType::kReal}, Case{"", true, ValueType::kText},
                        Case{"L2", true, ValueType::kNull}, Case{"L9", false, ValueType::kNull}}) {
    SCOPED_TRACE(std::string(c.key));
    auto rows = db_->query(sql, {std::string(c.key), "C"});
    ASSERT_EQ(rows->next(), c.found);
    if (!c.found) continue;
    const Value v = rows->value(0);
    EXPECT_EQ(v.type, c.type);
    if (c.type == ValueType::kReal) {
      EXPECT_EQ(v.real, 12.5);
    }
    if (c.type == ValueType::kText) {
      EXPECT_EQ(v.text, "text");
    }
  }

  const std::string ledger = "SELECT * FROM t WHERE k = 'L1'";
  const std::vector<std::string> names = {"k", "c", "v"};
  for (int round = 0; round < 2; ++round) {
    auto same = db_->query_text(ledger);
    EXPECT_TRUE(same->columns_named(names));
    EXPECT_FALSE(same->columns_named({"k", "c"}));
  }
  open_sqlite(path_, Workload::kGeneral)->execute("ALTER TABLE t ADD COLUMN w TEXT");
  auto changed = db_->query_text(ledger);
  EXPECT_FALSE(changed->columns_named(names));
  EXPECT_TRUE(changed->columns_named({"k", "c", "v", "w"}));
}

// The ledger statements of every loan, and a few others, read the same rows
// in the same order through the shared shape as through a statement of
// their own: equal dates (whose order the sort leaves to the plan), quotes,
// NULLs, numbers compared with text literals.
TEST_F(SqliteDatabaseTest, LedgerStatementsReadWhatTheirOwnStatementReads) {
  create_tables(*db_);
  const char* insert = "INSERT INTO LIB VALUES ($1, $2, $3, $4, $5, $6)";
  const char* employees[] = {"E1", "E'2", "e1", "E1 ", "7"};
  const char* loans[] = {"P1", "P2", "P'3"};
  int n = 0;
  for (const char* e : employees) {
    for (const char* l : loans) {
      for (int r = 0; r < 6; ++r, ++n) {
        db_->execute(insert, {e, l, r % 3 == 0 ? Param::null() : Param("2027-01-1" + std::to_string(r % 2)),
                              static_cast<double>(n * 10 - 40), 0.5 * r,
                              r == 4 ? Param::null() : Param("R" + std::to_string(n))});
      }
    }
  }
  db_->execute(insert, {"E1", "P1", "2027-01-10", 150.0, 0.0, "ADV"});

  std::vector<std::string> statements;
  for (const char* e : employees) {
    for (const char* l : loans) {
      statements.push_back("Select * from LIB  WHERE  LIB.EMPLEADO = " + db_->quote_literal(e) +
                           " AND  LIB.N_PRESTAMO = " + db_->quote_literal(l) +
                           " ORDER BY LIB.FECHA");
    }
  }
  // Quoted as SQLite's %Q quotes them.
  for (const std::string_view value :
       {std::string_view("E'2"), std::string_view(""), std::string_view("''"),
        std::string_view("P\xC3\xA9rez"), std::string_view("a\0b", 3)}) {
    char* quoted = sqlite3_mprintf("%Q", std::string(value).c_str());
    EXPECT_EQ(db_->quote_literal(value), quoted);
    sqlite3_free(quoted);
  }
  statements.push_back("Select * from LIB  WHERE  LIB.EMPLEADO = 'nobody' AND  LIB.N_PRESTAMO = 'P1' ORDER BY LIB.FECHA");
  statements.push_back("SELECT EMPLEADO, VALOR FROM LIB WHERE VALOR = '150' ORDER BY EMPLEADO");
  statements.push_back("SELECT * FROM LIB WHERE EMPLEADO = 7 OR EMPLEADO = '7' ORDER BY FECHA");
  statements.push_back("SELECT * FROM LIB WHERE REFERENCIA = 'ADV'");
  statements.push_back("SELECT * FROM NOSUCH WHERE EMPLEADO = 'E1'");

  // Twice through the same connection (the second time from its cache),
  // and again once a partial index could serve a literal and not a
  // parameter.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) {
      db_.reset();
      db_ = open_sqlite(path_, Workload::kGeneral);
      db_->execute("CREATE INDEX LIB_ADV ON LIB (EMPLEADO, N_PRESTAMO) WHERE REFERENCIA = 'ADV'");
    }
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      std::vector<std::vector<std::string>> got;
      try {
        auto rows = db_->query_text(sql);
        got = all_rows(*rows);
      } catch (const DatabaseError& e) {
        got.push_back({"error", e.backend_message()});
      }
      EXPECT_EQ(got, plain_rows(sql));
    }
  }
}

}  // namespace
}  // namespace tervok::runner

namespace tervok::runner {
namespace {

// Only a unique index on plain columns, all of the key's, guards a key.
TEST_F(SqliteDatabaseTest, UniqueKeysAreThoseAUniqueIndexGuards) {
  for (const UniqueKeyCase& c : kUniqueKeyCases) {
    SCOPED_TRACE(c.ddl);
    db_->execute(c.ddl);
    const std::string table = std::string(c.ddl).substr(13, 2);
    EXPECT_EQ(db_->has_unique_key(table, c.key), c.guarded);
    EXPECT_EQ(db_->has_unique_key(std::string(1, 'K') + table[1], c.key), c.guarded);
  }
}

}  // namespace
}  // namespace tervok::runner
