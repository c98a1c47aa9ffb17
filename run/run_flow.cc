// The run flow: the run state's start values, the payment-control settings,
// the order of the steps.
#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

// Reads "Msp:CtlPag" and "Msp:VerificaPag" for the capital capital_concept; turning
// on payment verification turns on payment control.
void read_control_settings(RunState& s) {
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  const TerminatedText<host::cmp::Cpt_Capital.width + 1> capital_concept(cmp.Cpt_Capital());
  s.CtlPag.assign(host::concept_setting(capital_concept.c_str(), "Msp:CtlPag"));
  s.VerificaPag.assign(host::concept_setting(capital_concept.c_str(), "Msp:VerificaPag"));
  if (equals_upper_trimmed(s.VerificaPag.view(), "S")) s.CtlPag.assign("S");
  report(s, Event::kControlSettings);
}

namespace {

bool records_present() {
  for (int r = DUNMAR_MSP; r <= DUNMAR_RRU; ++r) {
    if (dunmar_record(r) == nullptr) return false;
  }
  return dunmar_tab_n_entry() != nullptr;
}

void run_steps(RunObserver* observer) {
  // A host that hands out no record has nothing to run on.
  if (!records_present()) return;
  RunState s;
  s.observer = observer;
  s.Cuota = host::MspView(host::record(DUNMAR_MSP)).Cuota();
  s.Interes = 0;
  read_control_settings(s);
  check_payment_due(s);
  if (s.SePaga != 1) return;
  interest_step(s);
  const double installment = s.Cuota;
  s.Cuota = s.Cuota - s.Interes;
  report(s, Event::kInstallmentLessInterest, installment);
  capital_step(s);
  charge_step(s);
}

}  // namespace

void run_loan(RunObserver* observer) noexcept {
  // The run has no error result and the host's call has no way to take an
  // exception: whatever goes wrong inside (an allocation failing, say) ends
  // this run quietly, with the rows posted so far.
  try {
    run_steps(observer);
  } catch (...) {
  }
}

}  // namespace tervok::run
