// The facts of one loan's run, one struct per step, as the Explainer
// (observer.h) records them while the run's core decides.
//
// The structs are plain values: the text (text.h), the JSON (json.h) and the
// stored form (stored.h) are all made from them. Each struct lists its fields
// once, with their JSON names, in a `fields()` function that a codec visits;
// the text reads the members themselves, so a misnamed fact does not
// compile.
//
// Amounts are the reals the run computed; counts of days are held in reals
// too, as the run holds them. A Day is a day number (0 or less: no date).
// An optional fact is one the run did not reach or did not ask for.
//
// Thread-safety: plain values, no shared state.
#ifndef TERVOK_RUNNER_EXPLAIN_FACTS_H_
#define TERVOK_RUNNER_EXPLAIN_FACTS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "run/loan_run.h"

namespace tervok::runner {

// The version of the facts' layout, written with every JSON and stored form.
inline constexpr int kFactsVersion = 2;

// A day number; 0 or less is no date.
struct Day {
  int64_t n = 0;
  friend bool operator==(Day, Day) = default;
};

// Names of the values of an enumeration, in the JSON and stored forms, by
// the value's number. Each enumeration below declares its table.
template <class E>
struct EnumNames;

#define TERVOK_ENUM_NAMES(E, ...)                                      \
  template <>                                                          \
  struct EnumNames<E> {                                                \
    static constexpr std::array kNames = {__VA_ARGS__};                \
  }

enum class DueDecision { kSamePeriod, kControlOff, kNotDueByDate, kNotDueByDays, kDueByDays };
TERVOK_ENUM_NAMES(DueDecision, "same_period", "control_off", "not_due_by_date", "not_due_by_days",
                  "due_by_days");

// Where the due check took the last deduction date from.
enum class LastDeductionFrom { kStored, kLoanDate };
TERVOK_ENUM_NAMES(LastDeductionFrom, "MSP:F_Ult_Dscto", "MSP:F_Prestamo");

// How days between two dates were counted.
enum class Reckoning { kCalendar, kCommercial };
TERVOK_ENUM_NAMES(Reckoning, "calendar", "commercial");

enum class InterestSkipped { kNoConcept, kNoMode };
TERVOK_ENUM_NAMES(InterestSkipped, "no_concept", "no_mode");

enum class InterestMethod { kPeriod, kElapsedDays };
TERVOK_ENUM_NAMES(InterestMethod, "period", "elapsed_days");

enum class NotGeneratedReason { kNoStartDate, kPeriodNotPassed };
TERVOK_ENUM_NAMES(NotGeneratedReason, "no_start_date", "period_not_passed");

enum class ChargeDecision { kNoConcept, kNoRate, kBelowThreshold, kNoBalance, kNoDivisor, kComputed };
TERVOK_ENUM_NAMES(ChargeDecision, "no_concept", "no_rate", "below_threshold", "no_balance",
                  "no_divisor", "computed");

// The step that posted a row.
enum class Step { kControl, kInterest, kCapital, kCharge };
TERVOK_ENUM_NAMES(Step, "control", "interest", "capital", "charge");

// Why a fetched ledger row did or did not count as pending (run/loan_run.h).
TERVOK_ENUM_NAMES(run::LedgerVerdict, "counted", "no_reference", "not_positive");

#undef TERVOK_ENUM_NAMES

// Calls v(name, member) for each field of `s`, in order; S is the struct,
// const or not. The overloads are found by argument-dependent lookup.
#define TERVOK_FIELDS(Struct) \
  template <class V, class S> \
    requires std::is_same_v<std::remove_const_t<S>, Struct> \
  void fields(V& v, S& s)

// A figure that went from one value to another (a cap, a lowering).
struct Change {
  double from = 0;
  double to = 0;
};
TERVOK_FIELDS(Change) {
  v("from", s.from);
  v("to", s.to);
}

struct PeriodFacts {
  std::string codigo;       // CPR.CODIGO
  Day f_ini, f_fin;         // CPR:F_Ini, CPR:F_Fin
  double dias_periodo = 0;  // TNM:Dias_Periodo
  double days = 0;          // F_Fin - F_Ini + 1
};
TERVOK_FIELDS(PeriodFacts) {
  v("CODIGO", s.codigo);
  v("F_Ini", s.f_ini);
  v("F_Fin", s.f_fin);
  v("Dias_Periodo", s.dias_periodo);
  v("days", s.days);
}

struct LoanFacts {
  std::string n_prestamo, empleado;
  double cuota = 0;  // MSP:Cuota
};
TERVOK_FIELDS(LoanFacts) {
  v("N_PRESTAMO", s.n_prestamo);
  v("EMPLEADO", s.empleado);
  v("Cuota", s.cuota);
}

// The payment control rule: its settings and whether control is on.
struct ControlFacts {
  std::string cpt_capital, ctl_pag, verifica_pag;
  bool verification_turns_on = false;
  bool on = false;
};
TERVOK_FIELDS(ControlFacts) {
  v("Cpt_Capital", s.cpt_capital);
  v("CtlPag", s.ctl_pag);
  v("VerificaPag", s.verifica_pag);
  v("verification_turns_on", s.verification_turns_on);
  v("on", s.on);
}

// The due check. The dates are reached only when the decision is taken by
// the dates and days (not for same_period or control_off).
struct DueFacts {
  bool due = false;
  std::optional<DueDecision> decision;
  double dias_periodo = 0, amortizacion = 0;
  std::optional<LastDeductionFrom> f_ult_dscto_from;
  Day f_ult_dscto_stored, f_ult_dscto, f_fin;
  double dias_exc = 0;
  Day fctctl;
  std::string tp_calendario;
  std::optional<Reckoning> fpagar_by;
  Day fpagar;
  std::optional<double> nvaamo;  // not reached when the due date decides
  bool trace_written = false;
};
TERVOK_FIELDS(DueFacts) {
  v("due", s.due);
  v("decision", s.decision);
  v("Dias_Periodo", s.dias_periodo);
  v("Amortizacion", s.amortizacion);
  v("F_Ult_Dscto_from", s.f_ult_dscto_from);
  v("F_Ult_Dscto_stored", s.f_ult_dscto_stored);
  v("F_Ult_Dscto", s.f_ult_dscto);
  v("F_Fin", s.f_fin);
  v("DiasExc", s.dias_exc);
  v("FCTCTL", s.fctctl);
  v("Tp_Calendario", s.tp_calendario);
  v("FPAGAR_by", s.fpagar_by);
  v("FPAGAR", s.fpagar);
  v("NVAAMO", s.nvaamo);
  v("trace_written", s.trace_written);
}

// Why the elapsed-days method generated no interest.
struct NotGeneratedFacts {
  NotGeneratedReason reason = NotGeneratedReason::kPeriodNotPassed;
  Day f_ult_int;
  double per_i = 0;
  Day f_ult_int_plus_per_i, f_fin;
  double dias_exc = 0;
  Day f_fin_plus_dias_exc;
  std::optional<std::string> mspdebugint;  // read only when not generated
  bool diagnostic_shown = false;
};
TERVOK_FIELDS(NotGeneratedFacts) {
  v("reason", s.reason);
  v("F_Ult_Int", s.f_ult_int);
  v("Per_I", s.per_i);
  v("F_Ult_Int_plus_Per_I", s.f_ult_int_plus_per_i);
  v("F_Fin", s.f_fin);
  v("DiasExc", s.dias_exc);
  v("F_Fin_plus_DiasExc", s.f_fin_plus_dias_exc);
  v("MSPDEBUGINT", s.mspdebugint);
  v("diagnostic_shown", s.diagnostic_shown);
}

// Mode "V": the balance less the whole installment.
struct BalanceLessInstallment {
  double cuota = 0, saldo = 0;
};
TERVOK_FIELDS(BalanceLessInstallment) {
  v("Cuota", s.cuota);
  v("Saldo", s.saldo);
}

// Mode "V": the interest on the capital part left out.
struct ModeVFacts {
  double cuota = 0, before = 0, after = 0;
};
TERVOK_FIELDS(ModeVFacts) {
  v("Cuota", s.cuota);
  v("before", s.before);
  v("after", s.after);
}

struct InterestFacts {
  bool ran = false;
  std::optional<InterestSkipped> reason;  // when it did not run
  std::string cpt_interes, tp_interes;
  std::optional<std::string> tp_calc_int;
  std::optional<InterestMethod> method;
  bool f_ult_int_filled = false, per_i_filled = false;
  double dias = 0;
  Day f_ult_int;
  double per_i = 0;
  double saldo_bruto = 0, ajuste_saldo = 0, saldo = 0;
  std::optional<bool> generated;  // the elapsed-days method only
  std::optional<NotGeneratedFacts> not_generated;
  std::optional<BalanceLessInstallment> saldo_less_cuota;
  // The whole-period test and the interest days of the elapsed-days method.
  Day f_ult_int_plus_per_i, f_fin;
  double dias_exc = 0;
  Day f_fin_plus_dias_exc, f_hasta;
  std::optional<Reckoning> dias_int_by;
  double dias_int = 0;
  std::string tp_calendario;
  double base_anual = 0, tasa_interes = 0, factor_int = 0, interes = 0;
  std::optional<Change> cuota_lowered;
  std::optional<ModeVFacts> mode_v;
  std::optional<double> interes_final;  // the interest the capital step took off
  std::optional<double> posted;
  std::string posted_under;
};
TERVOK_FIELDS(InterestFacts) {
  v("ran", s.ran);
  v("reason", s.reason);
  v("Cpt_Interes", s.cpt_interes);
  v("Tp_Interes", s.tp_interes);
  v("TpCalcInt", s.tp_calc_int);
  v("method", s.method);
  v("F_Ult_Int_filled", s.f_ult_int_filled);
  v("Per_I_filled", s.per_i_filled);
  v("Dias", s.dias);
  v("F_Ult_Int", s.f_ult_int);
  v("Per_I", s.per_i);
  v("Saldo_Bruto", s.saldo_bruto);
  v("Ajuste_Saldo", s.ajuste_saldo);
  v("Saldo", s.saldo);
  v("generated", s.generated);
  v("not_generated", s.not_generated);
  v("Saldo_less_Cuota", s.saldo_less_cuota);
  v("F_Ult_Int_plus_Per_I", s.f_ult_int_plus_per_i);
  v("F_Fin", s.f_fin);
  v("DiasExc", s.dias_exc);
  v("F_Fin_plus_DiasExc", s.f_fin_plus_dias_exc);
  v("F_Hasta", s.f_hasta);
  v("Dias_Int_by", s.dias_int_by);
  v("Dias_Int", s.dias_int);
  v("Tp_Calendario", s.tp_calendario);
  v("Base_Anual", s.base_anual);
  v("Tasa_Interes", s.tasa_interes);
  v("Factor_Int", s.factor_int);
  v("Interes", s.interes);
  v("Cuota_lowered", s.cuota_lowered);
  v("mode_V", s.mode_v);
  v("Interes_final", s.interes_final);
  v("posted", s.posted);
  v("posted_under", s.posted_under);
}

// One ledger row the pending total looked at.
struct LedgerRowFacts {
  std::string referencia;
  double valor = 0, valor_excluido = 0;
  run::LedgerVerdict verdict = run::LedgerVerdict::kCounted;
  double pendiente = 0;  // the pending total after this row
};
TERVOK_FIELDS(LedgerRowFacts) {
  v("Referencia", s.referencia);
  v("Valor", s.valor);
  v("Valor_Excluido", s.valor_excluido);
  v("verdict", s.verdict);
  v("Pendiente", s.pendiente);
}

struct StatementFailure {
  std::string error, backend_error;
};
TERVOK_FIELDS(StatementFailure) {
  v("error", s.error);
  v("backend_error", s.backend_error);
}

struct CapitalFacts {
  double installment = 0, interes = 0, cuota_in = 0;
  double saldo = 0;
  std::optional<Change> capped_by_balance;
  std::string cpt_capital;
  bool no_concept = false;
  std::string sentencia;
  double cuota_for_pending = 0;
  std::vector<LedgerRowFacts> ledger;
  std::optional<StatementFailure> statement_failed;
  std::optional<double> pendiente, room;  // set once the ledger was read
  std::optional<Change> capped_by_pending;
  bool not_positive = false;
  std::optional<double> cuota;  // the capital as it ended
  std::optional<double> posted;
  std::string posted_under;
};
TERVOK_FIELDS(CapitalFacts) {
  v("installment", s.installment);
  v("Interes", s.interes);
  v("Cuota_in", s.cuota_in);
  v("Saldo", s.saldo);
  v("capped_by_balance", s.capped_by_balance);
  v("Cpt_Capital", s.cpt_capital);
  v("no_concept", s.no_concept);
  v("Sentencia", s.sentencia);
  v("Cuota_for_pending", s.cuota_for_pending);
  v("ledger", s.ledger);
  v("statement_failed", s.statement_failed);
  v("Pendiente", s.pendiente);
  v("room", s.room);
  v("capped_by_pending", s.capped_by_pending);
  v("not_positive", s.not_positive);
  v("Cuota", s.cuota);
  v("posted", s.posted);
  v("posted_under", s.posted_under);
}

// The charge: each figure is there once the decision reached it.
struct ChargeFacts {
  std::optional<ChargeDecision> decision;
  std::string cpt_cargo;
  std::optional<double> tasa_cargo, valor_prestamo, tope_prestamo, dias, saldo, factor_cargo,
      divisor_cargo, cargo;
  std::optional<double> posted;
  std::string posted_under;
};
TERVOK_FIELDS(ChargeFacts) {
  v("decision", s.decision);
  v("Cpt_Cargo", s.cpt_cargo);
  v("Tasa_Cargo", s.tasa_cargo);
  v("Valor_Prestamo", s.valor_prestamo);
  v("Tope_Prestamo", s.tope_prestamo);
  v("Dias", s.dias);
  v("Saldo", s.saldo);
  v("Factor_Cargo", s.factor_cargo);
  v("Divisor_Cargo", s.divisor_cargo);
  v("Cargo", s.cargo);
  v("posted", s.posted);
  v("posted_under", s.posted_under);
}

// One row the run posted.
struct PostedFacts {
  std::string concepto;
  double importe = 0;
  Step step = Step::kControl;
  // The payroll item the host took from the row, where it differs from the
  // posted amount: its text (a rounded amount), or "none" for one that
  // rounds to zero.
  std::optional<std::string> item;
};
TERVOK_FIELDS(PostedFacts) {
  v("CONCEPTO", s.concepto);
  v("IMPORTE", s.importe);
  v("step", s.step);
  v("item", s.item);
}

// The whole explanation of one loan's run. `control` is absent when the run
// did not start; interest, capital and charge are meaningful when due.
struct Explanation {
  std::optional<std::string> source;  // the note shown with it (stored, computed now)
  PeriodFacts period;
  LoanFacts loan;
  std::optional<ControlFacts> control;
  std::optional<DueFacts> due;
  std::optional<InterestFacts> interest;
  std::optional<CapitalFacts> capital;
  std::optional<ChargeFacts> charge;
  std::vector<PostedFacts> posted;
  bool complete = true;  // false: part of it could not be recorded
};
TERVOK_FIELDS(Explanation) {
  v("source", s.source);
  v("period", s.period);
  v("loan", s.loan);
  v("control", s.control);
  v("due", s.due);
  v("interest", s.interest);
  v("capital", s.capital);
  v("charge", s.charge);
  v("posted", s.posted);
  v("complete", s.complete);
}

#undef TERVOK_FIELDS

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_EXPLAIN_FACTS_H_
