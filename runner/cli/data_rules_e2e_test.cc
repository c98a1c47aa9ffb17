// The payroll's data rules walked through the three commands that judge
// data, end to end on SQLite and on PostgreSQL (when TERVOK_TEST_PG_URI
// names a server): each bad row is refused by `import` (nothing loaded),
// reported by `check` as a problem, and refused by `run` and `run --save`
// (exit 2, nothing saved), each naming the table or file, the row and the
// field. A rule that one of them lets through fails the walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RuleCase {
  const char* name;
  const char* table;  // the file's table
  bool replace;       // import with --replace (else --append)
  const char* csv;    // a file holding the bad row
  // The same row stored by a tool that checks nothing, one statement a
  // step; null where the database's own column type refuses it (a DATE
  // column of PostgreSQL).
  std::vector<const char*> sqlite_sql, postgres_sql;
  const char* period;  // the period the run is asked for
  const char* row;     // the row as check and the run name it
  const char* field;   // the field they name; null: a rule about a key, named whole
  bool run_reads_it;  // false: a row no run reads (it stops check and import alone)
  // What import says where the file's rows pass and the database's rows
  // with them do not; null: the file's line and column, as usual.
  const char* import_says = nullptr;
};

const std::vector<RuleCase>& rule_cases() {
  static const std::vector<RuleCase> cases = {
      {"PeriodWithoutStart", "CPR", false, "CODIGO,TNM,F_INI,F_FIN\n2027-03-1,QUI,,2027-03-15\n",
       {"UPDATE CPR SET F_INI = '' WHERE CODIGO = '2027-02-1'"},
       {"UPDATE CPR SET F_INI = NULL WHERE CODIGO = '2027-02-1'"},
       "2027-02-1", "CPR row CODIGO='2027-02-1'", "F_INI", true},
      {"PeriodStartNoDate", "CPR", false, "CODIGO,TNM,F_INI,F_FIN\n2027-03-1,QUI,2027-02-30,2027-03-15\n",
       {"UPDATE CPR SET F_INI = '2027-02-30' WHERE CODIGO = '2027-02-1'"}, {}, "2027-02-1",
       "CPR row CODIGO='2027-02-1'", "F_INI", true},
      {"PeriodEndBeforeStart", "CPR", false, "CODIGO,TNM,F_INI,F_FIN\n2027-03-1,QUI,2027-03-15,2027-03-01\n",
       {"UPDATE CPR SET F_FIN = '2027-01-10' WHERE CODIGO = '2027-02-1'"},
       {"UPDATE CPR SET F_FIN = '2027-01-10' WHERE CODIGO = '2027-02-1'"}, "2027-02-1",
       "CPR row CODIGO='2027-02-1'", "F_FIN", true},
      // The close's limit of the residues it writes off: no run reads it.
      {"WriteOffLimitNegative", "SETTINGS", true, "NAME,VALUE\nTERVOK:SaldoResidual,-0.5\n",
       {"INSERT INTO SETTINGS VALUES ('TERVOK:SaldoResidual', '-0.5')"},
       {"INSERT INTO SETTINGS VALUES ('TERVOK:SaldoResidual', '-0.5')"}, "2027-02-1",
       "SETTINGS row NAME='TERVOK:SaldoResidual'", "VALUE", false},
      {"DecimalsNotANumber", "SETTINGS", true, "NAME,VALUE\nTERVOK:Decimales,dos\n",
       {"DELETE FROM SETTINGS WHERE NAME = 'TERVOK:Decimales'",
        "INSERT INTO SETTINGS VALUES ('TERVOK:Decimales', 'dos')"},
       {"DELETE FROM SETTINGS WHERE NAME = 'TERVOK:Decimales'",
        "INSERT INTO SETTINGS VALUES ('TERVOK:Decimales', 'dos')"},
       "2027-02-1", "SETTINGS row NAME='TERVOK:Decimales'", "VALUE", true},
      {"DecimalsTooMany", "SETTINGS", true, "NAME,VALUE\nTERVOK:Decimales,10\n",
       {"DELETE FROM SETTINGS WHERE NAME = 'TERVOK:Decimales'",
        "INSERT INTO SETTINGS VALUES ('TERVOK:Decimales', '10')"},
       {"DELETE FROM SETTINGS WHERE NAME = 'TERVOK:Decimales'",
        "INSERT INTO SETTINGS VALUES ('TERVOK:Decimales', '10')"},
       "2027-02-1", "SETTINGS row NAME='TERVOK:Decimales'", "VALUE", true},
      {"ActiveFlagTwo", "EMPLEADOS", false, "CODIGO,TNM,ACTIVO\nE900,QUI,2\n",
       {"UPDATE EMPLEADOS SET ACTIVO = 2 WHERE CODIGO = 'E001'"},
       {"UPDATE EMPLEADOS SET ACTIVO = 2 WHERE CODIGO = 'E001'"}, "2027-02-1",
       "EMPLEADOS row CODIGO='E001'", "ACTIVO", true},
      {"LoanOfUnknownEmployee", "MSP", false, "N_PRESTAMO,EMPLEADO,CMP\nX-1,E999,PERS\n",
       {"INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES ('X-1', 'E999', 'PERS')"},
       {"INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES ('X-1', 'E999', 'PERS')"}, "2027-02-1",
       "MSP row N_PRESTAMO='X-1'", "EMPLEADO", true},
      {"LoanOfUnknownParameterSet", "MSP", false, "N_PRESTAMO,EMPLEADO,CMP\nX-1,E001,NOPE\n",
       {"INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES ('X-1', 'E001', 'NOPE')"},
       {"INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES ('X-1', 'E001', 'NOPE')"}, "2027-02-1",
       "MSP row N_PRESTAMO='X-1'", "CMP", true},
      {"InstallmentDaysOutOfRange", "MSP", false,
       "N_PRESTAMO,EMPLEADO,CMP,AMORTIZACION\nX-1,E001,PERS,99999999999\n",
       {"UPDATE MSP SET AMORTIZACION = 99999999999 WHERE N_PRESTAMO = 'P-1001'"}, {}, "2027-02-1",
       "MSP row N_PRESTAMO='P-1001'", "AMORTIZACION", true},
      {"LedgerRowOfUnknownLoan", "LIB", false, "EMPLEADO,N_PRESTAMO,FECHA,VALOR\nE001,X-9,2027-01-05,10\n",
       {"INSERT INTO LIB (EMPLEADO, N_PRESTAMO, FECHA, VALOR) VALUES ('E001', 'X-9', '2027-01-05', 10)"},
       {"INSERT INTO LIB (EMPLEADO, N_PRESTAMO, FECHA, VALOR) VALUES ('E001', 'X-9', '2027-01-05', 10)"},
       "2027-02-1", "LIB row EMPLEADO='E001' N_PRESTAMO='X-9'", "N_PRESTAMO", false},
      // A key the run reads less its trailing blanks: there twice.
      {"RepeatedKeyButForBlanks", "CONCEPT_SETTINGS", false, "CONCEPTO,NAME,VALUE\nANTC  ,Msp:CtlPag,N\n",
       {"INSERT INTO CONCEPT_SETTINGS VALUES ('ANTC  ', 'Msp:CtlPag', 'N')"},
       {"INSERT INTO CONCEPT_SETTINGS VALUES ('ANTC  ', 'Msp:CtlPag', 'N')"}, "2027-02-1",
       "table CONCEPT_SETTINGS holds 2 rows of the key CONCEPTO='ANTC' NAME='Msp:CtlPag'", nullptr, true,
       "the database's table CONCEPT_SETTINGS holds 2 rows of the key CONCEPTO='ANTC' NAME='Msp:CtlPag'"},
      {"BalanceOfUnknownLoan", "BALANCES", false, "N_PRESTAMO,CONCEPTO,SALDO\nX-9,PRES,10\n",
       {"INSERT INTO BALANCES VALUES ('X-9', 'PRES', 10)"},
       {"INSERT INTO BALANCES VALUES ('X-9', 'PRES', 10)"}, "2027-02-1",
       "BALANCES row N_PRESTAMO='X-9' CONCEPTO='PRES'", "N_PRESTAMO", false},
  };
  return cases;
}

class DataRulesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (test_server_uri() == nullptr) GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
    }
  }
  bool postgres() const { return GetParam() == "postgresql"; }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Databases, DataRulesTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(DataRulesTest, EveryRuleIsJudgedAlikeByImportCheckAndRun) {
  for (const RuleCase& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    const auto& sql = postgres() ? c.postgres_sql : c.sqlite_sql;
    std::unique_ptr<ServerDatabase> server;
    std::string db = dir_.file(std::string(c.name) + ".db");
    if (postgres()) {
      server = std::make_unique<ServerDatabase>();
      db = server->uri();
    }
    ASSERT_EQ(run_tervok(dir_, {"init", db, "--demo"}).status, 0);

    // import: refused, naming the file's line and column; nothing loaded.
    const std::string file = dir_.file(std::string(c.table) + ".csv");
    std::ofstream(file, std::ios::trunc) << c.csv;
    const std::string before = dump_tables(db);
    const RunResult imported = run_tervok(
        dir_, {"import", "--db", db, c.replace ? "--replace" : "--append", c.table, file});
    EXPECT_EQ(imported.status, 2) << imported.err;
    EXPECT_THAT(imported.err, HasSubstr(c.import_says ? std::string(c.import_says)
                                                      : std::string(c.table) + ".csv line 2, column " +
                                                            c.field + ": "));
    EXPECT_THAT(imported.err, HasSubstr("nothing was imported"));
    EXPECT_EQ(dump_tables(db), before);

    if (sql.empty()) continue;  // the column's type keeps the value out
    {
      auto conn = open_database(db);
      conn->execute("BEGIN");
      for (const char* statement : sql) conn->execute(statement);
      conn->execute("COMMIT");
    }
    const std::string named = std::string(c.row);
    const std::string field = c.field ? ", field " + std::string(c.field) + ": " : named;
    // check: a problem, exit 2.
    const RunResult checked = run_tervok(dir_, {"check", "--db", db});
    EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
    EXPECT_THAT(checked.out, HasSubstr("error: " + named));
    EXPECT_THAT(checked.out, HasSubstr(field));

    // run and run --save: refused alike, nothing saved.
    const std::string stored = dump_tables(db);
    for (const bool save : {false, true}) {
      std::vector<std::string> args = {"run", "--db", db, "--period", c.period, "--threads", "2"};
      if (save) args.push_back("--save");
      const RunResult run = run_tervok(dir_, args);
      if (!c.run_reads_it) {
        // A ledger row or balance of no loan is never read by a run: it
        // cannot change one, and a loan deleted after it was saved must
        // still be explained. Check and import keep such rows out.
        EXPECT_NE(run.status, 2) << run.err;
        continue;
      }
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_THAT(run.err, HasSubstr("tervok: " + named));
      EXPECT_THAT(run.err, HasSubstr(field));
      EXPECT_EQ(dump_tables(db), stored);
    }
  }
}

// A loan's employee is looked for in the files imported along and in the
// database; employees imported for the first time, or replaced, may not
// leave a loan of the database without one.
TEST_P(DataRulesTest, ImportChecksReferencesAcrossFilesAndTheDatabase) {
  std::unique_ptr<ServerDatabase> server;
  std::string db = dir_.file("p.db");
  if (postgres()) {
    server = std::make_unique<ServerDatabase>();
    db = server->uri();
  }
  ASSERT_EQ(run_tervok(dir_, {"init", db, "--demo"}).status, 0);
  const std::string folder = dir_.file("in");
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/EMPLEADOS.csv") << "CODIGO,TNM\nE001,QUI\nE777,QUI\n";
  std::ofstream(folder + "/MSP.csv") << "N_PRESTAMO,EMPLEADO,CMP\nX-1,E777,PERS\nX-2,E778,PERS\n";
  const std::string before = dump_tables(db);
  const RunResult r = run_tervok(dir_, {"import", "--db", db, "--append", "--folder", folder});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("MSP.csv line 3, column EMPLEADO: 'E778' is not in table EMPLEADOS"));
  EXPECT_THAT(r.err, Not(HasSubstr("'E777'")));
  EXPECT_EQ(dump_tables(db), before);

  // Employees replaced by a list that leaves the loans of E002 out.
  const RunResult replaced =
      run_tervok(dir_, {"import", "--db", db, "--replace", "EMPLEADOS", folder + "/EMPLEADOS.csv"});
  EXPECT_EQ(replaced.status, 2) << replaced.err;
  EXPECT_THAT(replaced.err, HasSubstr("MSP row N_PRESTAMO='P-2001', field EMPLEADO: the employee 'E002' "
                                      "is not in table EMPLEADOS (after this import)"));
  EXPECT_EQ(dump_tables(db), before);
}

}  // namespace
}  // namespace tervok::runner::testing
