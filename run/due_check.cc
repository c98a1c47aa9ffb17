// The payment-due check: is the loan's installment due in this period?
#include <string>

#include "common/day_number.h"
#include "common/rounding.h"
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

namespace {

// A real day number as a whole day, safe for any value.
int64_t whole_day(double day) { return int32_from_real_truncated(day); }

// The trace line is for support: it is written when the check got past the
// control tests (payment control on, periods of different length) and the
// "MSPDEBUGINT" setting reads "S", the same switch that shows the interest
// diagnostic. On the due path FPAGAR shows the last deduction plus the
// elapsed days.
void write_trace_line(RunState& s) {
  s.DebugInt.assign(host::setting("MSPDEBUGINT",
                                  "Visualizar Generacion de Intereses",
                                  "Numerica", "0"));
  if (!equals_upper_trimmed(s.DebugInt.view(), "S")) return;
  if (s.SePaga == 1) s.FPAGAR = s.F_Ult_Dscto + s.NVAAMO;
  const host::CprView cpr(host::record(DUNMAR_CPR));
  std::string line;
  line.reserve(200);
  line += " FPAGAR$ ";
  line += date_text_from_days(whole_day(s.FPAGAR));
  line += " FCTCTL$ ";
  line += date_text_from_days(whole_day(s.FCTCTL));
  line += " MSPF_Ult_Dscto$ ";
  line += date_text_from_days(whole_day(s.F_Ult_Dscto));
  line += " MSPAmortizacion$ ";
  line += decimal_text(s.Amortizacion);
  line += " NVAAMO$ ";
  line += decimal_text(s.NVAAMO);
  line += " CPR:F_Fin ";
  line += date_text_from_days(cpr.F_Fin());
  line += " DiasExc# ";
  line += decimal_text(s.DiasExc);
  line += " 0-No se paga, 1-si se paga ";
  line += s.SePaga == 1 ? "1" : "0";
  store_padded(host::record(DUNMAR_RRU) + host::rru::Linea.offset,
               host::rru::Linea.width, line);
  dunmar_rru_append();
  report(s, Event::kTraceWritten);
}

// Steps 4 to 11 of the check, once payment control applies.
void check_dates(RunState& s) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CprView cpr(host::record(DUNMAR_CPR));
  const int32_t stored_last = msp.F_Ult_Dscto();
  s.F_Ult_Dscto = stored_last;
  s.Amortizacion = msp.Amortizacion();
  if (s.F_Ult_Dscto <= 0) {
    s.F_Ult_Dscto = msp.F_Prestamo();
    report(s, Event::kDueFromLoanDate);
  }
  s.DiasExc = february_extra_days(cpr.F_Fin());
  s.FCTCTL = static_cast<double>(cpr.F_Fin()) + static_cast<double>(s.DiasExc);
  // The next due date counts from the stored last deduction, not from the
  // loan date that may stand in for it above.
  if (equals_upper_trimmed(msp.Tp_Calendario(), "J")) {
    s.FPAGAR = static_cast<double>(stored_last) + msp.Amortizacion();
  } else {
    s.FPAGAR = O_FCHCOMERCIAL(stored_last, msp.Amortizacion(), "+");
  }
  if (s.FCTCTL < s.FPAGAR) {
    s.SePaga = 0;
    report(s, Event::kNotDueByDate);
    return;
  }
  s.NVAAMO = s.FCTCTL - s.F_Ult_Dscto;
  if (s.Amortizacion > s.NVAAMO) {
    s.SePaga = 0;
    report(s, Event::kNotDueByDays);
  } else {
    report(s, Event::kDueByDays);
  }
}

}  // namespace

void check_payment_due(RunState& s) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::TnmView tnm(host::record(DUNMAR_TNM));
  s.SePaga = 1;
  if (tnm.Dias_Periodo() == static_cast<double>(msp.Amortizacion())) {
    report(s, Event::kDueSamePeriod);
    return;
  }
  if (!equals_upper_trimmed(s.CtlPag.view(), "S")) {
    report(s, Event::kDueControlOff);
    return;
  }
  check_dates(s);
  write_trace_line(s);
}

}  // namespace tervok::run
