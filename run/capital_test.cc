/*
 * Checks how the capital step turns the installment, the balance and the pending ledger rows into
 * a posted row or none, and how a run carries on when the ledger statement fails. Each test starts
 * from typical_loan on the host that MemoryHost::current() returns, overrides the fields it
 * depends on, then calls capital_step alone or the whole run_loan. Results are read back from the
 * RunState, from postings() and from what the host recorded: statements, prompts, clipboard texts
 * and the order of calls.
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

namespace msp = host::msp;
namespace cmp = host::cmp;

// Compared character for character, so the two blanks after WHERE and after AND count. E001 and
// P001 are the codes typical_loan leaves in the record.
constexpr const char* kTypicalStatement =
    "Select * from LIB  WHERE  LIB.EMPLEADO = 'E001' AND  LIB.N_PRESTAMO = 'P001'"
    " ORDER BY LIB.FECHA";

struct CapitalCase {
  const char* name;
  double cuota;  // as the interest step left it, less the interest
  double balance;
  std::vector<LedgerRow> ledger;
  // Expected sum of the qualifying ledger rows, net of their excluded part; it is not capped and
  // may exceed the balance, as with 1200 against 1000.
  double pendiente;
  double capital_row;  // 0: no row
};

// Failures name the case, not its bytes.
void PrintTo(const CapitalCase& c, std::ostream* os) { *os << c.name; }

class CapitalStepTest : public ::testing::TestWithParam<CapitalCase> {
 protected:
  // Runs before the test body, so whatever a test sets afterwards overrides the typical loan.
  void SetUp() override {
    reset_postings();
    typical_loan(h);
  }
  MemoryHost& h = MemoryHost::current();
};

TEST_P(CapitalStepTest, Row) {
  const CapitalCase& c = GetParam();
  h.balances[{"P001", "CAP"}] = c.balance;
  h.ledger = c.ledger;
  run::RunState s;
  s.Cuota = c.cuota;
  run::capital_step(s);
  EXPECT_EQ(s.Saldo, c.balance);
  EXPECT_EQ(s.Pendiente, c.pendiente);
  const auto rows = postings();
  if (c.capital_row > 0) {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].concepto, "CAP");
    EXPECT_EQ(rows[0].importe, c.capital_row);
  } else {
    EXPECT_TRUE(rows.empty());
  }
  // The ledger is queried in every case, even with a zero balance or a negative installment that
  // ends in no row.
  ASSERT_EQ(h.statements.size(), 1u);
  EXPECT_EQ(h.statements[0], kTypicalStatement);
  EXPECT_TRUE(h.prompts.empty());
  EXPECT_TRUE(h.clipboard.empty());
}

// The installment stands unless the balance is smaller or the pending sum exceeds balance minus
// installment; then what is left of the balance is posted. In CappedByPending, 250 is above 1000 -
// 800 = 200, so the row is 1000 - 250 = 750. A result of zero or below posts nothing.
const CapitalCase kCases[] = {
    {"CappedByBalance", 491, 300, {}, 0, 300},
    {"CappedByPending", 800, 1000, {{250, 0, "R1"}}, 250, 750},
    {"PendingEqualToRoomLeavesInstallment", 800, 1000, {{150, 0, "R1"}, {50, 0, "R2"}}, 200,
     800},
    {"PendingEqualToBalance", 800, 1000, {{1000, 0, "R1"}}, 1000, 0},
    {"PendingAboveBalance", 800, 1000, {{1200, 0, "R1"}}, 1200, 0},
    // Only rows with a reference and a positive amount count, net of the
    // excluded part: 100 - 30 = 70, and 70 > 1000 - 950.
    {"QualifyingRowsOnly", 950, 1000,
     {{500, 0, ""}, {500, 0, "   "}, {0, 0, "R0"}, {-50, 0, "RN"}, {100, 30, "R1"}}, 70, 930},
    {"ZeroBalance", 491, 0, {}, 0, 0},
    {"NegativeInstallment", -5, 900, {}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CapitalStepTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CapitalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_postings();
    typical_loan(h);
  }
  MemoryHost& h = MemoryHost::current();
};

TEST_F(CapitalTest, BlankConceptRunsNoStatement) {
  set_text(h.cmp.data(), cmp::Cpt_Capital, "  ");
  h.balances[{"  ", "  "}] = 1000;
  h.ledger = {{250, 0, "R1"}};
  run::RunState s;
  s.Cuota = 491;
  run::capital_step(s);
  EXPECT_TRUE(h.statements.empty());
  EXPECT_TRUE(postings().empty());
}

// The quote is doubled inside the SQL literal, so O'Neil becomes 'O''Neil' and the loan condition
// after it stays part of the statement.
TEST_F(CapitalTest, QuoteInEmployeeCodeStaysInsideItsLiteral) {
  set_text(h.msp.data(), msp::EMPLEADO, "O'Neil");
  run::RunState s;
  s.Cuota = 491;
  run::capital_step(s);
  ASSERT_EQ(h.statements.size(), 1u);
  EXPECT_EQ(h.statements[0],
            "Select * from LIB  WHERE  LIB.EMPLEADO = 'O''Neil' AND  LIB.N_PRESTAMO = 'P001'"
            " ORDER BY LIB.FECHA");
}

// The statement fails: the prompt shows the error, " LIB  " and the
// database's message; then the statement goes on the clipboard; then the
// run goes on to the end.
TEST_F(CapitalTest, FailedStatementPromptsThenClipboardThenGoesOn) {
  h.lib_error = "Error al ejecutar";
  h.lib_backend_error = "no such table: LIB";
  h.ledger = {{250, 0, "R1"}};  // not served: the statement failed
  // Both a concept and a positive rate are needed, or charge_step returns early and the last
  // expected row would be missing.
  set_text(h.cmp.data(), cmp::Cpt_Cargo, "CHG");
  set_real(h.msp.data(), msp::Tasa_Cargo, 4);
  run::run_loan(nullptr);

  ASSERT_EQ(h.prompts.size(), 1u);
  EXPECT_EQ(h.prompts[0], "Error al ejecutar LIB  no such table: LIB");
  ASSERT_EQ(h.clipboard.size(), 1u);
  EXPECT_EQ(h.clipboard[0], kTypicalStatement);
  // The first append is the interest row and the last two are capital and charge. The fetch is
  // still tried once after the failure, between the clipboard and the capital row.
  const std::vector<std::string> expected_calls = {"append", "sql",  "stop",
                                                   "clipboard", "next", "append",
                                                   "append"};
  EXPECT_EQ(h.calls, expected_calls);
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].concepto, "INT");
  EXPECT_EQ(rows[1].concepto, "CAP");
  EXPECT_EQ(rows[1].importe, 491);
  EXPECT_EQ(rows[2].concepto, "CHG");
}

TEST_F(CapitalTest, SuccessfulStatementPromptsNothing) {
  h.lib_backend_error = "stale message";  // ignored while the error is blank
  // An error text made only of blanks counts as success, just like an empty one.
  h.lib_error = "   ";
  run::run_loan(nullptr);
  EXPECT_TRUE(h.prompts.empty());
  EXPECT_TRUE(h.clipboard.empty());
  EXPECT_EQ(postings().size(), 2u);
}

}  // namespace
}  // namespace tervok::testing
