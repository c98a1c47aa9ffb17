// SIGINT and SIGTERM end the commands that write, at any point: import,
// close, reopen and run --save (also while it prints); a change of one loan
// that commits all the same says so. End to end on
// SQLite and on PostgreSQL (when TERVOK_TEST_PG_URI names a server). The
// transaction is rolled back, the message says nothing was changed, the
// exit status is 130 or 143, and every table is as it was. A signal that
// comes after the commit undoes nothing: the command says what it
// committed, and ends with 0.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The count that `sql` (a SELECT count(*)) reads on `db`, as either
// database gives it back; -1 when it reads no row.
int64_t count_of(Database& db, const std::string& sql) {
  auto rows = db.query(sql, {});
  if (!rows->next()) return -1;
  const Value v = rows->value(0);
  return v.type == ValueType::kInteger ? int64_t{v.integer} : int64_t{std::stoll(std::string(v.text))};
}

class InterruptionTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (test_server_uri() == nullptr) GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
      server_ = std::make_unique<ServerDatabase>();
      db_ = server_->uri();
    } else {
      db_ = dir_.file("p.db");
    }
    ASSERT_EQ(run_tervok(dir_, {"init", db_, "--demo"}).status, 0);
  }
  bool postgres() const { return GetParam() == "postgresql"; }

  // Runs `args` while another session holds `table` locked, so that the
  // command is waiting for the lock when the signal comes; the lock is let
  // go after the signal, and the command must then give up all the same.
  RunResult interrupted_while_locked(const Args& args, const char* table, int sig) {
    auto holder = open_database(db_);
    holder->execute(postgres() ? "BEGIN" : "BEGIN IMMEDIATE");
    if (postgres()) holder->execute(std::string("LOCK TABLE ") + table + " IN ACCESS EXCLUSIVE MODE");
    SpawnOptions options;
    options.env = {"TERVOK_BUSY_TIMEOUT_MS=30000"};
    Child child(dir_, args, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    child.kill(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder->execute("ROLLBACK");
    return child.wait();
  }

  TempDir dir_;
  std::unique_ptr<ServerDatabase> server_;
  std::string db_;
};

INSTANTIATE_TEST_SUITE_P(Databases, InterruptionTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(InterruptionTest, ImportCloseAndReopenRollBackAndSaySo) {
  const std::string csv = dir_.file("LIB.csv");
  {
    std::ofstream out(csv);
    out << "EMPLEADO,N_PRESTAMO,FECHA,VALOR\n";
    for (int i = 0; i < 3000; ++i) out << "E001,P-1001,2027-01-05," << i << "\n";
  }
  const Args save = {"run", "--db", db_, "--period", "2027-01-1", "--save", "--quiet"};
  for (const auto& [sig, status, name] :
       {std::tuple{SIGINT, 130, "SIGINT (Ctrl-C)"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    // import, waiting to write LIB.
    std::string before = dump_tables(db_);
    RunResult r = interrupted_while_locked({"import", "--db", db_, "--append", "LIB", csv}, "LIB", sig);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string("tervok import: stopped by ") + name +
                                 "; nothing was imported (the transaction was rolled back)"));
    EXPECT_EQ(dump_tables(db_), before);

    // close, waiting for the book's lock.
    ASSERT_EQ(run_tervok(dir_, save).status, 0);
    before = dump_tables(db_);
    const Args close = {"close", "--db", db_, "--period", "2027-01-1", "--threads", "2"};
    r = interrupted_while_locked(close, "CLOSED_PERIODS", sig);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string("tervok close: stopped by ") + name +
                                 " before the commit; nothing changed"));
    EXPECT_EQ(dump_tables(db_), before);

    // reopen of the period once closed.
    ASSERT_EQ(run_tervok(dir_, close).status, 0);
    before = dump_tables(db_);
    r = interrupted_while_locked({"reopen", "--db", db_, "--period", "2027-01-1"}, "CLOSED_PERIODS", sig);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string("tervok reopen: stopped by ") + name +
                                 " before the commit; nothing changed"));
    EXPECT_EQ(dump_tables(db_), before);
    ASSERT_EQ(run_tervok(dir_, {"reopen", "--db", db_, "--period", "2027-01-1"}).status, 0);
    ASSERT_EQ(run_tervok(dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--quiet",
                                "--threads", "1"})
                  .status,
              0);
  }
}

// A repayment waiting for the lock commits once it has it: it does not
// poll for signals, so the signal that came while it waited is said to
// have come after the commit, and the text of the change is printed whole.
TEST_P(InterruptionTest, ChangeCommittedDespiteSignalSaysSoAndPrintsIt) {
  const std::string before = dump_tables(db_);
  const RunResult r = interrupted_while_locked(
      {"repay", "--db", db_, "--loan", "P-1001", "--amount", "10", "--date", "2027-01-05"},
      "BALANCES", SIGINT);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tervok repay: SIGINT (Ctrl-C) came after the commit: the change "
                               "is made as printed"));
  EXPECT_THAT(r.out, HasSubstr("P-1001"));
  EXPECT_NE(dump_tables(db_), before);
}

// SIGINT in the middle of the work itself, not while waiting for a lock:
// an import of 300,000 ledger rows and the close of 100,000 saved loans,
// each signalled a third of the way into the time the same command took
// on a copy. Either ends with 130, says nothing changed, and leaves every
// table as it was.
TEST_P(InterruptionTest, SignalledMidWayChangesNothing) {
  if (postgres()) GTEST_SKIP() << "the generated loans are made in a SQLite file";
  db_ = dir_.file("large.db");
  make_database(db_, /*demo=*/true);  // without employees, which the generated loans' are not
  add_generated_loans(db_, 100000, 5);
  ASSERT_EQ(run_tervok(dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--quiet"}).status,
            0);
  const std::string csv = dir_.file("LIB.csv");
  {
    std::ofstream out(csv);
    out << "EMPLEADO,N_PRESTAMO,FECHA,VALOR\n";
    for (int i = 0; i < 300000; ++i) out << "E001,P-1001,2027-01-05," << i << "\n";
  }
  const std::string copy = dir_.file("copy.db");
  const struct {
    Args args;  // DB for the database
    const char* message;
  } cases[] = {
      {{"import", "--db", "DB", "--append", "LIB", csv},
       "tervok import: stopped by SIGINT (Ctrl-C); nothing was imported (the transaction was rolled back)"},
      {{"close", "--db", "DB", "--period", "2027-01-1"},
       "tervok close: stopped by SIGINT (Ctrl-C) before the commit; nothing changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto on = [&c](const std::string& db) {
      Args args = c.args;
      for (auto& a : args) {
        if (a == "DB") a = db;
      }
      return args;
    };
    ASSERT_EQ(std::system(("cp '" + db_ + "' '" + copy + "'").c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tervok(dir_, on(copy)).status, 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    const std::string before = dump_tables(db_);
    Child child(dir_, on(db_));
    std::this_thread::sleep_for(whole / 3);
    child.kill(SIGINT);
    const RunResult r = child.wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(dump_tables(db_), before);
  }
}

// On PostgreSQL, where what the close holds shows from another session:
// the close of 20,000 saved loans is signalled once it has begun to write
// MSP, and ends with 130, nothing changed.
TEST_P(InterruptionTest, ACloseSignalledWhileWritingChangesNothing) {
  if (!postgres()) GTEST_SKIP() << "SQLite shows no other session what a writer holds";
  auto db = open_database(db_);
  // P-1001 twenty thousand times over, each with its balance.
  std::string columns, values;
  for (const std::string& c : db->table_columns("MSP")) {
    columns += (columns.empty() ? "" : ", ") + c;
    values += (values.empty() ? "" : ", ") +
              (c == "n_prestamo" || c == "N_PRESTAMO" ? std::string("'G' || lpad(g::text, 6, '0')") : c);
  }
  db->execute("BEGIN");
  db->execute("INSERT INTO MSP (" + columns + ") SELECT " + values +
              " FROM MSP, generate_series(1, 20000) g WHERE N_PRESTAMO = 'P-1001'");
  db->execute("INSERT INTO BALANCES (N_PRESTAMO, CONCEPTO, SALDO) SELECT 'G' || lpad(g::text, 6, "
              "'0'), CONCEPTO, SALDO FROM BALANCES, generate_series(1, 20000) g WHERE N_PRESTAMO = "
              "'P-1001'");
  db->execute("COMMIT");
  ASSERT_EQ(run_tervok(dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--quiet"}).status,
            0);
  const std::string before = dump_tables(db_);
  Child child(dir_, {"close", "--db", db_, "--period", "2027-01-1"});
  auto writing = [&] {
    return count_of(*db,
                    "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE "
                    "l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                    "AND c.relname = 'msp' AND l.mode = 'RowExclusiveLock' AND l.pid <> "
                    "pg_backend_pid()") > 0;
  };
  bool seen = false;
  for (int i = 0; i < 4000 && !seen && child.running(); ++i) {
    seen = writing();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(seen) << "the close ended before it was seen writing";
  child.kill(SIGINT);
  const RunResult r = child.wait();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tervok close: stopped by SIGINT (Ctrl-C) before the commit; nothing changed"));
  EXPECT_EQ(dump_tables(db_), before);
}

// A signal that comes once a close or a reopen has committed undoes
// nothing: the command says what it committed, then that the signal came
// after the commit, and ends with 0. Its standard error is a pipe filled
// beforehand, so that its first message, which follows the commit, waits
// there; the signal is sent once the commit is seen from another
// connection.
TEST_P(InterruptionTest, ASignalAfterTheCommitSaysWhatWasCommitted) {
  ASSERT_EQ(run_tervok(dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--quiet"}).status, 0);
  const struct {
    const char* command;
    int closed_after;  // rows of CLOSED_PERIODS once it has committed
    const char* done;
  } cases[] = {{"close", 1, "closed"}, {"reopen", 0, "reopened"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string fifo = dir_.file("err" + std::to_string(++round) + ".fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    std::size_t filled = 0;
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
      const std::string dots(chunk, '.');
      while (write(filler, dots.data(), chunk) == static_cast<ssize_t>(chunk)) filled += chunk;
    }
    close(filler);
    SpawnOptions options;
    options.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + fifo};
    Child child(dir_, {c.command, "--db", db_, "--period", "2027-01-1"}, options);
    auto closed = [&] { return count_of(*open_database(db_), "SELECT COUNT(*) FROM CLOSED_PERIODS"); };
    for (int i = 0; i < 400 && closed() != c.closed_after; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(closed(), c.closed_after) << "the command did not commit";
    child.kill(SIGINT);
    std::string err;
    char buffer[4096];
    for (bool more = true; more;) {
      more = child.running();
      for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) err.append(buffer, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const RunResult r = child.wait();
    close(reader);
    ASSERT_GE(err.size(), filled);
    err = err.substr(filled);
    EXPECT_EQ(r.status, 0) << err;
    EXPECT_THAT(err, HasSubstr(std::string("tervok ") + c.command + ": period 2027-01-1 of payroll type QUI " +
                               c.done + ": "));
    EXPECT_THAT(err, HasSubstr(std::string("tervok ") + c.command +
                               ": SIGINT (Ctrl-C) came after the commit: the period is " + c.done +
                               " as said above"));
    EXPECT_EQ(closed(), c.closed_after);
  }
}

// A save whose rows are being printed to a reader that reads none of them
// (a pager left waiting): the signal ends it at once, and nothing is saved.
TEST_P(InterruptionTest, SaveStoppedWhilePrintingSavesNothing) {
  if (postgres()) GTEST_SKIP() << "the generated loans are made in a SQLite file";
  // The demo without employees, which the generated loans' are not.
  db_ = dir_.file("generated.db");
  make_database(db_, /*demo=*/true);
  add_generated_loans(db_, 3000, 7);
  const std::string fifo = dir_.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [sig, status, name] :
       {std::tuple{SIGINT, 130, "SIGINT (Ctrl-C)"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    const std::string before = dump_tables(db_);
    // Opened first without blocking, so that the child's open finds a
    // reader; nothing is read from it until the child has ended.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    SpawnOptions options;
    options.stdout_path = fifo;
    Child child(dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--format", "csv"},
                options);
    // The pipe fills up: the child is printing, and waits.
    int queued = 0;
    for (int i = 0; i < 600 && queued < 60000 && child.running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ioctl(reader, FIONREAD, &queued);
    }
    ASSERT_GE(queued, 60000) << child.err_so_far();
    child.kill(sig);
    const RunResult r = child.wait();
    close(reader);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string("stopped by ") + name));
    EXPECT_THAT(r.err, HasSubstr("nothing was saved"));
    EXPECT_EQ(dump_tables(db_), before);
  }
}

}  // namespace
}  // namespace tervok::runner::testing
