// The loan deduction run: one call works out, for the loan, parameters,
// period and payroll type that the host has positioned in the calling
// thread's records, what the payroll must deduct, and posts each amount as a
// row of GLO:TAB_N (interest, capital installment, charge, in that order).
//
// Every step works on one RunState that lives for the call and no longer.
// The steps read the host's records through host/records.h and call the
// host's services of host/services.h on the calling thread only.
//
// An optional RunObserver is told what each step decides, with the figures
// it decided on, so that a caller (the runner's `explain`) can show how
// every amount was worked out from the very code that computed it. The
// plug-in's entry point runs without one.
//
// Thread-safety: runs on different threads are independent, except for the
// postings to a host whose GLO:TAB_N entry buffer and queue are one for the
// process, which one process-wide lock serialises (see post()).
#ifndef TERVOK_RUN_LOAN_RUN_H_
#define TERVOK_RUN_LOAN_RUN_H_

#include <cstdint>
#include <string_view>

#include "common/text.h"

namespace tervok::run {

class RunObserver;

// The run state. Reals are 64-bit; day numbers are held in reals with whole
// values. Every field starts at zero (texts empty, DebugInt four blanks).
struct RunState {
  double Cuota = 0;         // installment; from the capital step on, its capital part
  double Interes = 0;       // interest of the period
  double F_Ult_Dscto = 0;   // last deduction date used by the due check
  double Amortizacion = 0;  // installment period in days
  int64_t DiasExc = 0;      // days added to a February period end
  double FCTCTL = 0;        // control date of the due check
  double FPAGAR = 0;        // next due date
  double NVAAMO = 0;        // days from the last deduction to the control date
  int64_t Dias = 0;         // days of the period, capped by the payroll type
  double Dias_Int = 0;      // days for which interest is charged
  double Saldo = 0;         // balance used by the current step
  double Base_Anual = 0;    // days of the interest year
  double Factor_Int = 0;    // share of the annual rate for Dias_Int
  double Saldo_Bruto = 0;   // balance before adjustment
  double F_Hasta = 0;       // last day of interest
  double Pendiente = 0;     // pending ledger total
  double Cargo = 0;         // amount-based charge

  TerminatedText<5> CtlPag;       // "Msp:CtlPag" of the capital concept
  TerminatedText<5> VerificaPag;  // "Msp:VerificaPag" of the capital concept
  TerminatedText<5> TpCalcInt;    // "MSP:TpCalcInt"
  PaddedText<4> DebugInt;         // "MSPDEBUGINT"
  uint8_t SePaga = 0;             // 1 = the installment is due in this period
  TerminatedText<10040> Sentencia;  // the ledger statement

  RunObserver* observer = nullptr;  // not owned; may be null
};

// What a step decided. Each event is reported once, when it happens, with
// the run state as it then stands; `figure` carries a value that the state
// no longer holds afterwards (named per event), otherwise 0.
enum class Event {
  kControlSettings,       // CtlPag and VerificaPag read; control rule applied
  kDueSamePeriod,         // due: payroll-type days equal the installment period
  kDueControlOff,         // due: payment control is off
  kDueFromLoanDate,       // last deduction blank; loan date stands in
  kNotDueByDate,          // not due: FCTCTL < FPAGAR
  kNotDueByDays,          // not due: Amortizacion > NVAAMO
  kDueByDays,             // due: due date and elapsed days both reached
  kTraceWritten,          // the trace line was appended to RRU
  kInterestNoConcept,     // no interest: blank interest concept
  kInterestNoMode,        // no interest: mode neither "A" nor "V"
  kInterestPeriodMethod,  // TpCalcInt chose the period method
  kInterestElapsedMethod, // TpCalcInt chose the elapsed-days method
  kInterestComputed,      // Interes computed (before any mode "V" correction);
                          // figure: the balance before adjustment
  kInstallmentLowered,    // Cuota lowered to Saldo + Interes; figure: old Cuota
  kInterestModeV,         // mode "V" correction applied; figure: Interes before
  kLoanStartFilled,       // MSP:F_Ult_Int was blank; filled with the loan date
  kInterestPeriodFilled,  // MSP:Per_I was 0; filled with Dias
  kInterestNoStartDate,   // not generated: neither F_Ult_Int nor loan date
  kInterestNotGenerated,  // not generated: a whole interest period not passed
  kDiagnosticSetting,     // not generated: DebugInt read ("MSPDEBUGINT")
  kDiagnosticShown,       // the not-generated diagnostic was prompted
  kBalanceLessInstallment,// mode "V": Saldo lowered by Cuota; figure: Saldo before
  kInstallmentLessInterest,// Cuota lowered by Interes for the capital step;
                          // figure: Cuota before
  kCapitalCappedByBalance,// Cuota capped by Saldo; figure: Cuota before
  kCapitalNoConcept,      // no capital: blank capital concept
  kLedgerStatement,       // Sentencia built and submitted
  kLedgerFailed,          // the statement failed; prompt and clipboard done
  kCapitalCappedByPending,// Cuota lowered to Saldo - Pendiente; figure: Cuota before
  kCapitalNotPositive,    // no capital row: Cuota is 0 or less
  kChargeNoConcept,       // no charge: blank charge concept
  kChargeNoRate,          // no charge: MSP:Tasa_Cargo is 0 or less
  kChargeBelowThreshold,  // no charge: loan amount not above the threshold
  kChargeNoBalance,       // no charge: balance 0 or less
  kChargeNoDivisor,       // no charge: TNM:Divisor_Cargo is 0
  kChargeComputed,        // Cargo computed
};

// Why a fetched ledger row did or did not count as pending.
enum class LedgerVerdict { kCounted, kNoReference, kNotPositive };

// Receives what the run decides. Called on the run's thread, inside the
// run; must not throw. All methods default to doing nothing.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void on_event(const RunState&, Event, double /*figure*/) {}
  virtual void on_ledger_row(const RunState&, double /*valor*/,
                             double /*valor_excluido*/,
                             std::string_view /*referencia*/, LedgerVerdict) {}
  virtual void on_post(const RunState&, std::string_view /*concepto*/,
                       double /*importe*/) {}
};

// Runs one loan on the calling thread's records. Contains every failure:
// nothing is thrown. `observer` may be null.
void run_loan(RunObserver* observer) noexcept;

// ---- The steps, each over the run state (declared for the tests) ----

void read_control_settings(RunState& s);
void check_payment_due(RunState& s);
void interest_step(RunState& s);
void period_interest(RunState& s);
void elapsed_days_interest(RunState& s);
void capital_step(RunState& s);
void pending_ledger_total(RunState& s);
void charge_step(RunState& s);

// Posts (`concepto` cut to 4 characters, `importe`) to GLO:TAB_N: under the
// process-wide posting lock, unless the host's dunmar_tab_n_per_thread says
// its entry buffer and queue are per thread. Only a finite amount above zero under a
// non-blank code is posted; anything else is dropped.
void post(RunState& s, std::string_view concepto, double importe);

// Returns the days of the period, F_Fin - F_Ini + 1, capped by the payroll
// type's days truncated toward zero.
int64_t period_days();

// Returns the loan's outstanding balance for its capital concept:
// O_SLDMSP(MSP:N_PRESTAMO, CMP:Cpt_Capital, 0, 0), a non-finite answer as 0.
double loan_balance();

// Returns the days that take a February period end to a commercial 30th
// (2 for 28 February, 1 for 29 February), 0 for any other end.
int64_t february_extra_days(int64_t period_end);

// Reports `event` to the run's observer, if any.
inline void report(const RunState& s, Event event, double figure = 0) {
  if (s.observer) s.observer->on_event(s, event, figure);
}

}  // namespace tervok::run

#endif  // TERVOK_RUN_LOAN_RUN_H_
