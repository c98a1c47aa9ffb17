// `tervok statement` and `tervok journal` end to end, on SQLite, on the demo
// after a year of payrolls: the statement's items are the saved rows, its
// balances the book's, its totals exact; the journal balances and agrees
// with report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "runner/testing/demo_year.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Records = std::vector<std::vector<std::string>>;

// An amount written with two decimals, in cents: exact, unlike a real.
long long cents(const std::string& text) {
  EXPECT_FALSE(text.empty());
  const auto dot = text.find('.');
  EXPECT_NE(dot, std::string::npos) << text;
  EXPECT_EQ(text.size() - dot, 3u) << text;
  const bool negative = !text.empty() && text[0] == '-';
  const long long whole = std::llabs(std::stoll(text.substr(0, dot)));
  const long long c = whole * 100 + std::stoll(text.substr(dot + 1));
  return negative ? -c : c;
}

// A saved IMPORTE (a real that holds a whole number of cents) in cents.
long long saved_cents(const std::string& text) { return std::llround(std::stod(text) * 100); }

class YearOfDemoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    db_ = dir_->file("demo.db");
    year_ = new DemoYear(make_demo_year(*dir_, db_));
  }
  static void TearDownTestSuite() {
    delete year_;
    delete dir_;
  }
  static RunResult tervok(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.begin() + 1, {"--db", db_});
    return run_tervok(*dir_, all);
  }
  static TempDir* dir_;
  static std::string db_;
  static DemoYear* year_;
};

TempDir* YearOfDemoTest::dir_ = nullptr;
std::string YearOfDemoTest::db_;
DemoYear* YearOfDemoTest::year_ = nullptr;

// Every demo employee's statement of 2027: each period's items are that
// period's saved rows, paid exactly when closed; the balance after each
// paid period is the one before less its capital, and the closing balance
// is BALANCES.SALDO; the totals are the sums of the paid periods' items.
TEST_F(YearOfDemoTest, StatementOfTheYearIsTheBook) {
  Sqlite db(db_);
  std::set<std::string> closed;
  for (const auto& r : db.rows("SELECT PERIODO FROM CLOSED_PERIODS")) closed.insert(r[0]);
  ASSERT_EQ(closed.size(), year_->closed.size());
  long loans = 0, pending_lines = 0;
  for (const auto& employee : db.rows("SELECT CODIGO FROM EMPLEADOS ORDER BY CODIGO")) {
    const RunResult s =
        tervok({"statement", "--employee", employee[0], "--year", "2027", "--format", "csv"});
    ASSERT_EQ(s.status, 0) << s.err;
    const Records lines = csv_records(s.out);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0].size(), 12u);
    std::string loan;
    long long balance = 0, paid[3] = {0, 0, 0};
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto& f = lines[i];
      ASSERT_EQ(f.size(), 12u) << s.out;
      EXPECT_EQ(f[1], employee[0]);
      const std::string& kind = f[2];
      if (kind == "opening") {
        loan = f[0];
        ++loans;
        balance = cents(f[8]);
        for (long long& p : paid) p = 0;
      } else if (kind == "period") {
        ASSERT_EQ(f[0], loan);
        const std::string& period = f[3];
        EXPECT_EQ(f[4], closed.count(period) ? "paid" : "pending") << loan << " " << period;
        // The saved rows of the loan and period, by the parameter set's concept.
        long long saved[3] = {0, 0, 0};
        for (const auto& r : db.rows(
                 "SELECT T.CONCEPTO, T.IMPORTE, substr(C.CPT_INTERES, 1, 4), "
                 "substr(C.CPT_CAPITAL, 1, 4), substr(C.CPT_CARGO, 1, 4) FROM TAB_N T JOIN MSP M "
                 "ON M.N_PRESTAMO = T.N_PRESTAMO JOIN CMP C ON C.CODIGO = M.CMP WHERE "
                 "T.PERIODO = '" + period + "' AND T.N_PRESTAMO = '" + loan + "'")) {
          for (int k = 0; k < 3; ++k) {
            if (r[0] == r[2 + k]) saved[k] += saved_cents(r[1]);
          }
        }
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(cents(f[5 + k]), saved[k]) << loan << " " << period << " column " << k;
        }
        if (f[4] == "paid") {
          for (int k = 0; k < 3; ++k) paid[k] += cents(f[5 + k]);
          balance -= cents(f[6]);
          EXPECT_EQ(cents(f[8]), balance) << loan << " " << period;
        } else {
          ++pending_lines;
          EXPECT_EQ(f[8], "") << "a pending period moves no balance";
        }
      } else if (kind == "closing") {
        EXPECT_EQ(cents(f[8]), balance) << loan;
        const auto saldo = db.rows(
            "SELECT B.SALDO FROM BALANCES B JOIN MSP M ON M.N_PRESTAMO = B.N_PRESTAMO JOIN CMP C "
            "ON C.CODIGO = M.CMP AND C.CPT_CAPITAL = B.CONCEPTO WHERE B.N_PRESTAMO = '" + loan + "'");
        ASSERT_EQ(saldo.size(), 1u);
        EXPECT_EQ(cents(f[8]), saved_cents(saldo[0][0])) << loan;
      } else if (kind == "total") {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(cents(f[5 + k]), paid[k]) << loan;
      } else {
        EXPECT_EQ(kind, "change");
      }
    }
    // Every saved period of the employee's loans in 2027 is a line.
    const auto saved_periods = db.rows(
        "SELECT COUNT(DISTINCT T.PERIODO || '/' || T.N_PRESTAMO) FROM TAB_N T JOIN MSP M ON "
        "M.N_PRESTAMO = T.N_PRESTAMO JOIN CPR P ON P.CODIGO = T.PERIODO WHERE M.EMPLEADO = '" +
        (employee[0] == "E'006" ? std::string("E''006") : employee[0]) +
        "' AND P.F_FIN LIKE '2027-%'");
    long period_lines = 0;
    for (const auto& f : lines) period_lines += f.size() > 2 && f[2] == "period";
    EXPECT_GE(period_lines, std::stol(saved_periods[0][0])) << employee[0];
  }
  EXPECT_EQ(loans, 7);
  EXPECT_GT(pending_lines, 0) << "the year's last fortnight is saved, not closed";
}

// Each closed period's journal: debits equal credits, and each concept's
// total is report's total of that concept.
TEST_F(YearOfDemoTest, JournalBalancesAndAgreesWithReport) {
  for (const std::string& period : year_->closed) {
    const RunResult j = tervok({"journal", "--period", period, "--format", "json"});
    ASSERT_EQ(j.status, 0) << period << ": " << j.err;
    const auto journal = nlohmann::json::parse(j.out);
    const RunResult r = tervok({"report", "--period", period, "--format", "csv", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, long long> report;
    const Records rows = csv_records(r.out);
    for (std::size_t i = 1; i < rows.size(); ++i) report[rows[i][2]] += cents(rows[i][3]);

    const RunResult csv = tervok({"journal", "--period", period, "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const Records lines = csv_records(csv.out);
    ASSERT_EQ(lines[0], (std::vector<std::string>{"DATE", "ACCOUNT", "DESCRIPTION", "DEBIT", "CREDIT"}));
    long long debit = 0, credit = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].size(), 5u);
      EXPECT_TRUE(lines[i][3].empty() != lines[i][4].empty()) << "one side a line";
      if (!lines[i][3].empty()) debit += cents(lines[i][3]);
      if (!lines[i][4].empty()) credit += cents(lines[i][4]);
    }
    EXPECT_EQ(debit, credit) << period;
    EXPECT_EQ(lines.size() - 1, 2 * report.size()) << period;

    std::map<std::string, long long> journaled;
    for (const auto& e : journal["entries"]) {
      journaled[e["CONCEPTO"].get<std::string>()] = std::llround(e["AMOUNT"].get<double>() * 100);
    }
    EXPECT_EQ(journaled, report) << period;
  }
}

// The refusals, each exit 2 with a message that names what is wrong.
TEST(StatementAndJournalTest, Refusals) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  make_database(db, /*demo=*/true, /*as_shipped=*/true);
  for (const char* period : {"2027-01-1", "2027-01-2"}) {
    ASSERT_EQ(run_tervok(dir, {"run", "--db", db, "--period", period, "--save", "-q"}).status, 0);
  }
  ASSERT_EQ(run_tervok(dir, {"close", "--db", db, "--period", "2027-01-1"}).status, 0);
  Sqlite(db).exec("DELETE FROM CONCEPT_ACCOUNTS WHERE CONCEPTO IN ('INTP', 'PRES')");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"journal", "--period", "2027-01-2"}, "'2027-01-2' is not closed"},
      {{"journal", "--period", "2027-01-1"}, "no debit and credit account to the concepts 'INTP', 'PRES'"},
      {{"journal", "--period", "NOPE"}, "'NOPE' is not in table CPR"},
      {{"statement", "--loan", "P-9"}, "the loan 'P-9' is not in table MSP"},
      {{"statement", "--employee", "E9"}, "the employee 'E9' has no loan in table MSP"},
      {{"statement", "--loan", "P-1001", "--from", "2027-01-1", "--to", "X"},
       "'X' of --to is not in table CPR"},
      {{"statement", "--loan", "P-1001", "--from", "2027-02-1", "--to", "2027-01-1"},
       "ends before the period '2027-02-1' of --from begins"},
      {{"statement"}, "give --loan N_PRESTAMO or --employee EMPLEADO"},
      {{"statement", "--loan", "P-1001", "--year", "2027", "--from", "2027-01-1", "--to",
        "2027-01-2"},
       "excludes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--db", db});
    const RunResult r = run_tervok(dir, args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
}

// The accounts come in with import, as the demo's folder has them: the
// journal of an imported payroll is the demo's; a concept longer than a
// saved row's is refused, naming the file, line and column.
TEST(StatementAndJournalTest, AccountsAreImported) {
  TempDir dir;
  const std::string demo = dir.file("demo.db"), imported = dir.file("imported.db");
  make_database(demo, /*demo=*/true, /*as_shipped=*/true);
  ASSERT_EQ(run_tervok(dir, {"init", imported}).status, 0);
  const RunResult load =
      run_tervok(dir, {"import", "--db", imported, "--folder", TERVOK_DEMO_DATA});
  ASSERT_EQ(load.status, 0) << load.err;
  std::string journals[2];
  int i = 0;
  for (const std::string& db : {demo, imported}) {
    ASSERT_EQ(run_tervok(dir, {"run", "--db", db, "--period", "2027-01-1", "--save", "-q"}).status, 0);
    ASSERT_EQ(run_tervok(dir, {"close", "--db", db, "--period", "2027-01-1"}).status, 0);
    const RunResult j = run_tervok(dir, {"journal", "--db", db, "--period", "2027-01-1", "--format", "csv"});
    ASSERT_EQ(j.status, 0) << j.err;
    journals[i++] = j.out;
  }
  EXPECT_EQ(journals[1], journals[0]);

  std::ofstream(dir.file("CONCEPT_ACCOUNTS.csv"))
      << "CONCEPTO,CUENTA_DEBE,CUENTA_HABER,DESCRIPCION\nVEHIC,2505,1335,x\nPRES,,1330,y\n";
  const RunResult bad = run_tervok(dir, {"import", "--db", imported, "--replace",
                                         "CONCEPT_ACCOUNTS", dir.file("CONCEPT_ACCOUNTS.csv")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("line 2, column CONCEPTO"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("line 3, column CUENTA_DEBE"), std::string::npos) << bad.err;
}

// A reopened close stands no more: the statement shows the period as
// pending again and its balance as before the close.
TEST(StatementAndJournalTest, ReopenedPeriodIsPendingAgain) {
  TempDir dir;
  const std::string db = dir.file("p.db");
  make_database(db, /*demo=*/true, /*as_shipped=*/true);
  ASSERT_EQ(run_tervok(dir, {"run", "--db", db, "--period", "2027-01-1", "--save", "-q"}).status, 0);
  ASSERT_EQ(run_tervok(dir, {"close", "--db", db, "--period", "2027-01-1"}).status, 0);
  const auto statement = [&] {
    const RunResult s = run_tervok(dir, {"statement", "--db", db, "--loan", "P-1001", "--format", "csv"});
    EXPECT_EQ(s.status, 0) << s.err;
    return csv_records(s.out);
  };
  const Records closed = statement();
  ASSERT_EQ(closed.size(), 7u);  // header, opening, period, two changes, closing, total
  EXPECT_EQ(closed[2], (std::vector<std::string>{"P-1001", "E001", "period", "2027-01-1", "paid",
                                                 "9.00", "491.00", "0.00", "409.00", "", "", ""}));
  EXPECT_EQ(closed[5][8], "409.00");
  ASSERT_EQ(run_tervok(dir, {"reopen", "--db", db, "--period", "2027-01-1"}).status, 0);
  const Records reopened = statement();
  ASSERT_EQ(reopened.size(), 5u);  // header, opening, period, closing, total
  EXPECT_EQ(reopened[2][4], "pending");
  EXPECT_EQ(reopened[1][8], "900.00");
  EXPECT_EQ(reopened[3][8], "900.00");
  EXPECT_EQ(reopened[4][6], "0.00") << "nothing paid";
}

}  // namespace
}  // namespace tervok::runner::testing
