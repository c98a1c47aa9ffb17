// The interest step and the period method.
#include "common/day_number.h"
#include "common/rounding.h"
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

// Both refusals come before the setting and the balance are read, and leave Interes at its
// starting zero.
void interest_step(RunState& s) {
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  const host::MspView msp(host::record(DUNMAR_MSP));
  if (is_blank(cmp.Cpt_Interes())) {
    report(s, Event::kInterestNoConcept);
    return;
  }
  if (!equals_trimmed(msp.Tp_Interes(), "A") &&
      !equals_trimmed(msp.Tp_Interes(), "V")) {
    report(s, Event::kInterestNoMode);
    return;
  }
  s.TpCalcInt.assign(host::setting(
      "MSP:TpCalcInt", "Tipo de Calculo De Interses N-Normal , D-Dias",
      "Afanumerica", "N"));
  // Any other value, such as "D", "ND" or one with a leading blank, selects the elapsed-days
  // method.
  if (equals_upper_trimmed(s.TpCalcInt.view(), "N")) {
    report(s, Event::kInterestPeriodMethod);
    period_interest(s);
  } else {
    report(s, Event::kInterestElapsedMethod);
    elapsed_days_interest(s);
  }
  // Mode "V" can bring Interes down to 0 or below, which posts nothing.
  if (s.Interes > 0) post(s, cmp.Cpt_Interes(), s.Interes);
}

void period_interest(RunState& s) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  const host::CprView cpr(host::record(DUNMAR_CPR));
  s.Dias = period_days();
  s.Dias_Int = static_cast<double>(s.Dias);
  const double balance = loan_balance();
  s.Saldo = balance;
  s.Saldo = round_whole(s.Saldo - cmp.Ajuste_Saldo());
  s.Base_Anual = equals_trimmed(msp.Tp_Calendario(), "J")
                     ? static_cast<double>(days_in_year(civil_from_days(cpr.F_Fin()).year))
                     : 360.0;
  s.Factor_Int = ((msp.Tasa_Interes() / 100) / s.Base_Anual) * s.Dias_Int;
  s.Interes = round_whole(s.Saldo * s.Factor_Int);
  // Written this way round so that a NaN becomes 0 as well.
  if (!(s.Interes > 0)) s.Interes = 0;
  report(s, Event::kInterestComputed, balance);
  // Has to precede the mode "V" correction, which works on the lowered Cuota: with 100 left and 1
  // of interest, 500 becomes 101.
  if (s.Saldo + s.Interes < s.Cuota) {
    const double before = s.Cuota;
    s.Cuota = s.Saldo + s.Interes;
    report(s, Event::kInstallmentLowered, before);
  }
  if (equals_trimmed(msp.Tp_Interes(), "V") && s.Cuota > 0) {
    const double before = s.Interes;
    // Takes off the interest on the capital part: for 900 at factor 0.01, 9 - round((500 - 9) *
    // 0.01) = 9 - 5 = 4.
    s.Interes = s.Interes - round_whole((s.Cuota - s.Interes) * s.Factor_Int);
    report(s, Event::kInterestModeV, before);
  }
}

}  // namespace tervok::run
