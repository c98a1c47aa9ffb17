// End-to-end tests of the runner on PostgreSQL beside SQLite: the `tervok`
// executable runs as a child process (posix_spawn from an argument vector,
// no shell) on a SQLite file and on a database of the server that
// TERVOK_TEST_PG_URI names (runner/testing/pg_server.sh starts one). Each
// test makes its own PostgreSQL database and drops it afterwards, so that
// tests running side by side never meet; without the variable the tests
// that need the server are skipped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/testing/run_harness.h"

extern char** environ;

namespace tervok::runner {
namespace {

// ---- Files and the child process ----

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tervok-pg-e2e-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct RunResult {
  std::string out, err;
  int status = -1;  // -1: ended by a signal
};

// A started `tervok` and the files its output goes to.
struct Started {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Starts `tervok` with `args`, standard input /dev/null, with the test's
// environment less the desktop's clipboard, plus `env` (NAME=VALUE). A run
// takes three worker threads unless `args` say otherwise: each holds a
// connection, and the tests running side by side on one server must stay
// within its connection limit whatever the machine's number of cores.
Started start_tervok(const TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  static std::atomic<int> runs{0};
  const int n = runs++;
  Started started;
  started.out_path = dir.file("out" + std::to_string(n));
  started.err_path = dir.file("err" + std::to_string(n));
  std::vector<std::string> argv_text = {TERVOK_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  if (!args.empty() && args[0] == "run" &&
      std::find(args.begin(), args.end(), "--threads") == args.end()) {
    argv_text.insert(argv_text.end(), {"--threads", "3"});
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    started.pid = -1;
  }
  return started;
}

// Waits for `started` to end and returns what it left.
RunResult finish(const Started& started) {
  RunResult result;
  if (started.pid < 0) return result;
  int wait_status = 0;
  while (waitpid(started.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.out = read_file(started.out_path);
  result.err = read_file(started.err_path);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

// Runs `tervok` with `args` to its end (as start_tervok starts it).
RunResult tervok(const TempDir& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  return finish(start_tervok(dir, args, env));
}

// ---- Databases ----

const char* server_uri() {
  const char* uri = std::getenv("TERVOK_TEST_PG_URI");
  return uri != nullptr && *uri != '\0' ? uri : nullptr;
}

// Returns `uri` naming database `name` in place of its own.
std::string uri_of_database(const std::string& uri, const std::string& name) {
  const std::size_t path = uri.find('/', uri.find("://") + 3);
  const std::size_t query = uri.find('?', path);
  return uri.substr(0, path) + "/" + name + (query == std::string::npos ? "" : uri.substr(query));
}

// The password the URI's user part holds (the test server's URIs have one).
std::string password_of(const std::string& uri) {
  const std::size_t start = uri.find("://") + 3;
  const std::size_t at = uri.find('@', start);
  const std::size_t colon = uri.find(':', start);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return "";
  return uri.substr(colon + 1, at - colon - 1);
}

// `uri` with the password left out of its user part.
std::string without_password(const std::string& uri) {
  const std::string password = password_of(uri);
  if (password.empty()) return uri;
  std::string out = uri;
  out.erase(out.find(":" + password + "@", uri.find("://") + 3), password.size() + 1);
  return out;
}

// A database of its own on the test server, dropped when destroyed.
class ScratchDatabase {
 public:
  ScratchDatabase() {
    static std::atomic<int> made{0};
    name_ = "tervok_e2e_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    admin()->execute("DROP DATABASE IF EXISTS " + name_);
    // Texts compare by a collation of letters (case and accents aside),
    // where the server has one, so that byte order must be asked for.
    try {
      admin()->execute("CREATE DATABASE " + name_ +
                       " TEMPLATE template0 ENCODING 'UTF8' LOCALE_PROVIDER icu"
                       " ICU_LOCALE 'en-US' LOCALE 'C'");
    } catch (const DatabaseError&) {
      admin()->execute("CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
    }
    uri_ = uri_of_database(server_uri(), name_);
  }
  ~ScratchDatabase() {
    try {
      admin()->execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const DatabaseError& e) {
      ADD_FAILURE() << "cannot drop " << name_ << ": " << e.what();
    }
  }
  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }

 private:
  static std::unique_ptr<Database> admin() { return open_database(server_uri()); }
  std::string name_, uri_;
};

// Returns every row of every table of `db`, one line a row, each table's
// rows sorted: what a statement could have changed anywhere.
std::string dump(Database& db, bool sqlite) { return testing::dump_tables(db, !sqlite); }

// dump() of every table but the logs.
std::string without_log(Database& db, bool sqlite) {
  std::string out;
  bool skip = false;
  std::istringstream in(dump(db, sqlite));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("table ", 0) == 0) {
      std::string name = line.substr(6, line.find(' ', 6) - 6);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      skip = name == "CLOSES" || name == "CLOSE_LOG" || name == "CLOSE_LOG_V1" ||
             name == "PERIOD_HISTORY" || name == "LOAN_LOG";
    }
    if (!skip) out += line + "\n";
  }
  return out;
}


const char* const kDemoPeriods[] = {"2027-01-1", "2027-01-2", "2027-02-1", "2027-02-2",
                                    "2027-02"};

// The employee hash of runner/shard.h, written out again from its
// definition: 64-bit FNV-1a over the code's bytes, shifted right by two.
int64_t fnv1a_62(std::string_view code) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : code) h = (h ^ c) * 0x100000001b3ULL;
  return static_cast<int64_t>(h >> 2);
}

// A CSV line's EMPLEADO and N_PRESTAMO (no code of these tests holds a
// comma or a double quote).
std::pair<std::string, std::string> loan_of(const std::string& line) {
  const std::size_t first = line.find(',');
  const std::size_t second = line.find(',', first + 1);
  return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The header and the rows of `csv` whose employee is in shard k of n.
std::string shard_rows(const std::string& csv, int k, int n) {
  const auto lines = lines_of(csv);
  std::string out = lines.at(0) + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (fnv1a_62(loan_of(lines[i]).first) % n == k - 1) out += lines[i] + "\n";
  }
  return out;
}

// Adds `copies` copies of the demo's loans, with their balances and ledger
// rows, under new employee codes and loan numbers ("-g1", "-g2", ...), so
// that each of a few shards gets loans of several kinds. Every other copy
// has its employee codes in lower case, which a collation of letters
// (ICU's, say) sorts among the upper-case ones, unlike byte order.
void add_demo_copies(Database& db, int copies) {
  db.execute("BEGIN");
  for (int i = 1; i <= copies; ++i) {
    const std::string suffix = "-g" + std::to_string(i);
    const std::string empleado = i % 2 == 0 ? "lower(EMPLEADO)" : "EMPLEADO";
    db.execute(
        "INSERT INTO MSP SELECT N_PRESTAMO || $1, " + empleado +
            " || $1, CMP, F_PRESTAMO, F_ULT_DSCTO, "
        "F_ULT_INT, VALOR_PRESTAMO, TASA_INTERES, CUOTA, TASA_CARGO, AMORTIZACION, PER_I, "
        "TP_INTERES, TP_CALENDARIO FROM MSP WHERE N_PRESTAMO LIKE 'P-____'",
        {suffix});
    db.execute(
        "INSERT INTO BALANCES SELECT N_PRESTAMO || $1, CONCEPTO, SALDO FROM BALANCES "
        "WHERE N_PRESTAMO LIKE 'P-____'",
        {suffix});
    db.execute(
        "INSERT INTO LIB SELECT " + empleado +
            " || $1, N_PRESTAMO || $1, FECHA, VALOR, VALOR_EXCLUIDO, "
        "REFERENCIA FROM LIB WHERE N_PRESTAMO LIKE 'P-____'",
        {suffix});
    db.execute("INSERT INTO EMPLEADOS SELECT " + std::string(i % 2 == 0 ? "lower(CODIGO)" : "CODIGO") +
                   " || $1, TNM, NOMBRE, ACTIVO FROM EMPLEADOS WHERE CODIGO NOT LIKE '%-g%'",
               {suffix});
  }
  db.execute("COMMIT");
}

// The two databases of a test: a SQLite file and, when a server is given,
// a PostgreSQL database, each made with `tervok init`.
class BothDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_uri() == nullptr) GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
    pg_ = std::make_unique<ScratchDatabase>();
    sqlite_ = dir_.file("payroll.db");
  }

  // `tervok init DB --demo` on both.
  void init_demo() {
    for (const std::string& db : {sqlite_, pg_->uri()}) {
      const RunResult r = tervok(dir_, {"init", db, "--demo"});
      ASSERT_EQ(r.status, 0) << r.err;
      expect_no_password(r);
    }
  }

  void expect_no_password(const RunResult& r) {
    const std::string password = password_of(server_uri());
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(password), std::string::npos);
  }

  TempDir dir_;
  std::string sqlite_;
  std::unique_ptr<ScratchDatabase> pg_;
};

TEST_F(BothDatabasesTest, DemoPayrollPrintsTheSameOnBothDatabases) {
  init_demo();
  for (const char* period : kDemoPeriods) {
    for (const char* format : {"csv", "json", "table"}) {
      SCOPED_TRACE(std::string(period) + " " + format);
      const RunResult lite =
          tervok(dir_, {"run", "--db", sqlite_, "--period", period, "--format", format});
      const RunResult pg =
          tervok(dir_, {"run", "--db", pg_->uri(), "--period", period, "--format", format});
      ASSERT_EQ(lite.status, 0) << lite.err;
      ASSERT_EQ(pg.status, 0) << pg.err;
      EXPECT_EQ(pg.out, lite.out);
      expect_no_password(pg);
      if (std::string(format) == "csv") {
        EXPECT_GT(lines_of(pg.out).size(), 2u) << "the demo period posts rows";
      }
    }
  }
}

// statement, journal and the pages, after closes and a saved open period,
// print the same from either database (the closes' times aside).
TEST_F(BothDatabasesTest, StatementJournalAndPagesPrintTheSameOnBothDatabases) {
  init_demo();
  const auto without_times = [](std::string text) {
    // CUANDO, 2027-01-04T13:55:04Z, is when each close ran.
    for (std::size_t at = 0; (at = text.find('T', at)) != std::string::npos; ++at) {
      if (at + 9 < text.size() && text[at + 3] == ':' && text[at + 6] == ':' && text[at + 9] == 'Z') {
        text.erase(at + 1, 8);
      }
    }
    return text;
  };
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    for (const char* period : {"2027-01-1", "2027-01-2", "2027-02"}) {
      ASSERT_EQ(tervok(dir_, {"run", "--db", target, "--period", period, "--save", "-q"}).status, 0);
      ASSERT_EQ(tervok(dir_, {"close", "--db", target, "--period", period}).status, 0);
    }
    ASSERT_EQ(tervok(dir_, {"run", "--db", target, "--period", "2027-02-1", "--save", "-q"}).status, 0);
  }
  const std::vector<std::vector<std::string>> commands = {
      {"statement", "--employee", "E001", "--format", "csv"},
      {"statement", "--loan", "P-4001", "--format", "json"},
      {"statement", "--employee", "E005", "--year", "2027", "--format", "html"},
      {"journal", "--period", "2027-01-2", "--format", "csv"},
      {"journal", "--period", "2027-02", "--format", "html"},
      {"report", "--period", "2027-02-1", "--format", "html"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2]);
    std::vector<std::string> lite = command, pg = command;
    lite.insert(lite.begin() + 1, {"--db", sqlite_});
    pg.insert(pg.begin() + 1, {"--db", pg_->uri()});
    const RunResult a = tervok(dir_, lite), b = tervok(dir_, pg);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    expect_no_password(b);
    EXPECT_EQ(without_times(b.out), without_times(a.out));
  }
}

// close then reopen, through the executable on both databases: every table
// but the log as it was, a due loan without saved rows included; and the
// schedule of a loan prints the same from either.
TEST_F(BothDatabasesTest, CloseThenReopenLeavesEveryTableButTheLogAsItWas) {
  init_demo();
  std::string schedules[2];
  int i = 0;
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    SCOPED_TRACE(target == sqlite_ ? "sqlite" : "postgresql");
    const auto tervok_ok = [&](std::vector<std::string> args) {
      const RunResult r = tervok(dir_, args);
      EXPECT_EQ(r.status, 0) << r.err;
      expect_no_password(r);
      return r;
    };
    schedules[i++] = tervok_ok({"schedule", "--db", target, "--loan", "P-1002"}).out;
    tervok_ok({"run", "--db", target, "--period", "2027-01-1", "--save"});
    tervok_ok({"close", "--db", target, "--period", "2027-01-1"});
    // P-1002 is paid off by now: the next period saves no row for it.
    tervok_ok({"run", "--db", target, "--period", "2027-01-2", "--save"});
    auto db = open_database(target);
    const std::string before = without_log(*db, target == sqlite_);
    tervok_ok({"close", "--db", target, "--period", "2027-01-2"});
    EXPECT_NE(without_log(*db, target == sqlite_), before);
    tervok_ok({"reopen", "--db", target, "--period", "2027-01-2"});
    EXPECT_EQ(without_log(*db, target == sqlite_), before);
  }
  EXPECT_EQ(schedules[1], schedules[0]);
  EXPECT_NE(schedules[0].find("paid off in period 2027-01-1"), std::string::npos) << schedules[0];
}

// What would leave the book wrong is refused, on both databases alike: a
// first close that leaves earlier periods behind (unless --start-book), a
// save over a closed period; and a loan granted after a period is not in
// its payroll. periods then reads the same book from either.
TEST_F(BothDatabasesTest, TheBookRefusesWhatWouldLeaveItWrong) {
  init_demo();
  std::string periods[2];
  int i = 0;
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    SCOPED_TRACE(target == sqlite_ ? "sqlite" : "postgresql");
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, {"--db", target});
      const RunResult r = tervok(dir_, args);
      expect_no_password(r);
      return r;
    };
    auto db = open_database(target);
    auto count = [&](const char* sql) {
      auto rows = db->query(sql);
      return rows->next() ? rows->value(0).integer : -1;
    };
    ASSERT_EQ(run({"run", "--period", "2027-01-2", "--save"}).status, 0);
    RunResult r = run({"close", "--period", "2027-01-2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("period 2027-01-2 would be the first close of payroll type QUI, and the "
                         "earlier period 2027-01-1 of that type, which is not closed, could never "
                         "be closed after it"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM CLOSED_PERIODS"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM CLOSE_LOG"), 0);

    ASSERT_EQ(run({"run", "--period", "2027-01-1", "--save"}).status, 0);
    ASSERT_EQ(run({"close", "--period", "2027-01-1"}).status, 0);
    const int64_t saved = count("SELECT COUNT(*) FROM TAB_N WHERE PERIODO = '2027-01-1'");
    for (std::vector<std::string> again :
         {std::vector<std::string>{"run", "--period", "2027-01-1", "--save"},
          std::vector<std::string>{"run", "--period", "2027-01-1", "--save", "--shard", "1/2"},
          std::vector<std::string>{"run", "--period", "2027-01-1", "--save", "--loan", "P-1001"}}) {
      r = run(again);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("period 2027-01-1 is closed (close 1 of "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("reopen it first (tervok reopen --period 2027-01-1) to save it again; "
                           "nothing was saved"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM TAB_N WHERE PERIODO = '2027-01-1'"), saved);

    // Granted on 20 February, P-1001 is not in the first February fortnight's payroll.
    db->execute("UPDATE MSP SET F_PRESTAMO = '2027-02-20' WHERE N_PRESTAMO = 'P-1001'");
    r = run({"run", "--period", "2027-02-1", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("P-1001"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("; 1 loan granted after the period (MSP.F_PRESTAMO) not run"),
              std::string::npos)
        << r.err;
    r = run({"run", "--period", "2027-02-2", "--format", "csv"});
    EXPECT_NE(r.out.find("P-1001"), std::string::npos) << r.out;
    r = run({"explain", "--period", "2027-02-1", "--loan", "P-1001", "--now"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the loan 'P-1001' is not of the payroll of period '2027-02-1': it was "
                         "granted on 2027-02-20 (MSP.F_PRESTAMO), after the period ends on "
                         "2027-02-15"),
              std::string::npos)
        << r.err;

    r = run({"periods", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The times differ from database to database: the rest is the same.
    for (const std::string& line : lines_of(r.out)) {
      std::vector<std::string> fields;
      std::stringstream in(line);
      for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
      for (std::size_t column : {5u, 8u, 9u}) {
        if (column < fields.size() && !fields[column].empty() && fields[column] != "SAVED_AT" &&
            fields[column] != "CLOSED_AT" && fields[column] != "REOPENED_AT") {
          fields[column] = "T";
        }
      }
      for (const std::string& f : fields) periods[i] += f + ",";
      periods[i] += "\n";
    }
    ++i;
  }
  EXPECT_EQ(periods[1], periods[0]);
  EXPECT_NE(periods[0].find("QUI,2027-01-1,2027-01-01,2027-01-15,closed,T,,1,T,,PRES,"),
            std::string::npos)
      << periods[0];
  EXPECT_NE(periods[0].find("QUI,2027-01-2,2027-01-16,2027-01-31,saved,T,,,,,PRES,"),
            std::string::npos)
      << periods[0];
}

// A close logged one row a field, as the runner kept its log before
// CLOSES, on both databases: history shows it, reopen undoes it exactly
// (PostgreSQL's key index of the old table renamed with it), and the next
// close and reopen go on beside those rows.
TEST_F(BothDatabasesTest, AClosedPeriodOfTheLogBeforeReopensOnBothDatabases) {
  init_demo();
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    SCOPED_TRACE(target == sqlite_ ? "sqlite" : "postgresql");
    const bool sqlite = target == sqlite_;
    ASSERT_EQ(tervok(dir_, {"run", "--db", target, "--period", "2027-01-1", "--save"}).status, 0);
    auto db = open_database(target);
    const std::string before = without_log(*db, sqlite);
    ASSERT_EQ(tervok(dir_, {"close", "--db", target, "--period", "2027-01-1"}).status, 0);
    db->execute("BEGIN");
    for (const char* sql : {
             "DROP TABLE CLOSE_LOG", "DROP TABLE CLOSES",
             "CREATE TABLE CLOSE_LOG (CIERRE INTEGER NOT NULL, SECUENCIA INTEGER NOT NULL, ACCION "
             "TEXT NOT NULL, PERIODO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, TABLA TEXT NOT NULL, "
             "CONCEPTO TEXT, CAMPO TEXT NOT NULL, ANTES TEXT, DESPUES TEXT, CUANDO TEXT NOT NULL, "
             "PRIMARY KEY (CIERRE, SECUENCIA))",
             "INSERT INTO CLOSE_LOG VALUES (1, 1, 'close', '2027-01-1', 'P-1001', 'BALANCES', 'PRES', "
             "'SALDO', '900', '409', '2027-01-04T10:00:00Z'), (1, 2, 'close', '2027-01-1', 'P-1001', "
             "'MSP', NULL, 'F_ULT_DSCTO', '2026-12-31', '2027-01-15', '2027-01-04T10:00:00Z'), (1, 3, "
             "'close', '2027-01-1', 'P-1002', 'BALANCES', 'PRES', 'SALDO', '300', '0', "
             "'2027-01-04T10:00:00Z'), (1, 4, 'close', '2027-01-1', 'P-1002', 'MSP', NULL, "
             "'F_ULT_DSCTO', '2026-12-31', '2027-01-15', '2027-01-04T10:00:00Z'), (1, 5, 'close', "
             "'2027-01-1', 'P-4001', 'BALANCES', 'PRES', 'SALDO', '1000', '250', "
             "'2027-01-04T10:00:00Z'), (1, 6, 'close', '2027-01-1', 'P-6001', 'BALANCES', 'PRES', "
             "'SALDO', '600', '350', '2027-01-04T10:00:00Z')"}) {
      db->execute(sql);
    }
    db->execute("COMMIT");
    const RunResult history = tervok(dir_, {"history", "--db", target, "--loan", "P-1001", "--format", "csv"});
    EXPECT_NE(history.out.find("2027-01-04T10:00:00Z,"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find(",close 1,BALANCES.SALDO (PRES),900,409"), std::string::npos) << history.out;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const RunResult r = tervok(dir_, {"reopen", "--db", target, "--period", "2027-01-1"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(without_log(*db, sqlite), before);
      ASSERT_EQ(tervok(dir_, {"close", "--db", target, "--period", "2027-01-1"}).status, 0);
    }
    const RunResult after = tervok(dir_, {"history", "--db", target, "--loan", "P-1001", "--format", "csv"});
    EXPECT_EQ(after.out.substr(0, history.out.size()), history.out);
    EXPECT_NE(after.out.find(",close 3,BALANCES.SALDO (PRES),900,409"), std::string::npos) << after.out;
  }
}

// The close applies only the rows its save posted, and the reopen writes
// back only values of their fields: a hand-edited saved amount or logged
// value is refused on both databases, naming its row, nothing changed.
TEST_F(BothDatabasesTest, CloseAndReopenRefuseRowsTheyDidNotWrite) {
  init_demo();
  const struct {
    const char* damage;
    const char* command;
    const char* message;
    const char* repair;  // undoes the damage
    bool then_runs;      // once repaired, the command goes through
  } cases[] = {
      {"UPDATE TAB_N SET CONCEPTO = 'INTP' WHERE N_PRESTAMO = 'P-6001'", "close",
       "table TAB_N row PERIODO='2027-01-1' N_PRESTAMO='P-6001' SECUENCIA=1, field CONCEPTO: 'INTP' "
       "is not the concept its stored explanation posted it under ('PRES')",
       "UPDATE TAB_N SET CONCEPTO = 'PRES' WHERE N_PRESTAMO = 'P-6001'", false},
      {"UPDATE TAB_N SET IMPORTE = IMPORTE + 1000 WHERE N_PRESTAMO = 'P-6001'", "close",
       "table TAB_N row PERIODO='2027-01-1' N_PRESTAMO='P-6001' SECUENCIA=1, field IMPORTE: ",
       "UPDATE TAB_N SET IMPORTE = IMPORTE - 1000 WHERE N_PRESTAMO = 'P-6001'", true},
      {"UPDATE CLOSE_LOG SET CAMBIOS = REPLACE(CAMBIOS, 'S PRES 900 ', 'S PRES abc ') "
       "WHERE N_PRESTAMO = 'P-1001'",
       "reopen", "field CAMBIOS: 'abc' is not an amount that the close writes",
       "UPDATE CLOSE_LOG SET CAMBIOS = REPLACE(CAMBIOS, 'S PRES abc ', 'S PRES 900 ') "
       "WHERE N_PRESTAMO = 'P-1001'", false},
      // An amount that still parses: the close's digest of its rows sees it.
      {"UPDATE CLOSE_LOG SET CAMBIOS = REPLACE(CAMBIOS, 'S PRES 600 ', 'S PRES 700 ') "
       "WHERE N_PRESTAMO = 'P-6001'",
       "reopen", "table CLOSE_LOG, close 1 of period 2027-01-1: its rows are not those the close wrote",
       nullptr, false},
  };
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    SCOPED_TRACE(target == sqlite_ ? "sqlite" : "postgresql");
    ASSERT_EQ(tervok(dir_, {"run", "--db", target, "--period", "2027-01-1", "--save"}).status, 0);
    auto db = open_database(target);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.damage);
      db->execute("BEGIN");
      db->execute(c.damage);
      db->execute("COMMIT");
      const std::string before = dump(*db, target == sqlite_);
      const RunResult r = tervok(dir_, {c.command, "--db", target, "--period", "2027-01-1"});
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing changed"), std::string::npos) << r.err;
      EXPECT_EQ(dump(*db, target == sqlite_), before);
      if (c.repair) {
        db->execute("BEGIN");
        db->execute(c.repair);
        db->execute("COMMIT");
      }
      if (c.then_runs) {
        ASSERT_EQ(tervok(dir_, {c.command, "--db", target, "--period", "2027-01-1"}).status, 0);
      }
    }
  }
}

// The loan book and the saved rows of `db`, as both databases must hold
// them alike: each table's rows in byte order of their keys, each value
// with its kind, bytes in hex; the log's times left out.
std::string book(Database& db) {
  struct Table {
    const char* name;
    const char* columns;
    std::vector<const char*> keys;
  };
  const Table tables[] = {
      {"MSP", "N_PRESTAMO, F_ULT_DSCTO, F_ULT_INT, PER_I", {"N_PRESTAMO"}},
      {"BALANCES", "N_PRESTAMO, CONCEPTO, SALDO", {"N_PRESTAMO", "CONCEPTO"}},
      {"TAB_N", "PERIODO, N_PRESTAMO, SECUENCIA, EMPLEADO, CONCEPTO, IMPORTE, EXPLICACION, "
                "HASH_EMPLEADO", {"PERIODO", "N_PRESTAMO", "SECUENCIA"}},
      {"SAVED_EXPLANATIONS", "PERIODO, N_PRESTAMO, EMPLEADO, EXPLICACION, HASH_EMPLEADO",
       {"PERIODO", "N_PRESTAMO"}},
      {"CLOSED_PERIODS", "TNM, PERIODO, CIERRE", {"TNM", "PERIODO"}},
      {"CLOSES", "CIERRE, ACCION, TNM, PERIODO, FILAS, RESUMEN", {"CIERRE", "ACCION"}},
      {"CLOSE_LOG", "CIERRE, SECUENCIA, N_PRESTAMO, CAMBIOS", {"CIERRE", "SECUENCIA"}},
  };
  std::string out;
  for (const Table& t : tables) {
    std::string order;
    for (const char* key : t.keys) {
      order += (order.empty() ? "" : ", ") +
               (std::string(key) == "SECUENCIA" || std::string(key) == "CIERRE"
                    ? std::string(key)
                    : db.byte_order(key));
    }
    out += std::string("table ") + t.name + "\n";
    auto rows = db.query(std::string("SELECT ") + t.columns + " FROM " + t.name + " ORDER BY " +
                         order);
    while (rows->next()) {
      for (int c = 0; c < rows->column_count(); ++c) {
        const Value v = rows->value(c);
        char real[32];
        std::snprintf(real, sizeof real, "%.17g", v.real);
        std::string hex;
        for (const char b : v.text) {
          char two[3];
          std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
          hex += two;
        }
        out += v.type == ValueType::kNull      ? std::string("NULL")
               : v.type == ValueType::kInteger ? "i" + std::to_string(v.integer)
               : v.type == ValueType::kReal    ? "r" + std::string(real)
                                               : "t" + hex;
        out += "|";
      }
      out += "\n";
    }
  }
  return out;
}

// Save, close, reopen and close again, through the executable: every
// command prints the same on both databases, and after each the book and
// the saved rows are the same. A save replaces the saved rows of a period
// that is alone in TAB_N, then of one beside another.
TEST_F(BothDatabasesTest, SaveCloseReopenAndCloseAgainLeaveTheSameBookOnBothDatabases) {
  init_demo();
  const std::vector<std::vector<std::string>> steps = {
      {"run", "--period", "2027-01-1", "--save"},
      {"run", "--period", "2027-01-1", "--save"},
      {"close", "--period", "2027-01-1"},
      {"run", "--period", "2027-01-2", "--save"},
      {"run", "--period", "2027-01-2", "--save"},
      {"close", "--period", "2027-01-2"},
      {"reopen", "--period", "2027-01-2"},
      {"close", "--period", "2027-01-2"},
      {"reopen", "--period", "2027-01-2"},
      {"reopen", "--period", "2027-01-1"},
      {"close", "--period", "2027-01-1"},
  };
  std::vector<std::string> outputs[2], books[2];
  int i = 0;
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    SCOPED_TRACE(target == sqlite_ ? "sqlite" : "postgresql");
    auto db = open_database(target);
    add_demo_copies(*db, 3);
    for (std::vector<std::string> args : steps) {
      args.insert(args.begin() + 1, {"--db", target});
      const RunResult r = tervok(dir_, args);
      EXPECT_EQ(r.status, 0) << r.err;
      expect_no_password(r);
      outputs[i].push_back(r.out);
      books[i].push_back(book(*db));
    }
    ++i;
  }
  for (std::size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE(steps[step][0] + " " + steps[step][2] + " (step " + std::to_string(step + 1) + ")");
    EXPECT_EQ(outputs[1][step], outputs[0][step]);
    EXPECT_EQ(books[1][step], books[0][step]);
  }
  // init left room on the pages of the tables every close rewrites.
  auto pg = open_database(pg_->uri());
  auto options = pg->query(
      "SELECT relname, array_to_string(reloptions, ',') FROM pg_class WHERE relname IN "
      "('msp', 'balances') ORDER BY relname",
      {});
  std::string found;
  while (options->next()) {
    found += std::string(options->value(0).text) + ":" + std::string(options->value(1).text) + ";";
  }
  EXPECT_EQ(found, "balances:fillfactor=50;msp:fillfactor=50;");
  // The last save of a whole period told the planner what it saved.
  auto figures = pg->query(
      "SELECT (SELECT reltuples::bigint FROM pg_class WHERE relname = 'tab_n'), "
      "(SELECT count(*) FROM TAB_N)",
      {});
  ASSERT_TRUE(figures->next());
  EXPECT_GT(figures->value(1).integer, 0);
  EXPECT_EQ(figures->value(0).integer, figures->value(1).integer);
  // The closes moved the book, and each reopen put it back.
  EXPECT_NE(books[0][2], books[0][1]);
  EXPECT_EQ(books[0][6].substr(0, books[0][6].find("table CLOSED_PERIODS")),
            books[0][4].substr(0, books[0][4].find("table CLOSED_PERIODS")));
}

// A database whose saved explanations are text (made by an earlier
// version) keeps them as text, in base64, and closes, explains and reopens
// from them as one whose columns keep bytes: the same summaries and the
// same book as SQLite's.
TEST_F(BothDatabasesTest, ExplanationsInAnOlderTextColumnCloseAndReopenAlike) {
  init_demo();
  {
    auto db = open_database(pg_->uri());
    db->execute("ALTER TABLE TAB_N ALTER COLUMN EXPLICACION TYPE TEXT");
    db->execute("ALTER TABLE SAVED_EXPLANATIONS ALTER COLUMN EXPLICACION TYPE TEXT");
  }
  const std::vector<std::vector<std::string>> steps = {
      {"run", "--period", "2027-01-1", "--save"},  {"close", "--period", "2027-01-1"},
      {"run", "--period", "2027-01-2", "--save"},  {"close", "--period", "2027-01-2"},
      {"explain", "--period", "2027-01-2", "--loan", "P-1001"},
      {"reopen", "--period", "2027-01-2"}};
  std::string said[2], books[2];
  int i = 0;
  for (const std::string& target : {sqlite_, pg_->uri()}) {
    SCOPED_TRACE(target == sqlite_ ? "sqlite" : "postgresql");
    for (std::vector<std::string> args : steps) {
      args.insert(args.begin() + 1, {"--db", target});
      const RunResult r = tervok(dir_, args);
      EXPECT_EQ(r.status, 0) << r.err;
      said[i] += r.out;
    }
    auto db = open_database(target);
    const std::string all = book(*db);
    books[i++] = all.substr(0, all.find("table TAB_N"));
  }
  EXPECT_EQ(said[1], said[0]);
  EXPECT_EQ(books[1], books[0]);
  auto pg = open_database(pg_->uri());
  auto rows = pg->query(
      "SELECT pg_typeof(EXPLICACION)::text, left(EXPLICACION, 1) FROM TAB_N "
      "WHERE EXPLICACION IS NOT NULL LIMIT 1");
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(std::string(rows->value(0).text), "text");
  EXPECT_NE(std::string(rows->value(1).text), "\x83");
}

TEST_F(BothDatabasesTest, PasswordMayComeFromTheEnvironmentOrAPasswordFile) {
  init_demo();
  const std::string bare = without_password(pg_->uri());
  ASSERT_NE(bare, pg_->uri());
  const RunResult with_uri =
      tervok(dir_, {"run", "--db", pg_->uri(), "--period", "2027-01-1", "--format", "csv"});
  ASSERT_EQ(with_uri.status, 0) << with_uri.err;

  const std::string pgpass = dir_.file("pgpass");
  {
    std::ofstream f(pgpass);
    f << "*:*:*:*:" << password_of(server_uri()) << "\n";
  }
  chmod(pgpass.c_str(), 0600);
  const std::vector<std::vector<std::string>> envs = {
      {"PGPASSWORD=" + password_of(server_uri()), "PGPASSFILE=/nonexistent"},
      {"PGPASSFILE=" + pgpass}};
  for (const auto& env : envs) {
    SCOPED_TRACE(env.back());
    const RunResult r =
        tervok(dir_, {"run", "--db", bare, "--period", "2027-01-1", "--format", "csv"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, with_uri.out);
    expect_no_password(r);
  }
}

TEST(PasswordTest, NoCommandShowsThePasswordOfAnUnreachableServer) {
  TempDir dir;
  const std::string user_part = "postgresql://clerk:s3cr%65t-pw@/payroll?host=/nonexistent";
  const std::string param = "postgresql:///payroll?host=/nonexistent&password=s3cret-pw";
  const std::string upper_case = "POSTGRESQL://clerk:s3cret-pw@/payroll?host=/nonexistent";
  const std::string upper_param = "postgresql:///payroll?host=/nonexistent&PASSWORD=s3cret-pw";
  const std::string keywords = "host=/nonexistent dbname=payroll password='s3cret-pw'";
  for (const std::string& uri : {user_part, param, upper_case, upper_param, keywords}) {
    const std::vector<std::vector<std::string>> commands = {
        {"init", uri},
        {"init", uri, "--demo"},
        {"run", "--db", uri, "--period", "2027-01-1"},
        {"run", "--db", uri, "--period", "2027-01-1", "--save", "--shard", "2/3"},
        {"report", "--db", uri, "--period", "2027-01-1", "--format", "csv"},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " " + uri);
      const RunResult r = tervok(dir, args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("cannot connect to "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("***"), std::string::npos) << r.err;
      for (const char* secret : {"s3cr%65t-pw", "s3cret-pw", "s3cr"}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      }
    }
  }
}

// A target that turns out not to be a server's, or not to be readable at
// all, still never shows its password: a URI pasted with a blank in front
// (recognised once trimmed), a misspelt password keyword that libpq
// refuses, a URI where a usage error repeats it, a file name holding one.
TEST(PasswordTest, TargetsOfEveryKindHideThePasswordInEveryMessage) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"check", "--db", " postgresql://clerk:s3cret-pw@/payroll?host=/nonexistent"}, "cannot connect to "},
      {{"run", "--db", "postgresql://clerk:s3cret-pw@/payroll?host=/nonexistent\n", "--period", "P"},
       "cannot connect to "},
      {{"check", "--db", "host=/nonexistent passwd=s3cret-pw"}, "libpq refuses"},
      {{"check", "--db", "host=/nonexistent PWD='s3cret-pw'"}, "libpq refuses"},
      {{"check", "postgresql://clerk:s3cret-pw@/payroll"}, "tervok: "},
      {{"close", "--db", "/nonexistent/postgresql://clerk:s3cret-pw@x/y", "--period", "P"},
       "/nonexistent/postgresql://clerk:***@x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = tervok(dir, c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  }
}

// Returns the libpq keyword/value string that reaches what test URI `uri`
// reaches (user, password, database and socket folder).
std::string keywords_of(const std::string& uri) {
  const std::size_t start = uri.find("://") + 3;
  const std::size_t at = uri.find('@', start);
  const std::string user = uri.substr(start, uri.find(':', start) - start);
  const std::size_t path = uri.find('/', at);
  const std::size_t query = uri.find('?', path);
  const std::string dbname = uri.substr(path + 1, query - path - 1);
  const std::size_t host = uri.find("host=", query);
  const std::string socket = uri.substr(host + 5, uri.find('&', host) - host - 5);
  return "host=" + socket + " dbname=" + dbname + " user=" + user + " password='" +
         password_of(uri) + "'";
}

TEST_F(BothDatabasesTest, EveryFormOfTargetReachesTheServerAndInitCreatesAMissingDatabase) {
  // A database that does not exist yet, with a name that must be quoted.
  const std::string fresh = pg_->name() + " New-Pay";
  std::string encoded = fresh;
  encoded.replace(encoded.find(' '), 1, "%20");
  const std::string fresh_uri = uri_of_database(server_uri(), encoded);
  std::string upper = pg_->uri();
  upper.replace(0, upper.find("://"), "POSTGRESQL");
  const std::pair<std::string, std::string> cases[] = {
      {"keyword/value", keywords_of(pg_->uri())},
      {"upper-case scheme", upper},
      {"missing database", fresh_uri},
  };
  for (const auto& [what, target] : cases) {
    SCOPED_TRACE(what);
    RunResult r = tervok(dir_, {"init", target, "--demo"});
    if (what == "keyword/value" || what == "missing database") {
      ASSERT_EQ(r.status, 0) << r.err;
    } else {
      // The keyword/value init put the demo payroll there already.
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("already holds loans"), std::string::npos) << r.err;
    }
    expect_no_password(r);
    r = tervok(dir_, {"run", "--db", target, "--period", "2027-01-1", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(lines_of(r.out).size(), 5u);
    expect_no_password(r);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file(keywords_of(pg_->uri()))));
  open_database(server_uri())->execute("DROP DATABASE \"" + fresh + "\" WITH (FORCE)");
}

// A session that holds TAB_N's planner figures (as ANALYZE or VACUUM does)
// does not stop a save, which writes its rows beside it: it waits for the
// figures no longer than the busy timeout, then commits its rows without.
TEST_F(BothDatabasesTest, SaveCommitsItsRowsWhenTheTablesFiguresAreHeld) {
  init_demo();
  const auto save = [&](const char* period) {
    return tervok(dir_, {"run", "--db", pg_->uri(), "--period", period, "--save", "--format",
                         "csv"},
                  {"TERVOK_BUSY_TIMEOUT_MS=300"});
  };
  ASSERT_EQ(save("2027-01-1").status, 0);
  auto holder = open_database(pg_->uri());
  holder->execute("BEGIN");
  holder->execute("LOCK TABLE TAB_N IN SHARE UPDATE EXCLUSIVE MODE");
  const RunResult r = save("2027-01-2");
  EXPECT_EQ(r.status, 0) << r.err;
  holder->execute("ROLLBACK");
  auto rows = holder->query("SELECT count(*) FROM TAB_N WHERE PERIODO = '2027-01-2'", {});
  ASSERT_TRUE(rows->next());
  EXPECT_GT(rows->value(0).integer, 0);
  EXPECT_EQ(static_cast<std::size_t>(rows->value(0).integer), lines_of(r.out).size() - 1);
}

TEST_F(BothDatabasesTest, LockWaitsEndAfterTheBusyTimeoutSayingWhatWasWaitedFor) {
  init_demo();
  const std::vector<std::string> save = {"run",    "--db",      pg_->uri(), "--period",
                                         "2027-01-1", "--save", "--format", "csv"};
  ASSERT_EQ(tervok(dir_, save).status, 0);
  // Another session holds the period's saved rows, as a saver does midway.
  auto holder = open_database(pg_->uri());
  holder->execute("BEGIN");
  holder->execute("DELETE FROM TAB_N WHERE PERIODO = '2027-01-1'");

  RunResult r = tervok(dir_, save, {"TERVOK_BUSY_TIMEOUT_MS=200"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot replace the saved rows of period '2027-01-1' in table TAB_N, "
                       "which another session holds: gave up after waiting 200 ms"),
            std::string::npos)
      << r.err;

  // A first saver waits on those rows; a second saver of the period is
  // refused at its start, before running any loan.
  const Started first = start_tervok(dir_, save, {"TERVOK_BUSY_TIMEOUT_MS=20000"});
  auto watcher = open_database(pg_->uri());
  for (int i = 0; i < 2000; ++i) {
    auto rows = watcher->query(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
    if (rows->next() && rows->value(0).integer > 0) break;
    rows.reset();
    usleep(10000);
  }
  r = tervok(dir_, save, {"TERVOK_BUSY_TIMEOUT_MS=200"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("another run is saving the rows of period '2027-01-1' in table TAB_N: "
                       "gave up after waiting 200 ms"),
            std::string::npos)
      << r.err;
  holder->execute("ROLLBACK");
  r = finish(first);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A lock another session holds on the ledger ends the run after one wait
// of the busy timeout, naming the table and the session, never once per
// loan: within twice the timeout whatever the number of loans, nothing
// saved.
TEST_F(BothDatabasesTest, LedgerLockedByAnotherSessionEndsTheRunAfterOneWait) {
  init_demo();
  auto db = open_database(pg_->uri());
  add_demo_copies(*db, 40);
  const std::string before = dump(*db, /*sqlite=*/false);
  auto holder = open_database(pg_->uri());
  holder->execute("BEGIN");
  holder->execute("LOCK TABLE LIB IN ACCESS EXCLUSIVE MODE");
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "run --save" : "run");
    std::vector<std::string> args = {"run", "--db", pg_->uri(), "--period", "2027-01-1"};
    if (save) args.push_back("--save");
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = tervok(dir_, args, {"TERVOK_BUSY_TIMEOUT_MS=1000"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("table LIB: the ledger statement of loan "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gave up after waiting 1000 ms"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("holds AccessExclusiveLock"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << r.err;
  }
  holder->execute("ROLLBACK");
  EXPECT_EQ(dump(*db, /*sqlite=*/false), before);
}

// Bad data that only a PostgreSQL table can hold, or that its own SQL must
// find: each refused with exit status 2, naming the table, row and field.
TEST_F(BothDatabasesTest, BadDataOfPostgresTablesNamesTableRowAndField) {
  init_demo();
  auto db = open_database(pg_->uri());
  const std::string huge = "1" + std::string(400, '0');
  // A message shows the first 80 characters of a value, then its size.
  const std::string shown_huge = "1" + std::string(79, '0') + "\u2026' (401 bytes)";
  const std::string shown_minus_huge = "-1" + std::string(78, '0') + "\u2026' (402 bytes)";
  const std::pair<std::string, std::string> cases[] = {
      {"ALTER TABLE MSP ALTER COLUMN CUOTA TYPE NUMERIC; "
       "UPDATE MSP SET CUOTA = " + huge + " WHERE N_PRESTAMO = 'P-2001'",
       "MSP row N_PRESTAMO='P-2001', field CUOTA: the amount '" + shown_huge +
           " is outside a 64-bit real's range"},
      {"ALTER TABLE TNM ALTER COLUMN FACTOR_CARGO TYPE NUMERIC; "
       "UPDATE TNM SET FACTOR_CARGO = -" + huge,
       "TNM row CODIGO='QUI', field FACTOR_CARGO: the amount '" + shown_minus_huge + " is outside"},
      {"ALTER TABLE BALANCES ALTER COLUMN SALDO TYPE NUMERIC; "
       "UPDATE BALANCES SET SALDO = " + huge + " WHERE N_PRESTAMO = 'P-4001'",
       "BALANCES row N_PRESTAMO='P-4001' CONCEPTO='PRES', field SALDO: the amount '" + shown_huge +
           " is outside"},
      {"ALTER TABLE LIB ALTER COLUMN VALOR TYPE NUMERIC; "
       "UPDATE LIB SET VALOR = " + huge + " WHERE REFERENCIA = 'ADV-18'",
       "LIB row EMPLEADO='E004' N_PRESTAMO='P-4001' (row 2 of the loan's ledger), field VALOR: "
       "the amount '" + shown_huge + " is outside"},
      {"INSERT INTO CONCEPT_SETTINGS VALUES ('ANTC  ', 'Msp:CtlPag', 'N')",
       "table CONCEPT_SETTINGS holds 2 rows of the key CONCEPTO='ANTC' NAME='Msp:CtlPag'"},
  };
  for (const auto& [damage, message] : cases) {
    SCOPED_TRACE(damage.substr(0, 40));
    db->execute("BEGIN");
    db->execute(damage);
    db->execute("COMMIT");
    const RunResult r = tervok(dir_, {"run", "--db", pg_->uri(), "--period", "2027-01-1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tervok: " + message), std::string::npos) << r.err;
    // Undone for the next case: the demo's values again.
    db->execute(
        "DROP TABLE MSP, TNM, BALANCES, LIB, CONCEPT_SETTINGS, CPR, CMP, SETTINGS, EMPLEADOS, "
        "CONCEPT_ACCOUNTS CASCADE");
    ASSERT_EQ(tervok(dir_, {"init", pg_->uri(), "--demo"}).status, 0);
  }
}

// ---- The ledger statement with codes that SQL quoting must hold ----

struct AwkwardLoan {
  const char* empleado;
  const char* n_prestamo;
};

// Codes holding quotes, backslashes, statement ends, comments and
// non-ASCII letters; the last two would end the literal early where a
// backslash escapes a quote.
const AwkwardLoan kAwkward[] = {
    {"O'Brien", "L'1"},
    {"back\\slash", "L\\2"},
    {"semi;colon", "L;3"},
    {"dash--dash", "L--4"},
    {"Núñez Çağrı", "Préstamo-5"},
    {"';DELETE FROM LIB--", "';DROP TABLE MSP--"},
    {"a\\' OR 1=1--", "b\\'; DELETE FROM LIB"},
    {"\\", "'"},
};

// Adds the awkward loans to a database that holds the demo payroll: each a
// capital-only loan of installment 800 on a balance of 1000, with pending
// ledger rows of its own worth 260 + 10 i, so that its capital row is
// 740 - 10 i; beside them, ledger rows worth 5000 under codes that a broken
// quoting would match (the doubled or escaped quote, the code cut at the
// quote, the same employee with another loan, the same loan with another
// employee), any of which would remove the loan's row.
void add_awkward_loans(Database& db) {
  db.execute("BEGIN");
  int i = 0;
  for (const AwkwardLoan& l : kAwkward) {
    const std::string emp = l.empleado, loan = l.n_prestamo;
    db.execute(
        "INSERT INTO MSP VALUES ($1, $2, 'PERS', '2026-06-01', '2026-12-31', $3, 6000, 0, 800, 0,"
        " 15, 0, '', 'C')",
        {loan, emp, Param::null()});
    db.execute("INSERT INTO BALANCES VALUES ($1, 'PRES', 1000)", {loan});
    // Paid by the fortnightly payroll, whose periods the test runs.
    db.execute("INSERT INTO EMPLEADOS SELECT $1, 'QUI', 'x', 1 WHERE NOT EXISTS "
               "(SELECT 1 FROM EMPLEADOS WHERE CODIGO = $1)",
               {emp});
    const std::string add_ledger = "INSERT INTO LIB VALUES ($1, $2, '2027-01-05', $3, $4, $5)";
    db.execute(add_ledger, {emp, loan, 200.0 + 10 * i, 0.0, "R1"});
    db.execute(add_ledger, {emp, loan, 100.0, 40.0, "R2"});
    auto doubled = [](std::string s, const std::string& from, const std::string& to) {
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
      return s;
    };
    const std::vector<std::pair<std::string, std::string>> decoys = {
        {doubled(emp, "'", "''"), doubled(loan, "'", "''")},
        {doubled(emp, "'", "\\'"), doubled(loan, "'", "\\'")},
        {doubled(emp, "\\", "\\\\"), doubled(loan, "\\", "\\\\")},
        {emp.substr(0, emp.find('\'')), loan.substr(0, loan.find('\''))},
        {emp, loan + "x"},
        {emp + "x", loan},
    };
    for (const auto& [decoy_emp, decoy_loan] : decoys) {
      if (decoy_emp == emp && decoy_loan == loan) continue;
      db.execute(add_ledger, {decoy_emp, decoy_loan, 5000.0, 0.0, "DECOY"});
    }
    ++i;
  }
  db.execute("COMMIT");
}

// The CSV rows the awkward loans must post.
std::map<std::string, std::string> awkward_rows() {
  std::map<std::string, std::string> rows;
  int i = 0;
  for (const AwkwardLoan& l : kAwkward) {
    rows[std::string(l.empleado) + "," + l.n_prestamo] =
        std::string(l.empleado) + "," + l.n_prestamo + ",PRES," + std::to_string(740 - 10 * i) + ".00";
    ++i;
  }
  return rows;
}

class AwkwardCodesTest : public BothDatabasesTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(AwkwardCodesTest, LedgerStatementReadsExactlyTheLoansRowsAndChangesNothing) {
  init_demo();
  const std::string setting = GetParam();
  {
    auto admin = open_database(server_uri());
    admin->execute("ALTER DATABASE " + pg_->name() + " SET standard_conforming_strings = " +
                   setting);
  }
  auto pg = open_database(pg_->uri());
  {
    auto rows = pg->query("SHOW standard_conforming_strings");
    ASSERT_TRUE(rows->next());
    ASSERT_EQ(std::string(rows->value(0).text), setting);
  }
  auto lite = open_database(sqlite_);
  add_awkward_loans(*lite);
  add_awkward_loans(*pg);
  const std::string lite_before = dump(*lite, true), pg_before = dump(*pg, false);

  const RunResult on_lite =
      tervok(dir_, {"run", "--db", sqlite_, "--period", "2027-01-1", "--format", "csv"});
  const RunResult on_pg =
      tervok(dir_, {"run", "--db", pg_->uri(), "--period", "2027-01-1", "--format", "csv"});
  ASSERT_EQ(on_lite.status, 0) << on_lite.err;
  ASSERT_EQ(on_pg.status, 0) << on_pg.err;
  EXPECT_EQ(on_pg.out, on_lite.out);

  // Each awkward loan's row is there, worked out from its own ledger rows.
  auto expected = awkward_rows();
  for (const std::string& line : lines_of(on_pg.out)) {
    const auto [emp, loan] = loan_of(line);
    const auto found = expected.find(emp + "," + loan);
    if (found == expected.end()) continue;
    EXPECT_EQ(line, found->second);
    expected.erase(found);
  }
  for (const auto& [key, row] : expected) ADD_FAILURE() << "no row " << row;

  EXPECT_EQ(dump(*lite, true), lite_before);
  EXPECT_EQ(dump(*pg, false), pg_before);
}

INSTANTIATE_TEST_SUITE_P(StandardConformingStrings, AwkwardCodesTest,
                         ::testing::Values("on", "off"));

// ---- A failed ledger statement ----

TEST_F(BothDatabasesTest, FailedLedgerStatementShowsTheServersMessageAndTheRunGoesOn) {
  init_demo();
  // LIB is there for the runner's schema check, but every read of it fails
  // on the server: its rows come from a table that is gone. The SQLite run
  // of the same payroll with an empty ledger is what the run must print,
  // each loan's pending total being nothing.
  {
    auto pg = open_database(pg_->uri());
    pg->execute(
        "ALTER TABLE LIB RENAME TO LIB_MOVED;"
        "CREATE FUNCTION lib_rows() RETURNS SETOF LIB_MOVED LANGUAGE plpgsql AS"
        " $$ BEGIN RETURN QUERY SELECT * FROM lib_gone; END $$;"
        "CREATE VIEW LIB AS SELECT * FROM lib_rows()");
    open_database(sqlite_)->execute("DELETE FROM LIB");
  }
  const std::string clipboard = dir_.file("clipboard");
  const RunResult pg = tervok(dir_, {"run", "--db", pg_->uri(), "--period", "2027-01-1",
                                     "--format", "csv", "--clipboard-file", clipboard});
  const RunResult lite =
      tervok(dir_, {"run", "--db", sqlite_, "--period", "2027-01-1", "--format", "csv"});
  ASSERT_EQ(lite.status, 0) << lite.err;
  EXPECT_EQ(pg.status, 4) << pg.err;
  EXPECT_EQ(pg.out, lite.out);
  expect_no_password(pg);

  // One stop prompt a failed statement, each with the server's message.
  std::size_t prompts = 0;
  for (const std::string& line : lines_of(pg.err)) {
    if (line.rfind("tervok: stop at loan", 0) != 0) continue;
    ++prompts;
    EXPECT_NE(line.find(" LIB  "), std::string::npos) << line;
    EXPECT_NE(line.find("relation \"lib_gone\" does not exist"), std::string::npos) << line;
  }
  EXPECT_GT(prompts, 0u) << pg.err;
  EXPECT_NE(pg.err.find(std::to_string(prompts) + " failed ledger statements"), std::string::npos)
      << pg.err;
  EXPECT_NE(read_file(clipboard).find(
                "Select * from LIB  WHERE  LIB.EMPLEADO = 'E004' AND  LIB.N_PRESTAMO = 'P-4001' "
                "ORDER BY LIB.FECHA\n"),
            std::string::npos)
      << read_file(clipboard);
}

// ---- Shards ----

// Runs on SQLite ("sqlite") or PostgreSQL ("postgresql").
class ShardTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "postgresql") {
      if (server_uri() == nullptr) GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
      pg_ = std::make_unique<ScratchDatabase>();
      db_ = pg_->uri();
    } else {
      db_ = dir_.file("payroll.db");
    }
    const RunResult r = tervok(dir_, {"init", db_, "--demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    add_demo_copies(*open_database(db_), 10);
  }

  RunResult run(std::vector<std::string> more) {
    std::vector<std::string> args = {"run", "--db", db_, "--period", kPeriod};
    args.insert(args.end(), more.begin(), more.end());
    return tervok(dir_, args);
  }
  RunResult report(const char* format) {
    return tervok(dir_, {"report", "--db", db_, "--period", kPeriod, "--format", format});
  }

  static constexpr const char* kPeriod = "2027-02-2";
  TempDir dir_;
  std::unique_ptr<ScratchDatabase> pg_;
  std::string db_;
};

TEST_P(ShardTest, ThreeShardsSavedReportAsOneRun) {
  std::map<std::string, std::string> whole;
  for (const char* format : {"csv", "json", "table"}) {
    const RunResult r = run({"--format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    whole[format] = r.out;
  }
  // Each shard prints the whole run's rows of its employees, and no shard
  // is left without loans.
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("shard " + std::to_string(k));
    const RunResult r = run({"--shard", std::to_string(k) + "/3", "--save", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shard_rows(whole["csv"], k, 3));
    EXPECT_GT(lines_of(r.out).size(), 5u);
    EXPECT_NE(r.err.find("shard " + std::to_string(k) + "/3"), std::string::npos) << r.err;
  }
  for (const char* format : {"csv", "json", "table"}) {
    SCOPED_TRACE(format);
    const RunResult r = report(format);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, whole[format]);
  }
}

// The CSV of rows saved first as `before`, then with shard k of n saved
// again as `after`: the shard's loans show their rows of `after`, every
// other loan its rows of `before`, in loan order (byte order of the codes,
// as std::string compares them).
std::string resaved(const std::string& before, const std::string& after, int k, int n) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> rows;
  for (const auto& [csv, of_shard] : {std::pair{&before, false}, {&after, true}}) {
    const auto lines = lines_of(*csv);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto key = loan_of(lines[i]);
      if ((fnv1a_62(key.first) % n == k - 1) == of_shard) rows[key].push_back(lines[i]);
    }
  }
  std::string out = "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n";
  for (const auto& [key, lines] : rows) {
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

TEST_P(ShardTest, AShardReplacesOnlyItsOwnRowsEvenInAnOlderTable) {
  const RunResult first = run({"--save", "--format", "csv"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string saved = first.out;
  for (const int k : {2, 3}) {
    SCOPED_TRACE("shard " + std::to_string(k));
    if (k == 3) {
      // A TAB_N saved before it kept the employee's hash: the column goes,
      // the shard's save adds it back, and the shard's old rows must go
      // all the same.
      open_database(db_)->execute("ALTER TABLE TAB_N DROP COLUMN HASH_EMPLEADO");
    }
    open_database(db_)->execute("UPDATE MSP SET CUOTA = CUOTA + 100");
    const RunResult changed = run({"--format", "csv"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    ASSERT_NE(changed.out, saved);

    const RunResult r = run({"--shard", std::to_string(k) + "/3", "--save", "--format", "csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shard_rows(changed.out, k, 3));
    const RunResult reported = report("csv");
    ASSERT_EQ(reported.status, 0) << reported.err;
    EXPECT_EQ(reported.out, resaved(saved, changed.out, k, 3));
    saved = reported.out;
  }
}

TEST_P(ShardTest, ShardsSavedAtTheSameTimeReportAsOneRun) {
  const RunResult whole = run({"--format", "csv"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // No TAB_N yet: every shard finds it missing, one makes it.
  open_database(db_)->execute("DROP TABLE TAB_N");
  std::vector<Started> shards;
  for (int k = 1; k <= 3; ++k) {
    shards.push_back(start_tervok(dir_, {"run", "--db", db_, "--period", kPeriod, "--shard",
                                         std::to_string(k) + "/3", "--save", "--format", "csv"}));
  }
  for (int k = 1; k <= 3; ++k) {
    const RunResult r = finish(shards[static_cast<std::size_t>(k - 1)]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shard_rows(whole.out, k, 3));
  }
  const RunResult r = report("csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, whole.out);
}

TEST_P(ShardTest, ReportSaysWhenNothingIsSaved) {
  RunResult r = report("csv");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no saved rows of the period '2027-02-2'"), std::string::npos) << r.err;

  r = tervok(dir_, {"report", "--db", db_, "--period", "1999-13"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the period '1999-13' is not in table CPR"), std::string::npos) << r.err;
}

TEST_P(ShardTest, ShardMustBeKOfN) {
  for (const char* bad : {"0/3", "4/3", "3", "1/0", "a/b", "1/3x", "-1/3", "1/2000000"}) {
    SCOPED_TRACE(bad);
    const RunResult r = run({"--shard", bad});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
  const RunResult r = run({"--shard", "1/3", "--loan", "P-1001"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  const RunResult one = run({"--shard", "1/1", "--format", "csv"});
  const RunResult all = run({"--format", "csv"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, all.out);
}

INSTANTIATE_TEST_SUITE_P(Databases, ShardTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tervok::runner
