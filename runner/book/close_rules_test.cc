#include "runner/book/close_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/day_number.h"
#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"
#include "runner/book/pay_calendar.h"

namespace tervok::runner {
namespace {

int32_t day(int y, unsigned m, unsigned d) { return static_cast<int32_t>(days_from_civil(y, m, d)); }

Decimal dec(const char* text) { return *Decimal::parse(text); }

// Closes under two decimals and no limit on the residues written off.
ClosedBook close_of(const LoanBook& before, const LoanRunFacts& run, int32_t end) {
  return closed_book(before, run, end, CloseTerms{});
}

TEST(CloseRuleTest, MovesEachFieldOnlyWhenTheRunDecidedSo) {
  const LoanBook before{dec("1000"), day(2027, 1, 31), day(2027, 1, 15), 30};
  const int32_t end = day(2027, 2, 28);

  LoanRunFacts not_due;  // nothing posted, nothing moves
  EXPECT_EQ(close_of(before, not_due, end).book.f_ult_dscto, before.f_ult_dscto);
  EXPECT_EQ(close_of(before, not_due, end).book.balance, dec("1000"));

  LoanRunFacts period_method{.due = true, .residue_terms = {}, .capital = 250.5};
  const LoanBook a = close_of(before, period_method, end).book;
  EXPECT_EQ(a.balance, dec("749.5"));
  EXPECT_EQ(a.f_ult_dscto, end);
  EXPECT_EQ(a.f_ult_int, before.f_ult_int);  // the period method keeps them
  EXPECT_EQ(a.per_i, 30);

  LoanRunFacts generated{.due = true, .elapsed_days = true, .interest_generated = true,
                         .last_interest_day = end, .f_ult_int = day(2027, 1, 15), .per_i = 30,
                         .residue_terms = {}, .capital = std::nullopt};
  EXPECT_EQ(close_of(before, generated, end).book.f_ult_int, end);

  // Not generated: the dates the run filled in are kept, so the next
  // period counts from the loan date, not from nothing.
  LoanRunFacts filled{.due = true, .elapsed_days = true, .f_ult_int = day(2026, 12, 20),
                      .per_i = 15, .residue_terms = {}, .capital = std::nullopt};
  const LoanBook b = close_of(LoanBook{dec("1000"), 0, 0, 0}, filled, end).book;
  EXPECT_EQ(b.f_ult_int, day(2026, 12, 20));
  EXPECT_EQ(b.per_i, 15);
  EXPECT_EQ(b.balance, dec("1000"));  // no capital item
}

// The balance moves by the item as a decimal, never by a binary
// remainder, and a residue no run can deduct is written off within the
// setting's limit.
TEST(CloseRuleTest, BalancesMoveExactlyAndResiduesAreWrittenOff) {
  const ResidueTerms period{.period_method = true, .ajuste_saldo = 0};
  const ResidueTerms elapsed{};
  struct Case {
    const char* name;
    const char* balance;
    double capital;
    ResidueTerms terms;
    int decimals;  // Money::kReal for "real"
    std::optional<const char*> limit;
    const char* after;
    const char* written_off;  // nullptr: none
  } cases[] = {
      {"cents paid exactly", "46.38", 45.90 + 0.48, elapsed, 2, {}, "0", nullptr},
      {"cents left", "4576.8", 190.7, elapsed, 2, {}, "4386.1", nullptr},
      {"whole-unit rounding leaves 0.25", "74.25", 74, period, 2, {}, "0", "0.25"},
      {"0.49 rounds to no unit", "100.49", 100, period, 2, {}, "0", "0.49"},
      {"0.5 rounds to a unit: kept", "100.5", 100, period, 2, {}, "0.5", nullptr},
      {"the adjustment counts", "101.25", 100, {.period_method = true, .ajuste_saldo = 1}, 2, {},
       "0", "1.25"},
      {"elapsed days take a residue", "74.25", 74, elapsed, 2, {}, "0.25", nullptr},
      {"an item that rounds to nothing", "10.004", 10, elapsed, 2, {}, "0", "0.004"},
      {"no decimals: 0.4 is no item", "10.4", 10, elapsed, 0, {}, "0", "0.4"},
      {"real amounts: any residue is an item", "10.004", 10, elapsed, Money::kReal, {}, "0.004",
       nullptr},
      {"limit 0 writes nothing off", "74.25", 74, period, 2, "0", "0.25", nullptr},
      {"within the limit", "74.25", 74, period, 2, "0.25", "0", "0.25"},
      {"above the limit", "74.25", 74, period, 2, "0.20", "0.25", nullptr},
      {"an item above the balance", "10", 10.5, elapsed, 2, {}, "-0.5", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseTerms terms;
    terms.money.decimals = c.decimals;
    if (c.limit) terms.residue.most = dec(*c.limit);
    LoanRunFacts run{.due = true, .residue_terms = c.terms, .capital = c.capital};
    const ClosedBook closed = closed_book(LoanBook{dec(c.balance), 0, 0, 0}, run, 1, terms);
    EXPECT_EQ(closed.book.balance->text(), c.after);
    if (c.written_off) {
      ASSERT_TRUE(closed.written_off);
      EXPECT_EQ(closed.written_off->text(), c.written_off);
    } else {
      EXPECT_FALSE(closed.written_off);
    }
  }
}

// A monthly installment (30 days) collected through a fortnightly payroll
// with payment control: each period runs the run's own due check on the
// book as the previous close left it.
struct CadenceCase {
  const char* name;
  const char* calendario;
  int start_year;
  int32_t last_deduction;  // before the first period
};

class CadenceTest : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(CadenceTest, DueOnceAMonthForYearsWithNoDrift) {
  const CadenceCase& c = GetParam();
  testing::MemoryHost& h = testing::MemoryHost::current();
  testing::typical_loan(h);
  using namespace host;
  using namespace testing;
  set_real(h.tnm.data(), tnm::Dias_Periodo, 15.0);
  set_long(h.msp.data(), msp::Amortizacion, 30);
  set_text(h.msp.data(), msp::Tp_Calendario, c.calendario);

  LoanBook book{dec("1e9"), c.last_deduction, 0, 0};
  PayPeriod period{"", 0, day(c.start_year, 1, 15)};  // the periods from 16 January
  std::vector<int32_t> due_ends;
  for (const PayPeriod& p : next_periods(PayCalendar::kFortnightly, period, 24 * 4)) {
    const CivilDate ini = civil_from_days(p.f_ini), fin = civil_from_days(p.f_fin);
    set_date(h.cpr.data(), cpr::F_Ini, ini.year, ini.month, ini.day);
    set_date(h.cpr.data(), cpr::F_Fin, fin.year, fin.month, fin.day);
    const CivilDate last = civil_from_days(book.f_ult_dscto);
    set_date(h.msp.data(), msp::F_Ult_Dscto, last.year, last.month, last.day);
    run::RunState s;
    s.CtlPag.assign("S");
    run::check_payment_due(s);
    LoanRunFacts facts;
    facts.due = s.SePaga == 1;
    if (facts.due) facts.capital = 100.0;
    book = close_of(book, facts, p.f_fin).book;
    if (facts.due) due_ends.push_back(p.f_fin);
  }
  // Four years, leap year included: 48 deductions, each at a month's end.
  ASSERT_EQ(due_ends.size(), 48u);
  for (std::size_t i = 0; i < due_ends.size(); ++i) {
    const CivilDate d = civil_from_days(due_ends[i]);
    EXPECT_EQ(d.day, days_in_month(d.year, d.month)) << i;
    EXPECT_EQ((d.year - c.start_year) * 12 + d.month, i + 1) << i;
  }
  EXPECT_EQ(book.balance, dec("999995200"));
}

INSTANTIATE_TEST_SUITE_P(
    Conventions, CadenceTest,
    ::testing::Values(CadenceCase{"Calendar", "J", 2027, day(2026, 12, 31)},
                      CadenceCase{"Commercial", "C", 2027, day(2026, 12, 31)},
                      CadenceCase{"CalendarFromALeapYear", "J", 2028, day(2027, 12, 31)},
                      CadenceCase{"CommercialFromALeapYear", "C", 2028, day(2027, 12, 31)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervok::runner
