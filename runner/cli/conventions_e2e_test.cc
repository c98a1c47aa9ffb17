// The executable end to end on what a script and a user at a terminal rely
// on: an output that cannot be written to its end is an error, never a
// clean run, and a saving run then saves nothing; usage errors, --version
// and --help as GNU tools give them; TERVOK_DB; SIGINT and SIGTERM; the
// stop prompt's "all"; --quiet; codes shown exactly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Args = std::vector<std::string>;
using Table = std::vector<std::vector<std::string>>;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ConventionsTest : public ::testing::Test {
 protected:
  void SetUp() override { make_database(db_, /*demo=*/true, /*as_shipped=*/true); }

  long saved_rows() {
    const Table t = Sqlite(db_).rows(
        "SELECT count(*) FROM sqlite_master WHERE name = 'TAB_N'");
    if (t[0][0] == "0") return 0;
    return std::stol(Sqlite(db_).rows("SELECT count(*) FROM TAB_N")[0][0]);
  }
  // Replaces "DB" in `args` by the test's database.
  Args with_db(Args args) const {
    for (auto& a : args) {
      if (a == "DB") a = db_;
    }
    return args;
  }
  // Makes the run stop at P-1001's interest diagnostic (a stop prompt).
  void prompt_at_p1001() {
    Sqlite(db_).exec(
        "UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt';"
        "UPDATE SETTINGS SET VALUE = 'S' WHERE NAME = 'MSPDEBUGINT';"
        "UPDATE MSP SET F_ULT_INT = '2027-01-10', PER_I = 30 WHERE N_PRESTAMO = 'P-1001';");
  }

  // Starts `tervok run` of 2027-01-1 on the test's database with `more`,
  // asking at stop prompts from a pipe, and waits for its first prompt.
  std::unique_ptr<Child> held_at_prompt(const Args& more) {
    Args args = {"run", "--db", db_, "--period", "2027-01-1", "--on-stop", "ask"};
    args.insert(args.end(), more.begin(), more.end());
    SpawnOptions options;
    options.stdin_pipe = true;
    auto child = std::make_unique<Child>(dir_, args, options);
    EXPECT_TRUE(child->wait_for_err("Continue the payroll run? [Y/n/a] ", 20000))
        << child->err_so_far();
    return child;
  }

  TempDir dir_;
  std::string db_ = dir_.file("payroll.db");
};

// Each output that cannot be written to its end: a message, a non-zero
// status, and with --save nothing saved.
TEST_F(ConventionsTest, OutputThatCannotBeWrittenIsAnError) {
  struct Case {
    const char* name;
    Args args;
    std::string stdout_path;  // empty: a file
    int status;
    const char* message;
  };
  const std::string period = "2027-02-2";
  const Args run = {"run", "--db", "DB", "--period", period};
  auto plus = [](Args a, const Args& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Case cases[] = {
      {"table to /dev/full", run, "/dev/full", 1, "cannot write to standard output after 0 of "},
      {"csv to /dev/full", plus(run, {"--format", "csv"}), "/dev/full", 1,
       "No space left on device; the output is not complete\n"},
      {"json to /dev/full", plus(run, {"--format", "json"}), "/dev/full", 1,
       "the output is not complete\n"},
      {"--save to /dev/full", plus(run, {"--save"}), "/dev/full", 1,
       "the output is not complete; nothing was saved\n"},
      {"--trace to /dev/full", plus(run, {"--trace", "/dev/full"}), "", 1,
       "cannot write the trace file /dev/full"},
      {"--trace to a missing folder", plus(run, {"--trace", "/nonexistent/t.txt"}), "", 1,
       "cannot write the trace file /nonexistent/t.txt"},
      {"explain --all to /dev/full", {"explain", "--db", "DB", "--period", period, "--all"},
       "/dev/full", 1, "cannot write to standard output"},
      {"init --schema to /dev/full", {"init", "--schema"}, "/dev/full", 1,
       "tervok: cannot write to standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.stdout_path = c.stdout_path;
    // The demo as shipped traces nothing: a debug setting makes it trace.
    Sqlite(db_).exec("UPDATE SETTINGS SET VALUE = 'S' WHERE NAME = 'MSPDEBUGINT'");
    const RunResult r = run_tervok(dir_, with_db(c.args), options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_FALSE(has(r.err, "saved ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(saved_rows(), 0);
  }
}

// Every command's output is written in full or the command fails saying
// so: check's list, --help and --version, to a full disk or a standard
// output closed (`>&-`).
TEST_F(ConventionsTest, CheckHelpAndVersionToAnOutputThatCannotTakeThem) {
  // A warning for check to list.
  Sqlite(db_).exec("DELETE FROM BALANCES WHERE N_PRESTAMO = 'P-1001'");
  const std::pair<Args, const char*> commands[] = {
      {{"check", "--db", db_}, "tervok: cannot write to standard output after 0 of "},
      {{"--help"}, "tervok: cannot write to standard output"},
      {{"--version"}, "tervok: cannot write to standard output"},
      {{"check", "--help"}, "tervok: cannot write to standard output"},
  };
  for (const auto& [args, message] : commands) {
    for (const char* to : {"/dev/full", kClosedStdout}) {
      SCOPED_TRACE(args[0] + " " + args.back() + " to " + to);
      SpawnOptions options;
      options.stdout_path = to;
      const RunResult r = run_tervok(dir_, args, options);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(has(r.err, message)) << r.err;
    }
  }
  // Written in full, check still says what it found.
  const RunResult r = run_tervok(dir_, {"check", "--db", db_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "warning: MSP row N_PRESTAMO='P-1001'")) << r.out;
}

// A full disk, as a file-size limit (RLIMIT_FSIZE) makes it for the child
// (on a database that was never saved, so that reading it writes nothing);
// report of a saved period to /dev/full.
TEST_F(ConventionsTest, ReportAndRunOnAFullDisk) {
  SpawnOptions limited;
  limited.prefix = {"prlimit", "--fsize=200", "--"};
  RunResult r =
      run_tervok(dir_, with_db({"run", "--db", "DB", "--period", "2027-02-2"}), limited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "cannot write to standard output after 0 of ")) << r.err;
  EXPECT_TRUE(has(r.err, "File too large")) << r.err;

  ASSERT_EQ(run_tervok(dir_, with_db({"run", "--db", "DB", "--period", "2027-02-2", "--save"}))
                .status,
            0);
  SpawnOptions full;
  full.stdout_path = "/dev/full";
  r = run_tervok(dir_, with_db({"report", "--db", "DB", "--period", "2027-02-2"}), full);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "cannot write to standard output")) << r.err;
}

// A report too large to hold in memory waits under TMPDIR: one that names
// a folder the report cannot write in is the failure named, not the
// database, and nothing is printed.
TEST_F(ConventionsTest, ReportWithATmpdirItCannotUseNamesIt) {
  // The demo without employees, which the generated loans' are not.
  const std::string db = dir_.file("large.db");
  make_database(db, /*demo=*/true);
  add_generated_loans(db, 80000, 3);  // a report of some 5 MB
  ASSERT_EQ(run_tervok(dir_, {"run", "--db", db, "--period", "2027-01-1", "--save", "--quiet"}).status,
            0);
  SpawnOptions options;
  options.env = {"TMPDIR=/nonexistent/tervok"};
  const RunResult r = run_tervok(dir_, {"report", "--db", db, "--period", "2027-01-1"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "cannot make a temporary file for the output in /nonexistent/tervok "
                         "(TMPDIR): No such file or directory"))
      << r.err;
  EXPECT_FALSE(has(r.err, "database")) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes printed";
}

// Standard output a pipe whose reader has gone: a saving run says so and
// saves nothing, rather than die of SIGPIPE without a word.
TEST_F(ConventionsTest, PipeWhoseReaderHasGone) {
  const std::string fifo = dir_.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader's end is opened first, so that the child's open does not
  // wait, and closed before any row comes.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  SpawnOptions options;
  options.stdout_path = fifo;
  Child child(dir_, with_db({"run", "--db", "DB", "--period", "2027-02-2", "--save"}), options);
  close(reader);
  const RunResult r = child.wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "Broken pipe; the output is not complete; nothing was saved")) << r.err;
  EXPECT_EQ(saved_rows(), 0);
}

// A small file system that fills up: standard output in a 4 KiB tmpfs.
// Mounting needs root (and a system that lets it); skipped otherwise.
TEST_F(ConventionsTest, FullSmallFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir mount_point;
  if (mount("tervok-test", mount_point.path().c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  SpawnOptions options;
  options.stdout_path = mount_point.file("out.txt");
  const RunResult r = run_tervok(
      dir_, with_db({"explain", "--db", "DB", "--period", "2027-02-2", "--all"}), options);
  umount(mount_point.path().c_str());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "No space left on device; the output is not complete")) << r.err;
}

// A close on a full disk says it could not write, and which disks may be
// full, never that it could not read; nothing changed.
TEST_F(ConventionsTest, CloseOnAFullDiskSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir mount_point;
  if (mount("tervok-test", mount_point.path().c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string db = mount_point.file("p.db");
  make_database(db, /*demo=*/true, /*as_shipped=*/true);
  add_generated_loans(db, 1500, 3);
  Sqlite(db).exec("DELETE FROM EMPLEADOS");  // the generated loans' employees are not listed
  ASSERT_EQ(run_tervok(dir_, {"run", "--db", db, "--period", "2027-01-1", "--save", "--quiet"}).status, 0);
  const std::string before = dump_tables(db);
  // What the disk has left but a few pages, taken by a file: the close
  // opens the file and begins, and its writes fill the disk.
  {
    std::ofstream fill(mount_point.file("fill"), std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  std::filesystem::resize_file(mount_point.file("fill"),
                               std::filesystem::file_size(mount_point.file("fill")) - 48 * 1024);
  const RunResult r = run_tervok(dir_, {"close", "--db", db, "--period", "2027-01-1"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(r.err, "tervok close: the database could not write (a disk is full: ")) << r.err;
  EXPECT_TRUE(has(r.err, "; nothing changed")) << r.err;
  std::filesystem::remove(mount_point.file("fill"));
  EXPECT_EQ(dump_tables(db), before);
  umount2(mount_point.path().c_str(), MNT_DETACH);
}

// A close while another program has the file open commits, and says that
// its log waits beside the file and how the copy will be finished.
TEST_F(ConventionsTest, CloseSaysWhenItsLogIsNotCopiedYet) {
  ASSERT_EQ(run_tervok(dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--quiet"}).status, 0);
  Sqlite reader(db_);
  reader.rows("SELECT count(*) FROM MSP");  // the file held open by another connection
  const RunResult r = run_tervok(dir_, {"close", "--db", db_, "--period", "2027-01-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "tervok close: committed; its log " + db_ +
                             "-wal is not copied into the database file yet")) << r.err;
  EXPECT_TRUE(has(r.err, "PRAGMA wal_checkpoint(TRUNCATE)")) << r.err;
  EXPECT_EQ(reader.rows("SELECT count(*) FROM CLOSED_PERIODS")[0][0], "1");
}

// The clipboard file that cannot be written: the run fails, nothing saved.
TEST_F(ConventionsTest, ClipboardFileThatCannotBeWritten) {
  prompt_at_p1001();
  // A ledger statement that fails puts the statement on the clipboard: LIB
  // is a view whose evaluation fails for P-4001's rows.
  Sqlite(db_).exec(
      "ALTER TABLE LIB RENAME TO LIB_DATA;"
      "CREATE VIEW LIB AS SELECT EMPLEADO, N_PRESTAMO, FECHA, VALOR, VALOR_EXCLUIDO,"
      " CASE WHEN N_PRESTAMO = 'P-4001' THEN json_extract(REFERENCIA || '{', '$')"
      " ELSE REFERENCIA END AS REFERENCIA FROM LIB_DATA");
  const RunResult r = run_tervok(
      dir_, with_db({"run", "--db", "DB", "--period", "2027-01-1", "--save", "--clipboard-file",
                     "/dev/full"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "cannot write the clipboard file /dev/full: No space left on device"))
      << r.err;
  EXPECT_TRUE(has(r.err, "nothing was printed or saved")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(saved_rows(), 0);
}

// The command line's conventions: status, what goes where.
TEST_F(ConventionsTest, CommandLine) {
  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> env;
    int status;
    const char* err;  // part of standard error
    const char* out;  // part of standard output
  };
  const Case cases[] = {
      {"--version", {"--version"}, {}, 0, "", "tervok 0.1.0\n"},
      {"no command", {}, {}, 2, "tervok: A subcommand is required\n", ""},
      {"unknown option", {"run", "--db", "DB", "--period", "p", "--bogus"}, {}, 2, "tervok: The following argument was not expected: --bogus\n", ""},
      {"bad value", {"run", "--db", "DB", "--period", "p", "--threads", "0"}, {}, 2, "tervok: --threads: ", ""},
      {"--db missing", {"run", "--period", "2027-01-1"}, {}, 2, "tervok: --db is required\n", ""},
      {"explain needs a loan", {"explain", "--db", "DB", "--period", "2027-01-1"}, {}, 2,
       "tervok: explain: give --loan N_PRESTAMO or --all\n", ""},
      {"init needs a database", {"init"}, {}, 2, "tervok: init: give the database", ""},
      {"import needs a file", {"import", "--db", "DB"}, {}, 2, "tervok: import: give TABLE", ""},
      {"TERVOK_DB for run", {"run", "--period", "2027-01-1", "--format", "csv"},
       {"TERVOK_DB=DB"}, 0, "tervok: period 2027-01-1: ", "E001,P-1001,"},
      {"TERVOK_DB for check", {"check"}, {"TERVOK_DB=DB"}, 0, "tervok check: 0 problems", ""},
      {"--db wins over TERVOK_DB", {"check", "--db", "DB"}, {"TERVOK_DB=/nonexistent/x.db"}, 0,
       "tervok check: 0 problems", ""},
      {"--quiet", {"run", "--db", "DB", "--period", "2027-01-1", "--quiet"}, {}, 0, "", "P-1001"},
      {"summary of a save", {"run", "--db", "DB", "--period", "2027-01-1", "--save"}, {}, 0,
       "; saved 6 rows in TAB_N; ", ""},
      {"report --quiet", {"report", "-q", "--db", "DB", "--period", "2027-01-1"}, {}, 0, "", "P-1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    for (const auto& e : c.env) options.env.push_back(e == "TERVOK_DB=DB" ? "TERVOK_DB=" + db_ : e);
    const RunResult r = run_tervok(dir_, with_db(c.args), options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    EXPECT_TRUE(has(r.out, c.out)) << r.out;
    if (std::string(c.name).find("quiet") != std::string::npos) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// --help of every command: its exit statuses, the defaults, TERVOK_DB.
TEST_F(ConventionsTest, HelpOfEveryCommand) {
  const RunResult top = run_tervok(dir_, {"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_TRUE(has(top.out, "Exit status: 0 done;")) << top.out;
  for (const char* command :
       {"init", "import", "check", "run", "explain", "report", "close", "reopen"}) {
    SCOPED_TRACE(command);
    const RunResult r = run_tervok(dir_, {command, "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Exit status: 0 ")) << r.out;
    EXPECT_TRUE(has(r.out, "A usage error (an unknown option, a missing or bad value) also exits 2")) << r.out;
    EXPECT_TRUE(has(r.out, "TERVOK_DB")) << r.out;
  }
  const RunResult run = run_tervok(dir_, {"run", "--help"});
  EXPECT_TRUE(has(run.out, "130/143 ended by SIGINT (Ctrl-C) or SIGTERM")) << run.out;
  EXPECT_TRUE(has(run.out, "=table")) << run.out;  // --format's default
}

// A URI's password is gone from the process's arguments once they are
// read: seen in /proc/PID/cmdline of a run held at its stop prompt. (Any
// argument that holds a URI is scrubbed; here the clipboard file's.)
TEST_F(ConventionsTest, PasswordLeavesTheProcessList) {
  prompt_at_p1001();
  const auto child = held_at_prompt({"--clipboard-file", "postgresql://clerk:s3cret@db.example/pay"});
  const std::string cmdline = read_file("/proc/" + std::to_string(child->pid()) + "/cmdline");
  child->close_stdin();
  child->wait();
  EXPECT_FALSE(has(cmdline, "s3cret")) << cmdline;
  EXPECT_TRUE(has(cmdline, "postgresql://clerk:******@db.example/pay")) << cmdline;
}

// SIGINT and SIGTERM while a saving run waits at a stop prompt: a message
// that says what happened and that nothing was saved, status 128 + signal.
TEST_F(ConventionsTest, SignalsDuringASavingRun) {
  prompt_at_p1001();
  for (const auto& [sig, status, name] :
       {std::tuple{SIGINT, 130, "SIGINT (Ctrl-C)"}, std::tuple{SIGTERM, 143, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    const auto child = held_at_prompt({"--save", "--threads", "1"});
    child->kill(sig);
    const RunResult r = child->wait();
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_TRUE(has(r.err, std::string("tervok: stopped by ") + name + " after ")) << r.err;
    EXPECT_TRUE(has(r.err, "nothing was printed or saved")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(saved_rows(), 0);
  }
}

// "all" at a stop prompt answers every later one: asked once, both stops
// shown, the run completes.
TEST_F(ConventionsTest, StopPromptYesToAll) {
  prompt_at_p1001();
  Sqlite(db_).exec("UPDATE MSP SET F_ULT_INT = '2027-01-10', PER_I = 30 WHERE N_PRESTAMO = 'P-1002'");
  const auto child = held_at_prompt({"--threads", "1"});
  child->write_stdin("a\n");
  child->close_stdin();
  const RunResult r = child->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t asked = 0, stops = 0;
  for (std::size_t at = 0; (at = r.err.find("Continue the payroll run?", at)) != std::string::npos; ++at) ++asked;
  for (std::size_t at = 0; (at = r.err.find("tervok: stop at loan", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(asked, 1u) << r.err;
  EXPECT_GE(stops, 2u) << r.err;
}

// A code stored with a trailing blank is shown as stored.
TEST_F(ConventionsTest, ExplainShowsCodesExactly) {
  Sqlite(db_).exec("UPDATE MSP SET EMPLEADO = 'E004 ' WHERE N_PRESTAMO = 'P-4001';"
                   "UPDATE EMPLEADOS SET CODIGO = 'E004 ' WHERE CODIGO = 'E004'");
  const RunResult r = run_tervok(
      dir_, with_db({"explain", "--db", "DB", "--period", "2027-01-1", "--loan", "P-4001"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "of employee \"E004 \"")) << r.out;
}

}  // namespace
}  // namespace tervok::runner::testing
