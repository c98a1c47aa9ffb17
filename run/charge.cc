// The amount-based charge: proportional to the loan amount, its rate and the
// days of the period, scaled by the payroll type. Not rounded.
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

namespace {

void compute_charge(RunState& s, const host::MspView& msp, const host::CmpView& cmp) {
  const host::TnmView tnm(host::record(DUNMAR_TNM));
  if (!(msp.Valor_Prestamo() > cmp.Tope_Prestamo())) {
    report(s, Event::kChargeBelowThreshold);
    return;
  }
  s.Dias = period_days();
  s.Saldo = loan_balance();
  if (s.Saldo <= 0) {
    report(s, Event::kChargeNoBalance);
    return;
  }
  // A zero divisor leaves the formula without a value: no charge.
  if (tnm.Divisor_Cargo() == 0) {
    report(s, Event::kChargeNoDivisor);
    return;
  }
  s.Cargo = ((((msp.Tasa_Cargo() / 100) * msp.Valor_Prestamo()) *
              static_cast<double>(s.Dias)) *
             tnm.Factor_Cargo()) /
            (tnm.Divisor_Cargo() * 1000);
  report(s, Event::kChargeComputed);
}

}  // namespace

void charge_step(RunState& s) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  s.Cargo = 0;
  if (is_blank(cmp.Cpt_Cargo())) {
    report(s, Event::kChargeNoConcept);
    return;
  }
  if (msp.Tasa_Cargo() <= 0) {
    report(s, Event::kChargeNoRate);
    return;
  }
  compute_charge(s, msp, cmp);
  if (s.Cargo > 0) post(s, cmp.Cpt_Cargo(), s.Cargo);
}

}  // namespace tervok::run
