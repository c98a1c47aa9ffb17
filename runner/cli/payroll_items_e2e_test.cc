// The runner end to end on what a period's payroll deducts: the loans that
// table EMPLEADOS selects, and the amounts as payroll items of the setting
// "TERVOK:Decimales", checked against the plug-in's real amounts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {
namespace {

using Args = std::vector<std::string>;

// Runs commands on throwaway databases and judges them by exit status, standard output and
// standard error, reading the tables directly where the stored effect matters. The helpers split
// the printed text and work out expected amounts by themselves; the fixture gives each test a
// fresh directory and a path for the demo database, which a test must fill with make_database
// before running anything on it. The tests check first which loans a period takes, then how
// amounts are rounded, and last the exact output when no employees are listed and amounts stay
// unrounded. That last group builds the demo without the as_shipped flag.
constexpr const char* kDemoPeriods[] = {"2027-01-1", "2027-01-2", "2027-02-1", "2027-02-2",
                                        "2027-02"};
// amounts_written treats any name other than csv and json as the table layout, so a further format
// here needs its own branch there.
constexpr const char* kFormats[] = {"csv", "json", "table"};
// The runner as it was before payroll items, for byte-for-byte comparisons.
constexpr const char* kEarlierRunner = "/work/ref-bin/tervok";

// An empty `part` is found in any text, which is why DecimalsSetting deals with its empty row
// before calling this.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Splits at line feeds and drops them. Empty lines in the middle are kept, but a final line feed
// adds none, because `start` then equals the size and the loop ends: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; `start` then passes the size
    // and stops the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs the shell command `command` and returns its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  // A shell that cannot be started gives the same empty string as a command that prints nothing,
  // and the exit status is dropped below. Callers therefore look for the effect they wanted, such
  // as the file made or some text printed.
  if (!p) return out;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // Waits for the command to end, so a file it was writing is finished when this function returns.
  pclose(p);
  return out;
}

// A generated payroll of `loans` loans (period 2027-02-2), with no
// employees listed and no "TERVOK:Decimales" setting.
std::string generated_payroll(const TempDir& dir, int loans) {
  const std::string db = dir.file("generated.db");
  // The fixed seed makes the payroll repeatable, which the literal amounts expected from 200 loans
  // rely on. Messages are sent into the pipe and dropped with the rest of the output. The file
  // name is fixed too, so two payrolls in one directory would share it.
  output_of(std::string(BENCH_GENERATE_EXE) + " --loans " + std::to_string(loans) +
            " --seed 5 --out " + db + " 2>&1");
  return db;
}

// Deleting first lets a test call this again and still leave one row. `value` is pasted between
// SQL quotes, so it must not hold a single quote itself.
void set_decimals(const std::string& db, const std::string& value) {
  Sqlite(db).exec("DELETE FROM SETTINGS WHERE NAME = 'TERVOK:Decimales';"
                  "INSERT INTO SETTINGS VALUES ('TERVOK:Decimales', '" + value + "')");
}

// `amount`, written as the runner writes a real, rounded to two decimals
// halves away from zero on its 15-significant-digit decimal value; worked
// out on the decimal digits, apart from the runner's own arithmetic.
std::string two_decimals(const std::string& amount) {
  char text[64];
  // One digit before the point and 14 after it make the 15 significant digits. This settles halves
  // that binary cannot hold: 1.005 is stored slightly below the half, yet prints as
  // 1.00500000000000e+00 and so rounds to 1.01.
  std::snprintf(text, sizeof text, "%.14e", std::strtod(amount.c_str(), nullptr));
  std::string digits;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  // `p` rests on the 'e', and atoi reads the signed exponent after it. With 15 digits, `kept`
  // comes to exponent + 3: for 15.600389999999997 the exponent is 1, so 4 digits are kept, "1560",
  // and the next digit, 0, leaves 15.60.
  const int exponent = std::atoi(p + 1);
  // digits × 10^(exponent - 14); keep the ones down to the hundredths.
  const int kept = static_cast<int>(digits.size()) - (14 - exponent - 2);
  // Here the exponent is below -3, so the amount is under 0.001 and cannot round up to a
  // hundredth: 0.00039 has exponent -4 and `kept` -1.
  if (kept < 0) return "0.00";
  std::string whole = digits.substr(0, static_cast<std::size_t>(kept));
  // The first dropped digit decides alone, since 5 or more there means at least half a hundredth.
  // With `kept` at 0 it is the first digit of all: 0.005 goes up to 0.01, 0.0049 stays 0.00.
  const bool up = static_cast<std::size_t>(kept) < digits.size() && digits[static_cast<std::size_t>(kept)] >= '5';
  // `whole` is empty when `kept` is 0, and std::stoll throws on an empty string.
  long long cents = whole.empty() ? 0 : std::stoll(whole);
  if (up) ++cents;
  char out[64];
  // The padding keeps a zero in the tenths: 105 hundredths are written 1.05, not 1.5.
  std::snprintf(out, sizeof out, "%lld.%02lld", cents / 100, cents % 100);
  return out;
}

// The CSV rows of `out` as "EMPLEADO,N_PRESTAMO,CONCEPTO" -> IMPORTE.
std::vector<std::pair<std::string, std::string>> csv_amounts(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& line : lines_of(out)) {
    // Splitting at the last comma keeps the leading columns together as one key:
    // E001,P-1001,PRES,491.00 gives E001,P-1001,PRES and 491.00.
    const std::size_t comma = line.rfind(',');
    rows.emplace_back(line.substr(0, comma), line.substr(comma + 1));
  }
  // Needs at least one line, because erasing from an empty vector is undefined; callers first
  // assert that the run succeeded.
  rows.erase(rows.begin());  // the header
  return rows;
}

// Every amount that `out` (of `format`) writes: rows and totals.
std::vector<std::string> amounts_written(const std::string& format, const std::string& out) {
  std::vector<std::string> amounts;
  if (format == "csv") {
    for (const auto& [key, amount] : csv_amounts(out)) amounts.push_back(amount);
  } else if (format == "json") {
    // One pass per key, so the row amounts come first and the totals after them. The closing quote
    // and colon in the key keep "totals", the name of the list, from matching.
    for (const std::string key : {"\"IMPORTE\":", "\"total\":"}) {
      for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        // The number ends at the next comma or closing brace, so "IMPORTE":250} yields 250.
        amounts.push_back(out.substr(start, out.find_first_of(",}", start) - start));
      }
    }
  } else {
    for (const std::string& line : lines_of(out)) {
      const std::size_t last = line.find_last_of(' ');
      // Skips the blank line, both heading lines and the caption. The remaining lines, rows and
      // totals alike, end in their amount, which is the text after the last space.
      if (line.empty() || line.find("IMPORTE") != std::string::npos ||
          line.find("TOTAL") != std::string::npos || line == "Total per concept") {
        continue;
      }
      amounts.push_back(line.substr(last + 1));
    }
  }
  return amounts;
}

// True when `amount` is written with exactly two decimals: -?[0-9]+\.[0-9]{2}.
bool has_two_decimals(const std::string& amount) {
  const std::size_t dot = amount.find('.');
  // Two characters must follow the point: in 491.00 the point is at 3 and the size is 6.
  if (dot == std::string::npos || amount.size() != dot + 3) return false;
  const std::size_t first = amount[0] == '-' ? 1 : 0;
  // Asks for a digit before the point, so .50 and -.50 fail. A second point fails in the loop
  // below, which accepts only digits elsewhere.
  if (dot == first) return false;
  for (std::size_t i = first; i < amount.size(); ++i) {
    if (i != dot && (amount[i] < '0' || amount[i] > '9')) return false;
  }
  return true;
}

class PayrollItemsTest : public ::testing::Test {
 protected:
  // `more` goes after the fixed arguments, so callers add options but leave the database and
  // period to the parameters.
  RunResult run(const std::string& db, const std::string& period, const Args& more = {}) {
    Args args = {"run", "--db", db, "--period", period};
    args.insert(args.end(), more.begin(), more.end());
    return run_tervok(dir_, args);
  }

  // Must stay declared before demo_, whose initializer calls dir_.file(); members are initialized
  // in the order of declaration.
  TempDir dir_;
  std::string demo_ = dir_.file("demo.db");
};

// ---- Which loans a period's payroll selects ----

TEST_F(PayrollItemsTest, MonthlyAndFortnightlyDeductDisjointLoansCoveringEveryActiveLoan) {
  make_database(demo_, /*demo=*/true, /*as_shipped=*/true);
  const auto loans = Sqlite(demo_).rows("SELECT N_PRESTAMO FROM MSP ORDER BY N_PRESTAMO");
  ASSERT_EQ(loans.size(), 7u);
  std::set<std::string> monthly, fortnightly;
  for (const auto& loan : loans) {
    for (const char* period : {"2027-02", "2027-02-1"}) {
      // A loan asked for by number runs, or is refused as another payroll's.
      const RunResult r = run(demo_, period, {"--loan", loan[0]});
      if (r.status == 0) {
        // The summary keeps the plural for a single loan, and the test matches it as printed.
        EXPECT_TRUE(has(r.err, " selected 1 loans")) << r.err;
        (std::string(period) == "2027-02" ? monthly : fortnightly).insert(loan[0]);
      } else {
        EXPECT_EQ(r.status, 2);
        // The match stops at the opening quote of the employee, since the code and the reason
        // after it differ from loan to loan.
        EXPECT_TRUE(has(r.err, "tervok: the loan '" + loan[0] + "' is not of the payroll of period '" +
                                   period + "': its employee '"))
            << r.err;
        EXPECT_EQ(r.out, "");
      }
    }
  }
  // Together the two sets hold 2 + 5 of the 7 loans. A loan accepted by both periods would show up
  // as an extra member in one set, and a loan refused by both would be missing, so either mistake
  // breaks a comparison.
  EXPECT_EQ(monthly, (std::set<std::string>{"P-3001", "P-5001"}));
  EXPECT_EQ(fortnightly, (std::set<std::string>{"P-1001", "P-1002", "P-2001", "P-4001", "P-6001"}));

  // The same payroll without --loan must select the same five loans that were accepted one by one.
  const RunResult whole = run(demo_, "2027-02-1");
  EXPECT_TRUE(has(whole.err, "; payroll QUI selected 5 loans (0 of inactive employees not run)"))
      << whole.err;
}

TEST_F(PayrollItemsTest, InactiveEmployeesAreNotRunAndAreCounted) {
  make_database(demo_, /*demo=*/true, /*as_shipped=*/true);
  // E001 has two loans, P-1001 and P-1002, so the five fortnightly loans split into 3 run and 2
  // counted as inactive.
  Sqlite(demo_).exec("UPDATE EMPLEADOS SET ACTIVO = 0 WHERE CODIGO = 'E001';"
                     "UPDATE EMPLEADOS SET ACTIVO = NULL WHERE CODIGO = 'E004'");
  // The whole run, the single shard 1/1 and the saving run must agree on the selection.
  for (const Args& more : {Args{}, Args{"--shard", "1/1"}, Args{"--save"}}) {
    const RunResult r = run(demo_, "2027-01-1", more);
    ASSERT_EQ(r.status, 0) << r.err;
    // The shortened number matches both P-1001 and P-1002.
    EXPECT_FALSE(has(r.out, "P-100")) << r.out;
    EXPECT_TRUE(has(r.out, "P-4001")) << r.out;  // NULL counts as active
    EXPECT_TRUE(has(r.err, "payroll QUI selected 3 loans (2 of inactive employees not run)"))
        << r.err;
  }
  const RunResult report = run_tervok(dir_, {"report", "--db", demo_, "--period", "2027-01-1"});
  EXPECT_FALSE(has(report.out, "P-100")) << report.out;
  // In a whole run an inactive employee's loan is passed over and counted; asked for by number, it
  // is an error.
  const RunResult one = run(demo_, "2027-01-1", {"--loan", "P-1002"});
  EXPECT_EQ(one.status, 2);
  EXPECT_TRUE(has(one.err, "the loan 'P-1002' is not of the payroll of period '2027-01-1': its "
                           "employee 'E001' is not active"))
      << one.err;
}

// A database made before EMPLEADOS runs every loan; init adds the table.
TEST_F(PayrollItemsTest, OlderDatabaseWithoutEmployeesRunsEveryLoanAndInitAddsTheTable) {
  make_database(demo_, /*demo=*/true);
  Sqlite(demo_).exec("DROP TABLE EMPLEADOS");
  const RunResult before = run(demo_, "2027-02");
  EXPECT_EQ(before.status, 0) << before.err;
  // Without the table the monthly period takes all 7 loans, where the demo as shipped gives it
  // only P-3001 and P-5001.
  EXPECT_TRUE(has(before.err, "period 2027-02: 7 loans, 7 with deductions")) << before.err;
  EXPECT_EQ(run_tervok(dir_, {"init", demo_}).status, 0);
  EXPECT_EQ(Sqlite(demo_).rows("SELECT count(*) FROM EMPLEADOS"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // The table that init adds is empty, and an empty table must select the same loans as a missing
  // one.
  EXPECT_EQ(run(demo_, "2027-02").out, before.out);
}

TEST_F(PayrollItemsTest, BadEmployeesAreBadData) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // P-3001 of E003 and P-5001 of E005 are monthly loans, yet their bad rows must also fail the
  // fortnightly period run below.
  const Case cases[] = {
      {"DELETE FROM EMPLEADOS WHERE CODIGO = 'E003'",
       "MSP row N_PRESTAMO='P-3001', field EMPLEADO: the employee 'E003' is not in table EMPLEADOS"},
      {"UPDATE EMPLEADOS SET ACTIVO = 2 WHERE CODIGO = 'E002'",
       "EMPLEADOS row CODIGO='E002', field ACTIVO: 2 is neither 1"},
      {"UPDATE EMPLEADOS SET TNM = 'SEM' WHERE CODIGO = 'E005'",
       "EMPLEADOS row CODIGO='E005', field TNM: the payroll type 'SEM' is not in table TNM"},
  };
  for (const Case& c : cases) {
    // A fresh database for each case keeps one bad row from hiding the message of the next.
    TempDir dir;
    const std::string db = dir.file("demo.db");
    make_database(db, /*demo=*/true, /*as_shipped=*/true);
    Sqlite(db).exec(c.sql);
    // Whatever payroll the loan is of: the run cannot tell which it is.
    for (const Args& more : {Args{}, Args{"--threads", "4"}, Args{"--save"}}) {
      const RunResult r = run(db, "2027-01-1", more);
      EXPECT_EQ(r.status, 2) << c.sql;
      EXPECT_TRUE(has(r.err, c.message)) << r.err;
      // The refusal must come before the first row is printed, with several threads and when
      // saving too.
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- Amounts as payroll items ----

TEST_F(PayrollItemsTest, EveryAmountOfTheDemoHasExactlyTwoDecimals) {
  make_database(demo_, /*demo=*/true, /*as_shipped=*/true);
  for (const char* period : kDemoPeriods) {
    for (const char* format : kFormats) {
      SCOPED_TRACE(std::string(period) + " " + format);
      const RunResult r = run(demo_, period, {"--format", format});
      ASSERT_EQ(r.status, 0) << r.err;
      const auto amounts = amounts_written(format, r.out);
      // Without this check, a parser that found nothing would let the loop below pass with no
      // amount examined.
      EXPECT_FALSE(amounts.empty()) << r.out;
      for (const std::string& amount : amounts) {
        EXPECT_TRUE(has_two_decimals(amount)) << amount << " in\n" << r.out;
      }
      EXPECT_FALSE(has(r.out + r.err, "real sum"));
    }
  }
}

// Loan by loan, each item is the plug-in's real rounded to two decimals;
// a real that rounds to zero makes no item.
TEST_F(PayrollItemsTest, ItemsAreThePluginsRealsRoundedLoanByLoan) {
  const std::string db = generated_payroll(dir_, 10000);
  ASSERT_TRUE(std::filesystem::exists(db));
  // Has to run before set_decimals: the generated payroll has no setting yet, so this shows the
  // default of two decimals. The second run reads the same loans with rounding switched off.
  const RunResult items = run(db, "2027-02-2", {"--format", "csv", "--threads", "4"});
  set_decimals(db, "real");
  const RunResult reals = run(db, "2027-02-2", {"--format", "csv", "--threads", "4"});
  ASSERT_EQ(items.status, 0) << items.err;
  ASSERT_EQ(reals.status, 0) << reals.err;

  std::vector<std::pair<std::string, std::string>> expected;
  long zero = 0, with_fraction = 0;
  for (const auto& [key, real] : csv_amounts(reals.out)) {
    const std::string item = two_decimals(real);
    // Amounts that round to zero are left out of `expected`, because the runner makes no row for
    // them, and counted for the comparison with its summary.
    if (item == "0.00") {
      ++zero;
      continue;
    }
    // Counts amounts with a decimal part, so that the test cannot pass on a payroll of whole
    // numbers where rounding changes nothing.
    if (real.find('.') != std::string::npos) ++with_fraction;
    expected.emplace_back(key, item);
  }
  EXPECT_GT(with_fraction, 100) << "the payroll has amounts with fractions to round";
  // Compares vectors, so the order of the rows must match as well as the keys and the items.
  EXPECT_EQ(csv_amounts(items.out), expected);
  if (zero > 0) {
    EXPECT_TRUE(has(items.err, "(and " + std::to_string(zero) + " posted amounts that round to 0.00"))
        << items.err;
  }
}

TEST_F(PayrollItemsTest, DecimalsSetting) {
  make_database(demo_, /*demo=*/true, /*as_shipped=*/true);
  // P-2001's charge: 0.0001 % of 20000 over 13 days × 3 / 2000 = 0.00039.
  Sqlite(demo_).exec("UPDATE MSP SET TASA_CARGO = 0.0001 WHERE N_PRESTAMO = 'P-2001'");
  struct Case {
    const char* value;
    const char* row;  // P-1001's capital, or "" when the run fails
  };
  // The line feed that ends each row matters: without it, 491 would also be found in 491.00 or
  // 491.0000.
  const Case cases[] = {{"0", "E001,P-1001,PRES,491\n"},
                        {"4", "E001,P-1001,PRES,491.0000\n"},
                        {"bad", ""}};
  for (const Case& c : cases) {
    set_decimals(demo_, c.value);
    const RunResult r = run(demo_, "2027-01-2", {"--format", "csv"});
    if (*c.row == '\0') {
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(has(r.err, "SETTINGS row NAME='TERVOK:Decimales', field VALUE: 'bad'")) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, c.row)) << r.out;
  }
  // At two decimals the charge of 0.00039 becomes 0.00. P-2001 is the only demo loan charged in
  // this period, so no CARG row may remain and the summary counts one amount.
  set_decimals(demo_, "2");
  const RunResult r = run(demo_, "2027-02-2", {"--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.out, "CARG")) << r.out;
  EXPECT_TRUE(has(r.err, "(and 1 posted amounts that round to 0.00: no payroll item)")) << r.err;
}

TEST_F(PayrollItemsTest, ExplainFollowsThePayrollAndShowsTheItemTaken) {
  make_database(demo_, /*demo=*/true, /*as_shipped=*/true);
  // P-2001's charge becomes 15.600389999999997.
  Sqlite(demo_).exec("UPDATE MSP SET TASA_CARGO = 4.0001 WHERE N_PRESTAMO = 'P-2001'");
  const Args explain = {"explain", "--db", demo_, "--period", "2027-02-2"};
  Args one = explain;
  one.insert(one.end(), {"--loan", "P-2001"});
  const RunResult r = run_tervok(dir_, one);
  ASSERT_EQ(r.status, 0) << r.err;
  // By the formula in DecimalsSetting, 4.0001 % of 20000 is 800.02; times 13 days and 3 / 2000
  // that is 15.60039, which the binary real prints as 15.600389999999997.
  EXPECT_TRUE(has(r.out, "CARG 15.600389999999997 (charge), as a payroll item 15.60\n")) << r.out;
  EXPECT_TRUE(has(r.out, "ANTC 1159 (capital)\n")) << r.out;  // the same value: no note

  // Saved, the row keeps the item; the saved explanation still shows both.
  ASSERT_EQ(run(demo_, "2027-02-2", {"--save"}).status, 0);
  // The ! flag makes SQLite print more than its usual 16 significant digits, so a stored
  // 15.600389999999997 could not pass for 15.6.
  EXPECT_EQ(Sqlite(demo_).rows("SELECT printf('%!.17g', IMPORTE) FROM TAB_N WHERE CONCEPTO = 'CARG'"),
            (std::vector<std::vector<std::string>>{{"15.6"}}));
  EXPECT_TRUE(has(run_tervok(dir_, one).out, "as a payroll item 15.60\n"));

  Args all = explain;
  // Index 4 is the value after --period; the options appended later do not move it, so `one` is
  // changed the same way below.
  all[4] = "2027-02";
  all.insert(all.end(), {"--all", "--format", "json"});
  const RunResult monthly = run_tervok(dir_, all);
  ASSERT_EQ(monthly.status, 0) << monthly.err;
  // --all keeps to the payroll of the period: the two monthly loans appear and the fortnightly
  // P-2001 does not.
  EXPECT_TRUE(has(monthly.out, "P-3001") && has(monthly.out, "P-5001")) << monthly.out;
  EXPECT_FALSE(has(monthly.out, "P-2001")) << monthly.out;

  one[4] = "2027-02";
  const RunResult other = run_tervok(dir_, one);
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(has(other.err, "the loan 'P-2001' is not of the payroll of period '2027-02': its "
                             "employee 'E002' is paid by payroll 'QUI'"))
      << other.err;
}

// ---- Databases as they were: no employees, amounts kept real ----

// With no employees listed and "TERVOK:Decimales" "real", the runner
// prints what the runner before payroll items printed, byte for byte.
TEST_F(PayrollItemsTest, WithoutEmployeesAndRealAmountsPrintsWhatItAlwaysPrinted) {
  if (!std::filesystem::exists(kEarlierRunner)) GTEST_SKIP() << kEarlierRunner << " is missing";
  make_database(demo_, /*demo=*/true);
  const std::string generated = generated_payroll(dir_, 2000);
  // Only the generated payroll needs the setting; the demo built without as_shipped already prints
  // its amounts unrounded.
  set_decimals(generated, "real");
  struct Db {
    std::string path;
    std::vector<std::string> periods;
  };
  // The demo is compared in all its periods, the generated payroll only in the one it was made
  // for.
  const Db dbs[] = {{demo_, {std::begin(kDemoPeriods), std::end(kDemoPeriods)}},
                    {generated, {"2027-02-2"}}};
  for (const Db& db : dbs) {
    for (const std::string& period : db.periods) {
      for (const char* format : kFormats) {
        SCOPED_TRACE(db.path + " " + period + " " + format);
        const std::string before = output_of(std::string(kEarlierRunner) + " run --db " + db.path +
                                             " --period " + period + " --format " + format +
                                             " 2>/dev/null");
        const RunResult now = run(db.path, period, {"--format", format});
        ASSERT_EQ(now.status, 0) << now.err;
        // Guards the comparison below: a command that failed would give an empty text, and two
        // empty texts are equal.
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(now.out, before);
      }
    }
  }
}

// The same without the earlier runner: the demo's and a generated payroll's
// known output, as that runner printed it (the demo's CSV is DemoTest's).
TEST_F(PayrollItemsTest, WithoutEmployeesAndRealAmountsPrintsTheKnownOutput) {
  make_database(demo_, /*demo=*/true);
  const RunResult table = run(demo_, "2027-02-2", {"--format", "table"});
  ASSERT_EQ(table.status, 0) << table.err;
  // With no employees listed, a fortnightly period also shows the monthly loans P-3001 and P-5001.
  // E'006 comes first because an apostrophe sorts before a digit. The totals can be checked
  // against the rows: ANTC is 1159 + 765 = 1924.
  EXPECT_EQ(table.out,
      "EMPLEADO              N_PRESTAMO            CONCEPTO             IMPORTE\n"
      "E'006                 P-6001                PRES                     250\n"
      "E001                  P-1001                INTP                       8\n"
      "E001                  P-1001                PRES                     492\n"
      "E001                  P-1002                PRES                     300\n"
      "E002                  P-2001                INTA                      41\n"
      "E002                  P-2001                ANTC                    1159\n"
      "E002                  P-2001                CARG                    15.6\n"
      "E003                  P-3001                INTA                      35\n"
      "E003                  P-3001                ANTC                     765\n"
      "E004                  P-4001                INTP                       9\n"
      "E004                  P-4001                PRES                     750\n"
      "E005                  P-5001                INTV                      38\n"
      "E005                  P-5001                VEHI                     662\n"
      "\n"
      "Total per concept\n"
      "CONCEPTO      ROWS               TOTAL\n"
      "ANTC             2                1924\n"
      "CARG             1                15.6\n"
      "INTA             2                  76\n"
      "INTP             2                  17\n"
      "INTV             1                  38\n"
      "PRES             4                1792\n"
      "VEHI             1                 662\n");
  const RunResult json = run(demo_, "2027-02-2", {"--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The same 13 rows and 7 totals as the table above, in the same order, with amounts as bare
  // numbers and 15.6 not padded to 15.60.
  EXPECT_EQ(json.out,
      "{\"period\":\"2027-02-2\",\"rows\":[\n"
      "{\"EMPLEADO\":\"E'006\",\"N_PRESTAMO\":\"P-6001\",\"CONCEPTO\":\"PRES\",\"IMPORTE\":250},\n"
      "{\"EMPLEADO\":\"E001\",\"N_PRESTAMO\":\"P-1001\",\"CONCEPTO\":\"INTP\",\"IMPORTE\":8},\n"
      "{\"EMPLEADO\":\"E001\",\"N_PRESTAMO\":\"P-1001\",\"CONCEPTO\":\"PRES\",\"IMPORTE\":492},\n"
      "{\"EMPLEADO\":\"E001\",\"N_PRESTAMO\":\"P-1002\",\"CONCEPTO\":\"PRES\",\"IMPORTE\":300},\n"
      "{\"EMPLEADO\":\"E002\",\"N_PRESTAMO\":\"P-2001\",\"CONCEPTO\":\"INTA\",\"IMPORTE\":41},\n"
      "{\"EMPLEADO\":\"E002\",\"N_PRESTAMO\":\"P-2001\",\"CONCEPTO\":\"ANTC\",\"IMPORTE\":1159},\n"
      "{\"EMPLEADO\":\"E002\",\"N_PRESTAMO\":\"P-2001\",\"CONCEPTO\":\"CARG\",\"IMPORTE\":15.6},\n"
      "{\"EMPLEADO\":\"E003\",\"N_PRESTAMO\":\"P-3001\",\"CONCEPTO\":\"INTA\",\"IMPORTE\":35},\n"
      "{\"EMPLEADO\":\"E003\",\"N_PRESTAMO\":\"P-3001\",\"CONCEPTO\":\"ANTC\",\"IMPORTE\":765},\n"
      "{\"EMPLEADO\":\"E004\",\"N_PRESTAMO\":\"P-4001\",\"CONCEPTO\":\"INTP\",\"IMPORTE\":9},\n"
      "{\"EMPLEADO\":\"E004\",\"N_PRESTAMO\":\"P-4001\",\"CONCEPTO\":\"PRES\",\"IMPORTE\":750},\n"
      "{\"EMPLEADO\":\"E005\",\"N_PRESTAMO\":\"P-5001\",\"CONCEPTO\":\"INTV\",\"IMPORTE\":38},\n"
      "{\"EMPLEADO\":\"E005\",\"N_PRESTAMO\":\"P-5001\",\"CONCEPTO\":\"VEHI\",\"IMPORTE\":662}\n"
      "],\"totals\":[\n"
      "{\"CONCEPTO\":\"ANTC\",\"rows\":2,\"total\":1924},\n"
      "{\"CONCEPTO\":\"CARG\",\"rows\":1,\"total\":15.6},\n"
      "{\"CONCEPTO\":\"INTA\",\"rows\":2,\"total\":76},\n"
      "{\"CONCEPTO\":\"INTP\",\"rows\":2,\"total\":17},\n"
      "{\"CONCEPTO\":\"INTV\",\"rows\":1,\"total\":38},\n"
      "{\"CONCEPTO\":\"PRES\",\"rows\":4,\"total\":1792},\n"
      "{\"CONCEPTO\":\"VEHI\",\"rows\":1,\"total\":662}\n"
      "]}\n");
  // Reals that no short decimal writes, and their real sums.
  const std::string generated = generated_payroll(dir_, 200);
  set_decimals(generated, "real");
  // Three threads share the loans, yet the totals must match to the last digit. Adding reals in
  // another order can change that digit, so these values also pin how the sums are formed.
  const RunResult reals = run(generated, "2027-02-2", {"--format", "json", "--threads", "3"});
  ASSERT_EQ(reals.status, 0) << reals.err;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000011\",\"N_PRESTAMO\":\"L000000021\",\"CONCEPTO\":\"INTA\",\"IMPORTE\":566},\n")) << reals.out;
  // 1522.5700000000002 is a different real from 1522.57, so the long form has to be printed whole.
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000011\",\"N_PRESTAMO\":\"L000000021\",\"CONCEPTO\":\"ANTC\",\"IMPORTE\":1522.5700000000002},\n")) << reals.out;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000011\",\"N_PRESTAMO\":\"L000000021\",\"CONCEPTO\":\"CARG\",\"IMPORTE\":57.018},\n")) << reals.out;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000018\",\"N_PRESTAMO\":\"L000000036\",\"CONCEPTO\":\"INTA\",\"IMPORTE\":268},\n")) << reals.out;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000018\",\"N_PRESTAMO\":\"L000000036\",\"CONCEPTO\":\"ANTC\",\"IMPORTE\":860.8399999999999},\n")) << reals.out;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000018\",\"N_PRESTAMO\":\"L000000036\",\"CONCEPTO\":\"CARG\",\"IMPORTE\":22.893},\n")) << reals.out;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000054\",\"N_PRESTAMO\":\"L000000108\",\"CONCEPTO\":\"INTP\",\"IMPORTE\":18},\n")) << reals.out;
  EXPECT_TRUE(has(reals.out, "{\"EMPLEADO\":\"E00000054\",\"N_PRESTAMO\":\"L000000108\",\"CONCEPTO\":\"PRES\",\"IMPORTE\":874.3400000000001},\n")) << reals.out;
  // The tail of 60857.420000000006 comes from adding binary reals; a sum of rounded items would
  // end after two decimals.
  EXPECT_TRUE(has(reals.out,
                  "],\"totals\":[\n"
                  "{\"CONCEPTO\":\"ANTC\",\"rows\":41,\"total\":60857.420000000006},\n"
                  "{\"CONCEPTO\":\"CARG\",\"rows\":14,\"total\":548.301},\n"
                  "{\"CONCEPTO\":\"CARH\",\"rows\":6,\"total\":253.1685},\n"
                  "{\"CONCEPTO\":\"HIPC\",\"rows\":19,\"total\":37197.67},\n"
                  "{\"CONCEPTO\":\"INTA\",\"rows\":41,\"total\":6408},\n"
                  "{\"CONCEPTO\":\"INTH\",\"rows\":16,\"total\":3986},\n"
                  "{\"CONCEPTO\":\"INTP\",\"rows\":65,\"total\":10618},\n"
                  "{\"CONCEPTO\":\"INTV\",\"rows\":33,\"total\":6060},\n"
                  "{\"CONCEPTO\":\"PRES\",\"rows\":78,\"total\":116562.72000000003},\n"
                  "{\"CONCEPTO\":\"VEHI\",\"rows\":30,\"total\":58388.15}\n"
                  "]}\n")) << reals.out;
}

}  // namespace
}  // namespace tervok::runner::testing
