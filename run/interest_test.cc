/*
 * Checks the interest step and the rows that follow from it. The table test sends whole loans
 * through run_loan and compares the posted rows, because the interest decides how much of the
 * installment is left for capital. Most of the other tests call interest_step alone and look at
 * the figures in the run state, the method the setting picks and what was read from the host.
 * Input goes in through the calling thread's MemoryHost after typical_loan, and each fixture
 * clears the postings first, so rows of an earlier test don't count.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

using host::FieldDef;
namespace msp = host::msp;
namespace cmp = host::cmp;

// A loan of the typical run with what the case changes, run end to end:
// 15-day payroll type, commercial convention, period 1-15 March 2027.
struct PeriodCase {
  const char* name;
  const char* tp_interes;
  double balance;
  double ajuste;
  double rate;
  double cuota;
  unsigned period_last_day;  // of March 2027
  double interest_row;       // 0: no interest row
  // What the installment leaves after interest, but no more than the raw balance.
  double capital_row;
  // Kept last with a default, so that only a row testing the setting has to name it.
  const char* tp_calc_int = "N";
};

// Failures name the case, not its bytes.
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class PeriodMethodTest : public ::testing::TestWithParam<PeriodCase> {
 protected:
  void SetUp() override { reset_postings(); }
  MemoryHost& h = MemoryHost::current();
};

TEST_P(PeriodMethodTest, Rows) {
  const PeriodCase& c = GetParam();
  typical_loan(h);
  set_text(h.msp.data(), msp::Tp_Interes, c.tp_interes);
  set_real(h.msp.data(), msp::Tasa_Interes, c.rate);
  set_real(h.msp.data(), msp::Cuota, c.cuota);
  set_real(h.cmp.data(), cmp::Ajuste_Saldo, c.ajuste);
  // Only the last day moves; the period still starts on the typical loan's 1 March.
  set_date(h.cpr.data(), host::cpr::F_Fin, 2027, 3, c.period_last_day);
  h.balances[{"P001", "CAP"}] = c.balance;
  h.settings["MSP:TpCalcInt"] = c.tp_calc_int;
  run::run_loan(nullptr);

  std::vector<std::pair<std::string, double>> expected;
  // A zero means that no row at all is expected, not a row with amount 0.
  if (c.interest_row > 0) expected.emplace_back("INT", c.interest_row);
  if (c.capital_row > 0) expected.emplace_back("CAP", c.capital_row);
  std::vector<std::pair<std::string, double>> rows;
  for (const Posting& p : postings()) rows.emplace_back(p.concepto, p.importe);
  // Compares count, order and exact amounts: interest comes before capital, and an extra row fails
  // the case.
  EXPECT_EQ(rows, expected);
}

// At 24 percent over 360 days, 15 days give a factor of 0.01, so 900 earns 9 and 491 is left for
// capital. Mode "V" takes the 5 on the capital part off that 9, which leaves 4 and 496. With
// sixteen days the interest stays 9, where counting all of them would give 9.6 and round to 10. A
// balance of 496 earns 4.96, rounded to 5, and 495 goes to capital, so 1 of the balance stays
// open.
const PeriodCase kPeriodCases[] = {
    {"ModeA", "A", 900, 0, 24, 500, 15, 9, 491},
    {"ModeVLeavesOutInterestOnTheCapitalPart", "V", 900, 0, 24, 500, 15, 4, 496},
    {"SixteenDaysUnderFifteenDayType", "A", 900, 0, 24, 500, 16, 9, 491},
    {"LowerCaseModeIsNoInterest", "a", 900, 0, 24, 500, 15, 0, 500},
    {"BlankModeIsNoInterest", "", 900, 0, 24, 500, 15, 0, 500},
    {"OtherModeIsNoInterest", "X", 900, 0, 24, 500, 15, 0, 500},
    {"InstallmentLoweredModeA", "A", 100, 0, 24, 500, 15, 1, 100},
    // Cuota 101, interest 1 - round(1.0) = 0; the capital step caps 101 by
    // the balance.
    {"InstallmentLoweredModeV", "V", 100, 0, 24, 500, 15, 0, 100},
    {"BalanceShortByLessThanInterest", "A", 496, 0, 24, 500, 15, 5, 495},
    {"NegativeInterestPostsNothing", "A", 900, 0, -24, 500, 15, 0, 500},
    // Interest on 950 - 50; the capital step caps by the raw balance.
    {"AdjustedBalance", "A", 950, 50, 24, 500, 15, 9, 491},
    // round(949.6) = 950 gives 9.5 -> 10; unrounded it would be 9.496 -> 9.
    {"BalanceRoundedBeforeInterest", "A", 949.6, 0, 24, 500, 15, 10, 490},
    {"LowerCaseNSelectsPeriodMethod", "A", 900, 0, 24, 500, 15, 9, 491, "n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeriodMethodTest, ::testing::ValuesIn(kPeriodCases),
                         [](const auto& info) { return std::string(info.param.name); });

class InterestStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_postings();
    typical_loan(h);
  }
  // Runs the interest step alone on a fresh run state.
  run::RunState interest(EventLog* log = nullptr) {
    // A fresh state on each call keeps figures of an earlier pass out of the loops below. Cuota is
    // filled in by hand because the step runs here without the rest of the run.
    run::RunState s;
    s.observer = log;
    s.Cuota = 500;
    run::interest_step(s);
    return s;
  }
  MemoryHost& h = MemoryHost::current();
};

TEST_F(InterestStepTest, TypicalFigures) {
  const run::RunState s = interest();
  EXPECT_EQ(s.Dias, 15);
  EXPECT_EQ(s.Dias_Int, 15);
  EXPECT_EQ(s.Saldo, 900);
  EXPECT_EQ(s.Base_Anual, 360);
  // The factor is a binary fraction and may differ in its last bits, so it is compared with a
  // tolerance; the interest is rounded to a whole number and can be compared exactly.
  EXPECT_DOUBLE_EQ(s.Factor_Int, 0.01);
  EXPECT_EQ(s.Interes, 9);
  EXPECT_EQ(s.Cuota, 500);
  ASSERT_EQ(h.setting_calls.size(), 1u);
  EXPECT_EQ(h.setting_calls[0].name, "MSP:TpCalcInt");
  EXPECT_EQ(h.setting_calls[0].flag, 0u);
  EXPECT_EQ(h.setting_calls[0].description, "Tipo de Calculo De Interses N-Normal , D-Dias");
  EXPECT_EQ(h.setting_calls[0].type, "Afanumerica");
  EXPECT_EQ(h.setting_calls[0].default_value, "N");
  ASSERT_EQ(h.balance_calls.size(), 1u);
  EXPECT_EQ(h.balance_calls[0].loan, "P001");
  EXPECT_EQ(h.balance_calls[0].concept_code, "CAP");
  EXPECT_EQ(h.balance_calls[0].flag1, 0u);
  EXPECT_EQ(h.balance_calls[0].flag2, 0u);
}

TEST_F(InterestStepTest, YearOfTheInterest) {
  struct Case {
    const char* calendario;
    int year;
    double base;
  };
  // The year of the period sets the base: 1 to 15 March 2024 holds no 29 February and still counts
  // on 366. Only a capital "J" selects calendar days here, while the payment-due check also
  // accepts "j".
  const Case cases[] = {
      {"J", 2024, 366}, {"J", 2027, 365}, {"j", 2024, 360}, {"C", 2024, 360}, {"", 2024, 360},
  };
  for (const Case& c : cases) {
    typical_loan(h);
    set_text(h.msp.data(), msp::Tp_Calendario, c.calendario);
    set_date(h.cpr.data(), host::cpr::F_Ini, c.year, 3, 1);
    set_date(h.cpr.data(), host::cpr::F_Fin, c.year, 3, 15);
    const run::RunState s = interest();
    EXPECT_EQ(s.Base_Anual, c.base) << c.calendario << " " << c.year;
    EXPECT_DOUBLE_EQ(s.Factor_Int, 0.24 / c.base * 15) << c.calendario << " " << c.year;
  }
}

TEST_F(InterestStepTest, SettingChoosesTheMethod) {
  struct Case {
    const char* value;
    bool period;
  };
  // Case and trailing blanks are ignored, a leading blank is not. Any value here other than "N"
  // selects the elapsed-days method, even an empty one: the default "N" stands in only for a
  // setting that is not set.
  const Case cases[] = {{"N", true},   {"n", true},  {"N   ", true}, {"D", false},
                        {"", false},   {"d", false}, {"ND", false},  {" N", false}};
  for (const Case& c : cases) {
    typical_loan(h);
    h.settings["MSP:TpCalcInt"] = c.value;
    // A new log for each pass, since an event left from an earlier pass would make saw() answer
    // for the wrong value.
    EventLog log;
    interest(&log);
    EXPECT_EQ(log.saw(run::Event::kInterestPeriodMethod), c.period) << "'" << c.value << "'";
    EXPECT_EQ(log.saw(run::Event::kInterestElapsedMethod), !c.period) << "'" << c.value << "'";
  }
}

TEST_F(InterestStepTest, BlankConceptReadsNothing) {
  for (const char* concept_code : {"", "    "}) {
    typical_loan(h);
    // An empty and an all-blank concept both count as no concept, and the step ends before it
    // reads the setting or the balance.
    set_text(h.cmp.data(), cmp::Cpt_Interes, concept_code);
    const run::RunState s = interest();
    EXPECT_EQ(s.Interes, 0);
    EXPECT_TRUE(h.setting_calls.empty());
    EXPECT_EQ(h.balance_reads, 0);
  }
  EXPECT_TRUE(postings().empty());
}

TEST_F(InterestStepTest, NoModeReadsNothing) {
  // Modes are case-sensitive: "a" is no mode, so the step stops before any read, as it does for a
  // blank concept.
  set_text(h.msp.data(), msp::Tp_Interes, "a");
  const run::RunState s = interest();
  EXPECT_EQ(s.Interes, 0);
  EXPECT_TRUE(h.setting_calls.empty());
  EXPECT_EQ(h.balance_reads, 0);
  EXPECT_TRUE(postings().empty());
}

// With no interest taken out, the full 500 goes to capital, and no interest row is posted.
TEST_F(InterestStepTest, BlankConceptPostsWholeInstallmentAsCapital) {
  set_text(h.cmp.data(), cmp::Cpt_Interes, "");
  run::run_loan(nullptr);
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].concepto, "CAP");
  EXPECT_EQ(rows[0].importe, 500);
}

}  // namespace
}  // namespace tervok::testing
