#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/day_number.h"
#include "host/records.h"
#include "run/loan_run.h"
#include "run/testing/memory_host.h"

namespace tervok::testing {
namespace {

struct Date {
  int year = 0;  // 0: blank
  unsigned month = 0, day = 0;
};

double day_of(Date d) {
  return d.year == 0 ? 0 : static_cast<double>(days_from_civil(d.year, d.month, d.day));
}

struct DueCase {
  const char* name;
  double dias_periodo;
  int32_t amortizacion;
  const char* ctlpag;
  const char* calendario;
  Date last_deduction, loan, period_end;
  int se_paga;
  int64_t dias_exc;
  Date fctctl, fpagar;  // blank: 0
  double nvaamo;
  double fpagar_days = 0;  // added to fpagar (a due date counted from day 0)
};

// Failures name the case, not its bytes.
void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

// Sets up the calling thread's records for `c`.
void prepare(MemoryHost& h, const DueCase& c) {
  using namespace host;
  typical_loan(h);
  set_real(h.tnm.data(), tnm::Dias_Periodo, c.dias_periodo);
  set_long(h.msp.data(), msp::Amortizacion, c.amortizacion);
  set_text(h.msp.data(), msp::Tp_Calendario, c.calendario);
  auto put = [](unsigned char* r, const FieldDef& f, Date d) {
    if (d.year == 0) {
      set_blank_date(r, f);
    } else {
      set_date(r, f, d.year, d.month, d.day);
    }
  };
  put(h.msp.data(), msp::F_Ult_Dscto, c.last_deduction);
  put(h.msp.data(), msp::F_Prestamo, c.loan);
  put(h.cpr.data(), cpr::F_Fin, c.period_end);
  Date start = c.period_end;
  start.day = start.day > 15 ? 16 : 1;
  put(h.cpr.data(), cpr::F_Ini, start);
}

// Runs the check with CtlPag as the control settings would have left it.
run::RunState check(const DueCase& c) {
  run::RunState s;
  s.CtlPag.assign(c.ctlpag);
  run::check_payment_due(s);
  return s;
}

class DueCheckTest : public ::testing::TestWithParam<DueCase> {
 protected:
  MemoryHost& h = MemoryHost::current();
};

TEST_P(DueCheckTest, Decides) {
  const DueCase& c = GetParam();
  prepare(h, c);
  const run::RunState s = check(c);
  EXPECT_EQ(s.SePaga, c.se_paga);
  EXPECT_EQ(s.DiasExc, c.dias_exc);
  EXPECT_EQ(s.FCTCTL, day_of(c.fctctl));
  EXPECT_EQ(s.FPAGAR, day_of(c.fpagar) + c.fpagar_days);
  EXPECT_EQ(s.NVAAMO, c.nvaamo);
  EXPECT_TRUE(h.trace_lines.empty());  // "MSPDEBUGINT" is "0"
}

const DueCase kCases[] = {
    // Stops at step 2 or 3: due, whatever the dates; nothing else is set.
    {"SamePeriodLength", 15.0, 15, "S", "J", {2027, 3, 10}, {2027, 3, 1}, {2027, 2, 28},
     1, 0, {}, {}, 0},
    {"ControlOff", 15.0, 30, "No", "J", {2027, 3, 10}, {2027, 3, 1}, {2027, 2, 28},
     1, 0, {}, {}, 0},
    {"ControlNeitherSNorS", 15.0, 30, "SI", "J", {2027, 3, 10}, {2027, 3, 1}, {2027, 2, 28},
     1, 0, {}, {}, 0},
    // A monthly installment on a fortnightly payroll, calendar days.
    {"FirstHalfOfFebruaryNotDue", 15.0, 30, "S", "J", {2027, 1, 31}, {2026, 1, 10},
     {2027, 2, 15}, 0, 0, {2027, 2, 15}, {2027, 3, 2}, 0},
    {"SecondHalfOfFebruaryDue", 15.0, 30, "S", "J", {2027, 1, 31}, {2026, 1, 10},
     {2027, 2, 28}, 1, 2, {2027, 3, 2}, {2027, 3, 2}, 30},
    {"ControlLowerCaseWithBlanks", 15.0, 30, "s  ", "J", {2027, 1, 31}, {2026, 1, 10},
     {2027, 2, 28}, 1, 2, {2027, 3, 2}, {2027, 3, 2}, 30},
    {"LeapYearTwentyNinthFebruary", 15.0, 30, "S", "J", {2024, 1, 30}, {2023, 1, 10},
     {2024, 2, 29}, 1, 1, {2024, 3, 1}, {2024, 2, 29}, 31},
    {"TwentySeventhFebruary", 15.0, 30, "S", "J", {2027, 1, 28}, {2026, 1, 10},
     {2027, 2, 27}, 1, 0, {2027, 2, 27}, {2027, 2, 27}, 30},
    // No deduction yet: the due date counts from day 0, the days from the
    // loan date.
    {"NoDeductionYetDue", 15.0, 30, "S", "J", {}, {2027, 1, 31}, {2027, 2, 28},
     1, 2, {2027, 3, 2}, {}, 30, 30},
    {"NoDeductionYetLoanTooRecent", 15.0, 30, "S", "J", {}, {2027, 2, 10}, {2027, 2, 28},
     0, 2, {2027, 3, 2}, {}, 20, 30},
    // "j" is calendar days here; the commercial date of the same loan is
    // one day later and misses the period.
    {"LowerCaseJIsCalendar", 15.0, 30, "S", "j", {2027, 1, 15}, {2026, 1, 10},
     {2027, 2, 14}, 1, 0, {2027, 2, 14}, {2027, 2, 14}, 30},
    {"CommercialMissesPeriod", 15.0, 30, "S", "C", {2027, 1, 15}, {2026, 1, 10},
     {2027, 2, 14}, 0, 0, {2027, 2, 14}, {2027, 2, 15}, 0},
    {"CommercialThirtyFirstOfJanuary", 15.0, 30, "S", "C", {2027, 1, 31}, {2026, 1, 10},
     {2027, 2, 28}, 1, 2, {2027, 3, 2}, {2027, 2, 28}, 30},
    {"CommercialDueDateButTooFewDays", 15.0, 30, "S", "C", {2027, 2, 28}, {2026, 1, 10},
     {2027, 3, 28}, 0, 0, {2027, 3, 28}, {2027, 3, 28}, 28},
    {"CommercialNoDeductionYet", 15.0, 30, "S", "", {}, {2027, 1, 31}, {2027, 2, 28},
     1, 2, {2027, 3, 2}, {}, 30, 30},
};

INSTANTIATE_TEST_SUITE_P(Cases, DueCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DueCheckCallsTest, CommercialDateFromTheStoredLastDeduction) {
  MemoryHost& h = MemoryHost::current();
  prepare(h, kCases[14]);  // blank last deduction, loan date 31 January
  check(kCases[14]);
  ASSERT_EQ(h.commercial_calls.size(), 1u);
  EXPECT_EQ(h.commercial_calls[0].day, 0);
  EXPECT_EQ(h.commercial_calls[0].days, 30);
  EXPECT_EQ(h.commercial_calls[0].direction, "+");
}

// ---- the trace line ----

std::string padded_line(std::string line) {
  line.resize(host::rru::Linea.width, ' ');
  return line;
}

const DueCase& kCommercialDue = kCases[12];
const DueCase& kNotDue = kCases[3];
const DueCase& kControlOff = kCases[1];

TEST(TraceLineTest, DuePathShowsLastDeductionPlusElapsedDays) {
  MemoryHost& h = MemoryHost::current();
  prepare(h, kCommercialDue);
  h.settings["MSPDEBUGINT"] = "S";
  const run::RunState s = check(kCommercialDue);
  EXPECT_EQ(s.SePaga, 1);
  // The commercial due date was 28 February; the line shows 31 January
  // plus the 30 elapsed days.
  ASSERT_EQ(h.trace_lines.size(), 1u);
  EXPECT_EQ(h.trace_lines[0],
            padded_line(" FPAGAR$ 02.03.2027 FCTCTL$ 02.03.2027 MSPF_Ult_Dscto$ 31.01.2027"
                        " MSPAmortizacion$ 30 NVAAMO$ 30 CPR:F_Fin 28.02.2027 DiasExc# 2"
                        " 0-No se paga, 1-si se paga 1"));
  ASSERT_EQ(h.setting_calls.size(), 1u);
  EXPECT_EQ(h.setting_calls[0].name, "MSPDEBUGINT");
  EXPECT_EQ(h.setting_calls[0].flag, 0u);
  EXPECT_EQ(h.setting_calls[0].description, "Visualizar Generacion de Intereses");
  EXPECT_EQ(h.setting_calls[0].type, "Numerica");
  EXPECT_EQ(h.setting_calls[0].default_value, "0");
}

TEST(TraceLineTest, NotDuePathShowsTheDueDate) {
  MemoryHost& h = MemoryHost::current();
  prepare(h, kNotDue);
  h.settings["MSPDEBUGINT"] = "s";
  check(kNotDue);
  ASSERT_EQ(h.trace_lines.size(), 1u);
  EXPECT_EQ(h.trace_lines[0],
            padded_line(" FPAGAR$ 02.03.2027 FCTCTL$ 15.02.2027 MSPF_Ult_Dscto$ 31.01.2027"
                        " MSPAmortizacion$ 30 NVAAMO$ 0 CPR:F_Fin 15.02.2027 DiasExc# 0"
                        " 0-No se paga, 1-si se paga 0"));
}

TEST(TraceLineTest, WrittenOnlyPastTheControlTestsAndWhenSwitchedOn) {
  MemoryHost& h = MemoryHost::current();
  for (const char* value : {"0", "N", " S", "SS"}) {
    prepare(h, kCommercialDue);
    h.settings["MSPDEBUGINT"] = value;
    check(kCommercialDue);
    EXPECT_TRUE(h.trace_lines.empty()) << value;
  }
  prepare(h, kCommercialDue);  // the setting's default "0"
  check(kCommercialDue);
  EXPECT_TRUE(h.trace_lines.empty());

  // Stopped at the control tests: no line, and the setting is not read.
  for (const DueCase* c : {&kCases[0], &kControlOff}) {
    prepare(h, *c);
    h.settings["MSPDEBUGINT"] = "S";
    check(*c);
    EXPECT_TRUE(h.trace_lines.empty()) << c->name;
    EXPECT_TRUE(h.setting_calls.empty()) << c->name;
  }
}

}  // namespace
}  // namespace tervok::testing
