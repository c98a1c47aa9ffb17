// Checking whole payroll databases: the demo payroll, broken on purpose.
#include "runner/check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
  EXPECT_EQ(r.problems.size(), 8u) << text;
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
  db_->execute("INSERT INTO EMPLEADOS VALUES ('E777', 'SEM', '', 1)");
  db_->execute("DELETE FROM EMPLEADOS WHERE CODIGO = 'E005'");
  const CheckReport r = check_database(*db_, std::nullopt);
  const std::string text = joined(r.problems);
  EXPECT_EQ(r.problems.size(), 3u) << text;
  EXPECT_THAT(text, HasSubstr("EMPLEADOS row CODIGO='E001': the key is there twice"));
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

}  // namespace
}  // namespace tervok::runner
