// Interest by elapsed days: from the date interest was last generated to the
// end of the period, once a whole interest period has passed.
#include <string>

#include "common/day_number.h"
#include "common/rounding.h"
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

namespace {

// The diagnostic shown when interest is not generated and "MSPDEBUGINT"
// reads "S".
std::string not_generated_text(const RunState& s, const host::MspView& msp,
                               int32_t period_end) {
  std::string text;
  text.reserve(200);
  text += "Prestamo ";
  text += trim_right(msp.N_PRESTAMO());
  text += " empleado ";
  text += trim_right(msp.EMPLEADO());
  text += " Intereses No Generados ";
  text += " MSP:F_Ult_Int ";
  text += date_text_from_days(msp.F_Ult_Int());
  text += " + MSP:Per_I ";
  text += decimal_text(int64_t{msp.Per_I()});
  text += " Mayor que CPR:F_Fin ";
  text += date_text_from_days(period_end);
  text += " +  DiasExc# ";
  text += decimal_text(s.DiasExc);
  return text;
}

void interest_not_generated(RunState& s, const host::MspView& msp,
                            int32_t period_end) {
  s.DebugInt.assign(host::setting("MSPDEBUGINT",
                                  "Visualizar Generacion de Intereses",
                                  "Numerica", "0"));
  report(s, Event::kDiagnosticSetting);
  if (equals_upper_trimmed(s.DebugInt.view(), "S")) {
    dunmar_stop(not_generated_text(s, msp, period_end).c_str());
    report(s, Event::kDiagnosticShown);
  }
}

}  // namespace

void elapsed_days_interest(RunState& s) {
  host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  const host::CprView cpr(host::record(DUNMAR_CPR));
  s.Dias = period_days();
  if (msp.F_Ult_Int() <= 0) {
    msp.set_F_Ult_Int(msp.F_Prestamo());
    report(s, Event::kLoanStartFilled);
  }
  if (msp.Per_I() == 0) {
    msp.set_Per_I(int32_from_real_truncated(static_cast<double>(s.Dias)));
    report(s, Event::kInterestPeriodFilled);
  }
  s.Saldo_Bruto = loan_balance();
  s.Saldo = round_whole(s.Saldo_Bruto - cmp.Ajuste_Saldo());
  const int32_t period_end = cpr.F_Fin();
  s.DiasExc = february_extra_days(period_end);

  const int64_t start = msp.F_Ult_Int();
  // With neither a last-interest date nor a loan date there is no day to
  // count from: counting from day 0 would charge millennia of interest.
  if (start <= 0) {
    report(s, Event::kInterestNoStartDate);
    interest_not_generated(s, msp, period_end);
    return;
  }
  if (start + msp.Per_I() > int64_t{period_end} + s.DiasExc) {
    report(s, Event::kInterestNotGenerated);
    interest_not_generated(s, msp, period_end);
    return;
  }

  const int64_t last_counted = int64_t{cpr.F_Ini()} + s.Dias - 1;
  s.F_Hasta = period_end;
  if (static_cast<double>(last_counted) < s.F_Hasta) {
    s.F_Hasta = static_cast<double>(last_counted);
  }
  s.Dias_Int = s.F_Hasta - static_cast<double>(start);
  if (equals_trimmed(msp.Tp_Calendario(), "J")) {
    s.Base_Anual = static_cast<double>(days_in_year(civil_from_days(period_end).year));
  } else {
    // Commercial 30/360: whole months of 30 days, day 31 and the end of
    // February taken as they are.
    s.Base_Anual = 360;
    const CivilDate to = civil_from_days(static_cast<int64_t>(s.F_Hasta));
    const CivilDate from = civil_from_days(start);
    s.Dias_Int = static_cast<double>((to.year - from.year) * 360 +
                                     (int64_t{to.month} - from.month) * 30 +
                                     (int64_t{to.day} - from.day));
  }
  s.Factor_Int = ((msp.Tasa_Interes() / 100) / s.Base_Anual) * s.Dias_Int;
  if (equals_trimmed(msp.Tp_Interes(), "V")) {
    const double before = s.Saldo;
    s.Saldo = s.Saldo - s.Cuota;
    report(s, Event::kBalanceLessInstallment, before);
  }
  s.Interes = round_whole(s.Saldo * s.Factor_Int);
  if (!(s.Interes > 0)) s.Interes = 0;
  report(s, Event::kInterestComputed, s.Saldo_Bruto);
}

}  // namespace tervok::run
