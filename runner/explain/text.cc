/*
 * Turns the recorded facts of one explanation into indented plain text that shows how each amount
 * was reached. The sums are not worked out again: the formulas are printed around figures the run
 * already recorded, so a change to the run's arithmetic needs its wording changed here too.
 * explanation_text() is the entry; it hands one TextOut by reference to a writer per section, so
 * the order of the calls is the order of the text. A writer returns early where its step was
 * decided, and the whole text ends early when the run did not start or the loan is not due.
 */
#include "runner/explain/text.h"

#include <optional>

#include "common/day_number.h"
#include "common/text.h"

namespace tervok::runner {

namespace {

// A figure as shown: a real as its shortest decimal text, a date as its
// date text; a figure the run never reached as "?".
std::string fig(double x) { return decimal_text(x); }
std::string fig(Day d) { return date_text_from_days(d.n); }
// Taken for optional fields, so a figure that was not recorded shows as "?" and is not mistaken
// for a real 0.
std::string fig(const std::optional<double>& x) { return x ? decimal_text(*x) : "?"; }
// A setting's or code's text, quoted.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Day, month and year of a date as its text shows them (all 0: no date).
struct DateParts {
  long day = 0, month = 0, year = 0;
};
// Day numbers of 0 or less mean no date here, so they give the zero parts and civil_from_days() is
// not asked about them.
DateParts parts_of(Day d) {
  if (d.n <= 0) return {};
  const CivilDate c = civil_from_days(d.n);
  return {static_cast<long>(c.day), static_cast<long>(c.month), static_cast<long>(c.year)};
}

// Collects the text in one string. The three levels of indentation carry the structure: headings
// at the margin, lines by two spaces, ledger rows by four.
class TextOut {
 public:
  void heading(const std::string& title) { out_ += title + "\n"; }
  void line(const std::string& text) { out_ += "  " + text + "\n"; }
  void sub(const std::string& text) { out_ += "    " + text + "\n"; }
  void blank() { out_ += "\n"; }
  // Moves the string out, so it must be the last call on the object; what is left in the buffer
  // afterwards is not to be relied on.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Where verification turns control on, the text says that the stored Msp:CtlPag did not matter,
// because the CtlPag shown there is the value in force and may differ from the setting.
void control_text(const ControlFacts& c, TextOut& t) {
  t.heading("Payment control");
  if (c.verification_turns_on) {
    t.line("Capital concept " + quoted(c.cpt_capital) + ": Msp:VerificaPag " +
           quoted(c.verifica_pag) + ". Payment verification turns payment control on: CtlPag " +
           quoted(c.ctl_pag) + ", whatever Msp:CtlPag holds.");
  } else {
    t.line("Capital concept " + quoted(c.cpt_capital) + ": Msp:CtlPag " + quoted(c.ctl_pag) +
           ", Msp:VerificaPag " + quoted(c.verifica_pag) + ".");
  }
  t.line(c.on ? "Payment control is on." : "Payment control is off (CtlPag is not \"S\").");
}

// Follows the due check in the order it decides: equal periods, control off, the due date, then
// the days elapsed. The first two return at once, since no dates take part in them; the other
// outcomes print the dates before the verdict that rests on them.
void due_text(const DueFacts& d, TextOut& t) {
  t.heading("Due check");
  if (d.decision == DueDecision::kSamePeriod) {
    t.line("The payroll type's days " + fig(d.dias_periodo) + " equal the installment period " +
           fig(d.amortizacion) + " days (MSP:Amortizacion): due, whatever the dates.");
    return;
  }
  t.line("The payroll type's days " + fig(d.dias_periodo) + " differ from the installment period " +
         fig(d.amortizacion) + " days (MSP:Amortizacion).");
  if (d.decision == DueDecision::kControlOff) {
    t.line("Payment control is off: due, whatever the dates.");
    return;
  }
  const bool from_loan_date = d.f_ult_dscto_from == LastDeductionFrom::kLoanDate;
  if (from_loan_date) {
    t.line("Last deduction: none stored (MSP:F_Ult_Dscto " + fig(d.f_ult_dscto_stored) +
           "); the loan date " + fig(d.f_ult_dscto) + " (MSP:F_Prestamo) stands in.");
  } else {
    t.line("Last deduction: " + fig(d.f_ult_dscto) + " (MSP:F_Ult_Dscto).");
  }
  if (d.dias_exc != 0) {
    t.line("Control date (FCTCTL): " + fig(d.fctctl) + " = period end " + fig(d.f_fin) + " + " +
           fig(d.dias_exc) + " February days (DiasExc), to a commercial 30th.");
  } else {
    t.line("Control date (FCTCTL): the period end " + fig(d.fctctl) + " (DiasExc 0).");
  }
  // The next due date is counted from the stored last deduction, even when that is day 0, while
  // the days elapsed further down are counted from f_ult_dscto, which may be the loan date. The
  // two fields must not be swapped, or the printed sums stop adding up.
  const std::string from = "stored last deduction " + fig(d.f_ult_dscto_stored) +
                           (from_loan_date ? " (day 0)" : "") + " + " + fig(d.amortizacion) +
                           " days";
  if (d.fpagar_by == Reckoning::kCalendar) {
    t.line("Next due date (FPAGAR): " + fig(d.fpagar) + " = " + from +
           ", calendar days (convention " + quoted(d.tp_calendario) + ").");
  } else {
    t.line("Next due date (FPAGAR): " + fig(d.fpagar) + " = " + from +
           ", commercial reckoning O_FCHCOMERCIAL (convention " + quoted(d.tp_calendario) +
           " is not \"J\").");
  }
  // A control date equal to the next due date goes on to the days check; just an earlier one ends
  // here. For that outcome NVAAMO is left out, as it did not decide anything.
  if (d.decision == DueDecision::kNotDueByDate) {
    t.line("Decided by the due date: the control date " + fig(d.fctctl) +
           " is before the next due date " + fig(d.fpagar) + ": not due.");
  } else {
    t.line("The control date " + fig(d.fctctl) + " is not before the next due date " +
           fig(d.fpagar) + ".");
    t.line("Days elapsed (NVAAMO): " + fig(d.nvaamo) + " = control date " + fig(d.fctctl) +
           " - last deduction " + fig(d.f_ult_dscto) + ", in calendar days.");
    if (d.decision == DueDecision::kNotDueByDays) {
      t.line("Decided by the days: the installment period " + fig(d.amortizacion) +
             " is more than the days elapsed " + fig(d.nvaamo) + ": not due.");
    } else {
      // Reached by whatever decision is left, so a new DueDecision value would be worded as due
      // unless it gets a branch of its own. An installment period equal to the days elapsed counts
      // as due: 30 against 30 is "not more than".
      t.line("Decided by the days: the installment period " + fig(d.amortizacion) +
             " is not more than the days elapsed " + fig(d.nvaamo) + ": due.");
    }
  }
  if (d.trace_written) t.line("The trace line was written to RRU (MSPDEBUGINT \"S\").");
}

// The days of the period a step counted (Dias).
void days_text(double dias, const PeriodFacts& period, TextOut& t) {
  // The exact comparison of doubles tells whether the cap applied. Both end days count, hence the
  // + 1: the 1st to the 15th is 15 - 1 + 1 = 15. With 31 days in the period and 30 in the payroll
  // type, dias is 30, differs from 31, and the capped wording is used.
  if (dias == period.days) {
    t.line("Days of the period (Dias): " + fig(dias) + " = " + fig(period.f_fin) + " - " +
           fig(period.f_ini) + " + 1 (within the payroll type's " + fig(period.dias_periodo) +
           ").");
  } else {
    t.line("Days of the period (Dias): " + fig(dias) + ", capped by the payroll type's " +
           fig(period.dias_periodo) + " (the period has " + fig(period.days) + ").");
  }
}

// A posting of a step, or the amount it left unposted.
std::string posted_line(const std::optional<double>& posted, const std::string& under,
                        const std::string& unposted) {
  // Tests whether an amount was recorded, not its size, so a posted 0 still reads as posted.
  if (posted) return "Posted " + fig(*posted) + " under " + quoted(under) + ".";
  return unposted + ": nothing posted.";
}

// Both reasons end in "Interest: 0.", which stands in for the posting line: interest_text()
// returns straight after this call.
void not_generated_text(const NotGeneratedFacts& why, TextOut& t) {
  if (why.reason == NotGeneratedReason::kNoStartDate) {
    t.line("Neither MSP:F_Ult_Int nor the loan date is set: no day to count from; interest is "
           "not generated.");
  } else {
    t.line("Interest is not generated in this period: " + fig(why.f_ult_int) + " + " +
           fig(why.per_i) + " days = " + fig(why.f_ult_int_plus_per_i) +
           " is after the period end " + fig(why.f_fin) + " + " + fig(why.dias_exc) +
           " February days = " + fig(why.f_fin_plus_dias_exc) + ".");
  }
  // The setting is optional; when it was not recorded, nothing is said about the diagnostic.
  if (why.mspdebugint) {
    t.line("MSPDEBUGINT " + quoted(*why.mspdebugint) + ": " +
           (why.diagnostic_shown ? "the not-generated diagnostic was shown."
                                 : "no diagnostic (it is shown only for \"S\")."));
  }
  t.line("Interest: 0.");
}

// Writes the step in the order its values feed each other: days, balance, interest days, year
// basis, factor, rounded interest, corrections, posting. The elapsed-days method adds the last
// interest date and the interest period, and can stop at not_generated; the period method skips
// those and uses the days of the period.
void interest_text(const InterestFacts& i, const PeriodFacts& period, TextOut& t) {
  t.heading("Interest");
  if (!i.ran) {
    if (i.reason == InterestSkipped::kNoConcept) {
      t.line("The interest concept (CMP:Cpt_Interes) is blank: no interest.");
    } else {
      t.line("The interest mode (MSP:Tp_Interes) " + quoted(i.tp_interes) +
             " is neither \"A\" nor \"V\": no interest.");
    }
    return;
  }
  const bool elapsed = i.method == InterestMethod::kElapsedDays;
  t.line("Concept " + quoted(i.cpt_interes) + ", mode " + quoted(i.tp_interes) +
         "; MSP:TpCalcInt " + quoted(i.tp_calc_int.value_or("?")) +
         (elapsed ? ": the elapsed-days method (any value other than \"N\")."
                  : ": the period method."));
  days_text(i.dias, period, t);
  if (elapsed) {
    t.line("Interest last generated up to (MSP:F_Ult_Int): " + fig(i.f_ult_int) +
           (i.f_ult_int_filled ? ", filled with the loan date (it was blank)." : "."));
    t.line("Interest period (MSP:Per_I): " + fig(i.per_i) + " days" +
           (i.per_i_filled ? ", filled with the period's days (it was 0)." : "."));
  }
  t.line("Balance " + fig(i.saldo_bruto) + " - adjustment (CMP:Ajuste_Saldo) " +
         fig(i.ajuste_saldo) + ", rounded to whole units: " + fig(i.saldo) + ".");
  if (elapsed) {
    if (i.not_generated) {
      not_generated_text(*i.not_generated, t);
      return;
    }
    // The counterpart of the not-generated line, with the same two sums compared. Equal dates
    // pass, since the test is "not after".
    t.line("A whole interest period has passed: " + fig(i.f_ult_int) + " + " + fig(i.per_i) +
           " days = " + fig(i.f_ult_int_plus_per_i) + " is not after the period end " +
           fig(i.f_fin) + " + " + fig(i.dias_exc) + " February days = " +
           fig(i.f_fin_plus_dias_exc) + ".");
    t.line("Interest up to (F_Hasta): " + fig(i.f_hasta) + ".");
    if (i.dias_int_by == Reckoning::kCalendar) {
      t.line("Interest days (Dias_Int): " + fig(i.dias_int) + " = " + fig(i.f_hasta) + " - " +
             fig(i.f_ult_int) + " in calendar days (convention " + quoted(i.tp_calendario) +
             ").");
    } else {
      // The dates are split just to show the terms; the result printed is the recorded dias_int.
      // From 15 January to 30 March of one year the line reads 0 x 360 + (3 - 1) x 30 + (30 - 15),
      // which is 75. A missing date shows zeros as its parts.
      const DateParts to = parts_of(i.f_hasta);
      const DateParts from = parts_of(i.f_ult_int);
      t.line("Interest days (Dias_Int): " + fig(i.dias_int) + " = (" + std::to_string(to.year) +
             " - " + std::to_string(from.year) + ") x 360 + (" + std::to_string(to.month) + " - " +
             std::to_string(from.month) + ") x 30 + (" + std::to_string(to.day) + " - " +
             std::to_string(from.day) + "), commercial 30/360 (convention " +
             quoted(i.tp_calendario) + " is not \"J\").");
    }
  } else {
    t.line("Interest days (Dias_Int): " + fig(i.dias_int) + ", the days of the period.");
  }
  // The basis itself tells the convention: a calendar year has 365 or 366 days, so 360 can come
  // from the commercial reckoning alone.
  if (i.base_anual == 360) {
    t.line("Year basis (Base_Anual): 360 (convention " + quoted(i.tp_calendario) +
           " is not \"J\").");
  } else {
    t.line("Year basis (Base_Anual): " + fig(i.base_anual) +
           ", the days of the calendar year of the period end (convention \"J\").");
  }
  // For a rate of 12, a basis of 360 and 30 interest days: (12 / 100) / 360 x 30 = 0.01.
  t.line("Factor (Factor_Int): (" + fig(i.tasa_interes) + " / 100) / " + fig(i.base_anual) +
         " x " + fig(i.dias_int) + " = " + fig(i.factor_int) + ".");
  if (const auto& v = i.saldo_less_cuota) {
    t.line("Mode \"V\": the balance less the whole installment, " + fig(i.saldo) + " - " +
           fig(v->cuota) + " = " + fig(v->saldo) + ".");
  }
  // The interest line must name the balance that was really multiplied. With a balance of 1000, an
  // installment of 200 and a factor of 0.01, mode "V" shows 800 x 0.01 = 8, where the plain
  // balance would give 10.
  const std::string base = fig(i.saldo_less_cuota ? i.saldo_less_cuota->saldo : i.saldo);
  if (i.interes > 0) {
    t.line("Interest: round(" + base + " x " + fig(i.factor_int) + ") = " + fig(i.interes) + ".");
  } else {
    t.line("Interest: round(" + base + " x " + fig(i.factor_int) + ") is 0 or less: 0.");
  }
  // Compares with the interest before the mode "V" correction, which is why this line comes ahead
  // of that one and shows interes, not interes_final.
  if (const auto& low = i.cuota_lowered) {
    t.line("The installment " + fig(low->from) + " is more than the balance " + fig(i.saldo) +
           " + interest " + fig(i.interes) + ": lowered to " + fig(low->to) + ".");
  }
  // With interest 10, an installment of 110 and a factor of 0.01, the line reads 10 - round((110 -
  // 10) x 0.01) = 9. The installment is the one recorded with the correction, v->cuota.
  if (const auto& v = i.mode_v) {
    t.line("Mode \"V\": the interest on the capital part is left out: " + fig(v->before) +
           " - round((" + fig(v->cuota) + " - " + fig(v->before) + ") x " + fig(i.factor_int) +
           ") = " + fig(v->after) + ".");
  } else if (!elapsed && i.tp_interes == "V") {
    // Limited to the period method; under the elapsed-days method a missing correction gets no
    // line.
    t.line("Mode \"V\", but the installment is not above 0: no correction.");
  }
  // Uses interes_final, the amount after the corrections above, so an unposted amount agrees with
  // the last figure shown.
  t.line(posted_line(i.posted, i.posted_under, "Interest " + fig(i.interes_final)));
}

// Follows the amount through two caps, first by the balance and then by what the ledger still has
// pending, to its posting. The balance cap is shown even when the concept is blank, because that
// return comes after it.
void capital_text(const CapitalFacts& c, TextOut& t) {
  t.heading("Capital");
  t.line("The installment " + fig(c.installment) + " less the interest " + fig(c.interes) +
         " = " + fig(c.cuota_in) + ".");
  if (const auto& cap = c.capped_by_balance) {
    t.line("Balance " + fig(c.saldo) + " is below " + fig(cap->from) +
           ": capped by the balance to " + fig(cap->to) + ".");
  } else {
    t.line("Balance " + fig(c.saldo) + ": not below " + fig(c.cuota_in) + ", no cap.");
  }
  if (c.no_concept) {
    t.line("The capital concept (CMP:Cpt_Capital) is blank: no ledger statement, no capital row.");
    return;
  }
  // Printed as the facts hold it. For a stored explanation, unpack_explanation() has already
  // rebuilt the usual statement from the loan's codes, so the full text appears here as well.
  t.line("Ledger statement: " + c.sentencia);
  // A failure does not end the section: the ledger rows, the pending total and the posting are
  // still written below it. The backend's message is added in brackets when there is one.
  if (const auto& failed = c.statement_failed) {
    t.line("The statement failed: " + failed->error +
           (failed->backend_error.empty() ? "" : " (" + failed->backend_error + ")") +
           "; the stop prompt was shown and the statement put on the clipboard.");
  }
  if (c.ledger.empty()) {
    t.line("No ledger rows.");
  } else {
    t.line("Ledger rows (" + std::to_string(c.ledger.size()) + "):");
    for (const LedgerRowFacts& row : c.ledger) {
      const std::string head = "reference " + quoted(row.referencia) + ", value " +
                               fig(row.valor) + ", excluded " + fig(row.valor_excluido);
      // There is no default: a verdict added to LedgerVerdict needs its own case, or its row is
      // included in the count above but gets no line.
      switch (row.verdict) {
        case run::LedgerVerdict::kCounted:
          // A value of 100 with 30 excluded adds 70 to what is pending. The running total is read
          // from the row, not summed here.
          t.sub(head + ": counted, " + fig(row.valor) + " - " + fig(row.valor_excluido) +
                "; pending so far " + fig(row.pendiente) + ".");
          break;
        case run::LedgerVerdict::kNoReference:
          t.sub(head + ": skipped, the reference is blank.");
          break;
        case run::LedgerVerdict::kNotPositive:
          t.sub(head + ": skipped, the value is not above 0.");
          break;
      }
    }
  }
  // With a balance of 500, an installment of 192 and 400 pending, the room is 500 - 192 = 308; 400
  // is more, so the capital is capped to 500 - 400 = 100.
  if (const auto& cap = c.capped_by_pending) {
    t.line("Pending total " + fig(c.pendiente) + " is more than the balance " + fig(c.saldo) +
           " - installment " + fig(cap->from) + " = " + fig(c.room) +
           ": capped to the balance - pending = " + fig(cap->to) + ".");
  } else {
    // Shows cuota_for_pending, the installment that entered this comparison, so that the
    // subtraction matches the room printed after it.
    t.line("Pending total " + fig(c.pendiente) + " is not more than the balance " +
           fig(c.saldo) + " - installment " + fig(c.cuota_for_pending) + " = " + fig(c.room) +
           ": no cap.");
  }
  // Gives the reason when the amount was not above 0; other cases, posted or not, go through the
  // common posting line.
  if (!c.posted && c.not_positive) {
    t.line("Capital " + fig(c.cuota) + " is not above 0: nothing posted.");
  } else {
    t.line(posted_line(c.posted, c.posted_under, "Capital " + fig(c.cuota)));
  }
}

// The conditions are tested in a fixed order: concept, rate, threshold, balance, divisor. The
// first that fails is named and ends the section. The threshold and the balance also get a line
// when they pass, so the text shows how far the step went.
void charge_text(const ChargeFacts& c, const PeriodFacts& period, TextOut& t) {
  t.heading("Charge");
  if (c.decision == ChargeDecision::kNoConcept) {
    t.line("The charge concept (CMP:Cpt_Cargo) is blank: no charge.");
    return;
  }
  if (c.decision == ChargeDecision::kNoRate) {
    t.line("The charge rate (MSP:Tasa_Cargo) " + fig(c.tasa_cargo) + " is not above 0: no charge.");
    return;
  }
  if (c.decision == ChargeDecision::kBelowThreshold) {
    t.line("The loan amount " + fig(c.valor_prestamo) + " is not above the threshold " +
           "(CMP:Tope_Prestamo) " + fig(c.tope_prestamo) + ": no charge.");
    return;
  }
  t.line("The loan amount " + fig(c.valor_prestamo) + " is above the threshold " +
         fig(c.tope_prestamo) + ".");
  // Written after the first three conditions, whose outcomes do not depend on the days. A missing
  // count becomes 0 here, but shows as "?" in the formula below.
  days_text(c.dias.value_or(0), period, t);
  if (c.decision == ChargeDecision::kNoBalance) {
    t.line("Balance " + fig(c.saldo) + " is not above 0: no charge.");
    return;
  }
  t.line("Balance " + fig(c.saldo) + " is above 0.");
  // Must come before the formula line, which divides by this figure.
  if (c.decision == ChargeDecision::kNoDivisor) {
    t.line("The payroll type's divisor (TNM:Divisor_Cargo) is 0: the formula has no value; no "
           "charge.");
    return;
  }
  // With a rate of 2, a loan of 1000000, 30 days, a factor of 1 and a divisor of 30: 0.02 x
  // 1000000 x 30 x 1 = 600000, over 30 x 1000, gives 20.
  t.line("Charge (Cargo): ((((" + fig(c.tasa_cargo) + " / 100) x " + fig(c.valor_prestamo) +
         ") x " + fig(c.dias) + ") x " + fig(c.factor_cargo) + ") / (" + fig(c.divisor_cargo) +
         " x 1000) = " + fig(c.cargo) + ", not rounded.");
  t.line(posted_line(c.posted, c.posted_under, "Charge " + fig(c.cargo)));
}

// The enum value is the index, so the names must stand in the order of the Step values, and the
// argument must be a declared one.
const char* step_name(Step s) { return EnumNames<Step>::kNames[static_cast<std::size_t>(s)]; }

}  // namespace

std::string explanation_text(const Explanation& e) {
  TextOut t;
  // The loan's and the period's figures are recorded when the run starts.
  const bool started = e.control.has_value();
  // Replaces figures of a run that did not start with "?", so that default values do not pass for
  // real ones. The period code is shown without it.
  auto known = [&](std::string text) { return started ? text : std::string("?"); };
  t.heading("Loan " + quoted(known(e.loan.n_prestamo)) + " of employee " +
            quoted(known(e.loan.empleado)) + ", period " + quoted(e.period.codigo) + " (" +
            known(fig(e.period.f_ini)) + " to " + known(fig(e.period.f_fin)) +
            ", payroll type of " + known(fig(e.period.dias_periodo)) +
            " days); installment (MSP:Cuota) " + known(fig(e.loan.cuota)));
  // pack_explanation() does not keep the source, so a stored explanation has this line just when a
  // source is set after reading.
  if (e.source) t.heading("Explanation: " + *e.source + ".");
  if (!e.complete) t.heading("This explanation is incomplete: part of it could not be recorded.");
  if (!started) {
    t.blank();
    t.heading("The run did not start: the host handed it no records.");
    return t.take();
  }
  t.blank();
  control_text(*e.control, t);
  t.blank();
  // A started run may still lack a section. Default facts then stand in, here and for the three
  // steps below, so the text keeps its shape; the incomplete notice above comes from its own flag.
  const DueFacts due = e.due.value_or(DueFacts{});
  due_text(due, t);
  // Goes by the recorded flag, not by the decision worded in due_text(). Ending here keeps the
  // step sections from being filled with default facts for steps that had nothing to do.
  if (!due.due) {
    t.blank();
    t.heading("Not due in this period: the run posts nothing.");
    return t.take();
  }
  t.blank();
  interest_text(e.interest.value_or(InterestFacts{}), e.period, t);
  t.blank();
  capital_text(e.capital.value_or(CapitalFacts{}), t);
  t.blank();
  charge_text(e.charge.value_or(ChargeFacts{}), e.period, t);
  t.blank();
  t.heading(kRowsPostedHeading);
  // Says "none" outright, so an empty list is not taken for a text cut short.
  if (e.posted.empty()) {
    t.line("none");
  } else {
    for (const PostedFacts& row : e.posted) {
      t.line(row.concepto + " " + fig(row.importe) + " (" + step_name(row.step) + ")" +
             (row.item ? ", as a payroll item " + *row.item : std::string()));
    }
  }
  return t.take();
}

}  // namespace tervok::runner
