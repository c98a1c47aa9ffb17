// `tervok repay`, `payoff`, `repay --settle`, `change`, `write-off`,
// `history` and check's hand edits, end to end on the demo payroll, on
// SQLite and on the PostgreSQL server that TERVOK_TEST_PG_URI names (its
// cases skip when it is unset): each change, its rows of LOAN_LOG, the
// history that shows it, and the next run deducting what the changed book
// implies, against figures worked out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/book/book_values.h"
#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/testing/pg_scratch.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Args = std::vector<std::string>;

class LoanChangeTest : public ::testing::TestWithParam<std::string> {
 public:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!pg_server_uri()) GTEST_SKIP() << "TERVOK_TEST_PG_URI is not set";
      pg_ = std::make_unique<PgScratch>();
      db_ = pg_->uri();
    } else {
      db_ = dir_.file("payroll.db");
    }
    ok({"init", db_, "--demo"});
  }

  RunResult tervok(const std::string& command, Args args) {
    args.insert(args.begin(), {command, "--db", db_});
    return run_tervok(dir_, args);
  }
  // Runs a command that must succeed; returns its standard output.
  std::string ok(const Args& args) {
    const RunResult r = run_tervok(dir_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string ok(const std::string& command, const Args& args) {
    const RunResult r = tervok(command, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  void sql(const std::string& statement) { open_database(db_)->execute(statement); }
  // The first column of `query`'s rows, one text each ("NULL" for NULL).
  std::vector<std::string> column(const std::string& query) {
    auto db = open_database(db_);
    auto rows = db->query(query, {});
    std::vector<std::string> out;
    while (rows->next()) out.push_back(logged(rows->value(0)).value_or("NULL"));
    return out;
  }
  std::string value(const std::string& query) {
    const auto c = column(query);
    return c.empty() ? "no row" : c.front();
  }
  std::string balance(const std::string& loan) {
    return value(
        "SELECT SALDO FROM BALANCES B JOIN MSP M ON M.N_PRESTAMO = B.N_PRESTAMO JOIN "
        "CMP C ON C.CODIGO = M.CMP AND C.CPT_CAPITAL = B.CONCEPTO WHERE B.N_PRESTAMO = '" +
        loan + "'");
  }
  // The rows a run of `period` posts for `loan`, as CSV lines.
  std::string run_rows(const std::string& period, const std::string& loan) {
    return ok("run", {"--period", period, "--loan", loan, "--format", "csv", "-q"});
  }
  // The book a change, a close or a reopen may move: MSP, BALANCES, LIB.
  std::string book() {
    std::string out;
    for (const char* q :
         {"SELECT N_PRESTAMO || '|' || COALESCE(CAST(F_ULT_DSCTO AS TEXT), '') || '|' || "
          "COALESCE(CAST(F_ULT_INT AS TEXT), '') || '|' || CAST(CUOTA AS TEXT) || '|' || "
          "CAST(PER_I AS TEXT) FROM MSP ORDER BY N_PRESTAMO",
          "SELECT N_PRESTAMO || '|' || CONCEPTO FROM BALANCES ORDER BY N_PRESTAMO",
          "SELECT N_PRESTAMO || '|' || CAST(VALOR AS TEXT) FROM LIB ORDER BY N_PRESTAMO, FECHA"}) {
      for (const auto& line : column(q)) out += line + "\n";
    }
    for (const auto& saldo : column("SELECT SALDO FROM BALANCES ORDER BY N_PRESTAMO")) {
      out += saldo + "\n";
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<PgScratch> pg_;
  std::string db_;
};

INSTANTIATE_TEST_SUITE_P(BothDatabases, LoanChangeTest, ::testing::Values("sqlite", "postgresql"));

// A repayment lowers the balance exactly and is logged; the next period's
// interest and capital are worked out on the lowered balance: 799.50 rounds
// to 800 for the period method, 800 x 24% / 360 x 15 days = 8, and the
// installment 500 less 8 is 492 of capital.
TEST_P(LoanChangeTest, RepaymentLowersTheBalanceAndTheNextRunDeductsFromIt) {
  const std::string dry = ok("repay", {"--loan", "P-1001", "--amount", "100.50", "--date",
                                       "2027-01-05", "--reference", "R-1", "--dry-run"});
  EXPECT_NE(dry.find("BALANCES.SALDO (PRES): 900 -> 799.5"), std::string::npos) << dry;
  EXPECT_NE(dry.find("dry run: nothing changed"), std::string::npos) << dry;
  EXPECT_EQ(balance("P-1001"), "900");
  EXPECT_EQ(value("SELECT COUNT(*) FROM LOAN_LOG"), "0");

  ok("repay",
     {"--loan", "P-1001", "--amount", "100.50", "--date", "2027-01-05", "--reference", "R-1"});
  EXPECT_EQ(balance("P-1001"), "799.5");
  EXPECT_EQ(value("SELECT ORDEN || '|' || N_PRESTAMO || '|' || EMPLEADO || '|' || FECHA || '|' || "
                  "IMPORTE || '|' || REFERENCIA || '|' || TABLA || '|' || CONCEPTO || '|' || "
                  "CAMPO || '|' || ANTES || '|' || DESPUES FROM LOAN_LOG"),
            "repay|P-1001|E001|2027-01-05|100.50|R-1|BALANCES|PRES|SALDO|900|799.5");
  EXPECT_NE(value("SELECT USUARIO FROM LOAN_LOG"), "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM LIB WHERE N_PRESTAMO = 'P-1001'"), "0");

  const std::string history = ok("history", {"--loan", "P-1001", "--format", "csv"});
  EXPECT_NE(history.find(",granted,,,6000.00,"), std::string::npos) << history;
  EXPECT_NE(history.find(",repay,,2027-01-05,100.50,R-1,,BALANCES.SALDO (PRES),900,799.5"),
            std::string::npos)
      << history;

  EXPECT_EQ(
      run_rows("2027-01-1", "P-1001"),
      "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\nE001,P-1001,INTP,8.00\nE001,P-1001,PRES,492.00\n");
}

// Changes of the same loan at once follow one another: none is lost, and
// each logs the balance the one before it left.
TEST_P(LoanChangeTest, RepaymentsAtOnceLoseNoneOfThem) {
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<Child>(
        dir_, Args{"repay", "--db", db_, "--loan", "P-1001", "--amount", "1.25", "--date",
                   "2027-01-05"}));
  }
  for (auto& child : children) {
    const RunResult r = child->wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(balance("P-1001"), "890");
  EXPECT_EQ(column("SELECT ANTES || '->' || DESPUES FROM LOAN_LOG ORDER BY NUMERO"),
            (std::vector<std::string>{"900->898.75", "898.75->897.5", "897.5->896.25",
                                      "896.25->895", "895->893.75", "893.75->892.5",
                                      "892.5->891.25", "891.25->890"}));
}

// --dry-run prints what each change would do and changes nothing.
TEST_P(LoanChangeTest, DryRunOfEveryChangeChangesNothing) {
  const std::string before = book();
  const struct {
    const char* command;
    Args args;
    const char* prints;
  } cases[] = {
      {"repay", {"--loan", "P-1001", "--amount", "10", "--date", "2027-01-05", "--dry-run"},
       "BALANCES.SALDO (PRES): 900 -> 890"},
      {"repay", {"--loan", "P-1001", "--settle", "--date", "2027-01-15", "--dry-run"},
       "settle: loan P-1001 of employee E001, amount 909.00"},
      {"change", {"--loan", "P-1001", "--every", "30", "--reason", "monthly", "--dry-run"},
       "MSP.AMORTIZACION: 15 -> 30"},
      {"write-off", {"--loan", "P-1001", "--reason", "gone", "--dry-run"},
       "BALANCES.SALDO (PRES): 900 -> 0"},
  };
  for (const auto& c : cases) {
    const std::string out = ok(c.command, c.args);
    EXPECT_NE(out.find(c.prints), std::string::npos) << out;
    EXPECT_NE(out.find("dry run: nothing changed"), std::string::npos) << out;
  }
  EXPECT_EQ(book(), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM LOAN_LOG"), "0");
  EXPECT_EQ(value("SELECT AMORTIZACION FROM MSP WHERE N_PRESTAMO = 'P-1001'"), "15");
}

// A repayment, then a close and a reopen: the book is exactly as the
// repayment left it, and the history tells all three in order.
TEST_P(LoanChangeTest, RepaymentThenCloseAndReopenLeavesTheBookAsTheRepaymentLeftIt) {
  ok("repay", {"--loan", "P-1001", "--amount", "0.1", "--date", "2027-01-05"});
  ok("repay", {"--loan", "P-4001", "--amount", "999.99", "--date", "2027-01-05"});
  const std::string repaid = book();
  ok("run", {"--period", "2027-01-1", "--save", "-q", "--format", "csv"});
  ok("close", {"--period", "2027-01-1"});
  EXPECT_EQ(balance("P-1001"), "408.9");  // 899.9 - (500 - 9)
  ok("reopen", {"--period", "2027-01-1"});
  EXPECT_EQ(book(), repaid);
  EXPECT_EQ(balance("P-4001"), "0.01");

  const std::string history = ok("history", {"--loan", "P-1001", "--format", "csv"});
  for (const char* order : {",granted,", ",repay,", ",close,2027-01-1,", ",reopen,2027-01-1,"}) {
    ASSERT_NE(history.find(order), std::string::npos) << order << "\n" << history;
  }
  EXPECT_LT(history.find(",granted,"), history.find(",repay,"));
  EXPECT_LT(history.find(",repay,"), history.find(",close,"));
  EXPECT_LT(history.find(",close,"), history.find(",reopen,"));
  // What the close deducted, exactly.
  EXPECT_NE(history.find(",close,2027-01-1,,491.00,,close 1,BALANCES.SALDO (PRES),899.9,408.9"),
            std::string::npos)
      << history;
  EXPECT_EQ(column("SELECT ORDEN FROM LOAN_LOG WHERE N_PRESTAMO IS NULL ORDER BY NUMERO"),
            (std::vector<std::string>{"close", "reopen"}));
}

// A close made before the book kept LOAN_LOG has no row there: its fields
// come first in the history, before every logged change.
TEST_P(LoanChangeTest, ClosesOlderThanTheChangeLogComeFirstInTheHistory) {
  ok("run", {"--period", "2027-01-1", "--save", "-q", "--format", "csv"});
  ok("close", {"--period", "2027-01-1"});
  sql("DROP TABLE LOAN_LOG");
  ok("repay", {"--loan", "P-1001", "--amount", "9", "--date", "2027-01-20"});
  const std::string history = ok("history", {"--loan", "P-1001", "--format", "csv"});
  ASSERT_NE(history.find(",close,2027-01-1,,491.00,"), std::string::npos) << history;
  EXPECT_LT(history.find(",close,"), history.find(",repay,")) << history;
  EXPECT_NE(history.find(",repay,,2027-01-20,9.00,,,BALANCES.SALDO (PRES),409,400"),
            std::string::npos)
      << history;
}

// New terms apply from the next period: an installment of 300 with the
// interest 900 x 1% = 9 leaves 291 of capital. A saved period that is not
// closed used the old terms: the change is refused until it is closed.
TEST_P(LoanChangeTest, ChangeOfTermsAppliesFromTheNextPeriodAndWaitsForASavedOne) {
  ok("run", {"--period", "2027-01-1", "--save", "-q", "--format", "csv"});
  const RunResult refused =
      tervok("change", {"--loan", "P-1001", "--installment", "300", "--reason", "hardship"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("period 2027-01-1 was saved"), std::string::npos) << refused.err;
  EXPECT_EQ(value("SELECT CUOTA FROM MSP WHERE N_PRESTAMO = 'P-1001'"), "500");
  ok("close", {"--period", "2027-01-1"});

  ok("change",
     {"--loan", "P-1001", "--installment", "300", "--rate", "12", "--reason", "hardship request"});
  EXPECT_EQ(column("SELECT CAMPO || ':' || ANTES || '->' || DESPUES || '|' || MOTIVO FROM LOAN_LOG "
                   "WHERE ORDEN = 'change' ORDER BY SECUENCIA"),
            (std::vector<std::string>{"CUOTA:500->300|hardship request",
                                      "TASA_INTERES:24->12|hardship request"}));
  // 409 after the close; 409 x 12% / 360 x 16 days (capped at 15) = 2.045, 2.
  EXPECT_EQ(
      run_rows("2027-01-2", "P-1001"),
      "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\nE001,P-1001,INTP,2.00\nE001,P-1001,PRES,298.00\n");
  const std::string history = ok("history", {"--employee", "E001"});
  EXPECT_NE(history.find("hardship request"), std::string::npos) << history;
  EXPECT_NE(history.find("P-1002"), std::string::npos) << history;
}

// A write-off takes the rest off the book: the next run deducts nothing.
TEST_P(LoanChangeTest, WriteOffPaysTheLoanOffAndTheNextRunDeductsNothing) {
  EXPECT_NE(run_rows("2027-01-1", "P-1002"), "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n");
  const std::string out = ok("write-off", {"--loan", "P-1002", "--reason", "left the company"});
  EXPECT_NE(out.find("amount 300.00"), std::string::npos) << out;
  EXPECT_EQ(balance("P-1002"), "0");
  EXPECT_EQ(value("SELECT IMPORTE || '|' || MOTIVO || '|' || ANTES || '|' || DESPUES FROM "
                  "LOAN_LOG WHERE ORDEN = 'write-off'"),
            "300.00|left the company|300|0");
  EXPECT_EQ(run_rows("2027-01-1", "P-1002"), "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n");
  EXPECT_NE(ok("history", {"--loan", "P-1002", "--format", "json"}).find("\"ORDEN\":\"write-off\""),
            std::string::npos);
}

// A settlement on 14 January 2027 of P-2001 (balance 9600, 12% a year,
// charge 4% of 20000 on a 15-day payroll type of factor 3 and divisor 2),
// by both interest methods and both reckonings, worked out by hand:
//   period method: the days from 1 January, 14: 9600 x 12% x 14/360 = 44.8,
//     45 (commercial); x 14/365 = 44.19, 44 (calendar);
//   elapsed days from 31 December 2026: 13 commercial days (41.6, 42), 14
//     calendar days (44);
//   charge: 4% x 20000 x 14 x 3 / 2000 = 16.80.
// payoff quotes it, repay --settle takes exactly that, and the period's
// run then deducts nothing.
TEST_P(LoanChangeTest, PayoffEqualsWhatSettleTakesAndNothingIsDeductedAfter) {
  struct Case {
    const char* method;     // MSP:TpCalcInt
    const char* reckoning;  // TP_CALENDARIO
    const char *interest, *total;
  };
  const Case cases[] = {{"N", "C", "45.00", "9661.80"},
                        {"N", "J", "44.00", "9660.80"},
                        {"D", "C", "42.00", "9658.80"},
                        {"D", "J", "44.00", "9660.80"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.reckoning);
    sql("UPDATE SETTINGS SET VALUE = '" + std::string(c.method) + "' WHERE NAME = 'MSP:TpCalcInt'");
    sql("UPDATE MSP SET TP_CALENDARIO = '" + std::string(c.reckoning) +
        "', F_ULT_DSCTO = '2026-12-15', F_ULT_INT = '2026-12-31' WHERE N_PRESTAMO = 'P-2001'");
    sql("UPDATE BALANCES SET SALDO = 9600 WHERE N_PRESTAMO = 'P-2001'");
    // Due in the period before the settlement.
    EXPECT_NE(run_rows("2027-01-1", "P-2001"), "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n");

    const std::string quote = ok("payoff", {"--loan", "P-2001", "--date", "2027-01-14"});
    EXPECT_NE(quote.find("  capital   9600.00"), std::string::npos) << quote;
    EXPECT_NE(quote.find("  interest  " + std::string(c.interest)), std::string::npos) << quote;
    EXPECT_NE(quote.find("  charge    16.80"), std::string::npos) << quote;
    EXPECT_NE(quote.find("  total     " + std::string(c.total)), std::string::npos) << quote;

    // A wrong amount is refused; the quoted one is taken.
    EXPECT_EQ(tervok("repay",
                     {"--loan", "P-2001", "--settle", "--date", "2027-01-14", "--amount", "9000"})
                  .status,
              2);
    ok("repay", {"--loan", "P-2001", "--settle", "--date", "2027-01-14", "--amount", c.total});
    EXPECT_EQ(balance("P-2001"), "0");
    EXPECT_EQ(value("SELECT IMPORTE FROM LOAN_LOG WHERE ORDEN = 'settle' ORDER BY NUMERO DESC"),
              c.total);
    EXPECT_NE(ok("history", {"--loan", "P-2001", "--format", "csv"})
                  .find(",settle,,2027-01-14," + std::string(c.total) + ",,\"settled: capital 9600.00"),
              std::string::npos);
    EXPECT_EQ(run_rows("2027-01-1", "P-2001"), "EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n");
    const RunResult again =
        tervok("repay", {"--loan", "P-2001", "--settle", "--date", "2027-01-14"});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("its balance is 0.00 (BALANCES.SALDO); nothing to settle"),
              std::string::npos)
        << again.err;
    if (std::string(c.method) == "D") {
      EXPECT_EQ(value("SELECT CAST(F_ULT_INT AS TEXT) FROM MSP WHERE N_PRESTAMO = 'P-2001'"),
                "2027-01-14");
    }
  }
}

// A settlement in a later period comes after the payrolls before it: on
// 20 January, 2027-01-1 deducts 491 first (9 of interest on 900), and the
// settlement takes the 409 left with round(409 x 24% x 5/360) = 1 of
// interest. It cannot be taken before that payroll is closed.
TEST_P(LoanChangeTest, PayoffOnALaterDateFollowsThePayrollsBeforeIt) {
  const std::string quote = ok("payoff", {"--loan", "P-1001", "--date", "2027-01-20"});
  EXPECT_NE(quote.find("(in period 2027-01-2 of payroll type QUI, from 2027-01-16)\n"
                       "  after the payrolls of 2027-01-1 deduct as tervok schedule shows them\n"
                       "  capital   409.00"),
            std::string::npos)
      << quote;
  EXPECT_NE(quote.find("  interest  1.00"), std::string::npos) << quote;
  EXPECT_NE(quote.find("  total     410.00"), std::string::npos) << quote;
  EXPECT_EQ(tervok("repay", {"--loan", "P-1001", "--settle", "--date", "2027-01-20"}).status, 2);
  // An employee who left is in no payroll: nothing is deducted before, and
  // the settlement is 900 with round(900 x 24% x 5/360) = 3 of interest.
  sql("UPDATE EMPLEADOS SET ACTIVO = 0 WHERE CODIGO = 'E001'");
  EXPECT_NE(ok("payoff", {"--loan", "P-1001", "--date", "2027-01-20"}).find("  total     903.00"),
            std::string::npos);
  sql("UPDATE EMPLEADOS SET ACTIVO = 1 WHERE CODIGO = 'E001'");
  ok("run", {"--period", "2027-01-1", "--save", "-q", "--format", "csv"});
  ok("close", {"--period", "2027-01-1"});
  EXPECT_NE(ok("repay", {"--loan", "P-1001", "--settle", "--date", "2027-01-20"})
                .find("settle: loan P-1001 of employee E001, amount 410.00, on 2027-01-20"),
            std::string::npos);
  EXPECT_EQ(balance("P-1001"), "0");
}

// Bad input: a clear message naming the loan and the value, exit 2, and
// nothing changed.
TEST_P(LoanChangeTest, BadInputIsRefusedNamingTheLoanAndTheValue) {
  ok("run", {"--period", "2027-01-1", "--save", "-q", "--format", "csv"});
  ok("close", {"--period", "2027-01-1"});
  sql("UPDATE EMPLEADOS SET ACTIVO = 0 WHERE CODIGO = 'E002'");
  const std::string before = book();
  struct Case {
    const char* command;
    Args args;
    const char* says;
  };
  const Case cases[] = {
      {"repay",
       {"--loan", "NOPE", "--amount", "1", "--date", "2027-01-20"},
       "'NOPE' is not in table MSP"},
      {"repay",
       {"--loan", "P-1001", "--amount", "1.005", "--date", "2027-01-20"},
       "'1.005' has more decimals than the 2 of the setting TERVOK:Decimales"},
      {"repay",
       {"--loan", "P-1001", "--amount", "0", "--date", "2027-01-20"},
       "'0' must be more than 0"},
      {"repay",
       {"--loan", "P-1001", "--amount", "-5", "--date", "2027-01-20"},
       "'-5' must be more than 0"},
      {"repay",
       {"--loan", "P-1001", "--amount", "1,5", "--date", "2027-01-20"},
       "'1,5' is not an amount"},
      {"repay",
       {"--loan", "P-1001", "--amount", "409.01", "--date", "2027-01-20"},
       "the amount 409.01 is more than its balance 409.00"},
      {"repay",
       {"--loan", "P-1001", "--amount", "1", "--date", "2026-05-31"},
       "before the loan was granted (2026-06-01"},
      {"repay",
       {"--loan", "P-1001", "--amount", "1", "--date", "2027-01-15"},
       "inside closed period 2027-01-1"},
      {"repay",
       {"--loan", "P-1001", "--amount", "1", "--date", "2027-02-30"},
       "'2027-02-30' is not a date"},
      {"payoff", {"--loan", "P-1001", "--date", "2027-01-10"}, "inside closed period 2027-01-1"},
      {"repay",
       {"--loan", "P-1001", "--settle", "--date", "2027-02-03"},
       "after the next open period 2027-01-2, whose payroll deducts first"},
      {"payoff", {"--loan", "P-1001", "--date", "2027-03-01"}, "after the last period 2027-02-2"},
      {"change",
       {"--loan", "P-1001", "--installment", "-1", "--reason", "x"},
       "'-1' must be 0 or more"},
      {"change",
       {"--loan", "P-1001", "--rate", "101", "--reason", "x"},
       "'101' is not a rate from 0 to 100"},
      {"change",
       {"--loan", "P-1001", "--every", "0", "--reason", "x"},
       "--every 0 is not a number of days"},
      {"change", {"--loan", "P-1001", "--installment", "100"}, "needs a reason"},
      {"change", {"--loan", "P-2001", "--installment", "100", "--reason", "x"}, "is not active"},
      {"write-off", {"--loan", "P-1001"}, "needs a reason"},
  };
  for (const Case& c : cases) {
    const RunResult r = tervok(c.command, c.args);
    EXPECT_EQ(r.status, 2) << c.command << " " << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.args[1]), std::string::npos) << r.err;  // the loan
  }
  EXPECT_EQ(book(), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM LOAN_LOG WHERE N_PRESTAMO IS NOT NULL"), "0");
}

// check tells a field changed by hand since the log's last change of it.
TEST_P(LoanChangeTest, CheckWarnsOfAHandEditSinceTheLastLoggedChange) {
  ok("repay", {"--loan", "P-1001", "--amount", "100", "--date", "2027-01-05"});
  ok("run", {"--period", "2027-01-1", "--save", "-q", "--format", "csv"});
  ok("close", {"--period", "2027-01-1"});
  EXPECT_EQ(ok("check", {}).find("changed by hand"), std::string::npos);
  sql("UPDATE BALANCES SET SALDO = 1000 WHERE N_PRESTAMO = 'P-1001'");
  const std::string out = ok("check", {});
  EXPECT_NE(out.find("warning: loan P-1001, table BALANCES, field SALDO (concept PRES): is 1000, "
                     "but the log's last change (close of period 2027-01-1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("left 308"), std::string::npos) << out;
  // A field only a close changed is watched too; a reopen puts it back.
  sql("UPDATE MSP SET F_ULT_DSCTO = '2027-01-14' WHERE N_PRESTAMO = 'P-1002'");
  EXPECT_NE(ok("check", {})
                .find("loan P-1002, table MSP, field F_ULT_DSCTO: is 2027-01-14, but "
                      "the log's last change (close of period 2027-01-1"),
            std::string::npos);
  sql("UPDATE MSP SET F_ULT_DSCTO = '2027-01-15' WHERE N_PRESTAMO = 'P-1002'");
  sql("UPDATE BALANCES SET SALDO = 308 WHERE N_PRESTAMO = 'P-1001'");
  ok("reopen", {"--period", "2027-01-1"});
  EXPECT_EQ(ok("check", {}).find("changed by hand"), std::string::npos);
}

// An import is one row of the change log, in its own transaction; one that
// loads nothing writes none.
TEST_P(LoanChangeTest, ImportWritesOneRowOfTheLog) {
  const std::string csv = dir_.file("SETTINGS.csv");
  {
    FILE* f = std::fopen(csv.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("NAME,VALUE\nTERVOK:Decimales,2\n", f);
    std::fclose(f);
  }
  ok("import", {"SETTINGS", csv, "--append"});
  EXPECT_EQ(column("SELECT ORDEN || '|' || MOTIVO FROM LOAN_LOG"),
            (std::vector<std::string>{"import|loaded SETTINGS 1 row"}));
  EXPECT_EQ(run_tervok(dir_, {"import", "--db", db_, "SETTINGS", csv, "--append"}).status, 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM LOAN_LOG"), "1");
}

}  // namespace
}  // namespace tervok::runner::testing
