// `tervok schedule` end to end, on SQLite: what it prints before a year of
// payrolls is what running, saving and closing that year deducts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/day_number.h"
#include "runner/book/pay_calendar.h"
#include "runner/book/run_facts.h"
#include "runner/explain/stored.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Fields = std::vector<std::string>;

std::vector<Fields> csv_lines(const std::string& text) {
  std::vector<Fields> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Fields fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    lines.push_back(fields);
  }
  return lines;
}

std::string amount(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", x);
  return text;
}

// Adds to CPR the periods of `tnm`'s calendar after `last`, up to `count`.
std::vector<PayPeriod> add_periods(Sqlite& db, const std::string& tnm, PayCalendar calendar,
                                   const PayPeriod& last, int count) {
  std::vector<PayPeriod> periods;
  for (const PayPeriod& p : next_periods(calendar, last, count)) {
    periods.push_back(p);
    db.run("INSERT OR IGNORE INTO CPR VALUES (?1, ?2, ?3, ?4)",
           {p.code.c_str(), tnm.c_str(), iso_date_text_from_days(p.f_ini).c_str(),
            iso_date_text_from_days(p.f_fin).c_str()});
  }
  return periods;
}

// The schedule's row of a period, as run --save and close leave it: whether
// the loan was due, its items by step and its capital balance after.
Fields row_of_saved(Sqlite& db, const std::string& period, const std::string& loan) {
  std::map<Step, double> by_step;
  bool due = false;
  std::vector<double> importes;
  std::string explanation;
  for (const auto& r : db.rows("SELECT IMPORTE, EXPLICACION FROM TAB_N WHERE PERIODO = '" +
                               period + "' AND N_PRESTAMO = '" + loan + "' ORDER BY SECUENCIA")) {
    importes.push_back(std::stod(r[0]));
    if (r[1] != "NULL" && explanation.empty()) explanation = r[1];
  }
  if (explanation.empty()) {
    const auto kept = db.rows("SELECT EXPLICACION FROM SAVED_EXPLANATIONS WHERE PERIODO = '" +
                              period + "' AND N_PRESTAMO = '" + loan + "'");
    if (!kept.empty()) explanation = kept[0][0];
  }
  if (!explanation.empty()) {
    const ExplanationRead read = read_saved_explanation(explanation);
    EXPECT_TRUE(std::holds_alternative<SavedExplanation>(read)) << loan << " " << period;
    const Explanation e = std::holds_alternative<SavedExplanation>(read)
                              ? std::get<SavedExplanation>(read).facts
                              : Explanation{};
    due = e.due && e.due->due;
    const std::vector<Step> steps = saved_row_steps(e);
    EXPECT_EQ(steps.size(), importes.size()) << loan << " " << period;
    for (std::size_t i = 0; i < steps.size() && i < importes.size(); ++i) {
      by_step[steps[i]] += importes[i];
    }
  }
  const auto saldo = db.rows(
      "SELECT B.SALDO FROM MSP M JOIN CMP C ON C.CODIGO = M.CMP JOIN BALANCES B ON "
      "B.N_PRESTAMO = M.N_PRESTAMO AND B.CONCEPTO = C.CPT_CAPITAL WHERE M.N_PRESTAMO = '" + loan +
      "'");
  return {due ? "yes" : "no", amount(by_step[Step::kInterest]), amount(by_step[Step::kCapital]),
          amount(by_step[Step::kCharge]), amount(saldo.empty() ? 0 : std::stod(saldo[0][0]))};
}

// A year of closes, under each interest method: generated loans of both
// payroll types (monthly and fortnightly installments, payment control on
// the payroll-advance loans and off on the others), each loan's schedule
// printed first, then 24 fortnights and 12 months run, saved and closed.
class YearOfClosesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(YearOfClosesTest, DeductsWhatTheScheduleSaid) {
  const std::string method = GetParam();
  {
    TempDir dir;
    const std::string db_path = dir.file("payroll.db");
    make_database(db_path, /*demo=*/true);
    add_generated_loans(db_path, 250, 11);
    Sqlite db(db_path);
    db.exec("UPDATE SETTINGS SET VALUE = '" + method +
            "' WHERE NAME = 'MSP:TpCalcInt';"
            "ALTER TABLE TNM ADD COLUMN CALENDARIO TEXT;"
            "UPDATE TNM SET CALENDARIO = CASE CODIGO WHEN 'QUI' THEN 'fortnightly' "
            "ELSE 'monthly' END;"
            "INSERT INTO EMPLEADOS (CODIGO, TNM, NOMBRE, ACTIVO) SELECT DISTINCT EMPLEADO, "
            "CASE WHEN length(EMPLEADO) % 2 = 0 THEN 'QUI' ELSE 'MEN' END, 'G', 1 FROM MSP "
            "WHERE EMPLEADO NOT IN (SELECT CODIGO FROM EMPLEADOS)");

    std::map<std::string, std::vector<Fields>> scheduled;  // loan -> rows
    for (const auto& r : db.rows("SELECT M.N_PRESTAMO, E.TNM FROM MSP M JOIN EMPLEADOS E ON "
                                 "E.CODIGO = M.EMPLEADO ORDER BY 1")) {
      const std::string count = r[1] == "QUI" ? "24" : "12";
      const RunResult s = run_tervok(dir, {"schedule", "--db", db_path, "--loan", r[0],
                                           "--periods", count, "--format", "csv"});
      ASSERT_EQ(s.status, 0) << r[0] << ": " << s.err;
      auto lines = csv_lines(s.out);
      ASSERT_EQ(lines.size(), std::stoul(count) + 1) << s.out;
      lines.erase(lines.begin());
      // Amounts compared as numbers, whatever decimals the payroll writes.
      for (Fields& line : lines) {
        for (std::size_t i = 4; i < line.size(); ++i) line[i] = amount(std::stod(line[i]));
      }
      scheduled[r[0]] = lines;
    }

    const auto day = [](int y, unsigned m, unsigned d) {
      return static_cast<int32_t>(days_from_civil(y, m, d));
    };
    std::vector<PayPeriod> fortnights = {{"2027-01-1", day(2027, 1, 1), day(2027, 1, 15)}};
    for (const PayPeriod& p : add_periods(db, "QUI", PayCalendar::kFortnightly, fortnights[0], 23)) {
      fortnights.push_back(p);
    }
    std::vector<PayPeriod> months = {{"2027-02", day(2027, 2, 1), day(2027, 2, 28)}};
    for (const PayPeriod& p : add_periods(db, "MEN", PayCalendar::kMonthly, months[0], 11)) {
      months.push_back(p);
    }

    // Loan -> the rows the year left, in period order.
    std::map<std::string, std::vector<Fields>> closed;
    const auto save_and_close = [&](const PayPeriod& p, const std::string& tnm) {
      const RunResult run = run_tervok(dir, {"run", "--db", db_path, "--period", p.code, "--save",
                                             "--format", "csv", "--threads", "2"});
      ASSERT_EQ(run.status, 0) << p.code << ": " << run.err;
      const RunResult close = run_tervok(dir, {"close", "--db", db_path, "--period", p.code});
      ASSERT_EQ(close.status, 0) << p.code << ": " << close.err;
      for (const auto& r : db.rows("SELECT M.N_PRESTAMO FROM MSP M JOIN EMPLEADOS E ON "
                                   "E.CODIGO = M.EMPLEADO WHERE E.TNM = '" + tnm + "'")) {
        Fields row = {p.code, iso_date_text_from_days(p.f_ini), iso_date_text_from_days(p.f_fin)};
        for (std::string& f : row_of_saved(db, p.code, r[0])) row.push_back(f);
        closed[r[0]].push_back(row);
      }
    };
    std::size_t month = 0;
    for (const PayPeriod& f : fortnights) {
      save_and_close(f, "QUI");
      // A month closes once its last fortnight has.
      if (month < months.size() && months[month].f_fin == f.f_fin) save_and_close(months[month++], "MEN");
    }
    while (month < months.size()) save_and_close(months[month++], "MEN");

    EXPECT_GT(scheduled.size(), 250u);
    for (const auto& [loan, rows] : scheduled) EXPECT_EQ(closed[loan], rows) << loan;
  }
}

// A residue that whole-unit rounding leaves (0.25 of 1074.25 under the
// period method) is written off by the close that leaves it, so the
// schedule ends: the loan is paid off, and its later periods deduct
// nothing, the charge included.
TEST(ScheduleTest, AResidueNoRunCanDeductIsWrittenOffAndTheLoanIsPaidOff) {
  TempDir dir;
  const std::string db_path = dir.file("payroll.db");
  make_database(db_path, /*demo=*/true);
  Sqlite(db_path).exec("UPDATE SETTINGS SET VALUE = '2' WHERE NAME = 'TERVOK:Decimales';"
                       "UPDATE BALANCES SET SALDO = 1074.25 WHERE N_PRESTAMO = 'P-1001'");
  const RunResult s = run_tervok(dir, {"schedule", "--db", db_path, "--loan", "P-1001",
                                       "--until-paid", "--format", "csv", "--payroll-type", "QUI"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out,
            "PERIODO,F_INI,F_FIN,DUE,INTEREST,CAPITAL,CHARGE,BALANCE_AFTER\n"
            "2027-01-1,2027-01-01,2027-01-15,yes,11.00,489.00,0.00,585.25\n"
            "2027-01-2,2027-01-16,2027-01-31,yes,6.00,494.00,0.00,91.25\n"
            "2027-02-1,2027-02-01,2027-02-15,yes,1.00,91.00,0.00,0.00\n");
  EXPECT_NE(s.err.find("paid off in period 2027-02-1"), std::string::npos) << s.err;
}

// Every table as it is, row by row.// Every table as it is, row by row.
std::string dump(const std::string& path) {
  Sqlite db(path);
  std::string out;
  for (const auto& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += table[0] + "\n";
    for (const auto& row : db.rows("SELECT * FROM " + table[0] + " ORDER BY rowid")) {
      for (const auto& v : row) out += v + "|";
      out += "\n";
    }
  }
  return out;
}

// A loan not granted yet, worked out until paid off; the database is only
// read; what cannot be scheduled is refused with the reason.
TEST(ScheduleTest, NewLoanUntilPaidReadsOnlyAndRefusalsSayWhy) {
  TempDir dir;
  const std::string db = dir.file("payroll.db");
  make_database(db, /*demo=*/true);
  Sqlite(db).exec("ALTER TABLE TNM ADD COLUMN CALENDARIO TEXT;"
                  "UPDATE TNM SET CALENDARIO = 'fortnightly' WHERE CODIGO = 'QUI'");
  const std::string before = dump(db);
  const RunResult r = run_tervok(dir, {"schedule", "--db", db, "--employee", "E001", "--cmp",
                                       "PERS", "--amount", "1000", "--rate", "24", "--installment",
                                       "300", "--payroll-type", "QUI", "--until-paid", "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = csv_lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;  // the header, then 4 fortnights
  EXPECT_EQ(lines[1][0], "2027-01-1");
  EXPECT_EQ(std::stod(lines[4][7]), 0.0);
  EXPECT_NE(r.err.find("paid off in period " + lines[4][0]), std::string::npos) << r.err;
  double capital = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) capital += std::stod(lines[i][5]);
  EXPECT_DOUBLE_EQ(capital, 1000);
  EXPECT_EQ(dump(db), before);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown loan", {"--loan", "P-9999"}, 2, "is not in table MSP"},
      {"new loan half described", {"--employee", "E001", "--amount", "10"}, 2, "give --loan"},
      {"unknown parameter set",
       {"--employee", "E001", "--cmp", "NONE", "--amount", "1", "--rate", "1", "--installment", "1",
        "--payroll-type", "QUI"},
       2, "parameter set 'NONE' is not in table CMP"},
      {"an employee on no payroll, several payroll types",
       {"--employee", "E999", "--cmp", "PERS", "--amount", "1", "--rate", "1", "--installment", "1"},
       2, "name the payroll type with --payroll-type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"schedule", "--db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult refused = run_tervok(dir, args);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
  EXPECT_EQ(dump(db), before);
}

// The period method and the elapsed-days method of the interest.
INSTANTIATE_TEST_SUITE_P(InterestMethods, YearOfClosesTest, ::testing::Values("N", "D"));

}  // namespace
}  // namespace tervok::runner::testing
