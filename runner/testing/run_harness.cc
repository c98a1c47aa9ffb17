/*
 * Runs the tervok program end to end for tests, prepares the databases it works on and reads back
 * what it left. A Child starts its process in the constructor, with its output going to files in a
 * TempDir, and wait() collects the exit status before reading those files, so the directory must
 * outlive the child. Once the process has been collected, reaped_ stops the other methods from
 * waiting for or signalling its id again. SQLite files are filled and queried directly, while
 * dump_tables turns a database of either kind into text that can be compared.
 */
#include "runner/testing/run_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/store/schema.h"

extern char** environ;

namespace tervok::runner::testing {

const char* tervok_path() { return TERVOK_EXE; }

// ---- Files ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp writes the final name over the X characters, so the pattern must be a modifiable
  // string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tervok-e2e-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overloads taking an error code do not throw on a file system error, which a destructor
  // must not do.
  std::error_code ignored;
  // A test may have made the directory read-only; make it removable again.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text, not as an error. Binary mode keeps the bytes
// as they are.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- SQLite ----

Sqlite::Sqlite(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that has to be closed. The message belongs to that
    // handle, so it is copied first.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // Waits up to ten seconds for a lock that another connection, such as a running child's, holds.
  sqlite3_busy_timeout(db_, 10000);
}

Sqlite::~Sqlite() { sqlite3_close(db_); }

void Sqlite::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + message);
  }
}

// Runs one statement with its parameters bound as text, a null pointer as SQL NULL. If the
// statement yields rows, they are dropped after the first step.
void Sqlite::run(const std::string& sql, const std::vector<const char*>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i]) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i], -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, static_cast<int>(i + 1));
    }
  }
  const int rc = sqlite3_step(stmt);
  // Finalized before the result is checked, so that the throw below does not leak the statement.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
}

// Returns every value as text. SQL NULL becomes the word NULL, so it looks the same as a stored
// text of those four letters.
std::vector<std::vector<std::string>> Sqlite::rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  std::vector<std::vector<std::string>> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // Every byte of the value, a stored blob's included.
      const auto* text = sqlite3_column_text(stmt, c);
      // The byte count is asked for after the text, because fetching the text may convert the
      // value and change its length.
      row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
                            : std::string("NULL"));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  // The loop also ends on an error, and then the rows read so far are discarded.
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  return out;
}

void make_database(const std::string& path, bool demo, bool as_shipped) {
  auto db = open_database(path, /*create=*/true);
  create_tables(*db);
  if (demo) add_demo_payroll(*db);
  // as_shipped matters only together with demo; without it the tables stay as create_tables left
  // them.
  if (demo && !as_shipped) {
    // The demo as databases held it before employees and payroll items:
    // every loan in every period, amounts as the plug-in posts them.
    db->execute("DELETE FROM EMPLEADOS");
    db->execute("INSERT INTO SETTINGS VALUES ('TERVOK:Decimales', 'real')");
  }
}

namespace {

// A prepared insert, reset after each row.
class Insert {
 public:
  // When this throws, the destructor does not run, but a failed prepare leaves no statement to
  // finalize.
  Insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
    }
  }
  ~Insert() { sqlite3_finalize(stmt_); }
  // Parameters count from 1. SQLite copies the text at once, so the caller may reuse its buffer
  // before done().
  Insert& text(int i, const std::string& t) {
    sqlite3_bind_text(stmt_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Insert& real(int i, double r) {
    sqlite3_bind_double(stmt_, i, r);
    return *this;
  }
  Insert& integer(int i, int64_t n) {
    sqlite3_bind_int64(stmt_, i, n);
    return *this;
  }
  Insert& null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // Inserts the row and readies the statement for the next one. Clearing the bindings makes a
  // parameter not set next time NULL instead of the previous row's value.
  void done() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) {
      throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(db_));
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

// Every random choice comes from one generator, so the same count and seed repeat the same loans
// in a given build. Adding, removing or moving a pick() changes all the values drawn after it.
void add_generated_loans(const std::string& path, int count, uint32_t seed) {
  Sqlite db(path);
  std::mt19937 rng(seed);
  // Returns 0 to n - 1; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  struct Kind {
    const char* cmp;
    const char* capital;
  };
  // Pairs the code stored in the loan's row with the one its balance is stored under, so that a
  // single draw keeps the two rows consistent.
  const Kind kinds[] = {{"PERS", "PRES"}, {"ANTI", "ANTC"}, {"VEHI", "VEHIC"}};
  const char* const loan_dates[] = {"2026-01-10", "2026-06-01", "2026-09-15", "2026-12-20",
                                    "2027-01-05"};
  const char* const last_dates[] = {"2026-12-31", "2027-01-15", "2027-01-31", "2026-12-20",
                                    "2027-02-10"};
  // The lists mix in lower-case, empty and blank values so that the generated loans cover these
  // forms too.
  const char* const modes[] = {"A", "V", "", "a"};
  const char* const conventions[] = {"J", "C", "j"};
  const char* const references[] = {"ADV", "", "REF-9", "  "};

  // One transaction saves a commit for every row, and an exception before COMMIT leaves none of
  // the loans behind.
  db.exec("BEGIN");
  // Declared after db, the inserts are destroyed before it; SQLite does not close a connection
  // that still has unfinalized statements.
  Insert msp(db.handle(),
             "INSERT INTO MSP VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  Insert balance(db.handle(), "INSERT INTO BALANCES VALUES (?1, ?2, ?3)");
  Insert ledger(db.handle(), "INSERT INTO LIB VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (int i = 0; i < count; ++i) {
    // Two loans in a row share an employee: G000006 and G000007 both get G'E;00003--, and G000008
    // and G000009 get GE00004.
    char loan[16], employee[24];
    std::snprintf(loan, sizeof loan, "G%06d", i);
    // Every seventh employee's code carries SQL's own characters.
    std::snprintf(employee, sizeof employee, (i / 2) % 7 == 3 ? "G'E;%05d--" : "GE%05d", i / 2);
    const Kind& kind = kinds[pick(3)];
    const double cuota = 100 + pick(1500) + (pick(4) == 0 ? 0.25 : 0);
    msp.text(1, loan).text(2, employee).text(3, kind.cmp).text(4, loan_dates[pick(5)]);
    if (pick(5) == 0) msp.null(5); else msp.text(5, last_dates[pick(5)]);
    if (pick(4) == 0) msp.null(6); else msp.text(6, last_dates[pick(5)]);
    msp.real(7, 1000 + pick(30000))
        .real(8, pick(30) + (pick(2) ? 0.5 : 0))
        .real(9, cuota)
        .real(10, pick(5))
        .integer(11, pick(2) ? 15 : 30)
        .integer(12, pick(3) * 15)
        .text(13, modes[pick(4)])
        .text(14, conventions[pick(3)])
        .done();
    // Balances from nothing owed to well above the installment, in cents
    // (half an installment of a quarter is cut to the cent below).
    const int shape = pick(6);
    // One loan in six on average owes nothing and one in six owes half an installment: 100.25 * 50
    // is 5012.5, cut to 5012, which gives 50.12. The others owe 500 to 20499.
    const double saldo = shape == 0   ? 0
                         : shape == 1 ? std::floor(cuota * 50) / 100
                                      : 500 + pick(20000);
    balance.text(1, loan).text(2, kind.capital).real(3, saldo).done();
    // Writes zero to three rows for the loan; the count is drawn once, when the loop starts.
    for (int r = pick(4); r > 0; --r) {
      ledger.text(1, employee).text(2, loan).text(3, last_dates[pick(5)])
          .real(4, pick(5) == 0 ? -40 : 10 + pick(400))
          .real(5, pick(3) == 0 ? 5 : 0)
          .text(6, references[pick(4)])
          .done();
    }
  }
  db.exec("COMMIT");
}

// ---- Child processes ----

namespace {

// Inherits this process's variables except the display ones and those that extra sets again, so no
// name it replaces appears twice. The display filter covers only inherited entries, so extra can
// still set them.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
    bool replaced = false;
    for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers refer into texts, which must stay alive and unchanged until the spawn. The closing
// null marks the end of the list, as argv and the environment require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const TempDir& dir, const std::vector<std::string>& args,
             const SpawnOptions& options) {
  // Counts across all children of this process, so that those sharing a directory write to
  // different files.
  static int serial = 0;
  const std::string stem = dir.file("child" + std::to_string(++serial));
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";

  // A prefix becomes the program that is started, with tervok and its arguments passed to it:
  // prefix nice and argument run give nice, the tervok path, run.
  std::vector<std::string> argv = options.prefix;
  argv.emplace_back(tervok_path());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = child_environment(options.env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (options.stdin_pipe) {
    // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
    // seeing the end of its input. The copy made as its standard input does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // A given path is not read back (/dev/full reads as endless zeros).
  const std::string& out_to = options.stdout_path.empty() ? out_path_ : options.stdout_path;
  // Clearing is harmless to out_to, which refers to out_path_ only when no path was given. The
  // empty path tells wait() to read no output.
  if (!options.stdout_path.empty()) out_path_.clear();
  if (out_to == kClosedStdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The test ignores SIGPIPE (a child may end before reading its input);
  // the child starts with the default.
  std::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so it has to be reset explicitly, and the set
  // takes effect only with the flag below.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  // The path search serves a prefix named without a directory.
  const int rc = posix_spawnp(&pid_, argv_p[0], &actions, &attr, argv_p.data(), env_p.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (options.stdin_pipe) {
    // The parent must give up its read end, or writing to a child that has ended would not fail.
    close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
  }
  // posix_spawnp returns the error number itself. The destructor does not run after a throw here,
  // so the write end is closed first.
  if (rc != 0) {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
}

// A child nobody waited for is killed and then collected, so that a failed test leaves neither a
// running process nor a zombie.
Child::~Child() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status_, 0);
  }
}

// Continues after partial writes and interruptions. It blocks while the pipe is full and the child
// is not reading, and throws once the child has closed its input or ended.
void Child::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing the child's input failed");
    done += static_cast<std::size_t>(n);
  }
}

// Gives the child its end of input. Setting -1 makes a second call harmless, and wait() relies on
// that.
void Child::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string Child::err_so_far() const { return read_file(err_path_); }

// Polls the error file every 5 ms until the text appears, the child ends or the time is up.
bool Child::wait_for_err(const std::string& text, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (err_so_far().find(text) != std::string::npos) return true;
    // Reads once more after the child has ended, since it may have written the text between the
    // first look and its exit.
    if (!running()) return err_so_far().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Asks without blocking. If the child has ended, this call collects it and keeps its status for
// wait() to report.
bool Child::running() {
  if (reaped_) return false;
  const pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void Child::kill(int sig) {
  // After collection the system may give the id to another process, which must not get the signal.
  if (!reaped_) ::kill(pid_, sig);
}

// Standard input is closed only after the child has ended, so a child that reads to the end of a
// piped input needs close_stdin() first, or this blocks.
RunResult Child::wait() {
  if (!reaped_) {
    while (waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_stdin();
  RunResult r;
  if (!out_path_.empty()) r.out = read_file(out_path_);
  r.err = read_file(err_path_);
  // A normal exit sets the status and death by a signal sets the signal; the other field keeps its
  // default.
  if (WIFEXITED(wait_status_)) r.status = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) r.signal = WTERMSIG(wait_status_);
  return r;
}

RunResult run_tervok(const TempDir& dir, const std::vector<std::string>& args,
                     const SpawnOptions& options) {
  Child child(dir, args, options);
  return child.wait();
}

const char* test_server_uri() {
  const char* uri = std::getenv("TERVOK_TEST_PG_URI");
  return uri != nullptr && *uri != '\0' ? uri : nullptr;
}

// Needs test_server_uri() to be set, because a std::string cannot be made from null. The process
// id and counter keep the names of concurrent tests apart.
ServerDatabase::ServerDatabase() {
  static int made = 0;
  name_ = "tervok_h_" + std::to_string(getpid()) + "_" + std::to_string(made++);
  const std::string server = test_server_uri();
  // template0 accepts an encoding different from that of the server's usual template.
  open_database(server)->execute("CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
  const std::size_t path = server.find('/', server.find("://") + 3);
  const std::size_t query = server.find('?', path);
  // Replaces only the database name: /main?a=b becomes /tervok_h_7_0?a=b, keeping the connection
  // options.
  uri_ = server.substr(0, path) + "/" + name_ + (query == std::string::npos ? "" : server.substr(query));
}

ServerDatabase::~ServerDatabase() {
  try {
    // FORCE ends connections that are still open, which would otherwise make the drop fail.
    open_database(test_server_uri())->execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot drop " << name_ << ": " << e.what();
  }
}

std::string dump_tables(const std::string& target) {
  return dump_tables(*open_database(target), target.rfind("postgres", 0) == 0);
}

// Lists tables by name and sorts the lines of each, so databases with the same contents give the
// same text whatever order their rows are stored in.
std::string dump_tables(Database& connection, bool postgres) {
  Database* db = &connection;
  std::vector<std::string> tables;
  {
    auto rows = postgres
                    ? db->query("SELECT table_name FROM information_schema.tables"
                                " WHERE table_schema = current_schema() ORDER BY table_name")
                    : db->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (rows->next()) tables.emplace_back(rows->value(0).text);
  }
  std::string out;
  for (const std::string& table : tables) {
    std::vector<std::string> lines;
    auto rows = db->query("SELECT * FROM " + table);
    while (rows->next()) {
      std::string line;
      for (int c = 0; c < rows->column_count(); ++c) {
        const Value v = rows->value(c);
        char real[32];
        // Seventeen significant digits tell any two different doubles apart, so even a difference
        // in the last bit shows.
        std::snprintf(real, sizeof real, "%.17g", v.real);
        // Brackets mark text, so the number 5 gives 5| and the text gives [5]|, and a stored word
        // NULL differs from a missing value.
        line += v.type == ValueType::kNull      ? std::string("NULL")
                : v.type == ValueType::kInteger ? std::to_string(v.integer)
                : v.type == ValueType::kReal    ? std::string(real)
                                                : "[" + std::string(v.text) + "]";
        line += "|";
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    // The heading is written for an empty table too, so a table missing from one database shows in
    // a comparison.
    out += "table " + table + " (" + std::to_string(lines.size()) + " rows)\n";
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

}  // namespace tervok::runner::testing
