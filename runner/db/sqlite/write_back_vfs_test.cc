// Tests of the write-back VFS's gathered writes (write_back_vfs.h), through
// SQLite's own interface: what other connections read during and after a
// long write-ahead-log transaction, a rollback under another writer,
// commits at each `synchronous` setting, and writes that fail.
#include "runner/db/sqlite/write_back_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace tervok::runner {
namespace {

class WriteBackVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!write_back_vfs()) GTEST_SKIP() << "no write-back VFS on this platform";
    char pattern[] = "/tmp/tervok-wbvfs.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/t.db";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      ::unlink((path_ + suffix).c_str());
    }
    ::rmdir(dir_.c_str());
  }

  // A connection to the test's file through the VFS.
  sqlite3* open() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              write_back_vfs()),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    return db;
  }
  // Runs `sql`; returns SQLite's result code.
  static int exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // The first column of `sql`'s first row as text ("" with none, or the
  // error's message).
  static std::string text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db);
    }
    std::string out;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else if (rc != SQLITE_DONE) {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // Inserts `rows` rows into t, keys from `first` on, in one transaction,
  // with a page cache of `cache_kib` (small: the transaction spills into
  // the log before its commit, and rewrites pages it wrote there).
  void fill(sqlite3* db, int rows, int first = 1, int cache_kib = 1024) {
    ASSERT_EQ(exec(db, "PRAGMA cache_size = -" + std::to_string(cache_kib)), SQLITE_OK);
    ASSERT_EQ(exec(db, "BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(exec(db, insert_rows(first, first + rows - 1)), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK) << sqlite3_errmsg(db);
  }
  // The statement that inserts rows `first` to `last` into t.
  static std::string insert_rows(int first, int last) {
    return "WITH RECURSIVE s(value) AS (SELECT " + std::to_string(first) +
           " UNION ALL SELECT value + 1 FROM s WHERE value < " + std::to_string(last) +
           ") INSERT INTO t SELECT value, " + kRowBlob + " FROM s";
  }
  void make_table(sqlite3* db) {
    ASSERT_EQ(exec(db, "PRAGMA journal_mode = WAL"), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB)"),
              SQLITE_OK);
  }
  // What the table holds, as "rows:checksum", each row's bytes depending on
  // its key so that a page of the wrong version shows.
  static std::string contents(sqlite3* db) {
    return text(db, "SELECT count(*) || ':' || coalesce(sum(k * length(v) + unicode(substr(v, "
                    "1 + k % 300, 1))), 0) FROM t");
  }
  static std::string expected(int rows) {
    sqlite3* mem = nullptr;
    sqlite3_open(":memory:", &mem);
    exec(mem, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    exec(mem, insert_rows(1, rows));
    const std::string out = contents(mem);
    sqlite3_close(mem);
    return out;
  }
  bool file_exists(const std::string& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  }

  // A row's value: 1500 bytes that depend on its key.
  static constexpr const char* kRowBlob =
      "substr(printf('%.1500c', char(65 + value % 26)) || hex(value), 1, 1500)";
  std::string dir_, path_;
};

// A long transaction that spills into the log, written while a reader on
// another thread reads over and over: the reader sees the table empty or
// whole, never part of it, and the whole once the commit is done; its pages
// come out right from the log and, after the last connection's checkpoint
// (whose writes are gathered), from the file.
TEST_F(WriteBackVfsTest, LongTransactionIsReadWholeByAnotherConnection) {
  constexpr int kRows = 6000;  // about 9 MiB
  sqlite3* writer = open();
  make_table(writer);
  ASSERT_EQ(exec(writer, "PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
  const std::string whole = expected(kRows);
  const std::string empty = "0:0";
  std::atomic<bool> committed{false}, stop{false};
  std::atomic<int> reads{0}, wrong{0}, whole_after_commit{0};
  std::string first_wrong;
  std::thread reader([&] {
    sqlite3* db = open();
    while (!stop.load()) {
      const bool after = committed.load();
      const std::string seen = contents(db);
      ++reads;
      if (seen == whole) {
        if (after) ++whole_after_commit;
      } else if (seen != empty || after) {
        if (wrong++ == 0) first_wrong = seen;
      }
    }
    sqlite3_close(db);
  });
  const GatheredWrites before = gathered_writes();
  fill(writer, kRows);
  committed = true;
  while (whole_after_commit.load() < 3 && wrong.load() == 0) std::this_thread::yield();
  stop = true;
  reader.join();
  const GatheredWrites during = gathered_writes();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_GT(during.held, before.held);

  sqlite3_close(writer);  // the last connection: checkpoints and deletes the log
  EXPECT_FALSE(file_exists(path_ + "-wal"));
  EXPECT_GT(gathered_writes().held - during.held,
            20 * (gathered_writes().written - during.written));
  sqlite3* fresh = open();
  EXPECT_EQ(contents(fresh), whole);
  EXPECT_EQ(text(fresh, "PRAGMA integrity_check"), "ok");
  sqlite3_close(fresh);
}

// A transaction that spilled into the log and was rolled back leaves its
// frames where the next writer writes its own: they reach the file before
// that writer's, whichever connection it is, so the next commit reads back
// whole from every connection.
TEST_F(WriteBackVfsTest, RollbackThenAnotherWritersCommit) {
  sqlite3* a = open();
  make_table(a);
  ASSERT_EQ(exec(a, "PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
  ASSERT_EQ(exec(a, "PRAGMA cache_size = -256"), SQLITE_OK);
  ASSERT_EQ(exec(a, "BEGIN IMMEDIATE"), SQLITE_OK);
  ASSERT_EQ(exec(a, "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s "
                    "WHERE value < 1500) INSERT INTO t SELECT value + 100000, randomblob(1500) "
                    "FROM s"),
            SQLITE_OK);
  ASSERT_EQ(exec(a, "ROLLBACK"), SQLITE_OK);
  sqlite3* b = open();
  ASSERT_EQ(exec(b, "PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
  fill(b, 4000);  // over every offset the first one wrote
  // The first connection's next calls come after the second's commit.
  EXPECT_EQ(contents(a), expected(4000));
  EXPECT_EQ(text(a, "PRAGMA integrity_check"), "ok");
  sqlite3* c = open();
  EXPECT_EQ(contents(c), expected(4000));
  sqlite3_close(c);
  sqlite3_close(b);
  sqlite3_close(a);
  sqlite3* fresh = open();
  EXPECT_EQ(contents(fresh), expected(4000));
  EXPECT_EQ(text(fresh, "PRAGMA integrity_check"), "ok");
  sqlite3_close(fresh);
}

// At each `synchronous` setting a commit is read whole by a connection
// that was open all along, at once, before the writer makes another call;
// the log's frames, written at the commit, were gathered.
TEST_F(WriteBackVfsTest, CommitIsSeenAtEverySynchronousSetting) {
  sqlite3* writer = open();
  make_table(writer);
  sqlite3* reader = open();
  int rows = 0;
  for (const char* setting : {"OFF", "NORMAL", "FULL"}) {
    SCOPED_TRACE(setting);
    ASSERT_EQ(exec(writer, std::string("PRAGMA synchronous = ") + setting), SQLITE_OK);
    const GatheredWrites before = gathered_writes();
    fill(writer, 1400, rows + 1, /*cache_kib=*/16384);
    rows += 1400;
    const GatheredWrites after = gathered_writes();
    EXPECT_GT(after.held - before.held, 20 * (after.written - before.written));
    EXPECT_EQ(contents(reader), expected(rows));
    EXPECT_EQ(text(reader, "PRAGMA integrity_check"), "ok");
  }
  sqlite3_close(reader);
  sqlite3_close(writer);
}

// Writes that fail, as a file-size limit makes them (in a child process,
// SIGXFSZ ignored): a commit whose log cannot be written fails and saves
// nothing; a commit that fits but whose checkpoint cannot grow the file
// stays in the log, whether the checkpoint is the last connection's
// (gathered, its failure returned by the truncate that follows) or one
// asked for while another connection is open (straight through).
TEST_F(WriteBackVfsTest, FailedWritesAreReportedAndSaveNothingHalfWay) {
  sqlite3* setup = open();
  make_table(setup);
  ASSERT_EQ(exec(setup, "CREATE TABLE pad (v BLOB)"), SQLITE_OK);
  ASSERT_EQ(exec(setup, "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s "
                        "WHERE value < 1500) INSERT INTO pad SELECT randomblob(4000) FROM s"),
            SQLITE_OK);
  sqlite3_close(setup);  // the file is about 6 MiB, the log gone
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  const rlim_t file_size = static_cast<rlim_t>(st.st_size);

  struct Case {
    const char* name;
    rlim_t limit;        // on any file's size
    int rows;            // in one commit
    bool checkpoint;     // PRAGMA wal_checkpoint with a second connection open
    bool commit_fails;
  };
  const Case cases[] = {
      // The log outgrows the limit before the commit.
      {"log too large", file_size / 2, 3000, false, true},
      // The log fits (about 3.6 MiB); the file cannot grow by as much.
      {"last connection's checkpoint", file_size + (1 << 20), 2000, false, false},
      {"checkpoint beside another connection", file_size + (1 << 20), 2000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      sqlite3* db = open();
      sqlite3* other = c.checkpoint ? open() : nullptr;
      if (other && text(other, "SELECT count(*) FROM pad") != "1500") _exit(11);
      exec(db, "PRAGMA cache_size = -256");
      exec(db, "BEGIN IMMEDIATE");
      const int insert = exec(db, insert_rows(1, c.rows));
      const int commit = insert == SQLITE_OK ? exec(db, "COMMIT") : insert;
      if ((commit != SQLITE_OK) != c.commit_fails) _exit(12);
      if (commit != SQLITE_OK) {
        exec(db, "ROLLBACK");
      } else if (c.checkpoint) {
        // Copies into the file until the limit: the checkpoint says so.
        if (text(db, "PRAGMA wal_checkpoint(PASSIVE)").rfind("error: ", 0) != 0) _exit(13);
      }
      sqlite3_close(db);
      if (other) sqlite3_close(other);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    sqlite3* db = open();
    EXPECT_EQ(contents(db), c.commit_fails ? "0:0" : expected(c.rows));
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(exec(db, "DELETE FROM t"), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(file_exists(path_ + "-wal"));
  }
}

}  // namespace
}  // namespace tervok::runner
