// Period figures shared by several steps.
#include "common/day_number.h"
#include "common/rounding.h"
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

int64_t period_days() {
  const host::CprView cpr(host::record(DUNMAR_CPR));
  const host::TnmView tnm(host::record(DUNMAR_TNM));
  // Both ends count, so 1 to 15 March is 15 days.
  int64_t dias = int64_t{cpr.F_Fin()} - cpr.F_Ini() + 1;
  // A fractional cap is truncated: 15.5 against 16 days gives 15.
  if (tnm.Dias_Periodo() < static_cast<double>(dias)) {
    dias = int32_from_real_truncated(tnm.Dias_Periodo());
  }
  return dias;
}

double loan_balance() {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  // The host call takes C strings, so each field is copied with one extra byte for the terminator.
  const TerminatedText<host::msp::N_PRESTAMO.width + 1> loan(msp.N_PRESTAMO());
  const TerminatedText<host::cmp::Cpt_Capital.width + 1> capital_concept(cmp.Cpt_Capital());
  return host::balance(loan.c_str(), capital_concept.c_str());
}

int64_t february_extra_days(int64_t period_end) {
  if (period_end <= 0) return 0;
  const CivilDate end = civil_from_days(period_end);
  // 28 February gives 30 - 28 = 2, in a leap year too.
  return end.month == 2 && end.day >= 28 ? 30 - int64_t{end.day} : 0;
}

}  // namespace tervok::run
