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
Day day(int64_t n) { return {n}; }

std::string text_of(std::string_view field) { return std::string(trim_right(field)); }

}  // namespace

Explainer::Explainer(std::string period) { facts_.period.codigo = std::move(period); }

void Explainer::on_event(const run::RunState& s, Event event, double figure) {
  // Nothing may leave the observer: an exception would end the run early
  // and change what it posts.
  try {
    handle(s, event, figure);
  } catch (...) {
    facts_.complete = false;
  }
}

void Explainer::handle(const run::RunState& s, Event event, double figure) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  const host::CprView cpr(host::record(DUNMAR_CPR));
  const host::TnmView tnm(host::record(DUNMAR_TNM));
  switch (event) {
    // ---- payment control ----
    case Event::kControlSettings: {
      facts_.loan.n_prestamo = text_of(msp.N_PRESTAMO());
      facts_.loan.empleado = text_of(msp.EMPLEADO());
      facts_.loan.cuota = s.Cuota;
      PeriodFacts& period = facts_.period;
      period.f_ini = day(cpr.F_Ini());
      period.f_fin = day(cpr.F_Fin());
      period.dias_periodo = tnm.Dias_Periodo();
      period.days = static_cast<double>(int64_t{cpr.F_Fin()} - cpr.F_Ini() + 1);
      ControlFacts& control = facts_.control.emplace();
      control.cpt_capital = text_of(cmp.Cpt_Capital());
      control.ctl_pag = std::string(s.CtlPag.view());
      control.verifica_pag = std::string(s.VerificaPag.view());
      control.verification_turns_on = equals_upper_trimmed(s.VerificaPag.view(), "S");
      control.on = equals_upper_trimmed(s.CtlPag.view(), "S");
      return;
    }

    // ---- due check ----
    case Event::kDueSamePeriod:
    case Event::kDueControlOff: {
      DueFacts& due = facts_.due ? *facts_.due : facts_.due.emplace();
      due.due = true;
      due.decision = event == Event::kDueSamePeriod ? DueDecision::kSamePeriod
                                                    : DueDecision::kControlOff;
      due.dias_periodo = tnm.Dias_Periodo();
      due.amortizacion = static_cast<double>(msp.Amortizacion());
      return;
    }
    case Event::kDueFromLoanDate:
      (facts_.due ? *facts_.due : facts_.due.emplace()).f_ult_dscto_from =
          LastDeductionFrom::kLoanDate;
      return;
    case Event::kNotDueByDate:
    case Event::kNotDueByDays:
    case Event::kDueByDays: {
      DueFacts& due = facts_.due ? *facts_.due : facts_.due.emplace();
      due.due = event == Event::kDueByDays;
      due.decision = event == Event::kNotDueByDate   ? DueDecision::kNotDueByDate
                     : event == Event::kNotDueByDays ? DueDecision::kNotDueByDays
                                                     : DueDecision::kDueByDays;
      due.dias_periodo = tnm.Dias_Periodo();
      due.amortizacion = s.Amortizacion;
      due.f_ult_dscto_stored = day(msp.F_Ult_Dscto());
      if (!due.f_ult_dscto_from) due.f_ult_dscto_from = LastDeductionFrom::kStored;
      due.f_ult_dscto = day_of(s.F_Ult_Dscto);
      due.f_fin = day(cpr.F_Fin());
      due.dias_exc = static_cast<double>(s.DiasExc);
      due.fctctl = day_of(s.FCTCTL);
      due.tp_calendario = text_of(msp.Tp_Calendario());
      due.fpagar_by = equals_upper_trimmed(msp.Tp_Calendario(), "J") ? Reckoning::kCalendar
                                                                     : Reckoning::kCommercial;
      due.fpagar = day_of(s.FPAGAR);
      if (event != Event::kNotDueByDate) due.nvaamo = s.NVAAMO;
      return;
    }
    case Event::kTraceWritten:
      (facts_.due ? *facts_.due : facts_.due.emplace()).trace_written = true;
      return;

    // ---- interest ----
    case Event::kInterestNoConcept:
    case Event::kInterestNoMode: {
      step_ = Step::kInterest;
      InterestFacts& interest = facts_.interest ? *facts_.interest : facts_.interest.emplace();
      interest.ran = false;
      interest.reason = event == Event::kInterestNoConcept ? InterestSkipped::kNoConcept
                                                           : InterestSkipped::kNoMode;
      interest.cpt_interes = text_of(cmp.Cpt_Interes());
      interest.tp_interes = text_of(msp.Tp_Interes());
      return;
    }
    case Event::kInterestPeriodMethod:
    case Event::kInterestElapsedMethod: {
      step_ = Step::kInterest;
      InterestFacts& interest = facts_.interest ? *facts_.interest : facts_.interest.emplace();
      interest.ran = true;
      interest.cpt_interes = text_of(cmp.Cpt_Interes());
      interest.tp_interes = text_of(msp.Tp_Interes());
      interest.tp_calc_int = std::string(s.TpCalcInt.view());
      interest.method = event == Event::kInterestPeriodMethod ? InterestMethod::kPeriod
                                                              : InterestMethod::kElapsedDays;
      return;
    }
    default:
      break;
  }
  if (event == Event::kLoanStartFilled || event == Event::kInterestPeriodFilled ||
      event == Event::kInterestNoStartDate || event == Event::kInterestNotGenerated ||
      event == Event::kDiagnosticSetting || event == Event::kDiagnosticShown ||
      event == Event::kBalanceLessInstallment || event == Event::kInterestComputed ||
      event == Event::kInstallmentLowered || event == Event::kInterestModeV) {
    InterestFacts& interest = facts_.interest ? *facts_.interest : facts_.interest.emplace();
    switch (event) {
      case Event::kLoanStartFilled:
        interest.f_ult_int_filled = true;
        return;
      case Event::kInterestPeriodFilled:
        interest.per_i_filled = true;
        return;
      case Event::kInterestNoStartDate:
      case Event::kInterestNotGenerated: {
        interest.dias = static_cast<double>(s.Dias);
        interest.f_ult_int = day(msp.F_Ult_Int());
        interest.per_i = static_cast<double>(msp.Per_I());
        interest.saldo_bruto = s.Saldo_Bruto;
        interest.ajuste_saldo = cmp.Ajuste_Saldo();
        interest.saldo = s.Saldo;
        interest.generated = false;
        NotGeneratedFacts& why = interest.not_generated.emplace();
        why.reason = event == Event::kInterestNoStartDate ? NotGeneratedReason::kNoStartDate
                                                          : NotGeneratedReason::kPeriodNotPassed;
        why.f_ult_int = day(msp.F_Ult_Int());
        why.per_i = static_cast<double>(msp.Per_I());
        why.f_ult_int_plus_per_i = day(int64_t{msp.F_Ult_Int()} + msp.Per_I());
        why.f_fin = day(cpr.F_Fin());
        why.dias_exc = static_cast<double>(s.DiasExc);
        why.f_fin_plus_dias_exc = day(int64_t{cpr.F_Fin()} + s.DiasExc);
        return;
      }
      case Event::kDiagnosticSetting:
        if (interest.not_generated) {
          interest.not_generated->mspdebugint = text_of(s.DebugInt.view());
          interest.not_generated->diagnostic_shown = false;
        }
        return;
      case Event::kDiagnosticShown:
        if (interest.not_generated) interest.not_generated->diagnostic_shown = true;
        return;
      case Event::kBalanceLessInstallment:
        interest.saldo = figure;
        interest.saldo_less_cuota = BalanceLessInstallment{s.Cuota, s.Saldo};
        return;
      case Event::kInterestComputed: {
        // The mode "V" balance, when lowered, was recorded before.
        const bool balance_known = interest.saldo_less_cuota.has_value();
        interest.dias = static_cast<double>(s.Dias);
        interest.saldo_bruto = figure;
        interest.ajuste_saldo = cmp.Ajuste_Saldo();
        if (!balance_known) interest.saldo = s.Saldo;
        if (interest.method == InterestMethod::kElapsedDays) {
          interest.f_ult_int = day(msp.F_Ult_Int());
          interest.per_i = static_cast<double>(msp.Per_I());
          interest.generated = true;
          interest.f_ult_int_plus_per_i = day(int64_t{msp.F_Ult_Int()} + msp.Per_I());
          interest.f_fin = day(cpr.F_Fin());
          interest.dias_exc = static_cast<double>(s.DiasExc);
          interest.f_fin_plus_dias_exc = day(int64_t{cpr.F_Fin()} + s.DiasExc);
          interest.f_hasta = day_of(s.F_Hasta);
          interest.dias_int_by = equals_trimmed(msp.Tp_Calendario(), "J") ? Reckoning::kCalendar
                                                                          : Reckoning::kCommercial;
        }
        interest.dias_int = s.Dias_Int;
        interest.tp_calendario = text_of(msp.Tp_Calendario());
        interest.base_anual = s.Base_Anual;
        interest.tasa_interes = msp.Tasa_Interes();
        interest.factor_int = s.Factor_Int;
        interest.interes = s.Interes;
        return;
      }
      case Event::kInstallmentLowered:
        interest.cuota_lowered = Change{figure, s.Cuota};
        return;
      case Event::kInterestModeV:
        interest.mode_v = ModeVFacts{s.Cuota, figure, s.Interes};
        return;
      default:
        return;
    }
  }
  if (event == Event::kChargeNoConcept || event == Event::kChargeNoRate ||
      event == Event::kChargeBelowThreshold || event == Event::kChargeNoBalance ||
      event == Event::kChargeNoDivisor || event == Event::kChargeComputed) {
    step_ = Step::kCharge;
    ChargeFacts& charge = facts_.charge ? *facts_.charge : facts_.charge.emplace();
    charge.cpt_cargo = text_of(cmp.Cpt_Cargo());
    charge.decision = ChargeDecision::kNoConcept;
    if (event == Event::kChargeNoConcept) return;
    charge.tasa_cargo = msp.Tasa_Cargo();
    charge.decision = ChargeDecision::kNoRate;
    if (event == Event::kChargeNoRate) return;
    charge.valor_prestamo = msp.Valor_Prestamo();
    charge.tope_prestamo = cmp.Tope_Prestamo();
    charge.decision = ChargeDecision::kBelowThreshold;
    if (event == Event::kChargeBelowThreshold) return;
    charge.dias = static_cast<double>(s.Dias);
    charge.saldo = s.Saldo;
    charge.decision = ChargeDecision::kNoBalance;
    if (event == Event::kChargeNoBalance) return;
    charge.factor_cargo = tnm.Factor_Cargo();
    charge.divisor_cargo = tnm.Divisor_Cargo();
    charge.decision = ChargeDecision::kNoDivisor;
    if (event == Event::kChargeNoDivisor) return;
    charge.decision = ChargeDecision::kComputed;
    charge.cargo = s.Cargo;
    return;
  }

  // ---- capital ----
  if (event == Event::kInstallmentLessInterest) {
    // The interest as it ends is known once the capital step takes it off.
    InterestFacts& interest = facts_.interest ? *facts_.interest : facts_.interest.emplace();
    interest.interes_final = s.Interes;
    step_ = Step::kCapital;
  }
  CapitalFacts& capital = facts_.capital ? *facts_.capital : facts_.capital.emplace();
  switch (event) {
    case Event::kInstallmentLessInterest:
      capital.installment = figure;
      capital.interes = s.Interes;
      capital.cuota_in = s.Cuota;
      return;
    case Event::kCapitalCappedByBalance:
      capital.saldo = s.Saldo;
      capital.capped_by_balance = Change{figure, s.Cuota};
      return;
    case Event::kCapitalNoConcept:
      capital.saldo = s.Saldo;
      capital.cpt_capital = text_of(cmp.Cpt_Capital());
      capital.no_concept = true;
      capital.cuota = s.Cuota;
      return;
    case Event::kLedgerStatement:
      capital.saldo = s.Saldo;
      capital.cpt_capital = text_of(cmp.Cpt_Capital());
      capital.sentencia = std::string(s.Sentencia.view());
      capital.cuota_for_pending = s.Cuota;
      capital.ledger.clear();
      ledger_read_ = true;
      pending_room_cuota_ = s.Cuota;
      return;
    case Event::kLedgerFailed:
      capital.statement_failed =
          StatementFailure{std::string(host::text_or_empty(dunmar_lib_error())),
                           std::string(host::text_or_empty(dunmar_lib_backend_error()))};
      return;
    case Event::kCapitalCappedByPending:
      settle_pending(s);
      capital.capped_by_pending = Change{figure, s.Cuota};
      return;
    case Event::kCapitalNotPositive:
      settle_pending(s);
      capital.cuota = s.Cuota;
      capital.not_positive = true;
      return;
    default:
      return;
  }
}

void Explainer::settle_pending(const run::RunState& s) {
  CapitalFacts& capital = facts_.capital ? *facts_.capital : facts_.capital.emplace();
  if (!capital.pendiente && ledger_read_) {
    capital.pendiente = s.Pendiente;
    capital.room = s.Saldo - pending_room_cuota_;
  }
}

void Explainer::on_ledger_row(const run::RunState& s, double valor, double valor_excluido,
                              std::string_view referencia, run::LedgerVerdict verdict) {
  try {
    CapitalFacts& capital = facts_.capital ? *facts_.capital : facts_.capital.emplace();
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
        InterestFacts& interest = facts_.interest ? *facts_.interest : facts_.interest.emplace();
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
