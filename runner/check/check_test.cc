// Checking whole payroll databases: the demo payroll, broken on purpose.
#include "runner/check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "runner/db/open.h"
#include "runner/store/schema.h"

namespace tervok::runner {
namespace {

using ::testing::HasSubstr;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tervok-check.XXXXXX";
    dir_ = mkdtemp(name);
    db_ = open_database(dir_ + "/p.db", /*create=*/true);
    create_tables(*db_);
    add_demo_payroll(*db_);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }

  std::string dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(CheckTest, TheDemoPayrollIsClean) {
  const CheckReport r = check_database(*db_, std::string("2027-01-1"));
  EXPECT_EQ(joined(r.problems), "");
  EXPECT_EQ(joined(r.warnings), "");
  EXPECT_TRUE(payroll_warnings(*db_).empty());
}

TEST_F(CheckTest, ListsEveryProblemAtOnceNamingTableRowAndField) {
  // The values a spreadsheet export leaves behind, as texts.
  db_->execute("UPDATE MSP SET VALOR_PRESTAMO = '1,050.00' WHERE N_PRESTAMO = 'P-1001'");
  db_->execute("UPDATE MSP SET TASA_INTERES = '1200,50' WHERE N_PRESTAMO = 'P-1002'");
  db_->execute("UPDATE MSP SET F_PRESTAMO = '15/02/2026' WHERE N_PRESTAMO = 'P-2001'");
  db_->execute("UPDATE MSP SET CMP = 'NOPE' WHERE N_PRESTAMO = 'P-3001'");
  db_->execute("UPDATE MSP SET N_PRESTAMO = 'P-0123456789-0123456789' WHERE N_PRESTAMO = 'P-4001'");
  db_->execute("UPDATE CPR SET TNM = 'XX' WHERE CODIGO = '2027-02'");
  db_->execute("INSERT INTO SETTINGS VALUES ($1, $2)", {"Nombre", "Mu\xf1oz"});
  const CheckReport r = check_database(*db_, std::string("2099-01"));
  const std::string text = joined(r.problems);
  // The loan renamed leaves its four ledger rows and its balance behind.
  EXPECT_EQ(r.problems.size(), 13u) << text;
  EXPECT_THAT(text, HasSubstr("BALANCES row N_PRESTAMO='P-4001' CONCEPTO='PRES', field N_PRESTAMO: "
                              "'P-4001' is not in table MSP"));
  EXPECT_THAT(text, HasSubstr("LIB row EMPLEADO='E004' N_PRESTAMO='P-4001' FECHA='2027-01-20', field "
                              "N_PRESTAMO: 'P-4001' is not in table MSP"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-1001', field VALOR_PRESTAMO: the amount '1,050.00' is not a number"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-1002', field TASA_INTERES: the amount '1200,50'"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-2001', field F_PRESTAMO: the date '15/02/2026' is not written YYYY-MM-DD"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-3001', field CMP: 'NOPE' is not in table CMP"));
  EXPECT_THAT(text, HasSubstr("field N_PRESTAMO: the text 'P-0123456789-0123456789' is longer than 20"));
  EXPECT_THAT(text, HasSubstr("CPR row CODIGO='2027-02', field TNM: 'XX' is not in table TNM"));
  EXPECT_THAT(text, HasSubstr("SETTINGS row NAME='Nombre', field VALUE: the text"));
  EXPECT_THAT(text, HasSubstr("the text 'Mu\\xF1oz' is not UTF-8 (byte 3)"));
  EXPECT_THAT(text, HasSubstr("the period '2099-01' is not in table CPR"));
}

TEST_F(CheckTest, EmployeesAndRepeatedKeys) {
  // As another SQL client may have made it: with no key.
  db_->execute("DROP TABLE EMPLEADOS");
  db_->execute("CREATE TABLE EMPLEADOS (CODIGO TEXT, TNM TEXT, NOMBRE TEXT, ACTIVO INTEGER)");
  for (const char* e : {"E001", "E002", "E003", "E004", "E005", "E'006"}) {
    db_->execute("INSERT INTO EMPLEADOS VALUES ($1, 'QUI', '', 1)", {e});
  }
  db_->execute("INSERT INTO EMPLEADOS VALUES ('E001', 'QUI', '', 1)");
  // The same code but for its trailing blanks, as the run reads it.
  db_->execute("INSERT INTO EMPLEADOS VALUES ('E002  ', 'QUI', '', 1)");
  db_->execute("INSERT INTO EMPLEADOS VALUES ('E777', 'SEM', '', 1)");
  db_->execute("DELETE FROM EMPLEADOS WHERE CODIGO = 'E005'");
  const CheckReport r = check_database(*db_, std::nullopt);
  const std::string text = joined(r.problems);
  EXPECT_EQ(r.problems.size(), 4u) << text;
  EXPECT_THAT(text, HasSubstr("table EMPLEADOS holds 2 rows of the key CODIGO='E001'; a key must appear once"));
  EXPECT_THAT(text, HasSubstr("table EMPLEADOS holds 2 rows of the key CODIGO='E002'"));
  EXPECT_THAT(text, HasSubstr("EMPLEADOS row CODIGO='E777', field TNM: 'SEM' is not in table TNM"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-5001', field EMPLEADO: the employee 'E005' is not in table EMPLEADOS"));
  EXPECT_THAT(joined(r.warnings), HasSubstr("EMPLEADOS row CODIGO='E777': the payroll type 'SEM' has no period"));
  EXPECT_EQ(count_payroll_warnings(*db_), static_cast<long>(r.warnings.size()));
}

TEST_F(CheckTest, WarnsOfWhatARunWouldSilentlySkip) {
  db_->execute("DELETE FROM BALANCES WHERE N_PRESTAMO = 'P-1002'");
  // Elapsed-days interest, and a loan with no date to count it from.
  db_->execute("UPDATE SETTINGS SET VALUE = 'D' WHERE NAME = 'MSP:TpCalcInt'");
  db_->execute("UPDATE MSP SET F_PRESTAMO = NULL, F_ULT_INT = '' WHERE N_PRESTAMO = 'P-3001'");
  const CheckReport r = check_database(*db_, std::nullopt);
  EXPECT_EQ(joined(r.problems), "");
  const std::string text = joined(r.warnings);
  EXPECT_EQ(r.warnings.size(), 2u) << text;
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-1002': no BALANCES row for the capital concept 'PRES'"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-3001': elapsed-days interest, but neither F_ULT_INT nor F_PRESTAMO"));
  EXPECT_EQ(payroll_warnings(*db_), r.warnings);
  // The run's count streams the loans and balances: the same warnings,
  // whole or in parts of two loans, counted on any connection.
  EXPECT_EQ(count_payroll_warnings(*db_), 2);
  const WarningCount parted(*db_, 2);
  EXPECT_GT(parted.parts(), 3u);
  const auto other = open_database(dir_ + "/p.db");
  long total = parted.other_warnings();
  for (std::size_t part = 0; part < parted.parts(); ++part) total += parted.count_part(*other, part);
  EXPECT_EQ(total, 2);
}

// The book's balances: off the decimals of a payroll item, or a residue no
// run can deduct; and an installment longer than the payroll's period that
// every period deducts because payment control is off.
TEST_F(CheckTest, WarnsOfBalancesOffTheDecimalsResiduesAndInstallmentsTakenEveryPeriod) {
  db_->execute("UPDATE SETTINGS SET VALUE = '2' WHERE NAME = 'TERVOK:Decimales'");
  db_->execute("UPDATE BALANCES SET SALDO = 4576.800000000008 WHERE N_PRESTAMO = 'P-1001'");
  db_->execute("UPDATE BALANCES SET SALDO = 0.25 WHERE N_PRESTAMO = 'P-1002'");  // period method
  db_->execute("UPDATE BALANCES SET SALDO = 0.004 WHERE N_PRESTAMO = 'P-6001'");  // no interest
  db_->execute("UPDATE MSP SET AMORTIZACION = 30 WHERE N_PRESTAMO = 'P-4001'");   // fortnightly, no control
  CheckReport r = check_database(*db_, std::nullopt);
  EXPECT_EQ(joined(r.problems), "");
  const std::string text = joined(r.warnings);
  EXPECT_EQ(r.warnings.size(), 5u) << text;
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-1001': its capital balance (BALANCES, concept "
                              "'PRES') 4576.800000000008 has more decimals than the 2 of "
                              "\"TERVOK:Decimales\""));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-1002': its capital balance (BALANCES, concept "
                              "'PRES') 0.25 is a residue that no run can deduct (the period interest "
                              "method rounds it to no whole unit); the close of a period in which it "
                              "is due writes it off"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-6001': its capital balance (BALANCES, concept "
                              "'PRES') 0.004 has more decimals"));
  EXPECT_THAT(text, HasSubstr("0.004 is a residue that no run can deduct (its item rounds to nothing)"));
  EXPECT_THAT(text, HasSubstr("MSP row N_PRESTAMO='P-4001': an installment every 30 days "
                              "(AMORTIZACION), longer than the 15 days of a period of payroll 'QUI'"));
  EXPECT_EQ(count_payroll_warnings(*db_), 5);

  // Above the limit no close writes it off; a bad limit is left to the
  // problems, and the warnings that need it are left out.
  db_->execute("INSERT INTO SETTINGS VALUES ('TERVOK:SaldoResidual', '0.1')");
  r = check_database(*db_, std::nullopt);
  EXPECT_THAT(joined(r.warnings), HasSubstr("0.25 is a residue that no run can deduct (the period "
                                            "interest method rounds it to no whole unit); it is "
                                            "above \"TERVOK:SaldoResidual\", so no close writes it off"));
  db_->execute("UPDATE SETTINGS SET VALUE = '-1' WHERE NAME = 'TERVOK:SaldoResidual'");
  r = check_database(*db_, std::nullopt);
  EXPECT_EQ(joined(r.problems),
            "SETTINGS row NAME='TERVOK:SaldoResidual', field VALUE: '-1' is not an amount of 0 or "
            "more (the largest capital residue a close writes off; blank: any the run can never "
            "deduct)\n");
  EXPECT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(count_payroll_warnings(*db_), 1);
}

// A posting concept blank in its first four characters would post rows
// under no concept; the run refuses it, so check counts it a problem.
TEST_F(CheckTest, ABlankPostingConceptIsAProblem) {
  db_->execute("UPDATE CMP SET CPT_CARGO = '    XY' WHERE CODIGO = 'VEHI'");
  const CheckReport r = check_database(*db_, std::nullopt);
  EXPECT_EQ(joined(r.problems),
            "CMP row CODIGO='VEHI', field CPT_CARGO: the concept '    XY' is blank in its first "
            "four characters, which are what a posting keeps\n");
  EXPECT_TRUE(r.warnings.empty()) << joined(r.warnings);
}

// The run's count of the warnings, whole and in parts of a few loans
// counted on another connection, against what check lists, on SQLite and,
// when TERVOK_TEST_PG_URI names a server, on PostgreSQL in a schema of its
// own.
class WarningCountTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tervok-check.XXXXXX";
    dir_ = mkdtemp(name);
    if (postgresql()) {
      const char* uri = std::getenv("TERVOK_TEST_PG_URI");
      if (uri == nullptr || *uri == '\0') GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
      target_ = uri;
      static int made = 0;
      schema_ = "tervok_check_" + std::to_string(getpid()) + "_" + std::to_string(made++);
      db_ = connect();
      db_->execute("CREATE SCHEMA " + schema_);
      db_->execute("SET search_path TO " + schema_);
    } else {
      target_ = dir_ + "/p.db";
      db_ = open_database(target_, /*create=*/true);
    }
    create_tables(*db_);
    add_demo_payroll(*db_);
  }
  void TearDown() override {
    if (!schema_.empty() && db_) db_->execute("DROP SCHEMA " + schema_ + " CASCADE");
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool postgresql() const { return GetParam() == "postgresql"; }
  std::unique_ptr<Database> connect() {
    auto db = open_database(target_);
    if (!schema_.empty()) db->execute("SET search_path TO " + schema_);
    return db;
  }
  // More loans, each with its capital balance but for every seventh.
  void add_loans(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string loan = "Q-" + std::to_string(1000 + i);
      db_->execute("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, TP_INTERES) VALUES ($1, 'E001', $2, 'A')",
                   {loan, i % 2 ? "PERS" : "ANTI"});
      if (i % 7 != 0) {
        db_->execute("INSERT INTO BALANCES VALUES ($1, $2, 1)", {loan, i % 2 ? "PRES" : "ANTC"});
      }
    }
  }
  // Expects the count, whole and in parts of 1 to 3 loans, to be
  // `warnings`, which check lists; `parted` when the parts are more than one.
  void expect_count(std::size_t warnings, bool parted = true) {
    const auto listed = payroll_warnings(*db_);
    ASSERT_EQ(listed.size(), warnings) << ::testing::PrintToString(listed);
    EXPECT_EQ(count_payroll_warnings(*db_), static_cast<long>(warnings));
    const auto other = connect();
    for (const std::size_t part_loans : {1, 2, 3}) {
      const WarningCount count(*db_, part_loans);
      EXPECT_EQ(count.parts() > 1, parted) << part_loans;
      long total = count.other_warnings();
      for (std::size_t part = count.parts(); part-- > 0;) total += count.count_part(*other, part);
      EXPECT_EQ(total, static_cast<long>(warnings)) << "in parts of " << part_loans;
    }
  }

  std::string dir_, target_, schema_;
  std::unique_ptr<Database> db_;
};

TEST_P(WarningCountTest, CountsWhatCheckLists) {
  expect_count(0);
  add_loans(20);
  expect_count(3);
  // A concept with trailing blanks is the same concept, one that only
  // begins like it another; a NULL one (where the key allows it) is empty,
  // as is a blank capital concept.
  db_->execute("UPDATE BALANCES SET CONCEPTO = 'PRES  ' WHERE N_PRESTAMO = 'P-1001'");
  db_->execute("UPDATE BALANCES SET CONCEPTO = 'PRESX' WHERE N_PRESTAMO = 'P-1002'");
  db_->execute("INSERT INTO CMP VALUES ('NOCP', '  ', '', '', 0, 0)");
  db_->execute("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES ('Q-0001', 'E001', 'NOCP')");
  db_->execute(postgresql() ? "INSERT INTO BALANCES VALUES ('Q-0001', ' ', 1)"
                            : "INSERT INTO BALANCES VALUES ('Q-0001', NULL, 1)");
  // A loan whose parameter set is not there has no loan warning.
  db_->execute("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES ('Q-0002', 'E001', 'NONE')");
  expect_count(4);
  // Elapsed-days interest: loans with interest and neither date warn.
  db_->execute("UPDATE SETTINGS SET VALUE = 'D ' WHERE NAME = 'MSP:TpCalcInt'");
  db_->execute(postgresql() ? "UPDATE MSP SET F_PRESTAMO = NULL, F_ULT_INT = NULL WHERE N_PRESTAMO = 'P-3001'"
                            : "UPDATE MSP SET F_PRESTAMO = NULL, F_ULT_INT = '' WHERE N_PRESTAMO = 'P-3001'");
  db_->execute("UPDATE MSP SET F_PRESTAMO = NULL, TP_INTERES = 'V ' WHERE N_PRESTAMO = 'P-1001'");
  expect_count(6 + 20);
  // An employee whose payroll type has no period.
  db_->execute("INSERT INTO EMPLEADOS VALUES ('E777', 'SEM', '', 1)");
  expect_count(7 + 20);
}

// As another SQL client may have made them: MSP and BALANCES with no key,
// counted as one part.
TEST_P(WarningCountTest, TablesWithoutKeysAreOnePart) {
  add_loans(10);
  for (const char* table : {"MSP", "BALANCES"}) {
    db_->execute(std::string("CREATE TABLE COPY_OF AS SELECT * FROM ") + table);
    db_->execute(std::string("DROP TABLE ") + table);
    db_->execute(std::string("ALTER TABLE COPY_OF RENAME TO ") + table);
  }
  expect_count(2, /*parted=*/false);
}

INSTANTIATE_TEST_SUITE_P(Backends, WarningCountTest, ::testing::Values("sqlite", "postgresql"));

// Keys as other SQL clients may make them on SQLite, counted in parts: a
// column of no type keeps whole numbers as they are (read by their text
// form, bounding a part as the number they are), and a key compared
// without letter case orders the loans otherwise than their bytes.
TEST_F(CheckTest, CountsKeysOfOtherKinds) {
  struct Case {
    const char* type;
    std::vector<std::string> loans;  // every third without its balance
  };
  const Case cases[] = {
      {"", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "'T-1'"}},
      {"TEXT COLLATE NOCASE", {"'b-1'", "'A-2'", "'a-3'", "'C-4'", "'B-5'", "'c-6'", "'_7'", "'d-8'"}},
  };
  for (const Case& c : cases) {
    for (const char* table : {"MSP", "BALANCES"}) db_->execute(std::string("DROP TABLE ") + table);
    db_->execute(std::string("CREATE TABLE MSP (N_PRESTAMO ") + c.type +
                 " PRIMARY KEY, EMPLEADO, CMP, F_PRESTAMO, F_ULT_DSCTO, F_ULT_INT, VALOR_PRESTAMO, "
                 "TASA_INTERES, CUOTA, TASA_CARGO, AMORTIZACION, PER_I, TP_INTERES, TP_CALENDARIO)");
    db_->execute(std::string("CREATE TABLE BALANCES (N_PRESTAMO ") + c.type +
                 ", CONCEPTO, SALDO, PRIMARY KEY (N_PRESTAMO, CONCEPTO))");
    for (std::size_t i = 0; i < c.loans.size(); ++i) {
      db_->execute("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP) VALUES (" + c.loans[i] + ", 'E001', 'PERS')");
      if (i % 3 != 2) db_->execute("INSERT INTO BALANCES VALUES (" + c.loans[i] + ", 'PRES', 1)");
    }
    const std::size_t warnings = c.loans.size() / 3;
    ASSERT_EQ(payroll_warnings(*db_).size(), warnings) << c.type;
    for (const std::size_t part_loans : {1, 2, 4}) {
      const WarningCount count(*db_, part_loans);
      EXPECT_GT(count.parts(), 1u);
      long total = count.other_warnings();
      for (std::size_t part = 0; part < count.parts(); ++part) total += count.count_part(*db_, part);
      EXPECT_EQ(total, static_cast<long>(warnings)) << c.type << ", in parts of " << part_loans;
    }
  }
}

}  // namespace
}  // namespace tervok::runner
