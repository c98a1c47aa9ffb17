#include "runner/explain/observer.h"

#include "common/day_number.h"
#include "common/rounding.h"
#include "common/text.h"
#include "host/records.h"
#include "host/services.h"
#include "runner/explain/stored.h"
#include "runner/store/money.h"

namespace tervok::runner {

namespace {

using run::Event;

// The day of a day number held in a real.
Day day_of(double day) { return {int32_from_real_truncated(day)}; }
// Zero and negative numbers are kept as they are; it is iso_date() that later writes them as null.
Day day(int64_t n) { return {n}; }

// Makes a copy, so the fact does not depend on the buffer behind the view. Only the right end is
// trimmed: leading blanks stay part of the code.
std::string text_of(std::string_view field) { return std::string(trim_right(field)); }

}  // namespace

// Sets only the period's code; its dates and day counts are filled in by kControlSettings.
Explainer::Explainer(std::string period) { facts_.period.codigo = std::move(period); }

void Explainer::on_event(const run::RunState& s, Event event, double figure) {
  // Nothing may leave the observer: an exception would end the run early
  // and change what it posts.
  try {
    handle(s, event, figure);
  } catch (...) {
    // The flag is only cleared, never set again, so one failed recording marks the whole
    // explanation even though later events are still recorded.
    facts_.complete = false;
  }
}

// The records of the loan being run, as the handlers read them.
struct Explainer::Records {
  host::MspView msp;
  host::CmpView cmp;
  host::CprView cpr;
  host::TnmView tnm;
};

void Explainer::handle(const run::RunState& s, Event event, double figure) {
  const Records r{host::MspView(host::record(DUNMAR_MSP)),
                  host::CmpView(host::record(DUNMAR_CMP)),
                  host::CprView(host::record(DUNMAR_CPR)),
                  host::TnmView(host::record(DUNMAR_TNM))};
  // Every event has its case and there is no default: an event added to
  // the run without a handler here does not compile (-Werror=switch).
  switch (event) {
    case Event::kControlSettings: return control_settings(s, r);
    case Event::kDueSamePeriod:
    case Event::kDueControlOff: return due_without_dates(event, r);
    case Event::kDueFromLoanDate: return due_from_loan_date();
    case Event::kNotDueByDate:
    case Event::kNotDueByDays:
    case Event::kDueByDays: return due_by_dates(s, event, r);
    case Event::kTraceWritten: return trace_written();
    case Event::kInterestNoConcept:
    case Event::kInterestNoMode: return interest_skipped(event, r);
    case Event::kInterestPeriodMethod:
    case Event::kInterestElapsedMethod: return interest_method(s, event, r);
    case Event::kLoanStartFilled: return loan_start_filled();
    case Event::kInterestPeriodFilled: return interest_period_filled();
    case Event::kInterestNoStartDate:
    case Event::kInterestNotGenerated: return interest_not_generated(s, event, r);
    case Event::kDiagnosticSetting: return diagnostic_setting(s);
    case Event::kDiagnosticShown: return diagnostic_shown();
    case Event::kBalanceLessInstallment: return balance_less_installment(s, figure);
    case Event::kInterestComputed: return interest_computed(s, figure, r);
    case Event::kInstallmentLowered: return installment_lowered(s, figure);
    case Event::kInterestModeV: return interest_mode_v(s, figure);
    case Event::kInstallmentLessInterest: return installment_less_interest(s, figure);
    case Event::kCapitalCappedByBalance: return capital_capped_by_balance(s, figure);
    case Event::kCapitalNoConcept: return capital_no_concept(s, r);
    case Event::kLedgerStatement: return ledger_statement(s, r);
    case Event::kLedgerFailed: return ledger_failed();
    case Event::kCapitalCappedByPending: return capital_capped_by_pending(s, figure);
    case Event::kCapitalNotPositive: return capital_not_positive(s);
    case Event::kChargeNoConcept:
    case Event::kChargeNoRate:
    case Event::kChargeBelowThreshold:
    case Event::kChargeNoBalance:
    case Event::kChargeNoDivisor:
    case Event::kChargeComputed: return charge_decided(s, event, r);
  }
}

InterestFacts& Explainer::interest_facts() {
  return facts_.interest ? *facts_.interest : facts_.interest.emplace();
}

DueFacts& Explainer::due_facts() { return facts_.due ? *facts_.due : facts_.due.emplace(); }

CapitalFacts& Explainer::capital_facts() {
  return facts_.capital ? *facts_.capital : facts_.capital.emplace();
}

// ---- payment control ----

// The loan, the period and the control settings, as the run starts.
void Explainer::control_settings(const run::RunState& s, const Records& r) {
  facts_.loan.n_prestamo = text_of(r.msp.N_PRESTAMO());
  facts_.loan.empleado = text_of(r.msp.EMPLEADO());
  facts_.loan.cuota = s.Cuota;
  PeriodFacts& period = facts_.period;
  period.f_ini = day(r.cpr.F_Ini());
  period.f_fin = day(r.cpr.F_Fin());
  period.dias_periodo = r.tnm.Dias_Periodo();
  period.days = static_cast<double>(int64_t{r.cpr.F_Fin()} - r.cpr.F_Ini() + 1);
  ControlFacts& control = facts_.control.emplace();
  control.cpt_capital = text_of(r.cmp.Cpt_Capital());
  control.ctl_pag = std::string(s.CtlPag.view());
  control.verifica_pag = std::string(s.VerificaPag.view());
  control.verification_turns_on = equals_upper_trimmed(s.VerificaPag.view(), "S");
  control.on = equals_upper_trimmed(s.CtlPag.view(), "S");
}

// ---- due check ----

// Due with no dates compared: the same period, or payment control off.
void Explainer::due_without_dates(Event event, const Records& r) {
  DueFacts& due = due_facts();
  due.due = true;
  due.decision =
      event == Event::kDueSamePeriod ? DueDecision::kSamePeriod : DueDecision::kControlOff;
  due.dias_periodo = r.tnm.Dias_Periodo();
  due.amortizacion = static_cast<double>(r.msp.Amortizacion());
}

// The last deduction was blank: the loan date stands in.
void Explainer::due_from_loan_date() {
  due_facts().f_ult_dscto_from = LastDeductionFrom::kLoanDate;
}

// Due or not by the dates and the elapsed days, with every figure compared.
void Explainer::due_by_dates(const run::RunState& s, Event event, const Records& r) {
  DueFacts& due = due_facts();
  due.due = event == Event::kDueByDays;
  due.decision = event == Event::kNotDueByDate   ? DueDecision::kNotDueByDate
                 : event == Event::kNotDueByDays ? DueDecision::kNotDueByDays
                                                 : DueDecision::kDueByDays;
  due.dias_periodo = r.tnm.Dias_Periodo();
  due.amortizacion = s.Amortizacion;
  due.f_ult_dscto_stored = day(r.msp.F_Ult_Dscto());
  if (!due.f_ult_dscto_from) due.f_ult_dscto_from = LastDeductionFrom::kStored;
  due.f_ult_dscto = day_of(s.F_Ult_Dscto);
  due.f_fin = day(r.cpr.F_Fin());
  due.dias_exc = static_cast<double>(s.DiasExc);
  due.fctctl = day_of(s.FCTCTL);
  due.tp_calendario = text_of(r.msp.Tp_Calendario());
  due.fpagar_by = equals_upper_trimmed(r.msp.Tp_Calendario(), "J") ? Reckoning::kCalendar
                                                                   : Reckoning::kCommercial;
  due.fpagar = day_of(s.FPAGAR);
  if (event != Event::kNotDueByDate) due.nvaamo = s.NVAAMO;
}

void Explainer::trace_written() { due_facts().trace_written = true; }

// ---- interest ----

// No interest: a blank interest concept, or a mode neither "A" nor "V".
void Explainer::interest_skipped(Event event, const Records& r) {
  step_ = Step::kInterest;
  InterestFacts& interest = interest_facts();
  interest.ran = false;
  interest.reason = event == Event::kInterestNoConcept ? InterestSkipped::kNoConcept
                                                       : InterestSkipped::kNoMode;
  interest.cpt_interes = text_of(r.cmp.Cpt_Interes());
  interest.tp_interes = text_of(r.msp.Tp_Interes());
}

// The interest runs, by the period or by the elapsed days.
void Explainer::interest_method(const run::RunState& s, Event event, const Records& r) {
  step_ = Step::kInterest;
  InterestFacts& interest = interest_facts();
  interest.ran = true;
  interest.cpt_interes = text_of(r.cmp.Cpt_Interes());
  interest.tp_interes = text_of(r.msp.Tp_Interes());
  interest.tp_calc_int = std::string(s.TpCalcInt.view());
  interest.method = event == Event::kInterestPeriodMethod ? InterestMethod::kPeriod
                                                          : InterestMethod::kElapsedDays;
}

void Explainer::loan_start_filled() { interest_facts().f_ult_int_filled = true; }

void Explainer::interest_period_filled() { interest_facts().per_i_filled = true; }

// No interest generated: no start date, or a whole interest period not
// passed; the figures that decided it.
void Explainer::interest_not_generated(const run::RunState& s, Event event, const Records& r) {
  InterestFacts& interest = interest_facts();
  interest.dias = static_cast<double>(s.Dias);
  interest.f_ult_int = day(r.msp.F_Ult_Int());
  interest.per_i = static_cast<double>(r.msp.Per_I());
  interest.saldo_bruto = s.Saldo_Bruto;
  interest.ajuste_saldo = r.cmp.Ajuste_Saldo();
  interest.saldo = s.Saldo;
  interest.generated = false;
  NotGeneratedFacts& why = interest.not_generated.emplace();
  why.reason = event == Event::kInterestNoStartDate ? NotGeneratedReason::kNoStartDate
                                                    : NotGeneratedReason::kPeriodNotPassed;
  why.f_ult_int = day(r.msp.F_Ult_Int());
  why.per_i = static_cast<double>(r.msp.Per_I());
  why.f_ult_int_plus_per_i = day(int64_t{r.msp.F_Ult_Int()} + r.msp.Per_I());
  why.f_fin = day(r.cpr.F_Fin());
  why.dias_exc = static_cast<double>(s.DiasExc);
  why.f_fin_plus_dias_exc = day(int64_t{r.cpr.F_Fin()} + s.DiasExc);
}

void Explainer::diagnostic_setting(const run::RunState& s) {
  InterestFacts& interest = interest_facts();
  if (interest.not_generated) {
    interest.not_generated->mspdebugint = text_of(s.DebugInt.view());
    interest.not_generated->diagnostic_shown = false;
  }
}

void Explainer::diagnostic_shown() {
  InterestFacts& interest = interest_facts();
  if (interest.not_generated) interest.not_generated->diagnostic_shown = true;
}

// Mode "V": the balance lowered by the installment; `figure` the balance
// before.
void Explainer::balance_less_installment(const run::RunState& s, double figure) {
  InterestFacts& interest = interest_facts();
  interest.saldo = figure;
  interest.saldo_less_cuota = BalanceLessInstallment{s.Cuota, s.Saldo};
}

// The interest computed; `figure` the balance before its adjustment.
void Explainer::interest_computed(const run::RunState& s, double figure, const Records& r) {
  InterestFacts& interest = interest_facts();
  // The mode "V" balance, when lowered, was recorded before.
  const bool balance_known = interest.saldo_less_cuota.has_value();
  interest.dias = static_cast<double>(s.Dias);
  interest.saldo_bruto = figure;
  interest.ajuste_saldo = r.cmp.Ajuste_Saldo();
  if (!balance_known) interest.saldo = s.Saldo;
  if (interest.method == InterestMethod::kElapsedDays) {
    interest.f_ult_int = day(r.msp.F_Ult_Int());
    interest.per_i = static_cast<double>(r.msp.Per_I());
    interest.generated = true;
    interest.f_ult_int_plus_per_i = day(int64_t{r.msp.F_Ult_Int()} + r.msp.Per_I());
    interest.f_fin = day(r.cpr.F_Fin());
    interest.dias_exc = static_cast<double>(s.DiasExc);
    interest.f_fin_plus_dias_exc = day(int64_t{r.cpr.F_Fin()} + s.DiasExc);
    interest.f_hasta = day_of(s.F_Hasta);
    interest.dias_int_by = equals_trimmed(r.msp.Tp_Calendario(), "J") ? Reckoning::kCalendar
                                                                      : Reckoning::kCommercial;
  }
  interest.dias_int = s.Dias_Int;
  interest.tp_calendario = text_of(r.msp.Tp_Calendario());
  interest.base_anual = s.Base_Anual;
  interest.tasa_interes = r.msp.Tasa_Interes();
  interest.factor_int = s.Factor_Int;
  interest.interes = s.Interes;
}

// The installment lowered to the balance and the interest; `figure` the
// installment before.
void Explainer::installment_lowered(const run::RunState& s, double figure) {
  interest_facts().cuota_lowered = Change{figure, s.Cuota};
}

// The mode "V" correction; `figure` the interest before it.
void Explainer::interest_mode_v(const run::RunState& s, double figure) {
  interest_facts().mode_v = ModeVFacts{s.Cuota, figure, s.Interes};
}

// ---- capital ----

// The capital step takes the interest off the installment (`figure`, the
// installment before): the interest as it ends is known from here.
void Explainer::installment_less_interest(const run::RunState& s, double figure) {
  interest_facts().interes_final = s.Interes;
  step_ = Step::kCapital;
  CapitalFacts& capital = capital_facts();
  capital.installment = figure;
  capital.interes = s.Interes;
  capital.cuota_in = s.Cuota;
}

// The installment capped by the balance; `figure` the installment before.
void Explainer::capital_capped_by_balance(const run::RunState& s, double figure) {
  CapitalFacts& capital = capital_facts();
  capital.saldo = s.Saldo;
  capital.capped_by_balance = Change{figure, s.Cuota};
}

void Explainer::capital_no_concept(const run::RunState& s, const Records& r) {
  CapitalFacts& capital = capital_facts();
  capital.saldo = s.Saldo;
  capital.cpt_capital = text_of(r.cmp.Cpt_Capital());
  capital.no_concept = true;
  capital.cuota = s.Cuota;
}

// The ledger's statement submitted: the rows that follow are its.
void Explainer::ledger_statement(const run::RunState& s, const Records& r) {
  CapitalFacts& capital = capital_facts();
  capital.saldo = s.Saldo;
  capital.cpt_capital = text_of(r.cmp.Cpt_Capital());
  capital.sentencia = std::string(s.Sentencia.view());
  capital.cuota_for_pending = s.Cuota;
  capital.ledger.clear();
  ledger_read_ = true;
  pending_room_cuota_ = s.Cuota;
}

// The statement failed: the host's error texts, as the run prompted them.
void Explainer::ledger_failed() {
  capital_facts().statement_failed =
      StatementFailure{std::string(host::text_or_empty(dunmar_lib_error())),
                       std::string(host::text_or_empty(dunmar_lib_backend_error()))};
}

// The installment lowered to the balance less the pending total; `figure`
// the installment before.
void Explainer::capital_capped_by_pending(const run::RunState& s, double figure) {
  CapitalFacts& capital = capital_facts();
  settle_pending(s);
  capital.capped_by_pending = Change{figure, s.Cuota};
}

void Explainer::capital_not_positive(const run::RunState& s) {
  CapitalFacts& capital = capital_facts();
  settle_pending(s);
  capital.cuota = s.Cuota;
  capital.not_positive = true;
}

// ---- charge ----

// The charge's decision: each test it passed adds the figures of the next,
// up to the one that stopped it (or the charge computed).
void Explainer::charge_decided(const run::RunState& s, Event event, const Records& r) {
  step_ = Step::kCharge;
  ChargeFacts& charge = facts_.charge ? *facts_.charge : facts_.charge.emplace();
  charge.cpt_cargo = text_of(r.cmp.Cpt_Cargo());
  charge.decision = ChargeDecision::kNoConcept;
  if (event == Event::kChargeNoConcept) return;
  charge.tasa_cargo = r.msp.Tasa_Cargo();
  charge.decision = ChargeDecision::kNoRate;
  if (event == Event::kChargeNoRate) return;
  charge.valor_prestamo = r.msp.Valor_Prestamo();
  charge.tope_prestamo = r.cmp.Tope_Prestamo();
  charge.decision = ChargeDecision::kBelowThreshold;
  if (event == Event::kChargeBelowThreshold) return;
  charge.dias = static_cast<double>(s.Dias);
  charge.saldo = s.Saldo;
  charge.decision = ChargeDecision::kNoBalance;
  if (event == Event::kChargeNoBalance) return;
  charge.factor_cargo = r.tnm.Factor_Cargo();
  charge.divisor_cargo = r.tnm.Divisor_Cargo();
  charge.decision = ChargeDecision::kNoDivisor;
  if (event == Event::kChargeNoDivisor) return;
  charge.decision = ChargeDecision::kComputed;
  charge.cargo = s.Cargo;
}

void Explainer::settle_pending(const run::RunState& s) {
  CapitalFacts& capital = capital_facts();
  if (!capital.pendiente && ledger_read_) {
    capital.pendiente = s.Pendiente;
    capital.room = s.Saldo - pending_room_cuota_;
  }
}

void Explainer::on_ledger_row(const run::RunState& s, double valor, double valor_excluido,
                              std::string_view referencia, run::LedgerVerdict verdict) {
  try {
    CapitalFacts& capital = capital_facts();
    ledger_read_ = true;
    // A loan's ledger seldom holds more rows than this: one allocation
    // instead of one per doubling.
    if (capital.ledger.capacity() == 0) capital.ledger.reserve(16);
    capital.ledger.push_back(
        LedgerRowFacts{text_of(referencia), valor, valor_excluido, verdict, s.Pendiente});
  } catch (...) {
    facts_.complete = false;
  }
}

void Explainer::on_post(const run::RunState& s, std::string_view concepto, double importe) {
  try {
    std::string code = text_of(concepto);
    std::optional<double>* posted = nullptr;
    std::string* under = nullptr;
    switch (step_) {
      case Step::kCapital: {
        settle_pending(s);
        CapitalFacts& capital = *facts_.capital;
        capital.cuota = s.Cuota;
        posted = &capital.posted;
        under = &capital.posted_under;
        break;
      }
      case Step::kInterest: {
        InterestFacts& interest = interest_facts();
        posted = &interest.posted;
        under = &interest.posted_under;
        break;
      }
      case Step::kCharge: {
        ChargeFacts& charge = facts_.charge ? *facts_.charge : facts_.charge.emplace();
        posted = &charge.posted;
        under = &charge.posted_under;
        break;
      }
      case Step::kControl:
        break;
    }
    if (posted) {
      *posted = importe;
      *under = code;
    }
    // Most runs post three rows at most (interest, capital, charge).
    if (facts_.posted.capacity() == 0) facts_.posted.reserve(3);
    facts_.posted.push_back(PostedFacts{std::move(code), importe, step_, std::nullopt});
  } catch (...) {
    facts_.complete = false;
  }
}

// ---------------------------------------------------------------------------
// Running a loan with its explanation

namespace {

// Notes on each row the run posted the payroll item the host took from it,
// where their values differ. `result` holds the items in posting order; a
// posted row with no item rounded to zero.
void note_items(Explanation& explanation, const LoanResult& result, const Money& money) {
  if (money.real()) return;
  std::size_t next = 0;
  for (PostedFacts& row : explanation.posted) {
    // `next` advances only on a match, so both lists must be in posting order. Posts of 100.4, 0.2
    // and 50.6 against items posted as 100.4 and 50.6: the first matches, 0.2 differs from 50.6
    // and becomes "none", and the third matches the item still waiting.
    if (next < result.rows.size() && result.rows[next].posted == row.importe) {
      const PostedRow& item = result.rows[next++];
      if (item.importe != item.posted) row.item = item_text(item, money);
    } else {
      row.item = "none";
    }
  }
}

}  // namespace

LoanResult run_explained(Worker& worker, const Loan& loan, Explanation* explanation_out) {
  Explainer explainer(worker.context().payroll->period);
  LoanResult result = worker.run(loan, [&explainer] { run::run_loan(&explainer); });
  Explanation explanation = std::move(explainer).take();
  // The loan's codes as stored: the plug-in's fixed-width record pads them
  // with blanks, so a code that ends in a blank cannot be told from it.
  explanation.loan.empleado = loan.empleado;
  explanation.loan.n_prestamo = loan.n_prestamo;
  note_items(explanation, result, worker.context().money);
  const bool as_bytes =
      worker.context().explanations_as_bytes || worker.db().keeps_bytes_in_text();
  result.explanation = pack_explanation(explanation, result.read_digest,
                                        as_bytes ? StoredForm::kBytes : StoredForm::kBase64);
  result.due = explanation.due && explanation.due->due;
  if (explanation_out) *explanation_out = std::move(explanation);
  return result;
}

}  // namespace tervok::runner
