// What the runner's end-to-end tests need: temporary directories, payroll
// databases made in the test, and the `tervok` executable run as a child
// process.
//
// The child is started with posix_spawn from an argument vector (no shell
// is involved, so no test value is ever interpreted by one). Its standard
// output and standard error go to files in the test's temporary directory,
// read back when it has ended; its standard input is /dev/null unless the
// test asks for a pipe to feed it. The child's environment is the test's,
// less DISPLAY and WAYLAND_DISPLAY (so that the clipboard is never the
// desktop's), plus what the test adds.
//
// Databases are SQLite files. The helpers open their own connection for
// each call and close it before returning, except Sqlite, which a test keeps
// open on purpose (to hold a lock, to change the schema mid-run).
//
// Failures inside the helpers are reported as GoogleTest fatal failures or
// thrown std::runtime_error; none is silent.
//
// Not thread-safe: each test uses its own objects from one thread.
#ifndef TERVOK_RUNNER_TESTING_RUN_HARNESS_H_
#define TERVOK_RUNNER_TESTING_RUN_HARNESS_H_

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tervok::runner {
class Database;
}

namespace tervok::runner::testing {

// The runner executable under test (set by the build).
const char* tervok_path();

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path()/name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the whole content of file `path` ("" when it does not exist).
std::string read_file(const std::string& path);

// One SQLite connection, closed when destroyed. Every statement failure
// throws std::runtime_error with SQLite's message.
class Sqlite {
 public:
  explicit Sqlite(const std::string& path);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Runs one or more statements that return no rows.
  void exec(const std::string& sql);
  // Runs one statement with text parameters bound to ?1, ?2, ...; a null
  // pointer in `params` binds SQL NULL.
  void run(const std::string& sql, const std::vector<const char*>& params);
  // Returns every row of `sql`, each value as text ("NULL" for SQL NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Creates a database at `path` with the runner's tables and, with `demo`,
// the demo payroll. With `as_shipped` it is the demo of `tervok init DB
// --demo`; otherwise the demo in its earlier form, with no employees listed
// and "TERVOK:Decimales" "real", on which runs print what they always have.
void make_database(const std::string& path, bool demo, bool as_shipped = false);

// Adds `count` generated loans (N_PRESTAMO "G000000", ...; two a employee),
// with their balances and some ledger rows, to a database holding the demo
// payroll's parameter sets. Every kind of loan of the demo appears: both
// interest modes and none, both conventions, fortnightly and monthly
// installments, blank and set dates, pending ledger rows, charges. The
// same `seed` gives the same loans. One transaction, prepared inserts.
void add_generated_loans(const std::string& path, int count, uint32_t seed);

// What a finished child left.
struct RunResult {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status; -1 when it ended by a signal
  int signal = 0;    // the signal that ended it, 0 when it exited
};

// SpawnOptions::stdout_path for a child started with standard output
// closed.
inline constexpr const char* kClosedStdout = "(closed)";

struct SpawnOptions {
  // Put before the executable in the argument vector (a wrapper such as
  // setpriv); empty for none.
  std::vector<std::string> prefix;
  // NAME=VALUE entries added to the child's environment.
  std::vector<std::string> env;
  // True: standard input is a pipe that the test writes with
  // Child::write_stdin; false: /dev/null.
  bool stdin_pipe = false;
  // Where standard output goes (say /dev/full, or kClosedStdout for none
  // at all, as `>&-` leaves it); empty: a file of the test's directory,
  // read back into RunResult::out.
  std::string stdout_path;
};

// A running `tervok`. Destroying a child that still runs kills and reaps it.
class Child {
 public:
  // Starts `tervok` with `args` (the arguments after the program's name);
  // its output files live in `dir`.
  Child(const TempDir& dir, const std::vector<std::string>& args,
        const SpawnOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `text` to the child's standard input (REQUIRES: stdin_pipe).
  void write_stdin(const std::string& text);
  // Closes the child's standard input.
  void close_stdin();
  // What the child has written to standard error so far.
  std::string err_so_far() const;
  // Waits up to `timeout_ms` for standard error to contain `text`; returns
  // whether it did. Stops waiting early when the child ends.
  bool wait_for_err(const std::string& text, int timeout_ms);
  // True while the child has not ended.
  bool running();
  // Sends `sig` to the child.
  void kill(int sig);
  // Waits for the child to end and returns what it left.
  RunResult wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  int stdin_fd_ = -1;
  std::string out_path_, err_path_;
};

// The PostgreSQL server's URI from TERVOK_TEST_PG_URI, or null when unset
// (runner/testing/pg_server.sh starts a server and prints one).
const char* test_server_uri();

// A database of its own on the test server, made empty and dropped with
// everything in it when the object is destroyed.
// REQUIRES: test_server_uri() is not null.
class ServerDatabase {
 public:
  ServerDatabase();
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // The database's URI, the server's with the database's name in its path.
  const std::string& uri() const { return uri_; }

 private:
  std::string name_, uri_;
};

// Every row of every table of the database `target` names (a SQLite file
// or a PostgreSQL URI), one line a row, each table's rows sorted: what a
// command could have changed anywhere.
std::string dump_tables(const std::string& target);
// The same of an open connection, to a PostgreSQL database when `postgres`.
std::string dump_tables(Database& db, bool postgres);

// Runs `tervok` with `args` to its end.
RunResult run_tervok(const TempDir& dir, const std::vector<std::string>& args,
                     const SpawnOptions& options = {});

}  // namespace tervok::runner::testing

#endif  // TERVOK_RUNNER_TESTING_RUN_HARNESS_H_
