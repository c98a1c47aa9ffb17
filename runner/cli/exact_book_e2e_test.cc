// A generated year of payrolls saved and closed period by period, as an
// office runs them, under each interest method and with payroll items of 0
// and 2 decimals: the book's balances stay exact. Each balance that starts
// at the setting's decimals is still at them after every close; a loan paid
// off (a residue written off included) ends at exactly 0 and has no row in
// any later period; and the year's final book equals the first one less
// every saved capital item and every residue written off, worked out here
// in integer millionths of a unit.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/day_number.h"
#include "runner/book/pay_calendar.h"
#include "runner/db/database.h"
#include "runner/db/open.h"
#include "runner/store/close_log.h"
#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

// The decimals of the shortest text that reads back as `x`.
int decimals_of(double x) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, x).ptr;
  const std::string t(text, end);
  const auto e = t.find('e');
  const std::string mantissa = t.substr(0, e);
  const auto point = mantissa.find('.');
  int decimals = point == std::string::npos ? 0 : static_cast<int>(mantissa.size() - point - 1);
  if (e != std::string::npos) decimals -= std::stoi(t.substr(e + 1));
  return decimals < 0 ? 0 : decimals;
}

// `text` (a decimal of at most six decimals) in millionths of a unit.
int64_t micro(const std::string& text) {
  return std::llround(std::strtod(text.c_str(), nullptr) * 1e6);
}

struct YearCase {
  const char* name;
  const char* method;    // "MSP:TpCalcInt"
  const char* decimals;  // "TERVOK:Decimales"
};

class ExactBookTest : public ::testing::TestWithParam<YearCase> {};

TEST_P(ExactBookTest, AYearOfClosesKeepsEveryBalanceExact) {
  const YearCase& c = GetParam();
  const int decimals = std::atoi(c.decimals);
  TempDir dir;
  const std::string path = dir.file("payroll.db");
  make_database(path, /*demo=*/true);
  add_generated_loans(path, 300, 23);
  Sqlite db(path);
  // Both payroll types, payment control on the payroll-advance concept
  // (ANTC, the demo's) and off on the others; balances with cents, with
  // sub-unit residues the whole-unit rounding leaves (.25, .49), and a few
  // off two decimals (by less than half a cent: an item rounded up past
  // the balance is refused by the close, as its own test shows).
  db.exec(std::string("UPDATE SETTINGS SET VALUE = '") + c.method +
          "' WHERE NAME = 'MSP:TpCalcInt';"
          "UPDATE SETTINGS SET VALUE = '" + c.decimals + "' WHERE NAME = 'TERVOK:Decimales';"
          "ALTER TABLE TNM ADD COLUMN CALENDARIO TEXT;"
          "UPDATE TNM SET CALENDARIO = CASE CODIGO WHEN 'QUI' THEN 'fortnightly' ELSE 'monthly' END;"
          "INSERT INTO EMPLEADOS (CODIGO, TNM, NOMBRE, ACTIVO) SELECT DISTINCT EMPLEADO, "
          "CASE WHEN length(EMPLEADO) % 2 = 0 THEN 'QUI' ELSE 'MEN' END, 'G', 1 FROM MSP "
          "WHERE EMPLEADO NOT IN (SELECT CODIGO FROM EMPLEADOS);"
          "UPDATE BALANCES SET SALDO = round(SALDO) + CASE rowid % 5 WHEN 0 THEN 0.38 WHEN 1 THEN "
          "0.25 WHEN 2 THEN 0.49 ELSE 0 END + CASE rowid % 7 WHEN 0 THEN 0.004 ELSE 0 END "
          "WHERE SALDO > 0;"
          "UPDATE MSP SET CUOTA = CUOTA + 0.37 WHERE rowid % 3 = 0;");

  const auto balances = [&] {
    std::map<std::string, double> out;  // loan and concept -> SALDO
    for (const auto& r : db.rows("SELECT N_PRESTAMO || '/' || CONCEPTO, printf('%!.17g', SALDO) "
                                 "FROM BALANCES")) {
      out[r[0]] = std::strtod(r[1].c_str(), nullptr);
    }
    return out;
  };
  const std::map<std::string, double> first = balances();
  std::set<std::string> at_decimals;
  for (const auto& [key, saldo] : first) {
    if (decimals_of(saldo) <= decimals) at_decimals.insert(key);
  }
  ASSERT_GT(at_decimals.size(), 100u);
  ASSERT_LT(at_decimals.size(), first.size()) << "some balances start off the decimals";

  const auto day = [](int y, unsigned m, unsigned d) {
    return static_cast<int32_t>(days_from_civil(y, m, d));
  };
  auto add_periods = [&](const char* tnm, PayCalendar calendar, const PayPeriod& last, int count) {
    std::vector<PayPeriod> periods = {last};
    for (const PayPeriod& p : next_periods(calendar, last, count)) {
      periods.push_back(p);
      db.run("INSERT OR IGNORE INTO CPR VALUES (?1, ?2, ?3, ?4)",
             {p.code.c_str(), tnm, iso_date_text_from_days(p.f_ini).c_str(),
              iso_date_text_from_days(p.f_fin).c_str()});
    }
    return periods;
  };
  const auto fortnights =
      add_periods("QUI", PayCalendar::kFortnightly, {"2027-01-1", day(2027, 1, 1), day(2027, 1, 15)}, 23);
  const auto months =
      add_periods("MEN", PayCalendar::kMonthly, {"2027-02", day(2027, 2, 1), day(2027, 2, 28)}, 11);

  int closes = 0;
  const auto save_and_close = [&](const PayPeriod& p) {
    const RunResult run = run_tervok(dir, {"run", "--db", path, "--period", p.code, "--save",
                                           "--format", "csv", "--threads", "2", "-q"});
    ASSERT_EQ(run.status, 0) << p.code << ": " << run.err;
    const RunResult close = run_tervok(dir, {"close", "--db", path, "--period", p.code});
    ASSERT_EQ(close.status, 0) << p.code << ": " << close.err;
    ++closes;
    for (const auto& [key, saldo] : balances()) {
      if (at_decimals.count(key)) {
        EXPECT_LE(decimals_of(saldo), decimals) << key << " after " << p.code << ": " << saldo;
      }
      EXPECT_GE(saldo, 0.0) << key << " after " << p.code;
    }
  };
  std::size_t month = 0;
  for (const PayPeriod& f : fortnights) {
    save_and_close(f);
    if (month < months.size() && months[month].f_fin == f.f_fin) save_and_close(months[month++]);
  }
  while (month < months.size()) save_and_close(months[month++]);
  ASSERT_EQ(closes, 36);

  // The final book, worked out apart: the first balance less each saved
  // capital item (the posting keeps four characters of the concept) and
  // each residue written off.
  std::map<std::string, int64_t> expected;
  for (const auto& [key, saldo] : first) expected[key] = std::llround(saldo * 1e6);
  for (const auto& r : db.rows(
           "SELECT T.N_PRESTAMO || '/' || C.CPT_CAPITAL, printf('%!.17g', T.IMPORTE) FROM TAB_N T "
           "JOIN MSP M ON M.N_PRESTAMO = T.N_PRESTAMO JOIN CMP C ON C.CODIGO = M.CMP "
           "WHERE T.CONCEPTO = substr(C.CPT_CAPITAL, 1, 4)")) {
    expected[r[0]] -= micro(r[1]);
  }
  int written_off = 0;
  // The closes' changes as the log's readers see them.
  std::vector<CloseLogEntry> logged;
  each_close_change(*open_database(path), std::nullopt,
                    [&](const CloseLogEntry& e) { logged.push_back(e); });
  for (const CloseLogEntry& e : logged) {
    if (e.accion != "write-off") continue;
    expected[e.loan + "/" + e.change.concepto.value_or("")] -= micro(e.change.before.value_or(""));
    ++written_off;
  }
  const std::map<std::string, double> last = balances();
  int paid_off = 0;
  for (const auto& [key, saldo] : last) {
    EXPECT_EQ(std::llround(saldo * 1e6), expected[key]) << key;
    if (saldo == 0 && first.at(key) > 0) ++paid_off;
  }
  // The year's figures, for the record of a run.
  std::printf("%s: %zu balances, %zu starting at %d decimals; %d paid off; %d residues written off\n",
              c.name, first.size(), at_decimals.size(), decimals, paid_off, written_off);
  EXPECT_GT(paid_off, 20);
  if (std::string(c.method) == "N" && decimals == 2) {
    EXPECT_GT(written_off, 0);
  }

  // A loan paid off has no row in a period after the one that paid it: no
  // interest, no capital, no charge.
  db.exec("CREATE TEMP TABLE PAID_OFF (N_PRESTAMO TEXT, PERIODO TEXT)");
  for (const CloseLogEntry& e : logged) {
    if (e.accion == "close" && e.change.table == "BALANCES" && e.change.after == "0") {
      db.exec("INSERT INTO PAID_OFF VALUES ('" + e.loan + "', '" + e.periodo + "')");
    }
  }
  const auto rows_after = db.rows(
      "SELECT L.N_PRESTAMO, P.CODIGO, T.PERIODO FROM PAID_OFF L "
      "JOIN CPR P ON P.CODIGO = L.PERIODO "
      "JOIN TAB_N T ON T.N_PRESTAMO = L.N_PRESTAMO "
      "JOIN CPR Q ON Q.CODIGO = T.PERIODO AND Q.TNM = P.TNM AND Q.F_FIN > P.F_FIN");
  EXPECT_TRUE(rows_after.empty()) << rows_after.size() << " rows after a loan was paid off, the "
                                  << "first: " << rows_after[0][0] << " paid in " << rows_after[0][1]
                                  << ", row in " << rows_after[0][2];
}

INSTANTIATE_TEST_SUITE_P(
    MethodsAndDecimals, ExactBookTest,
    ::testing::Values(YearCase{"PeriodMethodTwoDecimals", "N", "2"},
                      YearCase{"PeriodMethodNoDecimals", "N", "0"},
                      YearCase{"ElapsedDaysTwoDecimals", "D", "2"},
                      YearCase{"ElapsedDaysNoDecimals", "D", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervok::runner::testing
