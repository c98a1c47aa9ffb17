/*
 * Checks the amount-based charge: when it is refused, what it comes to and what gets posted. The
 * table-driven test fills the loan, company, period and payroll-type records over typical_loan,
 * calls charge_step alone and compares the row, s.Cargo and the number of balance reads. A last
 * test goes through run_loan to show that the charge does not depend on a capital row having been
 * posted.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

namespace msp = host::msp;
namespace cmp = host::cmp;
namespace tnm = host::tnm;

struct ChargeCase {
  const char* name;
  const char* concept_code;
  double tasa_cargo;
  double valor_prestamo;
  double tope;
  unsigned period_last_day;  // period 1..this of March 2027
  double dias_periodo, factor, divisor;
  double balance;
  double charge_row;  // 0: no row
  // Tells where the step stopped: 0 when the concept, rate or threshold check refuses the charge
  // before the balance is asked for, 1 once it gets that far. A zero divisor is tested after the
  // balance, so it still reads once.
  int balance_reads;
};

// Failures name the case, not its bytes.
void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

class ChargeStepTest : public ::testing::TestWithParam<ChargeCase> {
 protected:
  void SetUp() override {
    reset_postings();
    typical_loan(h);
  }
  MemoryHost& h = MemoryHost::current();
};

TEST_P(ChargeStepTest, Row) {
  const ChargeCase& c = GetParam();
  set_text(h.cmp.data(), cmp::Cpt_Cargo, c.concept_code);
  set_real(h.msp.data(), msp::Tasa_Cargo, c.tasa_cargo);
  set_real(h.msp.data(), msp::Valor_Prestamo, c.valor_prestamo);
  set_real(h.cmp.data(), cmp::Tope_Prestamo, c.tope);
  set_date(h.cpr.data(), host::cpr::F_Fin, 2027, 3, c.period_last_day);
  set_real(h.tnm.data(), tnm::Dias_Periodo, c.dias_periodo);
  set_real(h.tnm.data(), tnm::Factor_Cargo, c.factor);
  set_real(h.tnm.data(), tnm::Divisor_Cargo, c.divisor);
  h.balances[{"P001", "CAP"}] = c.balance;
  run::RunState s;
  run::charge_step(s);
  const auto rows = postings();
  if (c.charge_row > 0) {
    ASSERT_EQ(rows.size(), 1u);
    // The entry's Concepto field is 5 bytes with its terminator, so CARGO1 is posted as CARG.
    EXPECT_EQ(rows[0].concepto, std::string(c.concept_code).substr(0, 4));
    // Exact comparison of doubles: regrouping the formula in compute_charge could change the last
    // bit and fail here.
    EXPECT_EQ(rows[0].importe, c.charge_row);
    EXPECT_EQ(s.Cargo, c.charge_row);
  } else {
    EXPECT_TRUE(rows.empty());
  }
  EXPECT_EQ(h.balance_reads, c.balance_reads);
}

// In Example, 4 % of 500 is 20, times 10 days times factor 3 is 600, over 2 * 1000 gives 0.3.
// PeriodCappedByPayrollType spans 16 days but counts 15, giving 900 / 2000 = 0.45. The threshold
// must be exceeded, so 500 against 500 posts nothing.
const ChargeCase kCases[] = {
    {"Example", "CHG", 4, 500, 100, 10, 15, 3, 2, 1, 0.3, 1},
    {"PeriodCappedByPayrollType", "CHG", 4, 500, 100, 16, 15, 3, 2, 1, 0.45, 1},
    {"NotRounded", "CHG", 1, 1000, 0, 15, 15, 1, 8, 50, 0.01875, 1},
    {"AmountEqualToThreshold", "CHG", 4, 500, 500, 10, 15, 3, 2, 1, 0, 0},
    {"ZeroBalance", "CHG", 4, 500, 100, 10, 15, 3, 2, 0, 0, 1},
    {"NegativeBalance", "CHG", 4, 500, 100, 10, 15, 3, 2, -10, 0, 1},
    {"BlankConcept", "   ", 4, 500, 100, 10, 15, 3, 2, 1, 0, 0},
    {"ZeroRate", "CHG", 0, 500, 100, 10, 15, 3, 2, 1, 0, 0},
    {"NegativeRate", "CHG", -4, 500, 100, 10, 15, 3, 2, 1, 0, 0},
    {"ZeroDivisorPostsNothing", "CHG", 4, 500, 100, 10, 15, 3, 0, 1, 0, 1},
    {"NegativeFactorPostsNothing", "CHG", 4, 500, 100, 10, 15, -3, 2, 1, 0, 1},
    {"LongConceptCutToFour", "CARGO1", 4, 500, 100, 10, 15, 3, 2, 1, 0.3, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChargeStepTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChargeRunTest, RunsAfterACapitalRowThatWasNotPosted) {
  reset_postings();
  MemoryHost& h = MemoryHost::current();
  typical_loan(h);
  // With no interest concept and no capital left to post, the charge is the only row expected.
  set_text(h.cmp.data(), cmp::Cpt_Interes, "");
  set_text(h.cmp.data(), cmp::Cpt_Cargo, "CHG");
  set_real(h.msp.data(), msp::Tasa_Cargo, 4);
  h.ledger = {{900, 0, "R1"}};  // everything owed is already pending
  run::run_loan(nullptr);
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].concepto, "CHG");
  EXPECT_EQ(rows[0].importe, 3);  // 4 % of 5000 x 15 days / 1000
}

}  // namespace
}  // namespace tervok::testing
