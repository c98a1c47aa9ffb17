/*
 * Applies one hand-made change to a loan's book (a repayment, a settlement, new terms or a
 * write-off) and words its outcome. Each change opens a BookEdit, reads the loan into a LoanState
 * under that transaction, and checks the request against it, throwing BookRefusal when a rule
 * fails. It then runs its UPDATEs, recording every field's old and new value in a LoggedAction,
 * and ends in finish(), which writes the log and commits. An exception on the way leaves the
 * BookEdit open, so its destructor rolls everything back. A dry run takes the same path, UPDATEs
 * included, and differs only at the end.
 */
#include "runner/book/loan_changes.h"

#include <algorithm>
#include <memory>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/book/period_close.h"
#include "runner/db/open.h"
#include "runner/store/money.h"
#include "runner/store/payroll_data.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {

// One change's transaction: rolled back unless finished without a dry run.
class BookEdit {
 public:
  // The schema is checked before the transaction begins, so a database that fails the check is
  // never locked. open_ is set only once there is a transaction to roll back.
  explicit BookEdit(const std::string& target) : db_(open_database(target)) {
    check_schema(*db_);
    db_->execute(db_->begin_write());
    open_ = true;
    // One change of a loan's book at a time, and none while a close or
    // reopen holds it (their share locks conflict with this one): what is
    // read below stays as read until the commit.
    if (!db_->write_excludes_writers()) {
      // This mode conflicts with itself, so two changes queue up one behind the other, while plain
      // SELECTs of other connections go on.
      db_->execute("LOCK TABLE MSP, BALANCES IN SHARE ROW EXCLUSIVE MODE");
    }
  }
  // Runs on each refusal too, since BookRefusal unwinds through the BookEdit. An exception must
  // not leave a destructor, hence the catch.
  ~BookEdit() {
    if (!open_) return;
    try {
      db_->execute("ROLLBACK");
    } catch (...) {
      // The transaction ends with the connection anyway.
    }
  }
  Database& db() { return *db_; }
  // Commits, or rolls back on a dry run.
  void finish(bool dry_run) {
    db_->execute(dry_run ? "ROLLBACK" : "COMMIT");
    // Reached only when the statement succeeded: after a COMMIT that throws, open_ is still true
    // and the destructor tries a ROLLBACK.
    open_ = false;
  }

 private:
  std::unique_ptr<Database> db_;
  bool open_ = false;
};

// A loan's stored fields, as a change reads them.
struct LoanState {
  std::string loan, empleado, capital_concept;
  // Kept as stored text, not as numbers, so that the log's "before" is exactly what the row held,
  // NULL included.
  Logged f_prestamo, cuota, tasa_interes, tasa_cargo, amortizacion, f_ult_int;
  // Tells a missing BALANCES row, which balance_of refuses, from a row whose SALDO is NULL, which
  // it takes as 0.
  bool has_balance = false;
  Logged saldo;
  std::optional<std::string> tnm;  // the employee's payroll type, when EMPLEADOS lists it
  bool active = true;
  Money money;

  std::string who() const { return "loan " + loan; }
};

// Call it inside a BookEdit: the checks and the log's "before" values rely on these fields staying
// as read until the commit. Throws BookRefusal when MSP has no such loan.
LoanState read_loan(Database& db, const std::string& loan) {
  LoanState s;
  s.loan = loan;
  {
    // A LEFT JOIN, so that a loan whose CMP code has no row in table CMP is still found; its
    // capital concept is then empty.
    auto rows = db.query(
        "SELECT M.EMPLEADO, M.F_PRESTAMO, M.CUOTA, M.TASA_INTERES, M.TASA_CARGO, M.AMORTIZACION, "
        "M.F_ULT_INT, C.CPT_CAPITAL FROM MSP M LEFT JOIN CMP C ON C.CODIGO = M.CMP "
        "WHERE M.N_PRESTAMO = $1",
        {loan});
    if (!rows->next()) {
      throw BookRefusal("the loan " + shown(loan) +
                        " is not in table MSP (no row N_PRESTAMO=" + shown(loan) + ")");
    }
    s.empleado = logged(rows->value(0)).value_or("");
    s.f_prestamo = logged(rows->value(1));
    s.cuota = logged(rows->value(2));
    s.tasa_interes = logged(rows->value(3));
    s.tasa_cargo = logged(rows->value(4));
    s.amortizacion = logged(rows->value(5));
    s.f_ult_int = logged(rows->value(6));
    // Trimmed because it serves as a key of BALANCES, in the query below and in set_balance's
    // UPDATE.
    s.capital_concept = right_trimmed(logged(rows->value(7)).value_or(""));
  }
  {
    auto rows = db.query("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = $1 AND CONCEPTO = $2",
                         {loan, s.capital_concept});
    if (rows->next()) {
      s.has_balance = true;
      s.saldo = logged(rows->value(0));
    }
  }
  // Without this table, or without a row for the employee, tnm stays nullopt and the loan counts
  // as active.
  if (db.table_exists("EMPLEADOS")) {
    auto rows = db.query("SELECT TNM, ACTIVO FROM EMPLEADOS WHERE CODIGO = $1", {s.empleado});
    if (rows->next()) {
      s.tnm = right_trimmed(logged(rows->value(0)).value_or(""));
      const Logged activo = logged(rows->value(1));
      // Only a stored 0 makes the employee inactive: "0" and "0 " do, while NULL and "1" do not.
      s.active = !activo || right_trimmed(*activo) != "0";
    }
  }
  s.money = money_from_settings(load_settings(db));
  return s;
}

// Returns the loan's capital balance exactly; refused when it has no
// balance row or a stored balance that is not a number.
Decimal balance_of(const LoanState& s) {
  // Parsed from the stored text, so that the subtraction in repay_loan is on decimals: 1000 less
  // 250.5 is 749.5, with no binary remainder.
  if (!s.has_balance) {
    throw BookRefusal(s.who() + ": table BALANCES has no row for its capital concept " +
                      shown(s.capital_concept));
  }
  const auto d = Decimal::parse(s.saldo.value_or("0"));
  if (!d) {
    // SALDO cannot be NULL here: NULL was read as "0", which parses, so there is a text to show.
    throw BookRefusal(s.who() + ": table BALANCES, field SALDO: " + shown(*s.saldo) +
                      " is not a number");
  }
  return *d;
}

// Returns `text` as an amount of money: a number with no more decimals than
// "TERVOK:Decimales", above zero (or, with `zero_too`, at zero).
Decimal amount_of(const LoanState& s, const std::string& what, const std::string& text,
                  bool zero_too) {
  const auto d = Decimal::parse(text);
  if (!d) {
    throw BookRefusal(s.who() + ": the " + what + " " + shown(text) +
                      " is not an amount: write it with '.' as the decimal point and no "
                      "thousands separator (1050.25)");
  }
  // A negative amount is refused in either case; only an installment may be zero.
  if (d->negative() || (d->is_zero() && !zero_too)) {
    throw BookRefusal(s.who() + ": the " + what + " " + shown(text) + " must be " +
                      (zero_too ? "0 or more" : "more than 0"));
  }
  // With two decimals 1050.25 passes and 1050.255 is refused, not rounded. Under "real" amounts
  // there is no such limit.
  if (!s.money.real() && d->decimals() > s.money.decimals) {
    throw BookRefusal(s.who() + ": the " + what + " " + shown(text) +
                      " has more decimals than the " + std::to_string(s.money.decimals) +
                      " of the setting " + kDecimalsSetting);
  }
  return *d;
}

// The last closed period that a date of the loan may not fall in: of the
// employee's payroll type, or of any when EMPLEADOS does not say.
std::optional<std::pair<std::string, int32_t>> last_closed_period(Database& db,
                                                                  const LoanState& s) {
  if (!db.table_exists("CLOSED_PERIODS")) return std::nullopt;
  // Latest end first, and only the first row is read. Dates written YYYY-MM-DD sort as text in
  // calendar order.
  const std::string sql =
      "SELECT c.CODIGO, c.F_FIN FROM CPR c JOIN CLOSED_PERIODS k ON k.PERIODO = c.CODIGO "
      "AND k.TNM = c.TNM" +
      std::string(s.tnm ? " WHERE c.TNM = $1" : "") + " ORDER BY c.F_FIN DESC";
  // The list holds a parameter exactly when the text above has its $1.
  auto rows = db.query(sql, s.tnm ? std::vector<Param>{*s.tnm} : std::vector<Param>{});
  if (!rows->next()) return std::nullopt;
  return std::pair{logged(rows->value(0)).value_or(""),
                   stored_day(logged(rows->value(1))).value_or(0)};
}

// Returns the day of `text`, refused when it is no date, before the loan
// was granted, or inside a closed period.
int32_t payment_day(Database& db, const LoanState& s, const std::string& text) {
  // An empty text gives day 0, not nullopt, so both are tested; a caller passes a missing date as
  // an empty text and it is refused here.
  const auto day = stored_day(Logged(text));
  if (!day || *day == 0) {
    throw BookRefusal(s.who() + ": the date " + shown(text) + " is not a date written YYYY-MM-DD");
  }
  // A blank or unreadable grant date becomes 0, which turns this check off.
  const auto granted = stored_day(s.f_prestamo).value_or(0);
  if (granted > 0 && *day < granted) {
    throw BookRefusal(s.who() + ": the date " + text + " is before the loan was granted (" +
                      iso_date_text_from_days(granted) + ", MSP.F_PRESTAMO)");
  }
  // The period's last day counts as inside: closed up to 2027-01-31, that day is refused and
  // 2027-02-01 is accepted. Every earlier day is refused too.
  if (const auto closed = last_closed_period(db, s); closed && *day <= closed->second) {
    throw BookRefusal(s.who() + ": the date " + text + " is inside closed period " + closed->first +
                      " (up to " + iso_date_text_from_days(closed->second) +
                      "); the book has moved on since");
  }
  return *day;
}

// The periods saved with a run of the loan and not closed yet.
std::vector<std::string> saved_open_periods(Database& db, const std::string& loan) {
  // TAB_N's periods come first, in order, then those found only in SAVED_EXPLANATIONS; change_loan
  // names the first of them in its refusal.
  std::vector<std::string> periods;
  // The subquery is left out when the table does not exist, as the statement would fail; every
  // saved period then counts as open.
  const bool closes = db.table_exists("CLOSED_PERIODS");
  for (const char* table : {"TAB_N", "SAVED_EXPLANATIONS"}) {
    if (!db.table_exists(table)) continue;
    auto rows = db.query(
        "SELECT DISTINCT s.PERIODO FROM " + std::string(table) + " s WHERE s.N_PRESTAMO = $1" +
            (closes ? " AND NOT EXISTS (SELECT 1 FROM CLOSED_PERIODS k WHERE k.PERIODO = s.PERIODO)"
                    : "") +
            " ORDER BY s.PERIODO",
        {loan});
    while (rows->next()) {
      const std::string p = logged(rows->value(0)).value_or("");
      // A run may have saved the period in both tables; DISTINCT removes repeats only within one.
      if (std::find(periods.begin(), periods.end(), p) == periods.end()) periods.push_back(p);
    }
  }
  return periods;
}

// Adds the note that a saved, unclosed period must be saved again.
void note_saved_periods(Database& db, const LoanState& s, LoanChangeOutcome& out) {
  for (const std::string& p : saved_open_periods(db, s.loan)) {
    out.notes.push_back("period " + p + " was saved with the loan's balance before this change: " +
                        "run it with --save again before closing it");
  }
}

// Fills in what all the commands log alike; the caller adds the amount, the date and the changed
// fields.
LoggedAction action_of(const LoanState& s, const LoanChangeRequest& r, const char* command) {
  LoggedAction a;
  a.command = command;
  a.loan = s.loan;
  a.employee = s.empleado;
  a.reason = r.reason;
  a.reference = r.reference;
  return a;
}

// Logs the text of the real it stores, not of the decimal, so that the log's "after" matches what
// a later read of SALDO gives. The entry is added without looking at how many rows the UPDATE
// changed, so the loan's balance row must exist.
void set_balance(Database& db, const LoanState& s, const Decimal& after, LoggedAction& action) {
  const double stored = after.nearest_real();
  db.execute("UPDATE BALANCES SET SALDO = $1 WHERE N_PRESTAMO = $2 AND CONCEPTO = $3",
             {stored, s.loan, s.capital_concept});
  action.fields.push_back({"BALANCES", s.capital_concept, "SALDO", s.saldo, real_text(stored)});
}

// Writes the log (not on a dry run) and ends the transaction.
LoanChangeOutcome finish(BookEdit& edit, const LoanChangeRequest& r, LoanChangeOutcome out) {
  // Written before the commit and on the same connection, so the book and its log change together
  // or not at all. On a dry run the number stays empty.
  if (!r.dry_run) out.number = write_logged_action(edit.db(), out.action, r.when);
  edit.finish(r.dry_run);
  return out;
}

// A reason of blanks only counts as none.
void require_reason(const LoanState& s, const LoanChangeRequest& r, const char* command) {
  if (!r.reason || right_trimmed(*r.reason).empty()) {
    throw BookRefusal(s.who() + ": " + command +
                      " needs a reason (--reason TEXT), kept in the log");
  }
}

}  // namespace

// Lowers the capital balance alone; the interest and deduction dates of MSP stay as they are.
LoanChangeOutcome repay_loan(const LoanChangeRequest& r) {
  BookEdit edit(r.db);
  Database& db = edit.db();
  const LoanState s = read_loan(db, r.loan);
  const Decimal amount = amount_of(s, "amount", r.amount.value_or(""), false);
  // Called for its refusals only; the log keeps the date as given. Past this line r.date holds a
  // value.
  payment_day(db, s, r.date.value_or(""));
  const Decimal balance = balance_of(s);
  // An amount equal to the balance is accepted and leaves 0.
  if (amount > balance) {
    throw BookRefusal(
        s.who() + ": the amount " + amount_text(amount, s.money) + " is more than its balance " +
        amount_text(balance, s.money) +
        " (BALANCES.SALDO); repay at most the balance, or settle it (repay --settle)");
  }
  LoanChangeOutcome out;
  out.action = action_of(s, r, "repay");
  out.action.amount = amount_text(amount, s.money);
  out.action.date = r.date;
  set_balance(db, s, balance - amount, out.action);
  note_saved_periods(db, s, out);
  return finish(edit, r, std::move(out));
}

LoanChangeOutcome settle_loan(const LoanChangeRequest& r) {
  // The quote is read on a connection of its own, before the change; the
  // change then refuses a balance that moved meanwhile.
  const Payoff quote = work_out_payoff({r.db, r.loan, r.date, r.period, r.plugin});
  // A payroll that deducts before the settlement date would lower the balance the quote is based
  // on.
  if (!quote.deducted_before.empty()) {
    throw BookRefusal("loan " + r.loan + ": the date " + iso_date_text_from_days(quote.date) +
                      " is after the next open period " + quote.deducted_before.front() +
                      ", whose payroll deducts first: close it, then settle (tervok payoff "
                      "quotes the date meanwhile)");
  }
  BookEdit edit(r.db);
  Database& db = edit.db();
  const LoanState s = read_loan(db, r.loan);
  // Compared as text, with NULL as "0", now that the transaction keeps other writers out: from
  // here to the commit the quote's balance is the stored one.
  if (s.saldo.value_or("0") != quote.balance_text) {
    throw BookRefusal(s.who() + ": its balance changed while the settlement was worked out (" +
                      quote.balance_text + ", now " + s.saldo.value_or("NULL") + "); try again");
  }
  if (quote.capital.is_zero() || quote.capital.negative()) {
    throw BookRefusal(s.who() + ": its balance is " + amount_text(quote.capital, quote.money) +
                      " (BALANCES.SALDO); nothing to settle");
  }
  const std::string total = amount_text(quote.total, quote.money);
  // The amount is optional and only confirms the quote: it must equal the total exactly, and a
  // partial sum is refused.
  if (r.amount) {
    const Decimal given = amount_of(s, "amount", *r.amount, false);
    if (!(given == quote.total)) {
      throw BookRefusal(s.who() + ": the settlement on " + iso_date_text_from_days(quote.date) +
                        " is " + total + ", not " + amount_text(given, s.money) +
                        " (tervok payoff shows how it is made up)");
    }
  }
  LoanChangeOutcome out;
  out.action = action_of(s, r, "settle");
  out.action.amount = total;
  out.action.date = iso_date_text_from_days(quote.date);
  // The log's amount is the total alone, so without a reason given its make-up is kept here.
  if (!out.action.reason) {
    out.action.reason =
        "settled: capital " + amount_text(quote.capital, quote.money) + ", interest " +
        amount_text(item_decimal(quote.interest, quote.money), quote.money) + ", charge " +
        amount_text(item_decimal(quote.charge, quote.money), quote.money);
  }
  // Only capital is held in the balance; the interest and charge of the total appear in the log
  // and not in BALANCES.
  set_balance(db, s, Decimal(), out.action);
  if (quote.interest_to) {
    const std::string to = iso_date_text_from_days(*quote.interest_to);
    // A date already stored is neither written nor logged.
    if (s.f_ult_int.value_or("") != to) {
      db.execute("UPDATE MSP SET F_ULT_INT = $1 WHERE N_PRESTAMO = $2", {to, s.loan});
      out.action.fields.push_back({"MSP", std::nullopt, "F_ULT_INT", s.f_ult_int, to});
    }
  }
  note_saved_periods(db, s, out);
  out.payoff = quote;
  return finish(edit, r, std::move(out));
}

// Refuses while a saved period is open, where the balance changes only add a note. Several terms
// may change at once, all in one transaction and one log action.
LoanChangeOutcome change_loan(const LoanChangeRequest& r) {
  BookEdit edit(r.db);
  Database& db = edit.db();
  const LoanState s = read_loan(db, r.loan);
  if (!r.installment && !r.rate && !r.charge_rate && !r.every) {
    throw BookRefusal(s.who() +
                      ": nothing to change: give --installment, --rate, --charge-rate or "
                      "--every");
  }
  require_reason(s, r, "a change of terms");
  if (!s.active) {
    throw BookRefusal(s.who() + ": its employee " + shown(s.empleado) +
                      " is not active (EMPLEADOS.ACTIVO 0), so no payroll runs it: repay it, "
                      "settle it or write it off instead");
  }
  if (const auto saved = saved_open_periods(db, s.loan); !saved.empty()) {
    throw BookRefusal(s.who() + ": period " + saved.front() +
                      " was saved with its present terms and is not closed; close it first (the "
                      "new terms then apply from the next period), or change the terms after the "
                      "close and save the next period again");
  }
  LoanChangeOutcome out;
  out.action = action_of(s, r, "change");
  // Writes one MSP field, unless its stored text already equals the new one: with CUOTA at 250.5,
  // an installment of 250.50 changes nothing. `field` goes into the SQL as it is, so pass only a
  // literal column name; the value is a parameter.
  auto set = [&](const char* field, const Logged& before, const Param& value, std::string after) {
    if (before && *before == after) return;
    db.execute("UPDATE MSP SET " + std::string(field) + " = $1 WHERE N_PRESTAMO = $2",
               {value, s.loan});
    out.action.fields.push_back({"MSP", std::nullopt, field, before, std::move(after)});
  };
  if (r.installment) {
    const double v = amount_of(s, "installment", *r.installment, true).nearest_real();
    set("CUOTA", s.cuota, v, real_text(v));
  }
  auto rate = [&](const char* what, const char* field, const Logged& before,
                  const std::string& text) {
    // Both limits are accepted. Unlike an amount, a rate may have more decimals than the money
    // setting. A refusal here also undoes an installment already updated above, through the
    // BookEdit's rollback.
    const auto d = Decimal::parse(text);
    if (!d || d->negative() || *d > Decimal::from_units(kMaxRatePercent, 0)) {
      throw BookRefusal(s.who() + ": the " + what + " " + shown(text) +
                        " is not a rate from 0 to " + std::to_string(kMaxRatePercent) + " percent");
    }
    const double v = d->nearest_real();
    set(field, before, v, real_text(v));
  };
  if (r.rate) rate("rate", "TASA_INTERES", s.tasa_interes, *r.rate);
  if (r.charge_rate) rate("charge rate", "TASA_CARGO", s.tasa_cargo, *r.charge_rate);
  if (r.every) {
    if (*r.every < 1 || *r.every > kMaxEveryDays) {
      throw BookRefusal(s.who() + ": --every " + std::to_string(*r.every) +
                        " is not a number of days from 1 to " + std::to_string(kMaxEveryDays));
    }
    set("AMORTIZACION", s.amortizacion, Param::integer(*r.every), std::to_string(*r.every));
  }
  // Each term given equals the stored one, so no UPDATE ran; refusing keeps an action without
  // fields out of the log.
  if (out.action.fields.empty()) {
    throw BookRefusal(s.who() + ": its terms are those already; nothing to change");
  }
  return finish(edit, r, std::move(out));
}

// Takes the whole balance to 0 and needs no date. It does not look at whether the employee is
// active, so it stays open to loans whose terms change_loan will not touch.
LoanChangeOutcome write_off_loan(const LoanChangeRequest& r) {
  BookEdit edit(r.db);
  Database& db = edit.db();
  const LoanState s = read_loan(db, r.loan);
  require_reason(s, r, "a write-off");
  const Decimal balance = balance_of(s);
  if (balance.is_zero() || balance.negative()) {
    throw BookRefusal(s.who() + ": its balance is " + amount_text(balance, s.money) +
                      " (BALANCES.SALDO); nothing to write off");
  }
  LoanChangeOutcome out;
  out.action = action_of(s, r, "write-off");
  out.action.amount = amount_text(balance, s.money);
  set_balance(db, s, Decimal(), out.action);
  note_saved_periods(db, s, out);
  return finish(edit, r, std::move(out));
}

// Each changed field gets a line such as "  MSP.CUOTA: 250.5 -> 300", with the concept in brackets
// for a balance. Pass the request's own dry_run: the last line follows it and not whether a number
// was logged.
std::string outcome_text(const LoanChangeOutcome& o, bool dry_run) {
  const LoggedAction& a = o.action;
  std::string out;
  if (o.payoff) out += payoff_text(*o.payoff) + "\n";
  out += a.command + ": loan " + a.loan.value_or("") + " of employee " + a.employee.value_or("");
  if (a.amount) out += ", amount " + *a.amount;
  if (a.date) out += ", on " + *a.date;
  if (a.reference) out += ", reference " + *a.reference;
  if (a.reason) out += ", reason: " + *a.reason;
  out += "\n";
  for (const LoggedField& f : a.fields) {
    out += "  " + f.table + "." + f.field + (f.concepto ? " (" + *f.concepto + ")" : "") + ": " +
           f.before.value_or("NULL") + " -> " + f.after.value_or("NULL") + "\n";
  }
  for (const std::string& note : o.notes) out += "note: " + note + "\n";
  out += dry_run ? "dry run: nothing changed\n"
                 : "done: logged as action " + std::to_string(o.number.value_or(0)) +
                       " of table LOAN_LOG\n";
  return out;
}

}  // namespace tervok::runner
