// The runner end to end: `tervok` run as a child process on SQLite
// databases made by each test, its output, exit status, messages and saved
// rows checked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Args = std::vector<std::string>;
using Table = std::vector<std::vector<std::string>>;

constexpr const char* kCsvHeader = "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n";

// Returns true when `text` contains `part` (for readable expectations).
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The saved rows of `period`, in key order: EMPLEADO, N_PRESTAMO,
// SECUENCIA, CONCEPTO, IMPORTE.
Table saved_rows(const std::string& db, const std::string& period) {
  Sqlite c(db);
  const auto tables = c.rows("SELECT 1 FROM sqlite_master WHERE name = 'TAB_N'");
  if (tables.empty()) return {};
  return c.rows(
      "SELECT EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, printf('%!.17g', IMPORTE) FROM TAB_N "
      "WHERE PERIODO = '" + period + "' ORDER BY EMPLEADO, N_PRESTAMO, SECUENCIA");
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override { make_database(db_, /*demo=*/true); }

  // Runs `tervok run` on the demo database with the period and `more`.
  RunResult run(const std::string& period, const Args& more = {},
                const SpawnOptions& options = {}) {
    Args args = {"run", "--db", db_, "--period", period};
    args.insert(args.end(), more.begin(), more.end());
    return run_tervok(dir_, args, options);
  }
  RunResult csv(const std::string& period, const Args& more = {}) {
    Args args = {"--format", "csv", "--threads", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return run(period, args);
  }
  void sql(const std::string& statements) { Sqlite(db_).exec(statements); }
  // Makes LIB a view whose evaluation fails for loan P-4001 only: its ledger
  // statement fails when it runs, every other loan's reads its rows.
  void break_ledger_of_p4001() {
    sql("ALTER TABLE LIB RENAME TO LIB_DATA;"
        "CREATE VIEW LIB AS SELECT EMPLEADO, N_PRESTAMO, FECHA, VALOR, VALOR_EXCLUIDO,"
        " CASE WHEN N_PRESTAMO = 'P-4001' THEN json_extract(REFERENCIA || '{', '$')"
        " ELSE REFERENCIA END AS REFERENCIA FROM LIB_DATA");
  }

  TempDir dir_;
  std::string db_ = dir_.file("payroll.db");
};

// ---- The demo payroll, figured by hand ----
//
// Common to every period below. Loans run in byte order of EMPLEADO: E'006
// (the quote sorts before the digits), E001, E002, ... The fortnightly type
// QUI has 15 days, charge divisor 2 and factor 3; the monthly MEN 30 days,
// 1 and 1. "MSP:TpCalcInt" is "N" (period method). Payment control is on
// for ANTC ("Msp:CtlPag" "S") and, through "Msp:VerificaPag" "s", for
// VEHIC; PRES has no concept settings, so its loans are always due.
// Convention "C" is commercial (360-day year), "J" calendar days.
// Dias = F_Fin - F_Ini + 1, cut to the type's days; Factor_Int =
// Tasa/100/Base_Anual*Dias; Interes = round(Saldo*Factor_Int).
// P-6001 (E'006): no interest mode, so the whole 250 is capital; its one
// ledger row (10) is below Saldo - Cuota = 350 and caps nothing.

TEST_F(DemoTest, FirstFortnightOfJanuary) {
  const RunResult r = csv("2027-01-1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E'006,P-6001,PRES,250\n"
                       // P-1001, mode A, Saldo 900, 24 %, 15 days, "C":
                       // Factor_Int 0.24/360*15 = 0.01, Interes 9; capital
                       // 500 - 9 = 491.
                       "E001,P-1001,INTP,9\n"
                       "E001,P-1001,PRES,491\n"
                       // P-1002, mode V, Saldo 300 below Cuota 400, 18 %:
                       // Factor 0.0075, Interes round(2.25) = 2; Saldo +
                       // Interes = 302 < 400, so Cuota 302; mode V: 2 -
                       // round(300*0.0075) = 0, no interest row; capital 302
                       // capped by the balance: 300.
                       "E001,P-1002,PRES,300\n"
                       // P-2001 (ANTC, monthly, "J", last deduction 31
                       // January 2027): FPAGAR 2 March > FCTCTL 15 January,
                       // not due. P-3001 (no deduction yet, loan of 20
                       // December 2026): FPAGAR 30 (day number) passes, but
                       // NVAAMO = 15 January - 20 December = 26 < 30, not
                       // due. P-5001 (VEHIC, control on): like P-2001.
                       // P-4001: Saldo 1000, 24 %: Interes 10, Cuota 790.
                       // Pending rows: 150 (ADV-17) + 130 - 30 (ADV-18); the
                       // blank reference and the negative row count nothing:
                       // 250 > 1000 - 790 = 210, so capital 1000 - 250 = 750.
                       "E004,P-4001,INTP,10\n"
                       "E004,P-4001,PRES,750\n");
  EXPECT_TRUE(has(r.err, "period 2027-01-1: 7 loans, 4 with deductions, 6 rows; INTP 2 rows, "
                         "total 19; PRES 4 rows, total 1791; 0 prompts, 0 failed ledger "
                         "statements"))
      << r.err;
}

TEST_F(DemoTest, SecondFortnightOfJanuary) {
  const RunResult r = csv("2027-01-2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E'006,P-6001,PRES,250\n"
                       // 16 days cut to the type's 15: as in the first half.
                       "E001,P-1001,INTP,9\n"
                       "E001,P-1001,PRES,491\n"
                       "E001,P-1002,PRES,300\n"
                       // P-2001: FCTCTL 31 January < FPAGAR 2 March: still
                       // not due.
                       // P-3001: NVAAMO = 31 January - 20 December = 42 >=
                       // 30: due. Saldo 8000, 12 %, 15 days, "C": Factor
                       // 0.005, Interes 40, capital 760; loan amount 8000
                       // not above the threshold 10000: no charge.
                       "E003,P-3001,INTA,40\n"
                       "E003,P-3001,ANTC,760\n"
                       "E004,P-4001,INTP,10\n"
                       "E004,P-4001,PRES,750\n");
}

TEST_F(DemoTest, FebruarySecondFortnight) {
  const RunResult r = csv("2027-02-2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E'006,P-6001,PRES,250\n"
                       // 16-28 February: 13 days. P-1001: 900*0.24/360*13 =
                       // 7.8, Interes 8, capital 492.
                       "E001,P-1001,INTP,8\n"
                       "E001,P-1001,PRES,492\n"
                       // P-1002: Factor 0.0065, Interes round(1.95) = 2,
                       // Cuota 302, mode V: 2 - round(1.95) = 0; capital 300.
                       "E001,P-1002,PRES,300\n"
                       // P-2001: the February period ends on a commercial
                       // 30th: DiasExc 2, FCTCTL = 28 February + 2 = 2 March
                       // = FPAGAR; NVAAMO 30, not below Amortizacion 30: due.
                       // Saldo 9600, 12 %, "J" in 2027: 365 days; Interes
                       // round(9600*0.12/365*13) = round(41.03) = 41;
                       // capital 1200 - 41 = 1159. Charge: 20000 above
                       // 10000, ((4/100*20000)*13*3)/(2*1000) = 15.6.
                       "E002,P-2001,INTA,41\n"
                       "E002,P-2001,ANTC,1159\n"
                       "E002,P-2001,CARG,15.6\n"
                       // P-3001: 8000*0.12/360*13 = 34.67, Interes 35,
                       // capital 765.
                       "E003,P-3001,INTA,35\n"
                       "E003,P-3001,ANTC,765\n"
                       // P-4001: Interes round(8.67) = 9, Cuota 791; pending
                       // 250 > 209: capital 750.
                       "E004,P-4001,INTP,9\n"
                       "E004,P-4001,PRES,750\n"
                       // P-5001: due as P-2001. Saldo round(12000 - 50) =
                       // 11950, 9 %, 365 days: round(38.31) = 38; capital
                       // 700 - 38 = 662 (the balance 12000 is not adjusted
                       // here), posted under VEHIC cut to its first four
                       // characters.
                       "E005,P-5001,INTV,38\n"
                       "E005,P-5001,VEHI,662\n");
}

TEST_F(DemoTest, MonthlyFebruary) {
  const RunResult r = csv("2027-02");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E'006,P-6001,PRES,250\n"
                       // 28 days under the 30-day type MEN. P-1001:
                       // 900*0.24/360*28 = 16.8: 17, capital 483.
                       "E001,P-1001,INTP,17\n"
                       "E001,P-1001,PRES,483\n"
                       // P-1002: Factor 0.014, Interes round(4.2) = 4, Cuota
                       // 304, mode V: 4 - round(4.2) = 0; capital 300.
                       "E001,P-1002,PRES,300\n"
                       // Installment period 30 = the type's 30 days: due
                       // whatever the dates. P-2001: round(9600*0.12/365*28)
                       // = round(88.37) = 88, capital 1112; charge
                       // 800*28*1/(1*1000) = 22.4.
                       "E002,P-2001,INTA,88\n"
                       "E002,P-2001,ANTC,1112\n"
                       "E002,P-2001,CARG,22.4\n"
                       // P-3001: 8000*0.12/360*28 = 74.67: 75, capital 725.
                       "E003,P-3001,INTA,75\n"
                       "E003,P-3001,ANTC,725\n"
                       // P-4001: round(18.67) = 19, Cuota 781; pending 250 >
                       // 219: capital 750.
                       "E004,P-4001,INTP,19\n"
                       "E004,P-4001,PRES,750\n"
                       // P-5001: 11950*0.09/365*28 = 82.50: 83, capital 617.
                       "E005,P-5001,INTV,83\n"
                       "E005,P-5001,VEHI,617\n");
}

TEST_F(DemoTest, ElapsedDaysMethodLeavesTheLoansAlone) {
  sql("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  const Table msp_before = Sqlite(db_).rows("SELECT * FROM MSP ORDER BY N_PRESTAMO");
  RunResult r = csv("2027-01-1", {"--loan", "P-1001"});
  EXPECT_EQ(r.status, 0) << r.err;
  // P-1001 has no F_ULT_INT and PER_I 0: the run takes the loan date (1 June
  // 2026) and the period's 15 days. 1 June + 15 <= 15 January: generated.
  // Commercial days from 1 June 2026 to F_Hasta 15 January 2027:
  // 1*360 + (1 - 6)*30 + (15 - 1) = 224; Factor 0.24/360*224; Interes
  // round(900*0.14933) = round(134.4) = 134; capital 500 - 134 = 366.
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E001,P-1001,INTP,134\n"
                       "E001,P-1001,PRES,366\n");

  // P-2001 in the second half of February, calendar days: F_ULT_INT 31
  // January + PER_I 30 = 2 March <= 28 February + DiasExc 2: generated;
  // Dias_Int = 28 February - 31 January = 28; round(9600*0.12/365*28) = 88.
  r = csv("2027-02-2", {"--loan", "P-2001"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E002,P-2001,INTA,88\n"
                       "E002,P-2001,ANTC,1112\n"
                       "E002,P-2001,CARG,15.6\n");

  // The plug-in fills F_Ult_Int and Per_I in the thread's record only; the
  // table is untouched.
  EXPECT_EQ(Sqlite(db_).rows("SELECT * FROM MSP ORDER BY N_PRESTAMO"), msp_before);
  EXPECT_EQ(Sqlite(db_).rows("SELECT F_ULT_INT, PER_I FROM MSP WHERE N_PRESTAMO = 'P-1001'"),
            (Table{{"NULL", "0"}}));
}

// ---- SQL's own characters in the codes ----

// A payroll whose loans carry quotes, semicolons, comment dashes and
// backslashes in their codes. Every loan has Saldo 1000, Cuota 800, no
// interest, and its own ledger rows pending 210 + 10*i: above Saldo - Cuota
// = 200, so its capital is 1000 - (210 + 10*i). A statement that read any
// other loan's rows (a quote that ended the literal early, a backslash taken
// as an escape) would sum them too and post another amount.
TEST(SqlCharactersTest, EachStatementReadsOnlyItsLoansRows) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/false);
  Sqlite c(db);
  c.exec(
      "INSERT INTO TNM VALUES ('QUI', 2, 3, 15);"
      "INSERT INTO CPR VALUES ('P1', 'QUI', '2027-01-01', '2027-01-15');"
      "INSERT INTO CMP VALUES ('PERS', 'PRES', 'INTP', '', 0, 0);");
  const std::vector<std::pair<std::string, std::string>> loans = {
      {"O'Neil", "L-1"},
      {"O'Neil", "L-1' OR '1'='1"},
      {"x';DROP TABLE LIB;--", "L;2"},
      {"E\\", "L\\'3"},
      {"--", "L--4"},
      {"Ruiz, \"Ana\"", "L,5"},
      {"E%s%d", "L%Q'6"},
  };
  for (std::size_t i = 0; i < loans.size(); ++i) {
    const auto& [employee, loan] = loans[i];
    c.run("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, CUOTA, AMORTIZACION, "
          "TP_INTERES, TP_CALENDARIO) VALUES (?1, ?2, 'PERS', '2026-06-01', '800', '15', '', "
          "'C')",
          {loan.c_str(), employee.c_str()});
    c.run("INSERT INTO BALANCES VALUES (?1, 'PRES', '1000')", {loan.c_str()});
    const std::string pending = std::to_string(200 + 10 * i);
    c.run("INSERT INTO LIB VALUES (?1, ?2, '2027-01-02', ?3, '0', 'R')",
          {employee.c_str(), loan.c_str(), pending.c_str()});
    c.run("INSERT INTO LIB VALUES (?1, ?2, '2027-01-03', '15', '5', 'R')",
          {employee.c_str(), loan.c_str()});
    // The same loan number under a near employee code counts nothing.
    const std::string near = employee + " x";
    c.run("INSERT INTO LIB VALUES (?1, ?2, '2027-01-03', '500', '0', 'R')",
          {near.c_str(), loan.c_str()});
  }

  const RunResult r =
      run_tervok(dir, {"run", "--db", db, "--period", "P1", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows in byte order of EMPLEADO ("--" < "E%" < "E\" < "O'" < "R" < "x"),
  // quoted the CSV way where a field holds a comma or a quote.
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "--,L--4,PRES,750.00\n"  // i = 4: 1000 - 250
                       "E%s%d,L%Q'6,PRES,730.00\n"
                       "E\\,L\\'3,PRES,760.00\n"
                       "O'Neil,L-1,PRES,790.00\n"
                       "O'Neil,L-1' OR '1'='1,PRES,780.00\n"
                       "\"Ruiz, \"\"Ana\"\"\",\"L,5\",PRES,740.00\n"
                       "x';DROP TABLE LIB;--,L;2,PRES,770.00\n");
  EXPECT_TRUE(has(r.err, "0 prompts, 0 failed ledger statements")) << r.err;
  EXPECT_EQ(c.rows("SELECT count(*) FROM LIB"), (Table{{"21"}}));
}

// ---- Threads ----

TEST(ThreadsTest, SameOutputForOneAndEightThreads) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/true);
  add_generated_loans(db, 400, 7);
  for (const char* method : {"N", "D"}) {
    Sqlite(db).run("UPDATE SETTINGS SET VALUE = ?1 WHERE NAME = 'MSP:TpCalcInt'", {method});
    for (const char* period : {"2027-01-2", "2027-02-2"}) {
      for (const char* format : {"csv", "json", "table"}) {
        SCOPED_TRACE(std::string(method) + " " + period + " " + format);
        const Args args = {"run", "--db", db, "--period", period, "--format", format};
        Args one = args, eight = args;
        one.insert(one.end(), {"--threads", "1"});
        eight.insert(eight.end(), {"--threads", "8"});
        const RunResult a = run_tervok(dir, one);
        const RunResult b = run_tervok(dir, eight);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_GT(a.out.size(), 10000u);
        EXPECT_TRUE(a.out == b.out);  // not EXPECT_EQ: the texts are long
        // The summary too, but for its time: totals, and check's warnings
        // counted in parts by the workers.
        const auto untimed = [](const std::string& err) { return err.substr(0, err.rfind("; ")); };
        EXPECT_EQ(untimed(a.err), untimed(b.err));
        EXPECT_TRUE(has(a.err, " warning")) << a.err;
      }
    }
  }
}

// The loans split into ranges on several threads, of employees where the
// run-order index is there and of the rows' addresses where it is not (and
// the rows were inserted out of run order): employees with many loans (one
// with more than a range's worth), NULL and empty codes (read as empty,
// first), shards, and bad rows in the last range and in an earlier one.
// Every thread count prints and refuses alike, with or without the index.
TEST(ThreadsTest, LoanRangesGiveTheOneThreadRun) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/true);
  add_generated_loans(db, 600, 5);
  Sqlite(db).exec(
      "UPDATE MSP SET EMPLEADO = 'GE00050' WHERE N_PRESTAMO BETWEEN 'G000300' AND 'G000360';"
      "UPDATE MSP SET EMPLEADO = NULL WHERE N_PRESTAMO IN ('G000011', 'G000402', 'G000403');"
      "UPDATE MSP SET EMPLEADO = '' WHERE N_PRESTAMO IN ('G000012', 'G000500');"
      "UPDATE MSP SET EMPLEADO = 'zz' WHERE N_PRESTAMO IN ('G000001', 'G000002', 'G000003');");
  const std::string bare = dir.file("bare.db");
  std::filesystem::copy_file(db, bare);
  Sqlite(bare).exec(
      "DROP INDEX MSP_RUN_ORDER; DROP INDEX MSP_EMPLEADO;"
      "CREATE TEMP TABLE loans AS SELECT * FROM MSP; DELETE FROM MSP;"
      "INSERT INTO MSP SELECT * FROM loans ORDER BY substr(N_PRESTAMO, 6), N_PRESTAMO DESC;");
  auto run_at = [&](const std::string& file, const char* threads, Args more = {}) {
    Args args = {"run", "--db", file, "--period", "2027-02-2", "--format", "csv", "--quiet",
                 "--threads", threads};
    args.insert(args.end(), more.begin(), more.end());
    return run_tervok(dir, args);
  };
  for (const Args& more : {Args{}, Args{"--shard", "2/3"}}) {
    const RunResult one = run_at(db, "1", more);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_GT(one.out.size(), 2000u);
    for (const std::string& file : {db, bare}) {
      for (const char* threads : {"3", "8", "14"}) {
        SCOPED_TRACE(file + " " + threads + " threads " + (more.empty() ? "" : more[1]));
        const RunResult many = run_at(file, threads, more);
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_TRUE(many.out == one.out);
      }
    }
  }
  // The last loan in run order, then also one of the empty codes, refer to
  // a parameter set that does not exist.
  const std::pair<const char*, const char*> bad[] = {{"G000003", "G000003"},
                                                     {"G000500", "G000500"}};
  for (const auto& [loan, named] : bad) {
    for (const std::string& file : {db, bare}) {
      Sqlite(file).run("UPDATE MSP SET CMP = 'NOPE' WHERE N_PRESTAMO = ?1", {loan});
      const RunResult one = run_at(file, "1");
      EXPECT_EQ(one.status, 2) << one.err;
      EXPECT_TRUE(has(one.err, named)) << one.err;
      for (const char* threads : {"8", "14"}) {
        SCOPED_TRACE(file + " " + threads + " threads");
        const RunResult many = run_at(file, threads);
        EXPECT_EQ(many.status, 2) << many.err;
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(many.out, "");
      }
    }
  }
}

// A saving run prints the rows of the plain run (both through the plug-in,
// the saving one checked loan by loan against the runner's core), and the
// saved rows report as printed.
TEST(ThreadsTest, SavedRunPrintsWhatThePlainRunPrints) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/true);
  add_generated_loans(db, 400, 11);
  const Args args = {"run", "--db", db, "--period", "2027-02-2", "--format", "csv",
                     "--threads", "8"};
  Args save = args;
  save.push_back("--save");
  const RunResult plain = run_tervok(dir, args);
  const RunResult saved = run_tervok(dir, save);
  const RunResult report =
      run_tervok(dir, {"report", "--db", db, "--period", "2027-02-2", "--format", "csv"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(saved.status, 0) << saved.err;
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_GT(plain.out.size(), 10000u);
  EXPECT_TRUE(saved.out == plain.out);
  EXPECT_TRUE(report.out == plain.out);
}

// The saved rows report in loan order however they lie in the table: as a
// whole save wrote them (read in that order), among another period's rows,
// reversed, and interleaved with the other period's loan by loan (each read
// sorted).
TEST(ThreadsTest, ReportIsInLoanOrderWhateverOrderTheRowsLieIn) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/true);
  add_generated_loans(db, 300, 5);
  const char* const periods[] = {"2027-02-1", "2027-02-2"};
  std::map<std::string, std::string> printed;
  auto report = [&](const char* period) {
    return run_tervok(dir, {"report", "--db", db, "--period", period, "--format", "csv", "-q"});
  };
  for (const char* period : periods) {
    const RunResult saved = run_tervok(
        dir, {"run", "--db", db, "--period", period, "--format", "csv", "--save", "-q"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    printed[period] = saved.out;
    if (std::string(period) == periods[0]) {
      // The first period alone in the table.
      const RunResult alone = report(period);
      ASSERT_EQ(alone.status, 0) << alone.err;
      EXPECT_TRUE(alone.out == saved.out);
    }
  }
  const char* const orders[] = {"rowid", "rowid DESC", "N_PRESTAMO, PERIODO, SECUENCIA DESC"};
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    Sqlite(db).exec(std::string("CREATE TEMP TABLE t AS SELECT * FROM TAB_N ORDER BY ") + order +
                    "; DELETE FROM TAB_N; INSERT INTO TAB_N SELECT * FROM t ORDER BY rowid;");
    for (const char* period : periods) {
      const RunResult r = report(period);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_GT(r.out.size(), 1000u);
      EXPECT_TRUE(r.out == printed[period]) << period;
    }
  }
}

// A database made by another client, without the run-order index: the run
// gives the same rows and says once how to add the index; `tervok init` on
// it adds the index and keeps every row; the next run says nothing.
TEST_F(DemoTest, RunOrderIndexMissingThenAddedByInit) {
  const RunResult before = csv("2027-01-2");
  ASSERT_EQ(before.status, 0) << before.err;
  sql("DROP INDEX MSP_RUN_ORDER; DROP INDEX MSP_EMPLEADO;");
  const auto loans = Sqlite(db_).rows("SELECT * FROM MSP ORDER BY N_PRESTAMO");

  const RunResult bare = csv("2027-01-2");
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, before.out);
  const std::string note = "has no index MSP_RUN_ORDER";
  const auto at = bare.err.find(note);
  ASSERT_NE(at, std::string::npos) << bare.err;
  EXPECT_EQ(bare.err.find(note, at + 1), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("tervok init " + db_), std::string::npos) << bare.err;

  const RunResult init = run_tervok(dir_, {"init", db_});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(Sqlite(db_).rows("SELECT * FROM MSP ORDER BY N_PRESTAMO"), loans);
  EXPECT_EQ(Sqlite(db_).rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                             "IN ('MSP_RUN_ORDER', 'MSP_EMPLEADO') ORDER BY name"),
            (Table{{"MSP_EMPLEADO"}, {"MSP_RUN_ORDER"}}));
  const RunResult after = csv("2027-01-2");
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err.find(note), std::string::npos) << after.err;
}

// ---- --save ----

const Table kSavedJanuary = {
    {"E'006", "P-6001", "1", "PRES", "250.0"},  {"E001", "P-1001", "1", "INTP", "9.0"},
    {"E001", "P-1001", "2", "PRES", "491.0"},   {"E001", "P-1002", "1", "PRES", "300.0"},
    {"E004", "P-4001", "1", "INTP", "10.0"},    {"E004", "P-4001", "2", "PRES", "750.0"},
};

// Makes P-4001 (employee E004, late in loan order) raise the interest
// diagnostic: the elapsed-days method, F_ULT_INT 10 January + PER_I 30 =
// 9 February, after the period's end on 15 January: not generated, and
// "MSPDEBUGINT" "S" shows why.
constexpr const char* kPromptAtP4001 =
    "UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt';"
    "UPDATE SETTINGS SET VALUE = 'S' WHERE NAME = 'MSPDEBUGINT';"
    "UPDATE MSP SET F_ULT_INT = '2027-01-10', PER_I = 30 WHERE N_PRESTAMO = 'P-4001';";

TEST_F(DemoTest, SaveIsAllOrNothing) {
  RunResult r = run("2027-01-1", {"--save", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(saved_rows(db_, "2027-01-1"), kSavedJanuary);
  ASSERT_EQ(run("2027-02-2", {"--save"}).status, 0);
  const Table february = saved_rows(db_, "2027-02-2");
  EXPECT_EQ(february.size(), 13u);

  // Saving again replaces the period's rows: a higher installment changes
  // P-1001's capital to 591, and no row is left twice.
  sql("UPDATE MSP SET CUOTA = 600 WHERE N_PRESTAMO = 'P-1001'");
  ASSERT_EQ(run("2027-01-1", {"--save"}).status, 0);
  Table replaced = kSavedJanuary;
  replaced[2][4] = "591.0";
  EXPECT_EQ(saved_rows(db_, "2027-01-1"), replaced);

  // A run ended at a stop prompt after four of the seven loans saves
  // nothing and prints nothing; the saved rows stay as they were.
  sql(kPromptAtP4001);
  sql("UPDATE MSP SET CUOTA = 700 WHERE N_PRESTAMO = 'P-1001'");
  r = run("2027-01-1", {"--save", "--threads", "1", "--on-stop", "abort"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err,
                  "tervok: stop at loan 'P-4001' of employee 'E004': Prestamo P-4001 empleado "
                  "E004 Intereses No Generados  MSP:F_Ult_Int 10.01.2027 + MSP:Per_I 30 Mayor "
                  "que CPR:F_Fin 15.01.2027 +  DiasExc# 0\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "nothing was printed or saved")) << r.err;
  EXPECT_EQ(saved_rows(db_, "2027-01-1"), replaced);
  EXPECT_EQ(saved_rows(db_, "2027-02-2"), february);

  // Going on past the same prompt is a clean run: the prompt is counted,
  // the rows are saved.
  r = run("2027-01-1", {"--save", "--on-stop", "continue"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "1 prompts, 0 failed ledger statements")) << r.err;
  EXPECT_NE(saved_rows(db_, "2027-01-1"), replaced);
}

// A row the database refuses while the rows are saved (here a trigger's
// abort, on the first or the last of the rows) ends the run as a failure,
// at every thread count: nothing is printed or saved, and the rows saved
// before stay.
TEST_F(DemoTest, RefusedInsertSavesNothing) {
  ASSERT_EQ(run("2027-01-1", {"--save"}).status, 0);
  for (const char* loan : {"P-6001", "P-4001"}) {
    sql("DROP TRIGGER IF EXISTS refuse");
    sql(std::string("CREATE TRIGGER refuse BEFORE INSERT ON TAB_N WHEN NEW.N_PRESTAMO = '") + loan +
        "' BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    sql("UPDATE MSP SET CUOTA = CUOTA + 1 WHERE N_PRESTAMO = 'P-1001'");
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(loan) + " " + threads);
      const RunResult r = run("2027-01-1", {"--save", "--threads", threads});
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(has(r.err, "refused here")) << r.err;
      EXPECT_TRUE(has(r.err, "nothing was printed or saved")) << r.err;
      EXPECT_EQ(saved_rows(db_, "2027-01-1"), kSavedJanuary);
    }
  }
}

// A saved run goes through the plug-in too, any --plugin included, and the
// runner's core checks each of its loans: rows that the core does not work
// out from the same answers are never saved.
TEST_F(DemoTest, SaveGoesThroughThePluginAndIsChecked) {
  RunResult r = run("2027-01-1", {"--save", "--plugin", TERVOK_PLUGIN_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(saved_rows(db_, "2027-01-1"), kSavedJanuary);

  // Without --save nothing compares: the stray plug-in's rows are shown.
  r = csv("2027-01-1", {"--loan", "P-1001", "--plugin", TERVOK_STRAY_PLUGIN_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) + "E001,P-1001,XTRA,1\n");

  for (const char* threads : {"1", "4"}) {
    r = run("2027-01-1",
            {"--save", "--threads", threads, "--plugin", TERVOK_STRAY_PLUGIN_PATH});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "");
    // The stray plug-in asked the host for nothing, so the core, answered
    // from what the plug-in was told, has no settings to run on.
    EXPECT_TRUE(has(r.err, "tervok: the plug-in and the runner's core disagree on loan 'P-6001' "
                           "of employee 'E'006': the plug-in posted XTRA 1; the core no rows, "
                           "asking the host what the plug-in did not\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "nothing was printed or saved")) << r.err;
    EXPECT_EQ(saved_rows(db_, "2027-01-1"), kSavedJanuary);
  }
  // explain works a loan of a period never saved out afresh, through the
  // same check.
  r = run_tervok(dir_, {"explain", "--db", db_, "--period", "2027-01-2", "--loan", "P-1001",
                        "--plugin", TERVOK_STRAY_PLUGIN_PATH});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "disagree on loan 'P-1001' of employee 'E001'")) << r.err;
}

TEST_F(DemoTest, OneLoan) {
  ASSERT_EQ(run("2027-01-1", {"--save"}).status, 0);
  sql("UPDATE MSP SET CUOTA = 600 WHERE N_PRESTAMO IN ('P-1001', 'P-4001')");
  RunResult r = csv("2027-01-1", {"--loan", "P-1001", "--save"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E001,P-1001,INTP,9\n"
                       "E001,P-1001,PRES,591\n");
  EXPECT_TRUE(has(r.err, "1 loans, 1 with deductions, 2 rows")) << r.err;
  // Only that loan's saved rows are replaced: P-4001 keeps its old ones.
  Table expected = kSavedJanuary;
  expected[2][4] = "591.0";
  EXPECT_EQ(saved_rows(db_, "2027-01-1"), expected);

  // A loan that is not there, or a number that only resembles one, is
  // refused rather than run as none.
  for (const char* loan : {"P-9999", "p-1001", "P-1001 ", "' OR '1'='1"}) {
    r = csv("2027-01-1", {"--loan", loan});
    EXPECT_EQ(r.status, 2) << loan << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "is not in table MSP")) << r.err;
  }
}

// Codes that a spreadsheet or a terminal could mishandle: the table lines
// up by characters, and CSV is written for a spreadsheet when asked, the
// same from run and from report.
TEST_F(DemoTest, OutputForTerminalsAndSpreadsheets) {
  sql("UPDATE MSP SET EMPLEADO = 'P\xC3\xA9rez, J' WHERE EMPLEADO = 'E001';"
      "UPDATE LIB SET EMPLEADO = 'P\xC3\xA9rez, J' WHERE EMPLEADO = 'E001';"
      "UPDATE MSP SET N_PRESTAMO = '=1+1' WHERE N_PRESTAMO = 'P-4001';"
      "UPDATE LIB SET N_PRESTAMO = '=1+1' WHERE N_PRESTAMO = 'P-4001';"
      "UPDATE BALANCES SET N_PRESTAMO = '=1+1' WHERE N_PRESTAMO = 'P-4001'");
  RunResult r = run("2027-01-1", {"--threads", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every row's amount ends in the same character column.
  std::size_t rows = 0;
  std::istringstream table(r.out.substr(0, r.out.find("\n\n")));
  for (std::string line; std::getline(table, line);) {
    std::size_t characters = 0;
    for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
    EXPECT_EQ(characters, 72u) << line;
    ++rows;
  }
  EXPECT_GT(rows, 3u);

  const Args spreadsheet = {"--format", "csv", "--crlf", "--bom", "--guard-formulas"};
  r = csv("2027-01-1", {"--save", "--crlf", "--bom", "--guard-formulas"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\xEF\xBB\xBF" "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\r\n", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "\r\n\"P\xC3\xA9rez, J\",P-1001,INTP,9\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\r\nE004,'=1+1,PRES,750\r\n")) << r.out;
  EXPECT_EQ(r.out.find("\r\r"), std::string::npos);
  Args report = {"report", "--db", db_, "--period", "2027-01-1"};
  report.insert(report.end(), spreadsheet.begin(), spreadsheet.end());
  EXPECT_EQ(run_tervok(dir_, report).out, r.out);
  // Without the flags, the fixed form.
  EXPECT_TRUE(has(csv("2027-01-1").out, "\nE004,=1+1,PRES,750\n"));
}

// A saved row that cannot be reported is named by its period, loan and
// sequence, and the field that is wrong; nothing is printed.
TEST_F(DemoTest, ReportNamesTheSavedRowItCannotRead) {
  ASSERT_EQ(csv("2027-01-1", {"--save"}).status, 0);
  struct Case {
    const char* change;
    const char* message;
  };
  const Case cases[] = {
      {"UPDATE TAB_N SET IMPORTE = 'many' WHERE N_PRESTAMO = 'P-1001' AND SECUENCIA = 1",
       "TAB_N row PERIODO='2027-01-1' N_PRESTAMO='P-1001' SECUENCIA=1, field IMPORTE"},
      {"UPDATE TAB_N SET CONCEPTO = CAST(X'FF' AS TEXT) WHERE N_PRESTAMO = 'P-1002' AND "
       "SECUENCIA = 1",
       "TAB_N row PERIODO='2027-01-1' N_PRESTAMO='P-1002' SECUENCIA=1, field CONCEPTO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Sqlite(db_).exec(c.change);
    const RunResult r = run_tervok(dir_, {"report", "--db", db_, "--period", "2027-01-1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(csv("2027-01-1", {"--save"}).status, 0);
  }
}

// ---- A ledger statement that fails ----

// Returns the stop prompts on standard error, each as "LOAN: TEXT".
std::vector<std::string> prompts(const std::string& err) {
  std::vector<std::string> out;
  const std::string mark = "\ntervok: stop at loan ";
  for (std::size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    out.push_back(err.substr(start, err.find('\n', start) - start));
  }
  return out;
}

// LIB is a view whose REFERENCIA cannot be worked out for P-4001's rows
// (malformed JSON): that loan's ledger statement fails when it is executed,
// the others run. The prompt shows the error texts, the statement goes to
// the clipboard, the run goes on and its status says it was not clean.
TEST_F(DemoTest, FailedLedgerStatement) {
  break_ledger_of_p4001();
  const std::string clipboard = dir_.file("clipboard.txt");
  const RunResult r = csv("2027-01-1", {"--clipboard-file", clipboard});
  EXPECT_EQ(r.status, 4) << r.err;
  // The prompt: the runner's error text, " LIB  " and SQLite's own message.
  const auto shown = prompts(r.err);
  ASSERT_EQ(shown.size(), 1u) << r.err;
  EXPECT_TRUE(shown[0].starts_with("'P-4001' of employee 'E004': the database ")) << shown[0];
  EXPECT_TRUE(shown[0].ends_with(" LIB  malformed JSON")) << shown[0];
  EXPECT_EQ(read_file(clipboard),
            "Select * from LIB  WHERE  LIB.EMPLEADO = 'E004' AND  LIB.N_PRESTAMO = 'P-4001' "
            "ORDER BY LIB.FECHA\n");
  // With no display the clipboard's text is also on standard error.
  EXPECT_TRUE(has(r.err, "clipboard: Select * from LIB  WHERE  LIB.EMPLEADO = 'E004'")) << r.err;
  EXPECT_TRUE(has(r.err, "1 prompts, 1 failed ledger statements")) << r.err;
  EXPECT_TRUE(has(r.err, "tervok: 1 ledger statements failed: the run is not clean\n")) << r.err;
  // The rows are printed: the run completed. P-6001 read its ledger through
  // the view. P-4001's pending rows were not read: its capital is the
  // installment less interest, 790, not capped to 750.
  EXPECT_EQ(r.out, std::string(kCsvHeader) +
                       "E'006,P-6001,PRES,250\n"
                       "E001,P-1001,INTP,9\n"
                       "E001,P-1001,PRES,491\n"
                       "E001,P-1002,PRES,300\n"
                       "E004,P-4001,INTP,10\n"
                       "E004,P-4001,PRES,790\n");
}

// A run whose ledger statement failed worked out that loan's capital without
// its pending rows: it is printed (status 4) but never replaces saved rows.
TEST_F(DemoTest, FailedLedgerStatementSavesNothing) {
  ASSERT_EQ(run("2027-01-1", {"--save"}).status, 0);
  const Table before = saved_rows(db_, "2027-01-1");
  break_ledger_of_p4001();
  const RunResult r = run("2027-01-1", {"--save", "--format", "csv"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(has(r.out, "E004,P-4001,PRES,790\n")) << r.out;
  EXPECT_TRUE(has(r.err, "the run is not clean; nothing was saved\n")) << r.err;
  EXPECT_EQ(saved_rows(db_, "2027-01-1"), before);
}

// A saved loan explained is shown as saved; the look at what it reads today
// (to tell whether its data changed) fails its ledger statement, which is
// that look's own: the explanation's prompts and failed statements, and its
// exit status, count only what was shown.
TEST_F(DemoTest, ExplainingASavedLoanCountsNothingOfTodaysLook) {
  ASSERT_EQ(run("2027-01-1", {"--save"}).status, 0);
  break_ledger_of_p4001();
  for (const char* which : {"--loan", "--all"}) {
    Args args = {"explain", "--db", db_, "--period", "2027-01-1"};
    args.push_back(which);
    if (std::string(which) == "--loan") args.push_back("P-4001");
    const RunResult r = run_tervok(dir_, args);
    EXPECT_EQ(r.status, 0) << which << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "ledger statements failed")) << r.err;
    EXPECT_TRUE(has(r.out, "the loan's data has changed since it was saved")) << r.out;
  }
}

// The LIB table renamed by another connection in the middle of a run: the
// run waits at a stop prompt (P-1001's interest diagnostic, the second loan)
// while the test renames the table, then goes on. The file is in WAL mode,
// so that the rename can commit while the run reads. Either the run reads
// the snapshot it started with (every statement succeeds and the rows are
// those of a run without the rename) or the statements after the rename
// fail, each with its prompt, counted and on the clipboard, and the run
// ends with status 4. It never stops short, and never ends as clean with a
// statement failed.
TEST_F(DemoTest, LedgerTableRenamedMidRun) {
  sql("PRAGMA journal_mode = WAL;"
      "UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt';"
      "UPDATE SETTINGS SET VALUE = 'S' WHERE NAME = 'MSPDEBUGINT';"
      "UPDATE MSP SET F_ULT_INT = '2027-01-10', PER_I = 30 WHERE N_PRESTAMO = 'P-1001';");
  const RunResult undisturbed = csv("2027-01-1", {"--on-stop", "continue"});
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.err;

  const std::string clipboard = dir_.file("clipboard.txt");
  SpawnOptions options;
  options.stdin_pipe = true;
  Child child(dir_,
              {"run", "--db", db_, "--period", "2027-01-1", "--format", "csv", "--threads", "1",
               "--on-stop", "ask", "--clipboard-file", clipboard},
              options);
  ASSERT_TRUE(child.wait_for_err("Continue the payroll run? [Y/n/a] ", 20000))
      << child.err_so_far();
  Sqlite(db_).exec("ALTER TABLE LIB RENAME TO LIB_OLD");
  // An answer for the diagnostic and for each statement that may fail.
  child.write_stdin("y\ny\nyes\n\n");
  child.close_stdin();
  const RunResult r = child.wait();

  const auto shown = prompts(r.err);
  ASSERT_FALSE(shown.empty()) << r.err;
  EXPECT_EQ(shown[0],
            "'P-1001' of employee 'E001': Prestamo P-1001 empleado E001 Intereses No Generados  "
            "MSP:F_Ult_Int 10.01.2027 + MSP:Per_I 30 Mayor que CPR:F_Fin 15.01.2027 +  "
            "DiasExc# 0");
  if (r.status == 0) {
    EXPECT_EQ(shown.size(), 1u) << r.err;
    EXPECT_EQ(r.out, undisturbed.out);
    EXPECT_EQ(read_file(clipboard), "");
    return;
  }
  // The statements of P-1001, P-1002 and P-4001 ran after the rename
  // (P-2001, P-3001 and P-5001 are not due; P-6001 ran before).
  EXPECT_EQ(r.status, 4) << r.err;
  ASSERT_EQ(shown.size(), 4u) << r.err;
  const char* const loans[] = {"'P-1001' of employee 'E001'", "'P-1002' of employee 'E001'",
                               "'P-4001' of employee 'E004'"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(shown[i + 1].starts_with(loans[i])) << shown[i + 1];
    EXPECT_TRUE(shown[i + 1].ends_with(" LIB  no such table: LIB")) << shown[i + 1];
  }
  EXPECT_TRUE(has(r.err, "4 prompts, 3 failed ledger statements")) << r.err;
  EXPECT_EQ(read_file(clipboard),
            "Select * from LIB  WHERE  LIB.EMPLEADO = 'E001' AND  LIB.N_PRESTAMO = 'P-1001' "
            "ORDER BY LIB.FECHA\n"
            "Select * from LIB  WHERE  LIB.EMPLEADO = 'E001' AND  LIB.N_PRESTAMO = 'P-1002' "
            "ORDER BY LIB.FECHA\n"
            "Select * from LIB  WHERE  LIB.EMPLEADO = 'E004' AND  LIB.N_PRESTAMO = 'P-4001' "
            "ORDER BY LIB.FECHA\n");
  // Every loan is still there. P-1001: no interest generated, the whole 500
  // is capital. P-1002 (mode V): Saldo 300 - Cuota 400 < 0, no interest;
  // capital 300. P-4001: from its loan date 10 January 2026, 365 commercial
  // days: round(1000*0.24/360*365) = 243, capital 557 (its ledger, unread,
  // would not have capped it). So the rows are the undisturbed run's.
  EXPECT_EQ(r.out, undisturbed.out);
}

// ---- Bad data ----

struct BadDataCase {
  const char* name;
  std::string damage;  // statements run on the demo database
  const char* period;
  const char* message;  // what standard error must say
};

// Statements that remake `table` without its primary key, as a table made
// with another SQL client may be, and add again its rows WHERE `where`.
std::string duplicated(const std::string& table, const std::string& where) {
  return "CREATE TABLE COPY AS SELECT * FROM " + table + "; DROP TABLE " + table +
         "; ALTER TABLE COPY RENAME TO " + table + "; INSERT INTO " + table + " SELECT * FROM " +
         table + " WHERE " + where;
}

class BadDataTest : public DemoTest, public ::testing::WithParamInterface<BadDataCase> {};

// Each case: the period saved cleanly first; then the damage, a --save run
// that must fail with exit status 2, print nothing, leave the saved rows
// and name the table, the row's key and the field.
TEST_P(BadDataTest, RefusedWithExitStatus2AndNothingSaved) {
  const BadDataCase& c = GetParam();
  ASSERT_EQ(run("2027-01-1", {"--save"}).status, 0);
  if (!c.damage.empty()) sql(c.damage);
  // One thread has the reader check the loans, eight the workers: the same
  // message either way.
  for (const char* threads : {"1", "8"}) {
    const RunResult r = run(c.period, {"--save", "--format", "csv", "--threads", threads});
    EXPECT_EQ(r.status, 2) << threads << " threads: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, std::string("tervok: ") + c.message + "\n")) << threads << " threads: " << r.err;
    EXPECT_EQ(saved_rows(db_, "2027-01-1"), kSavedJanuary);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDataTest,
    ::testing::Values(
        BadDataCase{"MissingTable", "DROP TABLE BALANCES", "2027-01-1",
                    "the database has no table BALANCES"},
        BadDataCase{"MissingColumn", "ALTER TABLE MSP DROP COLUMN CUOTA", "2027-01-1",
                    "table MSP has no column CUOTA"},
        BadDataCase{"UnknownPeriod", "", "2099-01",
                    "the period '2099-01' is not in table CPR (no row CODIGO='2099-01')"},
        BadDataCase{"UnknownPayrollType", "UPDATE CPR SET TNM = 'SEM'", "2027-01-1",
                    "CPR row CODIGO='2027-01-1', field TNM: the payroll type 'SEM' is not in "
                    "table TNM"},
        BadDataCase{"MalformedDate",
                    "UPDATE MSP SET F_ULT_DSCTO = '27/02/2027' WHERE N_PRESTAMO = 'P-4001'",
                    "2027-01-1",
                    "MSP row N_PRESTAMO='P-4001', field F_ULT_DSCTO: the date '27/02/2027' is "
                    "not written YYYY-MM-DD"},
        BadDataCase{"ShortDate",
                    "UPDATE MSP SET F_PRESTAMO = '2026-6-1' WHERE N_PRESTAMO = 'P-1001'",
                    "2027-01-1",
                    "MSP row N_PRESTAMO='P-1001', field F_PRESTAMO: the date '2026-6-1' is not "
                    "written YYYY-MM-DD"},
        BadDataCase{"ImpossibleDate", "UPDATE CPR SET F_FIN = '2027-02-30'", "2027-01-1",
                    "CPR row CODIGO='2027-01-1', field F_FIN: the date '2027-02-30' does not "
                    "exist"},
        BadDataCase{"NonNumericAmount",
                    "UPDATE MSP SET CUOTA = 'abc' WHERE N_PRESTAMO = 'P-2001'", "2027-01-1",
                    "MSP row N_PRESTAMO='P-2001', field CUOTA: the amount 'abc' is not a "
                    "number"},
        BadDataCase{"NonFiniteAmount", "UPDATE TNM SET FACTOR_CARGO = 9e999", "2027-01-1",
                    "TNM row CODIGO='QUI', field FACTOR_CARGO: the amount inf is not finite"},
        BadDataCase{"NonFiniteBalance",
                    "UPDATE BALANCES SET SALDO = -9e999 WHERE N_PRESTAMO = 'P-4001'",
                    "2027-01-1",
                    "BALANCES row N_PRESTAMO='P-4001' CONCEPTO='PRES', field SALDO: the amount "
                    "-inf is not finite"},
        BadDataCase{"NonNumericLedgerAmount",
                    "UPDATE LIB SET VALOR = '12,5' WHERE REFERENCIA = 'ADV-18'", "2027-01-1",
                    "LIB row EMPLEADO='E004' N_PRESTAMO='P-4001' (row 2 of the loan's ledger), "
                    "field VALOR: the amount '12,5' is not a number"},
        BadDataCase{"FractionalCount",
                    "UPDATE MSP SET AMORTIZACION = 15.5 WHERE N_PRESTAMO = 'P-1002'",
                    "2027-01-1",
                    "MSP row N_PRESTAMO='P-1002', field AMORTIZACION: the number 15.5 is not "
                    "whole"},
        BadDataCase{"LoanNumberTooLong",
                    "UPDATE MSP SET N_PRESTAMO = 'P-4001-0123456789ABCD' WHERE N_PRESTAMO = "
                    "'P-4001'",
                    "2027-01-1",
                    "MSP row N_PRESTAMO='P-4001-0123456789ABCD', field N_PRESTAMO: the text "
                    "'P-4001-0123456789ABCD' is longer than 20 characters"},
        BadDataCase{"ConceptTooLong",
                    "UPDATE CMP SET CPT_INTERES = 'INTERES' WHERE CODIGO = 'PERS'", "2027-01-1",
                    "CMP row CODIGO='PERS', field CPT_INTERES: the text 'INTERES' is longer "
                    "than 4 characters"},
        BadDataCase{"MissingParameterSet",
                    "UPDATE MSP SET CMP = 'NONE' WHERE N_PRESTAMO = 'P-1002'", "2027-01-1",
                    "MSP row N_PRESTAMO='P-1002', field CMP: the parameter set 'NONE' is not in "
                    "table CMP"},
        BadDataCase{"DuplicateLoan", duplicated("MSP", "N_PRESTAMO = 'P-1001'"), "2027-01-1",
                    "table MSP holds 2 rows of the key N_PRESTAMO='P-1001'; a key must appear "
                    "once"},
        BadDataCase{"DuplicateParameterSet", duplicated("CMP", "CODIGO = 'PERS'"), "2027-01-1",
                    "table CMP holds 2 rows of the key CODIGO='PERS'; a key must appear once"},
        BadDataCase{"DuplicatePeriod", duplicated("CPR", "CODIGO = '2027-01-1'"), "2027-01-1",
                    "table CPR holds 2 rows of the key CODIGO='2027-01-1'; a key must appear "
                    "once"},
        BadDataCase{"DuplicatePayrollType", duplicated("TNM", "CODIGO = 'MEN'"), "2027-01-1",
                    "table TNM holds 2 rows of the key CODIGO='MEN'; a key must appear once"},
        BadDataCase{"DuplicateBalance",
                    duplicated("BALANCES", "N_PRESTAMO = 'P-4001' AND CONCEPTO = 'PRES'"),
                    "2027-01-1",
                    "table BALANCES holds 2 rows of the key N_PRESTAMO='P-4001' "
                    "CONCEPTO='PRES'; a key must appear once"},
        BadDataCase{"DuplicateSetting", duplicated("SETTINGS", "NAME = 'MSPDEBUGINT'"),
                    "2027-01-1",
                    "table SETTINGS holds 2 rows of the key NAME='MSPDEBUGINT'; a key must "
                    "appear once"},
        // A concept is read less its trailing blanks: 'ANTC ' is 'ANTC'.
        BadDataCase{"DuplicateConceptSetting",
                    "INSERT INTO CONCEPT_SETTINGS VALUES ('ANTC ', 'Msp:CtlPag', 'N')",
                    "2027-01-1",
                    "table CONCEPT_SETTINGS holds 2 rows of the key CONCEPTO='ANTC' "
                    "NAME='Msp:CtlPag'; a key must appear once"},
        BadDataCase{"PeriodWithoutEnd", "UPDATE CPR SET F_FIN = NULL WHERE CODIGO = '2027-01-2'",
                    "2027-01-2",
                    "CPR row CODIGO='2027-01-2', field F_FIN: a value is required"},
        BadDataCase{"PeriodEndingBeforeItStarts",
                    "UPDATE CPR SET F_FIN = '2027-01-15' WHERE CODIGO = '2027-01-2'", "2027-01-2",
                    "CPR row CODIGO='2027-01-2', field F_FIN: the period ends on 2027-01-15, "
                    "before it starts (2027-01-16)"}),
    [](const ::testing::TestParamInfo<BadDataCase>& info) { return info.param.name; });

// ---- Files that are no payroll database ----

TEST(DatabaseFileTest, NotADatabase) {
  TempDir dir;
  const std::string path = dir.file("notes.db");
  {
    std::ofstream f(path);
    for (int i = 0; i < 200; ++i) f << "this is a text file, not a payroll database\n";
  }
  const std::string before = read_file(path);
  RunResult r = run_tervok(dir, {"run", "--db", path, "--period", "2027-01-1", "--save"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "tervok: cannot use the database " + path + ": file is not a database\n"))
      << r.err;
  EXPECT_EQ(read_file(path), before);

  // A missing file is not created by a run.
  const std::string missing = dir.file("missing.db");
  r = run_tervok(dir, {"run", "--db", missing, "--period", "2027-01-1"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(r.err, "tervok: cannot open the database " + missing)) << r.err;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A database the runner may read but not write: run as root, the child
// drops its capabilities (setpriv), so that the file's modes bind it too.
SpawnOptions without_privileges() {
  SpawnOptions options;
  if (geteuid() == 0) options.prefix = {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"};
  return options;
}

TEST(DatabaseFileTest, ReadOnlyDatabaseWithSave) {
  TempDir dir;
  const std::string folder = dir.file("ro");
  std::filesystem::create_directory(folder);
  const std::string db = folder + "/payroll.db";
  make_database(db, /*demo=*/true);
  for (bool saved_before : {false, true}) {
    SCOPED_TRACE(saved_before ? "after a save" : "never saved");
    if (saved_before) {
      chmod(db.c_str(), 0644);
      chmod(folder.c_str(), 0755);
      ASSERT_EQ(run_tervok(dir, {"run", "--db", db, "--period", "2027-01-1", "--save"}).status, 0);
    }
    const std::string before = read_file(db);
    chmod(db.c_str(), 0444);
    chmod(folder.c_str(), 0555);
    // Reading works, also after a save has put the file in WAL mode (whose
    // shared-memory file this user could not make beside it).
    struct Read {
      Args args;
      const char* shows;
    };
    std::vector<Read> reads = {
        {{"run", "--db", db, "--period", "2027-01-1", "--format", "csv"}, "E004,P-4001,PRES,750\n"},
        {{"explain", "--db", db, "--period", "2027-01-1", "--loan", "P-4001"}, "P-4001"},
        // The demo's one warning-free list is empty: what check read is
        // its summary on standard error, checked below.
        {{"check", "--db", db}, ""},
    };
    if (saved_before) {
      reads.push_back({{"report", "--db", db, "--period", "2027-01-1", "--format", "csv"},
                       "E004,P-4001,PRES,750\n"});
    }
    for (const Read& read : reads) {
      SCOPED_TRACE(read.args[0]);
      const RunResult r = run_tervok(dir, read.args, without_privileges());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(has(r.out, read.shows)) << r.out;
      if (read.args[0] == "check") {
        EXPECT_TRUE(has(r.err, "tervok check: 0 problems")) << r.err;
      }
    }
    const RunResult r = run_tervok(dir, {"run", "--db", db, "--period", "2027-01-1", "--save"},
                   without_privileges());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "readonly")) << r.err;
    EXPECT_EQ(read_file(db), before);
    // No journal or other file was left beside it.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<std::string>{db});
  }
  chmod(folder.c_str(), 0755);  // so that the directory can be removed
}

// ---- Faults while saving ----

// Another connection holds the write lock when a --save run starts: the run
// waits for it up to the busy timeout (TERVOK_BUSY_TIMEOUT_MS), then fails
// before any loan has run, saving nothing; a lock released within the wait
// lets the save go through. Both before the first save (the file still in
// rollback-journal mode) and after it (WAL mode).
TEST_F(DemoTest, DatabaseLockedByAnotherWriter) {
  SpawnOptions short_wait, long_wait;
  short_wait.env = {"TERVOK_BUSY_TIMEOUT_MS=200"};
  long_wait.env = {"TERVOK_BUSY_TIMEOUT_MS=20000"};
  const Args save = {"run", "--db", db_, "--period", "2027-01-1", "--save"};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "never saved" : "after a save");
    const Table before = saved_rows(db_, "2027-01-1");
    sql("UPDATE MSP SET CUOTA = CUOTA + 100 WHERE N_PRESTAMO = 'P-1001'");
    Sqlite holder(db_);
    holder.exec("BEGIN IMMEDIATE");
    RunResult r = run_tervok(dir_, save, short_wait);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "tervok: cannot start saving the rows in table TAB_N: database is "
                           "locked\n"))
        << r.err;
    EXPECT_EQ(saved_rows(db_, "2027-01-1"), before);

    Child child(dir_, save, long_wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("ROLLBACK");
    r = child.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    Table expected = kSavedJanuary;
    expected[2][4] = std::to_string(491 + 100 * round) + ".0";
    EXPECT_EQ(saved_rows(db_, "2027-01-1"), expected);
  }
}

// The runner killed with SIGKILL while a --save run inserts its rows: the
// period's saved rows are afterwards exactly the old ones or exactly the new
// ones, and the file is sound.
TEST(KillTest, SigkillDuringSaveLeavesOldOrNewRows) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/true);
  add_generated_loans(db, 20000, 11);
  const Args save = {"run", "--db", db, "--period", "2027-02-2", "--save", "--threads", "2"};
  ASSERT_EQ(run_tervok(dir, save).status, 0);
  const Table old_rows = saved_rows(db, "2027-02-2");
  Sqlite(db).exec("UPDATE MSP SET CUOTA = CUOTA + 1");

  // Killed once the transaction has begun to reach the write-ahead log: the
  // log holds uncommitted pages of the new rows when the process dies.
  const std::string wal = db + "-wal";
  Child child(dir, save);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ignored;
  while (child.running() && std::chrono::steady_clock::now() < until &&
         std::filesystem::file_size(wal, ignored) < 256 * 1024) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.kill(SIGKILL);
  const RunResult killed = child.wait();
  EXPECT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed: " << killed.err;
  const Table after_kill = saved_rows(db, "2027-02-2");
  EXPECT_EQ(Sqlite(db).rows("PRAGMA integrity_check"), (Table{{"ok"}}));

  ASSERT_EQ(run_tervok(dir, save).status, 0);
  const Table new_rows = saved_rows(db, "2027-02-2");
  ASSERT_NE(old_rows, new_rows);
  EXPECT_TRUE(after_kill == old_rows || after_kill == new_rows)
      << after_kill.size() << " rows, old " << old_rows.size() << ", new " << new_rows.size();
}

}  // namespace
}  // namespace tervok::runner::testing
