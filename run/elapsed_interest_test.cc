/*
 * Checks interest by elapsed days at two levels. The table and the diagnostic tests call
 * elapsed_days_interest alone on a fresh run state, so its figures can be compared without the
 * other steps of a run. The loan record tests go through run_loan and look at what stays in the
 * loan record and what gets posted. Both work on the calling thread's MemoryHost: a test fills
 * records, settings and balances, runs the code, then reads what the host logged. The typical loan
 * has to be laid down before a test changes a field.
 */
#include <gtest/gtest.h>

#include <latch>
#include <ostream>
#include <string>
#include <thread>

#include "common/day_number.h"
#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

namespace msp = host::msp;
namespace cpr = host::cpr;

// The table writes an empty date field as {}, which gives year 0. run/due_check_test.cc uses the
// same name for its own struct; the unnamed namespace keeps the two apart.
struct Date {
  int year = 0;  // 0: blank
  unsigned month = 0, day = 0;
};

// A blank date gives 0, the number the loan record also yields for a blank date field, so expected
// and computed day numbers compare directly.
double day_of(Date d) {
  return d.year == 0 ? 0 : static_cast<double>(days_from_civil(d.year, d.month, d.day));
}

void put_date(unsigned char* r, const host::FieldDef& f, Date d) {
  if (d.year == 0) {
    set_blank_date(r, f);
  } else {
    set_date(r, f, d.year, d.month, d.day);
  }
}

// Rows fill this struct by position, so a field added in the middle shifts the values of every row
// after it.
struct ElapsedCase {
  const char* name;
  const char* calendario;
  const char* tp_interes;
  double balance;
  Date last_interest;
  int32_t per_i;
  Date first, last;  // the period
  double dias_periodo;
  // Expected; Dias_Int < 0 means interest is not generated.
  double dias_int;
  // The last day counted: the earlier of the period end and the first day plus Dias less one.
  // Compared only when interest is generated.
  Date f_hasta;
  double base_anual;
  // The balance interest is charged on, so in mode "V" it is already less the installment: 900 -
  // 500 = 400.
  double saldo;
  double interes;
  int64_t dias_exc;
};

// Failures name the case, not its bytes.
void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.name; }

// The typical loan, the elapsed-days method, and what the case changes.
void prepare(MemoryHost& h, const ElapsedCase& c) {
  // Has to come first, because it sets up the whole loan and the lines below replace single fields
  // of it.
  typical_loan(h);
  h.settings["MSP:TpCalcInt"] = "D";
  set_text(h.msp.data(), msp::Tp_Calendario, c.calendario);
  set_text(h.msp.data(), msp::Tp_Interes, c.tp_interes);
  put_date(h.msp.data(), msp::F_Ult_Int, c.last_interest);
  set_long(h.msp.data(), msp::Per_I, c.per_i);
  put_date(h.cpr.data(), cpr::F_Ini, c.first);
  put_date(h.cpr.data(), cpr::F_Fin, c.last);
  set_real(h.tnm.data(), host::tnm::Dias_Periodo, c.dias_periodo);
  h.balances[{"P001", "CAP"}] = c.balance;
}

// Runs the method alone. Cuota is set here because the method reads it in mode "V" without ever
// setting it.
run::RunState elapsed(EventLog* log = nullptr) {
  run::RunState s;
  s.observer = log;
  s.Cuota = 500;
  run::elapsed_days_interest(s);
  return s;
}

class ElapsedDaysTest : public ::testing::TestWithParam<ElapsedCase> {
 protected:
  MemoryHost& h = MemoryHost::current();
};

TEST_P(ElapsedDaysTest, Figures) {
  const ElapsedCase& c = GetParam();
  prepare(h, c);
  EventLog log;
  const run::RunState s = elapsed(&log);
  EXPECT_EQ(s.Cuota, 500);  // never changed by this method
  EXPECT_EQ(s.Saldo, c.saldo);
  EXPECT_EQ(s.DiasExc, c.dias_exc);
  EXPECT_EQ(s.Interes, c.interes);
  // The balance is read before the date tests, so the count is one even when no interest is
  // generated.
  EXPECT_EQ(h.balance_reads, 1);
  // The method returns before it reaches these figures, so F_Hasta and Factor_Int still hold the
  // zeros of a fresh run state.
  if (c.dias_int < 0) {
    EXPECT_TRUE(log.saw(run::Event::kInterestNotGenerated));
    EXPECT_EQ(s.F_Hasta, 0);
    EXPECT_EQ(s.Factor_Int, 0);
  } else {
    EXPECT_EQ(s.Dias_Int, c.dias_int);
    EXPECT_EQ(s.F_Hasta, day_of(c.f_hasta));
    EXPECT_EQ(s.Base_Anual, c.base_anual);
  }
  EXPECT_TRUE(h.prompts.empty());  // "MSPDEBUGINT" keeps its default "0"
}

// The yearly rate is 24 percent. CalendarDays: 15 January to 28 February is 44 days, and 900 *
// 0.24 / 365 * 44 = 26.04 gives 26. CommercialFromThirtyFirst: 30 for the month plus 28 - 31 is 27
// days, and 16.2 gives 16. LastDayCappedByPayrollType: 1 March + 15 - 1 is 15 March, a day before
// the period end, so counting stops there. OneDayShortOfAPeriod: 31 January + 31 is 3 March, past
// 28 February + 2 extra days.
const ElapsedCase kCases[] = {
    {"CalendarDays", "J", "A", 900, {2027, 1, 15}, 30, {2027, 2, 1}, {2027, 2, 28}, 30,
     44, {2027, 2, 28}, 365, 900, 26, 2},
    {"CommercialDays", "C", "A", 900, {2027, 1, 15}, 30, {2027, 2, 1}, {2027, 2, 28}, 30,
     43, {2027, 2, 28}, 360, 900, 26, 2},
    {"CommercialFromThirtyFirst", "C", "A", 900, {2027, 1, 31}, 28, {2027, 2, 1},
     {2027, 2, 28}, 30, 27, {2027, 2, 28}, 360, 900, 16, 2},
    {"LowerCaseJIsCommercial", "j", "A", 900, {2027, 1, 15}, 30, {2027, 2, 1},
     {2027, 2, 28}, 30, 43, {2027, 2, 28}, 360, 900, 26, 2},
    {"LastDayCappedByPayrollType", "J", "A", 900, {2027, 2, 13}, 30, {2027, 3, 1},
     {2027, 3, 16}, 15, 30, {2027, 3, 15}, 365, 900, 18, 0},
    {"LeapYear", "J", "A", 900, {2024, 1, 15}, 30, {2024, 2, 1}, {2024, 2, 29}, 30,
     45, {2024, 2, 29}, 366, 900, 27, 1},
    // Mode "V": interest on the balance less the whole installment.
    {"ModeV", "C", "V", 900, {2027, 1, 15}, 30, {2027, 2, 1}, {2027, 2, 28}, 30,
     43, {2027, 2, 28}, 360, 400, 11, 2},
    {"ModeVBalanceBelowInstallment", "C", "V", 300, {2027, 1, 15}, 30, {2027, 2, 1},
     {2027, 2, 28}, 30, 43, {2027, 2, 28}, 360, -200, 0, 2},
    // 31 January + 30 days is 2 March, the commercial 30th of February.
    {"ExactlyOnePeriod", "J", "A", 900, {2027, 1, 31}, 30, {2027, 2, 16}, {2027, 2, 28}, 30,
     28, {2027, 2, 28}, 365, 900, 17, 2},
    {"OneDayShortOfAPeriod", "J", "A", 900, {2027, 1, 31}, 31, {2027, 2, 16},
     {2027, 2, 28}, 30, -1, {}, 0, 900, 0, 2},
    {"NotGenerated", "J", "A", 900, {2027, 2, 10}, 30, {2027, 2, 1}, {2027, 2, 15}, 30,
     -1, {}, 0, 900, 0, 0},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ElapsedDaysTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Picked by position: a row inserted above "NotGenerated" moves it, and this index has to follow.
const ElapsedCase& kNotGenerated = kCases[10];

TEST(DiagnosticTest, ShownOnlyWhenSwitchedOn) {
  MemoryHost& h = MemoryHost::current();
  struct Case {
    const char* value;  // nullptr: not set, the default "0" applies
    bool shown;
  };
  // The comparison ignores case and trailing blanks but takes the whole value, so "SI" does not
  // count as "S".
  const Case cases[] = {{nullptr, false}, {"0", false}, {"N", false}, {"S", true},
                        {"s", true},      {"S   ", true}, {"SI", false}};
  for (const Case& c : cases) {
    prepare(h, kNotGenerated);
    if (c.value) h.settings["MSPDEBUGINT"] = c.value;
    const run::RunState s = elapsed();
    EXPECT_EQ(s.Interes, 0);
    EXPECT_EQ(h.prompts.size(), c.shown ? 1u : 0u) << (c.value ? c.value : "default");
    // One read on each pass also shows that prepare starts the host's call log afresh.
    ASSERT_EQ(h.setting_calls.size(), 1u);
    EXPECT_EQ(h.setting_calls[0].name, "MSPDEBUGINT");
    EXPECT_EQ(h.setting_calls[0].description, "Visualizar Generacion de Intereses");
    EXPECT_EQ(h.setting_calls[0].type, "Numerica");
    EXPECT_EQ(h.setting_calls[0].default_value, "0");
  }
}

TEST(DiagnosticTest, Text) {
  MemoryHost& h = MemoryHost::current();
  prepare(h, kNotGenerated);
  // The trailing blanks must not reach the text, which trims both fields.
  set_text(h.msp.data(), msp::N_PRESTAMO, "P001  ");
  set_text(h.msp.data(), msp::EMPLEADO, "E001 ");
  h.balances[{"P001  ", "CAP"}] = 900;
  h.settings["MSPDEBUGINT"] = "S";
  elapsed();
  ASSERT_EQ(h.prompts.size(), 1u);
  EXPECT_EQ(h.prompts[0],
            "Prestamo P001 empleado E001 Intereses No Generados  MSP:F_Ult_Int 10.02.2027"
            " + MSP:Per_I 30 Mayor que CPR:F_Fin 15.02.2027 +  DiasExc# 0");
}

TEST(DiagnosticTest, ShowsTheFilledLoanFields) {
  MemoryHost& h = MemoryHost::current();
  ElapsedCase c = kNotGenerated;
  c.last_interest = {};
  c.per_i = 0;
  prepare(h, c);
  // Set after prepare, which lays down the typical loan date. With both loan fields empty, the
  // start becomes 10 February and Per_I the 28 days of the period; that reaches 10 March, past 28
  // February + 2. The text shows the filled values because they are written before the date test.
  set_date(h.msp.data(), msp::F_Prestamo, 2027, 2, 10);
  set_date(h.cpr.data(), cpr::F_Fin, 2027, 2, 28);  // 14 days from 10 February
  set_date(h.cpr.data(), cpr::F_Ini, 2027, 2, 1);
  set_real(h.tnm.data(), host::tnm::Dias_Periodo, 30);
  h.settings["MSPDEBUGINT"] = "S";
  elapsed();
  ASSERT_EQ(h.prompts.size(), 1u);
  EXPECT_EQ(h.prompts[0],
            "Prestamo P001 empleado E001 Intereses No Generados  MSP:F_Ult_Int 10.02.2027"
            " + MSP:Per_I 28 Mayor que CPR:F_Fin 28.02.2027 +  DiasExc# 2");
}

class LoanRecordWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_postings();
    typical_loan(h);
    h.settings["MSP:TpCalcInt"] = "D";
    // Both fields the method fills start empty, so a test that needs them set writes its own
    // values over these.
    set_blank_date(h.msp.data(), msp::F_Ult_Int);
    set_long(h.msp.data(), msp::Per_I, 0);
  }
  MemoryHost& h = MemoryHost::current();
};

TEST_F(LoanRecordWritesTest, EmptyStartAndPeriodAreFilledInTheCallersRecord) {
  // A second thread with the same empty loan fields, waiting while this
  // one runs.
  std::latch ready(1), ran(1);
  // A plain bool is enough: the other thread writes it before ending, and it is read only after
  // the join.
  bool other_unchanged = false;
  std::thread other([&] {
    MemoryHost& mine = MemoryHost::current();
    typical_loan(mine);
    set_blank_date(mine.msp.data(), msp::F_Ult_Int);
    set_long(mine.msp.data(), msp::Per_I, 0);
    const auto before = mine.msp;
    ready.count_down();
    ran.wait();
    other_unchanged = mine.msp == before;
  });
  // Waits for the other thread's copy, so that the run falls between its two looks at its own
  // record.
  ready.wait();
  run::run_loan(nullptr);
  // Must come before the join, or each thread would wait for the other forever. Leaving the test
  // before the join, as a failed ASSERT would, destroys a joinable thread and ends the process.
  ran.count_down();
  other.join();

  const host::MspView m(h.msp.data());
  EXPECT_EQ(m.F_Ult_Int(), m.F_Prestamo());
  EXPECT_EQ(m.F_Ult_Int(), days_from_civil(2026, 1, 10));
  EXPECT_EQ(m.Per_I(), 15);
  EXPECT_TRUE(other_unchanged);
  // 10 January 2026 to 15 March 2027 is 425 commercial days of interest.
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].concepto, "INT");
  EXPECT_EQ(rows[0].importe, 255);  // round(900 * 0.24 / 360 * 425)
  EXPECT_EQ(rows[1].concepto, "CAP");
  // The 425 days are 360 for the year, 60 for two months and 5 more. Interest of 255 leaves 245 of
  // the 500 installment for capital.
  EXPECT_EQ(rows[1].importe, 245);
}

TEST_F(LoanRecordWritesTest, FilledAlsoWhenInterestIsNotGenerated) {
  // 10 March + 15 days is 25 March, past the period end of 15 March, so the whole installment goes
  // to capital.
  set_date(h.msp.data(), msp::F_Prestamo, 2027, 3, 10);
  run::run_loan(nullptr);
  const host::MspView m(h.msp.data());
  EXPECT_EQ(m.F_Ult_Int(), days_from_civil(2027, 3, 10));
  EXPECT_EQ(m.Per_I(), 15);
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].concepto, "CAP");
  EXPECT_EQ(rows[0].importe, 500);
}

TEST_F(LoanRecordWritesTest, SetFieldsAreLeftAlone) {
  // 10 February + 30 days is 12 March, inside the period, so the date test lets interest through
  // and the record must still come out unchanged.
  set_date(h.msp.data(), msp::F_Ult_Int, 2027, 2, 10);
  set_long(h.msp.data(), msp::Per_I, 30);
  const auto before = h.msp;
  run::run_loan(nullptr);
  EXPECT_EQ(h.msp, before);
}

// Neither a last-interest date nor a loan date: nothing to count from, so
// no interest (counting from day 0 would charge two thousand years of it).
TEST_F(LoanRecordWritesTest, NoStartDateGeneratesNoInterest) {
  set_blank_date(h.msp.data(), msp::F_Prestamo);
  EventLog log;
  run::run_loan(&log);
  EXPECT_TRUE(log.saw(run::Event::kInterestNoStartDate));
  EXPECT_TRUE(h.prompts.empty());
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].concepto, "CAP");
  EXPECT_EQ(rows[0].importe, 500);
  // The blank loan date is copied into the blank start, which leaves 0. Per_I is filled all the
  // same, since that step comes before the test for a start date.
  EXPECT_EQ(host::MspView(h.msp.data()).F_Ult_Int(), 0);
  EXPECT_EQ(host::MspView(h.msp.data()).Per_I(), 15);
}

// A missing start date takes the same diagnostic path as a period that is too short, and the blank
// date prints as zeros.
TEST_F(LoanRecordWritesTest, NoStartDateShowsTheDiagnostic) {
  set_blank_date(h.msp.data(), msp::F_Prestamo);
  h.settings["MSPDEBUGINT"] = "S";
  run::run_loan(nullptr);
  ASSERT_EQ(h.prompts.size(), 1u);
  EXPECT_EQ(h.prompts[0],
            "Prestamo P001 empleado E001 Intereses No Generados  MSP:F_Ult_Int 00.00.0000"
            " + MSP:Per_I 15 Mayor que CPR:F_Fin 15.03.2027 +  DiasExc# 0");
  const auto rows = postings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].importe, 500);
}

}  // namespace
}  // namespace tervok::testing
