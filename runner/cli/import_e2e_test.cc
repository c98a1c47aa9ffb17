// `tervok import`, `check` and `init --schema` end to end, on SQLite: the
// demo payroll shipped as CSV files, and the refusals a user sees, of these
// and of the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// Importing the demo's CSV files into a new database gives the same runs,
// period by period, as `init --demo`, whichever files the folder holds.
TEST(DemoCsvTest, ImportedFilesRunAsTheDemo) {
  TempDir dir;
  const std::string demo = dir.file("demo.db"), imported = dir.file("imported.db");
  make_database(demo, /*demo=*/true, /*as_shipped=*/true);
  ASSERT_EQ(run_tervok(dir, {"init", imported}).status, 0);
  const RunResult load =
      run_tervok(dir, {"import", "--db", imported, "--folder", TERVOK_DEMO_DATA});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_THAT(load.err, HasSubstr("7 rows into MSP"));

  const auto periods = Sqlite(demo).rows("SELECT CODIGO FROM CPR ORDER BY CODIGO");
  ASSERT_EQ(periods.size(), 5u);
  for (const auto& period : periods) {
    for (const char* format : {"csv", "json"}) {
      const Args run = {"run", "--period", period[0], "--format", format, "--threads", "2", "--db"};
      Args a = run, b = run;
      a.push_back(demo);
      b.push_back(imported);
      const RunResult expected = run_tervok(dir, a), got = run_tervok(dir, b);
      ASSERT_EQ(expected.status, 0) << expected.err;
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, expected.out) << period[0] << " " << format;
    }
  }
  const RunResult check = run_tervok(dir, {"check", "--db", imported, "--period", "2027-02"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.err, HasSubstr("0 problems, 0 warnings"));
}

TEST(ImportCommandTest, FourBadCellsInOneRunOfImportAndOfCheck) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  make_database(db, /*demo=*/true);
  std::ofstream(dir.file("loans.csv"))
      << "N_PRESTAMO,EMPLEADO,CMP,VALOR_PRESTAMO,TASA_INTERES,F_PRESTAMO\n"
         "X-1,E9,PERS,\"1,050.00\",24,2026-01-01\n"
         "X-2,E9,PERS,1000,\"1200,50\",15/02/2026\n"
         "X-3,E9,NOPE,1000,12,2026-01-01\n";
  const RunResult r = run_tervok(dir, {"import", "--db", db, "--append", "MSP", dir.file("loans.csv")});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("loans.csv line 2, column VALOR_PRESTAMO: '1,050.00'"));
  EXPECT_THAT(r.err, HasSubstr("loans.csv line 3, column TASA_INTERES: '1200,50'"));
  EXPECT_THAT(r.err, HasSubstr("loans.csv line 3, column F_PRESTAMO: '15/02/2026'"));
  EXPECT_THAT(r.err, HasSubstr("loans.csv line 4, column CMP: 'NOPE' is not in table CMP"));
  EXPECT_THAT(r.err, HasSubstr("4 problems; nothing was imported"));

  // The same cells stored by a tool that checks nothing.
  Sqlite c(db);
  c.exec("UPDATE MSP SET VALOR_PRESTAMO = '1,050.00' WHERE N_PRESTAMO = 'P-1001';"
         "UPDATE MSP SET TASA_INTERES = '1200,50' WHERE N_PRESTAMO = 'P-1002';"
         "UPDATE MSP SET F_PRESTAMO = '15/02/2026' WHERE N_PRESTAMO = 'P-2001';"
         "UPDATE MSP SET CMP = 'NOPE' WHERE N_PRESTAMO = 'P-3001';"
         "DELETE FROM BALANCES WHERE N_PRESTAMO = 'P-6001'");
  const RunResult check = run_tervok(dir, {"check", "--db", db});
  EXPECT_EQ(check.status, 2);
  EXPECT_THAT(check.out, HasSubstr("error: MSP row N_PRESTAMO='P-1001', field VALOR_PRESTAMO"));
  EXPECT_THAT(check.out, HasSubstr("error: MSP row N_PRESTAMO='P-3001', field CMP: 'NOPE'"));
  EXPECT_THAT(check.out, HasSubstr("warning: MSP row N_PRESTAMO='P-6001': no BALANCES row"));
  EXPECT_THAT(check.err, HasSubstr("4 problems, 1 warning"));

  const RunResult usage = run_tervok(dir, {"import", "--db", db, "MSP"});
  EXPECT_NE(usage.status, 0);
  EXPECT_THAT(usage.err, HasSubstr("give TABLE FILE.csv, or --folder DIR"));
}

// Input without bounds ends at once with a message naming what stopped
// it, and messages show a part of a long cell: nothing is loaded.
TEST(ImportCommandTest, UnboundedInputEndsAtOnceWithAShortMessage) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  make_database(db, /*demo=*/true, /*as_shipped=*/true);
  std::ofstream(dir.file("long-name.csv")) << "CODIGO,TNM,NOMBRE\nE900,QUI," << std::string(500000, 'x') << "\n";
  std::ofstream(dir.file("long-line.csv")) << "CODIGO,TNM,NOMBRE\nE900,QUI," << std::string(2 << 20, 'x') << "\n";
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"/dev/zero", "/dev/zero line 1: the line is longer than 1048576 bytes, the most a line of a CSV "
                    "file may hold; reading stopped there"},
      {dir.file("long-line.csv"), "long-line.csv line 2: the line is longer than 1048576 bytes"},
      {dir.file("long-name.csv"), "long-name.csv line 2, column NOMBRE: '" + std::string(80, 'x') +
                                      "\u2026' (500000 bytes) is longer than the 10000 bytes"},
      {dir.path(), " is a folder, not a CSV file"},
  };
  const std::string before = dump_tables(db);
  for (const auto& c : cases) {
    const RunResult r = run_tervok(dir, {"import", "--db", db, "--append", "EMPLEADOS", c.file});
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.file;
    EXPECT_THAT(r.err, HasSubstr("1 problem; nothing was imported")) << c.file;
    EXPECT_LT(r.err.size(), 1000u) << c.file;
  }
  // (bench/import_bench.sh prints the time and memory /dev/zero takes.)
  EXPECT_EQ(dump_tables(db), before);
}

// A folder that gives no tables to load ends the import with one line
// naming it, and the database is left as it was.
TEST(ImportCommandTest, FolderWithoutTablesIsRefusedInOneLine) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  make_database(db, /*demo=*/true);
  std::filesystem::create_directory(dir.file("empty"));
  std::filesystem::create_directory(dir.file("notes"));
  std::ofstream(dir.file("notes/notes.csv")) << "A\n";
  const struct {
    std::string folder;
    std::string message;
  } cases[] = {
      {dir.file("absent"), "tervok import: the folder " + dir.file("absent") + " cannot be read: "},
      {dir.file("empty"), "tervok import: the folder " + dir.file("empty") + " holds no TABLE.csv file\n"},
      {dir.file("notes"), "tervok import: " + dir.file("notes/notes.csv") +
                              " names no table of the payroll (a folder holds TABLE.csv files)\n"},
  };
  const std::string before = dump_tables(db);
  for (const auto& c : cases) {
    const RunResult r = run_tervok(dir, {"import", "--db", db, "--folder", c.folder});
    EXPECT_EQ(r.status, 2) << c.folder;
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(dump_tables(db), before);
}

// What check reports as a problem the run refuses too, before it prints a
// row: a posting concept blank in its first four characters, and texts that
// are not UTF-8 (a name saved from Windows-1252), wherever the run reads them.
TEST(RunRefusalTest, RefusesWhatCheckReportsNamingTableRowAndField) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"UPDATE CMP SET CPT_CARGO = '    XY' WHERE CODIGO = 'ANTI'",
       "CMP row CODIGO='ANTI', field CPT_CARGO: the concept '    XY' is blank in its first four"},
      {"UPDATE MSP SET EMPLEADO = CAST(X'4D75F16F7A' AS TEXT) WHERE N_PRESTAMO = 'P-1001'",
       "MSP row N_PRESTAMO='P-1001', field EMPLEADO: the text 'Mu\\xF1oz' is not UTF-8 (byte 3)"},
      // The ledger, which the plug-in reads loan by loan through the host.
      {"UPDATE LIB SET REFERENCIA = CAST(X'4D75F16F7A' AS TEXT) WHERE REFERENCIA = 'ADV-17'",
       "field REFERENCIA: the text 'Mu\\xF1oz' is not UTF-8 (byte 3)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string db = dir.file("p.db");
    make_database(db, /*demo=*/true);
    Sqlite(db).exec(c.sql);
    const RunResult run =
        run_tervok(dir, {"run", "--db", db, "--period", "2027-02-1", "--format", "json"});
    EXPECT_EQ(run.status, 2) << c.sql;
    EXPECT_EQ(run.out, "") << c.sql;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.sql;
    const RunResult check = run_tervok(dir, {"check", "--db", db});
    EXPECT_EQ(check.status, 2) << c.sql;
    EXPECT_THAT(check.out, HasSubstr(c.message)) << c.sql;
  }
}

// The run's summary counts the warnings check lists.
TEST(RunRefusalTest, SummaryCountsChecksWarnings) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  make_database(db, /*demo=*/true);
  const Args run = {"run", "--db", db, "--period", "2027-02-1"};
  const RunResult clean = run_tervok(dir, run);
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_THAT(clean.err, HasSubstr("; 0 warnings;"));
  Sqlite(db).exec("DELETE FROM BALANCES WHERE N_PRESTAMO = 'P-6001'");
  const RunResult warned = run_tervok(dir, run);
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("; 1 warning (tervok check lists them);"));
  // A run of one loan leaves the whole database's warnings alone.
  Args one = run;
  one.insert(one.end(), {"--loan", "P-1001"});
  const RunResult loan = run_tervok(dir, one);
  ASSERT_EQ(loan.status, 0) << loan.err;
  EXPECT_THAT(loan.err, Not(HasSubstr("warning")));
}

TEST(InitSchemaTest, PrintsTheStatementsOfEachDatabaseKind) {
  TempDir dir;
  const RunResult r = run_tervok(dir, {"init", "--schema"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sqlite = r.out.find("-- SQLite\n"), postgres = r.out.find("-- PostgreSQL\n");
  ASSERT_NE(sqlite, std::string::npos);
  ASSERT_NE(postgres, std::string::npos);
  EXPECT_THAT(r.out.substr(sqlite, postgres - sqlite), HasSubstr("(COALESCE(EMPLEADO, ''), N_PRESTAMO);"));
  EXPECT_THAT(r.out.substr(postgres), HasSubstr("N_PRESTAMO COLLATE \"C\");"));
  EXPECT_THAT(r.out, HasSubstr("CREATE TABLE IF NOT EXISTS MSP (N_PRESTAMO TEXT PRIMARY KEY"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("--schema")));

  const RunResult no_db = run_tervok(dir, {"init"});
  EXPECT_NE(no_db.status, 0);
  EXPECT_THAT(no_db.err, HasSubstr("give the database"));
}

}  // namespace
}  // namespace tervok::runner::testing
