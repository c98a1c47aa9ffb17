// The capital installment, capped by the balance and by the pending total
// of the loan's ledger rows.
#include <string>

#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

// Expects Cuota to hold the installment left by the interest step, lowers it in place by two caps
// and posts what remains. The balance cap comes first because the pending cap measures its room
// against the already lowered Cuota.
void capital_step(RunState& s) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::CmpView cmp(host::record(DUNMAR_CMP));
  s.Saldo = loan_balance();
  if (s.Saldo < s.Cuota) {
    const double before = s.Cuota;
    s.Cuota = s.Saldo;
    report(s, Event::kCapitalCappedByBalance, before);
  }
  // Returning here runs no ledger statement and leaves Pendiente as it was, while Cuota keeps the
  // balance cap.
  if (is_blank(cmp.Cpt_Capital())) {
    report(s, Event::kCapitalNoConcept);
    return;
  }
  s.Pendiente = 0;
  pending_ledger_total(s);
  // With Saldo 1000 and Cuota 800 the room is 200: 250 pending cuts Cuota to 750, while exactly
  // 200 leaves it at 800. Pending above Saldo makes Cuota negative, which the test below keeps
  // from being posted.
  if (s.Pendiente > s.Saldo - s.Cuota) {
    const double before = s.Cuota;
    s.Cuota = s.Saldo - s.Pendiente;
    report(s, Event::kCapitalCappedByPending, before);
  }
  if (s.Cuota > 0) {
    post(s, cmp.Cpt_Capital(), s.Cuota);
  } else {
    report(s, Event::kCapitalNotPositive);
  }
}

// Adds to Pendiente without clearing it, so the caller must set it to 0 first.
void pending_ledger_total(RunState& s) {
  const host::MspView msp(host::record(DUNMAR_MSP));
  const host::LibView lib(host::record(DUNMAR_LIB));
  const TerminatedText<host::msp::EMPLEADO.width + 1> employee(msp.EMPLEADO());
  const TerminatedText<host::msp::N_PRESTAMO.width + 1> loan(msp.N_PRESTAMO());
  // Each literal is appended before the next FNSQLFMT call, which may reuse
  // the text the first one returned.
  s.Sentencia.assign("Select * from LIB  WHERE  LIB.EMPLEADO = ");
  s.Sentencia.append(host::text_or_empty(FNSQLFMT(employee.c_str())));
  s.Sentencia.append(" AND ");
  s.Sentencia.append(" LIB.N_PRESTAMO = ");
  s.Sentencia.append(host::text_or_empty(FNSQLFMT(loan.c_str())));
  s.Sentencia.append(" ORDER BY LIB.FECHA");
  s.Sentencia.cut(trim_right(s.Sentencia.view()).size());
  dunmar_lib_sql(s.Sentencia.c_str());
  report(s, Event::kLedgerStatement);

  const std::string_view error = host::text_or_empty(dunmar_lib_error());
  if (!is_blank(error)) {
    std::string prompt(error);
    prompt += " LIB  ";
    prompt += host::text_or_empty(dunmar_lib_backend_error());
    // The prompt may end the process, and then the clipboard is not set. If it returns, control
    // still reaches the fetch loop.
    dunmar_stop(prompt.c_str());
    dunmar_set_clipboard(s.Sentencia.c_str());
    report(s, Event::kLedgerFailed);
  }

  // Each fetch refills the same LIB record, so the view made before the statement reads the
  // current row.
  while (dunmar_lib_next() == 0) {
    const double valor = lib.Valor();
    const double excluido = lib.Valor_Excluido();
    const std::string_view referencia = lib.Referencia();
    LedgerVerdict verdict = LedgerVerdict::kCounted;
    if (is_blank(referencia)) {
      verdict = LedgerVerdict::kNoReference;
    } else if (!(valor > 0)) {
      // The negated comparison also sends a NaN here, which would otherwise spoil the sum.
      verdict = LedgerVerdict::kNotPositive;
    } else {
      s.Pendiente += valor - excluido;
    }
    if (s.observer) s.observer->on_ledger_row(s, valor, excluido, referencia, verdict);
  }
}

}  // namespace tervok::run
