// `tervok close` and `tervok reopen` end to end, on SQLite: the demo
// payroll run, saved and closed period after period through the
// executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/day_number.h"
#include "runner/book/pay_calendar.h"
#include "runner/explain/stored.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Args = std::vector<std::string>;

class CloseCommandTest : public ::testing::Test {
 public:
  void SetUp() override { make_database(db_, /*demo=*/true); }

  RunResult tervok(const std::string& command, const std::string& period) {
    return run_tervok(dir_, {command, "--db", db_, "--period", period});
  }
  void save(const std::string& period) {
    const RunResult r = run_tervok(dir_, {"run", "--db", db_, "--period", period, "--save",
                                          "--format", "csv", "--threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void close(const std::string& period, const Args& more = {}) {
    Args args{"close", "--db", db_, "--period", period};
    args.insert(args.end(), more.begin(), more.end());
    const RunResult r = run_tervok(dir_, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every table but the log, row by row.
  std::string dump() {
    Sqlite db(db_);
    std::string out;
    for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                                     "AND name NOT IN ('CLOSES', 'CLOSE_LOG', 'CLOSE_LOG_V1', 'PERIOD_HISTORY', 'LOAN_LOG') "
                                     " ORDER BY name")) {
      out += table[0] + "\n";
      for (const auto& row : db.rows("SELECT quote(typeof(t.rowid)), * FROM " + table[0] +
                                     " t ORDER BY rowid")) {
        for (const auto& v : row) out += v + "|";
        out += "\n";
      }
    }
    return out;
  }

  TempDir dir_;
  std::string db_ = dir_.file("payroll.db");
};

TEST_F(CloseCommandTest, CloseThenReopenLeavesEveryTableAsItWas) {
  save("2027-01-1");
  const std::string before = dump();
  close("2027-01-1");
  EXPECT_NE(dump(), before);
  EXPECT_EQ(Sqlite(db_).rows("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = 'P-1001'")[0][0],
            "409.0");
  // A row of the log for each loan the close changed, none for the others
  // (not due, or due with nothing to move).
  EXPECT_EQ(Sqlite(db_).rows("SELECT group_concat(N_PRESTAMO) FROM (SELECT N_PRESTAMO FROM "
                             "CLOSE_LOG ORDER BY SECUENCIA)")[0][0],
            "P-1001,P-1002,P-4001,P-6001");
  const RunResult r = tervok("reopen", "2027-01-1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dump(), before);
}

// A database whose closes were logged one row a field, as the runner kept
// them before CLOSES: its close shows in history and check as it always
// did, reopens exactly (no digest to check, each value still checked), and
// the next close keeps those rows beside its own.
TEST_F(CloseCommandTest, AClosedPeriodOfTheLogBeforeShowsItsHistoryAndReopens) {
  save("2027-01-1");
  const std::string before = dump();
  close("2027-01-1");
  const char* const when = "2027-01-04T10:00:00Z";
  Sqlite(db_).exec(
      std::string("DROP TABLE CLOSE_LOG; DROP TABLE CLOSES; CREATE TABLE CLOSE_LOG (CIERRE INTEGER "
                  "NOT NULL, SECUENCIA INTEGER NOT NULL, ACCION TEXT NOT NULL, PERIODO TEXT NOT "
                  "NULL, N_PRESTAMO TEXT NOT NULL, TABLA TEXT NOT NULL, CONCEPTO TEXT, CAMPO TEXT "
                  "NOT NULL, ANTES TEXT, DESPUES TEXT, CUANDO TEXT NOT NULL, PRIMARY KEY (CIERRE, "
                  "SECUENCIA)); INSERT INTO CLOSE_LOG VALUES "
                  "(1, 1, 'close', '2027-01-1', 'P-1001', 'BALANCES', 'PRES', 'SALDO', '900', '409', '") +
      when + "'), (1, 2, 'close', '2027-01-1', 'P-1001', 'MSP', NULL, 'F_ULT_DSCTO', '2026-12-31', "
             "'2027-01-15', '" + when + "'), (1, 3, 'close', '2027-01-1', 'P-1002', 'BALANCES', "
             "'PRES', 'SALDO', '300', '0', '" + when + "'), (1, 4, 'close', '2027-01-1', 'P-1002', "
             "'MSP', NULL, 'F_ULT_DSCTO', '2026-12-31', '2027-01-15', '" + when + "'), (1, 5, "
             "'close', '2027-01-1', 'P-4001', 'BALANCES', 'PRES', 'SALDO', '1000', '250', '" + when +
             "'), (1, 6, 'close', '2027-01-1', 'P-6001', 'BALANCES', 'PRES', 'SALDO', '600', '350', '" +
             when + "')");
  auto history = [&] {
    const RunResult r = run_tervok(dir_, {"history", "--db", db_, "--loan", "P-1001", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string closed = history();
  EXPECT_NE(closed.find("close,2027-01-1,,491,,close 1,BALANCES.SALDO (PRES),900,409"), std::string::npos)
      << closed;
  // A read leaves the log as it is.
  EXPECT_EQ(Sqlite(db_).rows("SELECT COUNT(*) FROM CLOSE_LOG WHERE ACCION = 'close'")[0][0], "6");

  // A value edited by hand is refused, named in the table it is in.
  Sqlite(db_).exec("UPDATE CLOSE_LOG SET ANTES = 'abc' WHERE SECUENCIA = 1");
  RunResult r = tervok("reopen", "2027-01-1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("table CLOSE_LOG row CIERRE=1 SECUENCIA=1 (loan P-1001, table BALANCES, field "
                       "SALDO), field ANTES: 'abc' is not an amount"),
            std::string::npos)
      << r.err;
  Sqlite(db_).exec("UPDATE CLOSE_LOG SET ANTES = '900' WHERE SECUENCIA = 1");

  r = tervok("reopen", "2027-01-1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dump(), before);
  const std::string reopened = history();
  // The reopen's changes after the close's, latest first.
  EXPECT_LT(reopened.find("close,2027-01-1,,,,close 1,MSP.F_ULT_DSCTO"),
            reopened.find("reopen,2027-01-1,,,,close 1,MSP.F_ULT_DSCTO,2027-01-15,2026-12-31"));
  EXPECT_LT(reopened.find("reopen,2027-01-1,,,,close 1,MSP.F_ULT_DSCTO,2027-01-15,2026-12-31"),
            reopened.find("reopen,2027-01-1,,,,close 1,BALANCES.SALDO (PRES),409,900"))
      << reopened;

  // The next close keeps the old rows aside, and both read back.
  close("2027-01-1");
  Sqlite db(db_);
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM CLOSE_LOG_V1")[0][0], "6");
  EXPECT_EQ(db.rows("SELECT MIN(CIERRE) FROM CLOSE_LOG")[0][0], "2");
  const std::string again = history();
  EXPECT_NE(again.find("close,2027-01-1,,491,,close 2,BALANCES.SALDO (PRES),900,409"), std::string::npos)
      << again;
  EXPECT_EQ(again.substr(0, reopened.size()), reopened);
  ASSERT_EQ(tervok("reopen", "2027-01-1").status, 0);
  EXPECT_EQ(dump(), before);
}

// A residue the run can never deduct is written off by the close, logged
// on its own, counted in the summary; the reopen puts it back exactly.
TEST_F(CloseCommandTest, AResidueIsWrittenOffAndTheReopenPutsItBack) {
  Sqlite(db_).exec("UPDATE SETTINGS SET VALUE = '2' WHERE NAME = 'TERVOK:Decimales';"
                   "UPDATE BALANCES SET SALDO = 74.25 WHERE N_PRESTAMO = 'P-1001'");
  save("2027-01-1");
  const std::string before = dump();
  const RunResult r = tervok("close", "2027-01-1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("; 1 residue that no run can deduct written off, 0.25 in all (logged as "
                       "'write-off'; tervok check lists residues)"),
            std::string::npos)
      << r.err;
  Sqlite db(db_);
  EXPECT_EQ(db.rows("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = 'P-1001'")[0][0], "0.0");
  // The balance's row holds its final value, the residue's the amount
  // written off.
  EXPECT_EQ(db.rows("SELECT SUBSTR(CAMBIOS, 1, 31) FROM CLOSE_LOG WHERE N_PRESTAMO = 'P-1001'")[0][0],
            "S PRES 74.25 0;W PRES 0.25 0;D ");
  // Paid off: the next period posts nothing for it, not even interest.
  const RunResult next = run_tervok(dir_, {"run", "--db", db_, "--period", "2027-01-2",
                                           "--format", "csv", "--loan", "P-1001"});
  EXPECT_EQ(next.out, "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n") << next.err;
  ASSERT_EQ(tervok("reopen", "2027-01-1").status, 0);
  EXPECT_EQ(dump(), before);
}

// Each refusal exits 2, says why, and changes nothing.
// periods after a save and a close of the demo (its amounts kept as the
// plug-in's reals), in every format; explain
// of the closed period says so instead of warning of changed data.
TEST_F(CloseCommandTest, PeriodsShowTheBooksStateInEveryFormat) {
  save("2027-01-1");
  close("2027-01-1");
  save("2027-01-2");
  auto periods = [&](const char* format) {
    const RunResult r = run_tervok(dir_, {"periods", "--db", db_, "--format", format});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  // The times of the save and the close, as PERIOD_HISTORY and
  // CLOSED_PERIODS keep them.
  Sqlite db(db_);
  const std::string saved1 =
      db.rows("SELECT MAX(CUANDO) FROM PERIOD_HISTORY WHERE PERIODO = '2027-01-1' AND ACCION = 'save'")[0][0];
  const std::string saved2 =
      db.rows("SELECT MAX(CUANDO) FROM PERIOD_HISTORY WHERE PERIODO = '2027-01-2' AND ACCION = 'save'")[0][0];
  const std::string closed = db.rows("SELECT CUANDO FROM CLOSED_PERIODS")[0][0];

  const RunResult csv = periods("csv");
  EXPECT_EQ(csv.out,
            "TNM,PERIODO,F_INI,F_FIN,STATE,SAVED_AT,SAVED_SCOPE,CLOSE,CLOSED_AT,REOPENED_AT,"
            "CONCEPTO,ROWS,TOTAL\n"
            "QUI,2027-01-1,2027-01-01,2027-01-15,closed," + saved1 + ",,1," + closed + ",,INTP,2,19\n"
            "QUI,2027-01-1,2027-01-01,2027-01-15,closed," + saved1 + ",,1," + closed + ",,PRES,4,1791\n"
            "QUI,2027-01-2,2027-01-16,2027-01-31,saved," + saved2 + ",,,,,ANTC,1,760\n"
            "QUI,2027-01-2,2027-01-16,2027-01-31,saved," + saved2 + ",,,,,INTA,1,40\n"
            "QUI,2027-01-2,2027-01-16,2027-01-31,saved," + saved2 + ",,,,,INTP,2,7\n"
            "QUI,2027-01-2,2027-01-16,2027-01-31,saved," + saved2 + ",,,,,PRES,2,659\n"
            "QUI,2027-02-1,2027-02-01,2027-02-15,open,,,,,,,0,\n"
            "MEN,2027-02,2027-02-01,2027-02-28,open,,,,,,,0,\n"
            "QUI,2027-02-2,2027-02-16,2027-02-28,open,,,,,,,0,\n");
  EXPECT_EQ(csv.err, "tervok periods: next to close: payroll type MEN 2027-02; payroll type QUI 2027-01-2\n");

  const RunResult json = periods("json");
  EXPECT_NE(json.out.find("{\"TNM\":\"QUI\",\"PERIODO\":\"2027-01-1\",\"F_INI\":\"2027-01-01\","
                          "\"F_FIN\":\"2027-01-15\",\"STATE\":\"closed\",\"SAVED_AT\":\"" + saved1 +
                          "\",\"SAVED_SCOPE\":null,\"ROWS\":6,\"CONCEPTS\":[{\"CONCEPTO\":\"INTP\","
                          "\"ROWS\":2,\"TOTAL\":19},{\"CONCEPTO\":\"PRES\",\"ROWS\":4,\"TOTAL\":"
                          "1791}],\"CLOSE\":1,\"CLOSED_AT\":\"" + closed + "\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"NEXT_TO_CLOSE\":{\"MEN\":\"2027-02\",\"QUI\":\"2027-01-2\"}}"),
            std::string::npos)
      << json.out;

  const RunResult table = periods("table");
  EXPECT_NE(table.out.find("QUI  2027-01-1  2027-01-01  2027-01-15  closed     6  " + saved1 +
                           "  close 1 " + closed + "  INTP 19; PRES 1791\n"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("next to close: payroll type MEN 2027-02; payroll type QUI 2027-01-2\n"),
            std::string::npos);

  RunResult explained = run_tervok(
      dir_, {"explain", "--db", db_, "--period", "2027-01-1", "--loan", "P-1001"});
  EXPECT_EQ(explained.status, 0) << explained.err;
  EXPECT_NE(explained.out.find("Explanation: saved on run --save; stored explanation; the period "
                               "is closed (close 1) and the book has moved on "
                               "since: this is what the close applied.\n"),
            std::string::npos)
      << explained.out;
  EXPECT_EQ(explained.out.find("has changed"), std::string::npos);

  // Reopened, the period shows it, saved again; explain then tells a
  // change of data as before.
  ASSERT_EQ(tervok("reopen", "2027-01-1").status, 0);
  const std::string reopened = Sqlite(db_).rows(
      "SELECT MAX(CUANDO) FROM PERIOD_HISTORY WHERE ACCION = 'reopen'")[0][0];
  EXPECT_NE(periods("csv").out.find("QUI,2027-01-1,2027-01-01,2027-01-15,saved," + saved1 + ",,,," +
                                    reopened + ",INTP,2,19\n"),
            std::string::npos);
  Sqlite(db_).exec("UPDATE BALANCES SET SALDO = 800 WHERE N_PRESTAMO = 'P-1001'");
  explained = run_tervok(dir_, {"explain", "--db", db_, "--period", "2027-01-1", "--loan", "P-1001"});
  EXPECT_NE(explained.out.find("the loan's data has changed since it was saved"), std::string::npos)
      << explained.out;
}

TEST_F(CloseCommandTest, RefusalsExitTwoAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(CloseCommandTest&)> setup;
    const char* command;
    const char* period;
    const char* message;
  };
  const Case cases[] = {
      {"unknown period", {}, "close", "1999-01-1", "is not in table CPR"},
      {"not saved", {}, "close", "2027-01-1", "was not saved"},
      {"saved by a run whose ledger statement failed",
       [](CloseCommandTest& t) {
         Sqlite(t.db_).exec(
             "ALTER TABLE LIB RENAME TO LIB_DATA;"
             "CREATE VIEW LIB AS SELECT EMPLEADO, N_PRESTAMO, FECHA, VALOR, VALOR_EXCLUIDO,"
             " CASE WHEN N_PRESTAMO = 'P-4001' THEN json_extract(REFERENCIA || '{', '$')"
             " ELSE REFERENCIA END AS REFERENCIA FROM LIB_DATA");
         EXPECT_EQ(run_tervok(t.dir_, {"run", "--db", t.db_, "--period", "2027-01-1", "--save"})
                       .status,
                   4);
       },
       "close", "2027-01-1", "was not saved"},
      {"closed already",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
       },
       "close", "2027-01-1", "is closed already"},
      {"earlier than the last closed",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.save("2027-01-2");
         t.close("2027-01-2", {"--start-book"});
       },
       "close", "2027-01-1", "is earlier than 2027-01-2"},
      {"a first close that leaves earlier periods behind",
       [](CloseCommandTest& t) { t.save("2027-02-1"); }, "close", "2027-02-1",
       "period 2027-02-1 would be the first close of payroll type QUI, and the earlier periods "
       "2027-01-1, 2027-01-2 of that type, which are not closed, could never be closed after it; "
       "close the earliest first, or give --start-book to start the book at 2027-02-1"},
      {"an open period before it",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         t.save("2027-02-1");
       },
       "close", "2027-02-1", "comes after 2027-01-2"},
      // What a loan's run read, changed after the save: each one is found.
      {"a balance changed after the save",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE BALANCES SET SALDO = 800 WHERE N_PRESTAMO = 'P-1001'");
       },
       "close", "2027-01-1", "loan 'P-1001' of period 2027-01-1: its loan, balances"},
      {"a setting changed after the save",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
       },
       "close", "2027-01-1", "changed after the period was saved"},
      {"a ledger row added after the save",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, FECHA, VALOR, VALOR_EXCLUIDO, "
                            "REFERENCIA) VALUES ('E004', 'P-4001', '2027-01-05', 100, 0, 'X')");
       },
       "close", "2027-01-1", "loan 'P-4001' of period 2027-01-1: its loan"},
      {"a loan's record changed after the save",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE MSP SET F_ULT_DSCTO = '2026-12-30' WHERE N_PRESTAMO = 'P-6001'");
       },
       "close", "2027-01-1", "loan 'P-6001' of period 2027-01-1: its loan"},
      {"a loan added after the save",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec(
             "CREATE TEMP TABLE added AS SELECT * FROM MSP WHERE N_PRESTAMO = 'P-1002';"
             "UPDATE added SET N_PRESTAMO = 'P-1009'; INSERT INTO MSP SELECT * FROM added;"
             "INSERT INTO BALANCES VALUES ('P-1009', 'PRES', 500)");
       },
       "close", "2027-01-1", "loan 'P-1009' of period 2027-01-1 is due today but nothing"},
      {"a loan gone after the save",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("DELETE FROM MSP WHERE N_PRESTAMO = 'P-6001'");
       },
       "close", "2027-01-1", "is no longer in the period's payroll"},
      {"an item rounded above a balance off the decimals",
       [](CloseCommandTest& t) {
         Sqlite(t.db_).exec(
             "UPDATE SETTINGS SET VALUE = '2' WHERE NAME = 'TERVOK:Decimales';"
             "UPDATE BALANCES SET SALDO = 299.996 WHERE N_PRESTAMO = 'P-1002'");
         t.save("2027-01-1");
       },
       "close", "2027-01-1",
       "loan P-1002 of period 2027-01-1: its capital item 300 would take the balance (table "
       "BALANCES, row N_PRESTAMO='P-1002' CONCEPTO='PRES', field SALDO) from 299.996 below zero, "
       "to -0.004; correct the balance or the saved rows, and run --save the period again"},
      {"a write-off limit that is not an amount",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("INSERT INTO SETTINGS VALUES ('TERVOK:SaldoResidual', '-0.5')");
       },
       "close", "2027-01-1",
       "SETTINGS row NAME='TERVOK:SaldoResidual', field VALUE: '-0.5' is not an amount of 0 or more"},
      {"a balance that is not a number",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE BALANCES SET SALDO = 'abc' WHERE N_PRESTAMO = 'P-1001'");
       },
       "close", "2027-01-1",
       "BALANCES row N_PRESTAMO='P-1001' CONCEPTO='PRES', field SALDO: the amount 'abc' is not a "
       "number"},
      // Saved rows the close did not save: each named.
      {"a saved amount changed by hand",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE TAB_N SET IMPORTE = IMPORTE + 1000 WHERE N_PRESTAMO = 'P-6001'");
       },
       "close", "2027-01-1",
       "table TAB_N row PERIODO='2027-01-1' N_PRESTAMO='P-6001' SECUENCIA=1, field IMPORTE: "},
      {"a saved row added by hand",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec(
             "INSERT INTO TAB_N (PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA, CONCEPTO, IMPORTE) "
             "SELECT PERIODO, EMPLEADO, N_PRESTAMO, SECUENCIA + 1, CONCEPTO, 50 FROM TAB_N "
             "WHERE N_PRESTAMO = 'P-6001' ORDER BY SECUENCIA DESC LIMIT 1");
       },
       "close", "2027-01-1", "N_PRESTAMO='P-6001' SECUENCIA=2: its stored explanation posted 1 row, the table holds 2"},
      {"a saved explanation that cannot be read",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE TAB_N SET EXPLICACION = 'not base64!' WHERE N_PRESTAMO = 'P-6001' "
                            "AND EXPLICACION IS NOT NULL");
       },
       "close", "2027-01-1",
       "loan P-6001 of period 2027-01-1: table TAB_N, field EXPLICACION: not a stored explanation"},
      {"a saved row's concept changed by hand",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         Sqlite(t.db_).exec("UPDATE TAB_N SET CONCEPTO = 'INTP' WHERE N_PRESTAMO = 'P-6001'");
       },
       "close", "2027-01-1",
       "table TAB_N row PERIODO='2027-01-1' N_PRESTAMO='P-6001' SECUENCIA=1, field CONCEPTO: 'INTP' "
       "is not the concept its stored explanation posted it under ('PRES')"},
      {"reopen of an open period", {}, "reopen", "2027-01-1", "is not closed"},
      {"reopen of an earlier close",
       [](CloseCommandTest& t) {
         for (const char* p : {"2027-01-1", "2027-01-2"}) {
           t.save(p);
           t.close(p);
         }
       },
       "reopen", "2027-01-1", "reopen 2027-01-2 first"},
      {"reopen after the book changed",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         Sqlite(t.db_).exec("UPDATE MSP SET F_ULT_DSCTO = '2027-01-10' WHERE N_PRESTAMO = 'P-1001'");
       },
       "reopen", "2027-01-1", "field F_ULT_DSCTO: changed since"},
      // Logged values edited by hand, which the reopen would write back.
      {"reopen of a balance logged as no number",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         Sqlite(t.db_).exec("UPDATE CLOSE_LOG SET CAMBIOS = REPLACE(CAMBIOS, 'S PRES 900 ', "
                            "'S PRES abc ') WHERE N_PRESTAMO = 'P-1001'");
       },
       "reopen", "2027-01-1",
       "table CLOSE_LOG row CIERRE=1 SECUENCIA=1 (loan P-1001, table BALANCES, field SALDO), "
       "field CAMBIOS: 'abc' is not an amount"},
      {"reopen of a date that does not exist",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         Sqlite(t.db_).exec("UPDATE CLOSE_LOG SET CAMBIOS = REPLACE(CAMBIOS, 'D 2026-12-31 ', "
                            "'D 2027-02-30 ') WHERE N_PRESTAMO = 'P-1001'");
       },
       "reopen", "2027-01-1", "field CAMBIOS: '2027-02-30' is not a date YYYY-MM-DD"},
      // Logged values edited into others that still parse: the close's
      // digest of its rows no longer holds.
      {"reopen of a balance logged as another amount",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         Sqlite(t.db_).exec("UPDATE CLOSE_LOG SET CAMBIOS = REPLACE(CAMBIOS, 'S PRES 600 ', "
                            "'S PRES 700 ') WHERE N_PRESTAMO = 'P-6001'");
       },
       "reopen", "2027-01-1",
       "table CLOSE_LOG, close 1 of period 2027-01-1: its rows are not those the close wrote"},
      {"reopen of a close whose log lost a row",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         Sqlite(t.db_).exec("DELETE FROM CLOSE_LOG WHERE N_PRESTAMO = 'P-6001'");
       },
       "reopen", "2027-01-1", "table CLOSES row CIERRE=1 ACCION='close' holds 4 rows of digest"},
      {"reopen of a close whose digest is gone",
       [](CloseCommandTest& t) {
         t.save("2027-01-1");
         t.close("2027-01-1");
         Sqlite(t.db_).exec("DELETE FROM CLOSES");
       },
       "reopen", "2027-01-1", "table CLOSES row CIERRE=1 ACCION='close' is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::remove(db_.c_str());
    SetUp();
    if (c.setup) c.setup(*this);
    const std::string before = dump();
    const RunResult r = tervok(c.command, c.period);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing changed"), std::string::npos) << r.err;
    EXPECT_EQ(dump(), before);
  }
}

// A stored explanation that cannot be read is no reason to stop explain:
// the loan is worked out afresh, and the note says why.
TEST_F(CloseCommandTest, ExplainWorksOutAgainAStoredExplanationThatCannotBeRead) {
  save("2027-01-1");
  Sqlite(db_).exec("UPDATE TAB_N SET EXPLICACION = '{\"version\":99}' WHERE N_PRESTAMO = 'P-1001' "
                   "AND EXPLICACION IS NOT NULL");
  for (const Args& which : {Args{"--loan", "P-1001"}, Args{"--all"}}) {
    Args args{"explain", "--db", db_, "--period", "2027-01-1"};
    args.insert(args.end(), which.begin(), which.end());
    const RunResult r = run_tervok(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("computed now from the current data; its stored explanation cannot be "
                         "read (made by a later version (99))"),
              std::string::npos)
        << r.out;
  }
}

// A due loan with nothing left to deduct saves no row, yet its close moves
// its last deduction date as for any due loan, and the reopen puts it back.
TEST_F(CloseCommandTest, ADueLoanThatSavedNoRowStillMovesItsDates) {
  const auto f_ult_dscto = [&] {
    return Sqlite(db_).rows("SELECT F_ULT_DSCTO FROM MSP WHERE N_PRESTAMO = 'P-1002'")[0][0];
  };
  save("2027-01-1");
  close("2027-01-1");  // P-1002 is paid off here
  save("2027-01-2");
  EXPECT_TRUE(Sqlite(db_).rows("SELECT 1 FROM TAB_N WHERE N_PRESTAMO = 'P-1002' AND "
                               "PERIODO = '2027-01-2'").empty());
  const std::string before = dump();
  close("2027-01-2");
  EXPECT_EQ(f_ult_dscto(), "2027-01-31");
  ASSERT_EQ(tervok("reopen", "2027-01-2").status, 0);
  EXPECT_EQ(dump(), before);
  // Saving the period again replaces what was kept for it.
  save("2027-01-2");
  EXPECT_EQ(dump(), before);
}

TEST_F(CloseCommandTest, OfTwoClosesAtOnceOneWins) {
  save("2027-01-1");
  Child first(dir_, {"close", "--db", db_, "--period", "2027-01-1"});
  TempDir other;
  Child second(other, {"close", "--db", db_, "--period", "2027-01-1"});
  const RunResult a = first.wait(), b = second.wait();
  EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.err << b.err;
  EXPECT_EQ((a.status == 2) + (b.status == 2), 1) << a.err << b.err;
  EXPECT_EQ(Sqlite(db_).rows("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = 'P-1001'")[0][0],
            "409.0");
}

// A monthly installment under payment control, collected through the
// fortnightly payroll: run, save and close 24 fortnights in a row.
TEST_F(CloseCommandTest, MonthlyInstallmentTwelveTimesInTwentyFourFortnights) {
  Sqlite(db_).exec("UPDATE BALANCES SET SALDO = 100000 WHERE N_PRESTAMO = 'P-3001'");
  std::vector<PayPeriod> periods = {
      {"2027-01-1", 0, static_cast<int32_t>(days_from_civil(2027, 1, 15))}};
  for (const PayPeriod& p : next_periods(PayCalendar::kFortnightly, periods[0], 23)) {
    periods.push_back(p);
    Sqlite(db_).run("INSERT OR IGNORE INTO CPR VALUES (?1, 'QUI', ?2, ?3)",
                    {p.code.c_str(), iso_date_text_from_days(p.f_ini).c_str(), iso_date_text_from_days(p.f_fin).c_str()});
  }
  std::vector<std::string> paid;
  for (const PayPeriod& p : periods) {
    save(p.code);
    close(p.code);
    if (!Sqlite(db_).rows("SELECT 1 FROM TAB_N WHERE PERIODO = '" + p.code +
                          "' AND N_PRESTAMO = 'P-3001' AND CONCEPTO = 'ANTC'").empty()) {
      paid.push_back(p.code);
    }
  }
  const std::vector<std::string> month_ends = {
      "2027-01-2", "2027-02-2", "2027-03-2", "2027-04-2", "2027-05-2", "2027-06-2",
      "2027-07-2", "2027-08-2", "2027-09-2", "2027-10-2", "2027-11-2", "2027-12-2"};
  EXPECT_EQ(paid, month_ends);
}

// A period saved in shards closes once, as a whole: the book moves as it
// does for the same period saved in one run.
TEST_F(CloseCommandTest, APeriodSavedInShardsClosesAsAWhole) {
  auto book = [&] {
    std::string out;
    for (const auto& row : Sqlite(db_).rows(
             "SELECT * FROM BALANCES b JOIN MSP m ON m.N_PRESTAMO = b.N_PRESTAMO "
             "ORDER BY b.N_PRESTAMO, b.CONCEPTO")) {
      for (const auto& v : row) out += v + "|";
      out += "\n";
    }
    return out;
  };
  save("2027-01-1");
  close("2027-01-1");
  const std::string whole = book();

  TearDown();
  std::remove(db_.c_str());
  SetUp();
  for (const char* shard : {"1/2", "2/2"}) {
    const RunResult r = run_tervok(
        dir_, {"run", "--db", db_, "--period", "2027-01-1", "--save", "--shard", shard});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  close("2027-01-1");
  EXPECT_EQ(book(), whole);
  EXPECT_EQ(tervok("close", "2027-01-1").status, 2);
}

// More saved rows than the close reads at a time: every loan with a capital
// item is applied once, and the reopen still puts everything back.
// The explanations saved for `period` in database `db`, by loan.
std::map<std::string, Explanation> saved_explanations(const std::string& db,
                                                      const std::string& period) {
  std::map<std::string, Explanation> saved;
  for (const auto& row : Sqlite(db).rows("SELECT N_PRESTAMO, EXPLICACION FROM TAB_N WHERE "
                                         "PERIODO = '" + period + "' AND EXPLICACION IS NOT NULL")) {
    const ExplanationRead read = read_saved_explanation(row[1]);
    const auto* explanation = std::get_if<SavedExplanation>(&read);
    EXPECT_NE(explanation, nullptr) << row[0] << " cannot be read";
    if (explanation) saved[row[0]] = explanation->facts;
  }
  return saved;
}

TEST_F(CloseCommandTest, ManyLoansEachAppliedOnce) {
  add_generated_loans(db_, 5000, 7);
  save("2027-01-1");
  const std::string before = dump();
  close("2027-01-1");
  Sqlite db(db_);
  long with_capital = 0;
  for (const auto& [loan, e] : saved_explanations(db_, "2027-01-1")) {
    with_capital += e.capital && e.capital->posted ? 1 : 0;
  }
  const std::string capital_loans = std::to_string(with_capital);
  EXPECT_GT(std::stoi(db.rows("SELECT COUNT(*) FROM TAB_N")[0][0]), 4096);
  EXPECT_EQ(db.rows("SELECT COUNT(*), COUNT(DISTINCT N_PRESTAMO) FROM CLOSE_LOG "
                    "WHERE CAMBIOS LIKE 'S %' OR CAMBIOS LIKE '%;S %'")[0],
            (std::vector<std::string>{capital_loans, capital_loans}));
  ASSERT_EQ(tervok("reopen", "2027-01-1").status, 0);
  EXPECT_EQ(dump(), before);
}

// What the database file alone holds (a copy of it without its log): the
// rows of `sql`, or what a failed integrity check says. The copy is made by
// another process: closing a descriptor of the file here would drop every
// lock this process holds on it, SQLite's included.
std::vector<std::vector<std::string>> in_file_alone(const TempDir& dir, const std::string& db,
                                                    const std::string& sql) {
  const std::string alone = dir.file("alone.db");
  for (const std::string& file : {alone, alone + "-wal", alone + "-shm"}) {
    std::remove(file.c_str());
  }
  if (std::system(("cp '" + db + "' '" + alone + "'").c_str()) != 0) return {{"no copy"}};
  Sqlite copy(alone);
  const auto check = copy.rows("PRAGMA integrity_check");
  if (check.size() != 1 || check[0] != std::vector<std::string>{"ok"}) return check;
  return copy.rows(sql);
}

// The log that a save and a close leave is copied into the database file
// when the command closes its last connection: with no other user the log
// is then gone; with another connection open on the database meanwhile
// (here the test's, as another program's would be) the log stays for it,
// but its every frame is in the file all the same, and that connection
// reads what was saved and closed.
TEST_F(CloseCommandTest, TheSavesAndTheClosesLogEndsInTheFile) {
  add_generated_loans(db_, 5000, 7);
  Sqlite(db_).exec("PRAGMA journal_mode = WAL");
  const std::string log = db_ + "-wal";
  const std::string saved = "SELECT PERIODO, COUNT(*), TOTAL(IMPORTE) FROM TAB_N GROUP BY 1";
  const std::string closed =
      "SELECT (SELECT group_concat(PERIODO) FROM CLOSED_PERIODS), (SELECT COUNT(*) FROM "
      "CLOSE_LOG), (SELECT TOTAL(SALDO) FROM BALANCES)";
  for (const char* period : {"2027-01-1", "2027-01-2"}) {
    const bool other_open = std::string(period) == "2027-01-2";
    SCOPED_TRACE(other_open ? "another connection open" : "no other connection");
    std::optional<Sqlite> other;
    if (other_open) {
      other.emplace(db_);
      other->rows("SELECT COUNT(*) FROM TAB_N");  // the log opened, no snapshot held
    }
    const auto left = [&] {
      struct stat st {};
      return ::stat(log.c_str(), &st) == 0 && st.st_size > 0;
    };
    save(period);
    EXPECT_EQ(left(), other_open);
    EXPECT_EQ(in_file_alone(dir_, db_, saved), Sqlite(db_).rows(saved));
    close(period);
    EXPECT_EQ(left(), other_open);
    EXPECT_EQ(in_file_alone(dir_, db_, closed), Sqlite(db_).rows(closed));
    if (!other) continue;
    EXPECT_EQ(other->rows(closed), Sqlite(db_).rows(closed));
    EXPECT_EQ(other->rows(saved).size(), 2u);
    const auto copied = other->rows("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_EQ(copied[0][0], "0");
    EXPECT_EQ(copied[0][1], copied[0][2]);
  }
}

// A saved loan changed since its save, in the first of many batches read
// ahead or in the last: either refuses the close, naming it, and leaves
// every table as it was.
TEST_F(CloseCommandTest, AChangedLoanInAnyBatchRefusesTheWholeClose) {
  add_generated_loans(db_, 5000, 7);
  save("2027-01-1");
  Sqlite db(db_);
  const std::string before = dump();
  for (const char* end : {"MIN", "MAX"}) {
    SCOPED_TRACE(end);
    const std::string loan =
        db.rows(std::string("SELECT ") + end + "(N_PRESTAMO) FROM TAB_N")[0][0];
    db.exec("UPDATE MSP SET CUOTA = CUOTA + 1 WHERE N_PRESTAMO = '" + loan + "'");
    const RunResult r = tervok("close", "2027-01-1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("loan '" + loan + "' of period 2027-01-1: its loan, balances"),
              std::string::npos)
        << r.err;
    db.exec("UPDATE MSP SET CUOTA = CUOTA - 1 WHERE N_PRESTAMO = '" + loan + "'");
    EXPECT_EQ(dump(), before);
  }
}

// Without the run-order index the check splits the loans by their rows'
// addresses, and on one thread reads them in one pass: either way the same
// changed loan is found, and an unchanged period closes alike.
TEST_F(CloseCommandTest, TheCheckFindsTheSameLoanWithoutTheRunOrderIndex) {
  add_generated_loans(db_, 3000, 7);
  Sqlite db(db_);
  db.exec("DROP INDEX MSP_RUN_ORDER");
  save("2027-01-1");
  const std::string loan = db.rows("SELECT MAX(N_PRESTAMO) FROM TAB_N")[0][0];
  db.exec("UPDATE MSP SET CUOTA = CUOTA + 1 WHERE N_PRESTAMO = '" + loan + "'");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    const RunResult r = run_tervok(
        dir_, {"close", "--db", db_, "--period", "2027-01-1", "--threads", threads});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("loan '" + loan + "' of period 2027-01-1"), std::string::npos) << r.err;
  }
  db.exec("UPDATE MSP SET CUOTA = CUOTA - 1 WHERE N_PRESTAMO = '" + loan + "'");
  EXPECT_EQ(run_tervok(dir_, {"close", "--db", db_, "--period", "2027-01-1", "--threads", "4"})
                .status,
            0);
}

// Under the elapsed-days interest each closed period's last day of interest
// is where the next period's interest starts: no day is charged twice.
TEST_F(CloseCommandTest, ElapsedDaysInterestStartsWhereTheClosedPeriodEnded) {
  Sqlite(db_).exec("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  const std::vector<std::string> periods = {"2027-01-1", "2027-01-2", "2027-02-1", "2027-02-2"};
  std::map<std::string, int64_t> last_day;  // loan -> F_Hasta of its last generated interest
  int followed = 0;  // periods whose interest followed a closed one's
  for (const std::string& period : periods) {
    save(period);
    close(period);
    for (const auto& [loan, e] : saved_explanations(db_, period)) {
      if (!e.interest || !e.interest->generated.value_or(false)) continue;
      if (last_day.count(loan)) {
        EXPECT_EQ(e.interest->f_ult_int.n, last_day[loan]) << loan << " " << period;
        ++followed;
      }
      last_day[loan] = e.interest->f_hasta.n;
    }
  }
  EXPECT_GE(followed, 3);
}

}  // namespace
}  // namespace tervok::runner::testing
