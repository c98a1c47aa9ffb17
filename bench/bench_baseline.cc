// bench_baseline: the least work any program must do for a payroll run, as
// the yardstick of the runner's speed.
//
//   bench_baseline --db FILE --period CODE
//
// One pass over the loans in the runner's order (byte order of EMPLEADO,
// then N_PRESTAMO), and for each loan whose installment is due: one balance
// look-up, one indexed read of its ledger rows and the rows written as CSV
// to standard output. Every statement is prepared once. The amounts follow
// the same outline as the plug-in (interest on the balance for the period's
// days, capital capped by the balance and the pending ledger total, a
// charge on large loans) but skip its finer rules: the figures are not
// meant to match the runner's, the work is.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/day_number.h"

namespace {

// Ends the process with status 1 and never returns, so callers can use a statement or row straight
// after the check.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bench_baseline: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db, sql);
  return stmt;
}

// The view points into SQLite's own memory for the current row, so it holds only until that
// statement is stepped, reset or finalized. The text is fetched before its byte count, so that the
// count is that of the UTF-8 form. NULL gives an empty view.
std::string_view text(sqlite3_stmt* stmt, int column) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return t ? std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
           : std::string_view();
}

// Day number of an ISO date column; 0 when blank.
int64_t day(sqlite3_stmt* stmt, int column) {
  const std::string_view t = text(stmt, column);
  if (t.size() != 10) return 0;
  // Reads n digits at a fixed position: "2027-02-16" gives 2027, 2 and 16. Where no digit is
  // found, v stays 0.
  auto number = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    std::from_chars(t.data() + at, t.data() + at + n, v);
    return v;
  };
  return tervok::days_from_civil(number(0, 4), number(5, 2), number(8, 2));
}

struct ParameterSet {
  std::string code, capital, interest, charge;
  double adjustment = 0, threshold = 0;
  bool control = false;
};

// Output through one large buffer.
class Out {
 public:
  ~Out() { flush(); }
  // Flushes first when the piece would not fit in what is left. A single piece must itself fit in
  // the 65536 bytes, since it is copied whole.
  void add(std::string_view s) {
    if (used_ + s.size() > sizeof buffer_) flush();
    std::memcpy(buffer_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  void row(std::string_view employee, std::string_view loan, std::string_view concept_code,
           double amount) {
    // to_chars writes the shortest text that reads back as the same double, at most 24 characters,
    // so 32 are enough.
    char number[32];
    const auto end = std::to_chars(number, number + sizeof number, amount).ptr;
    add(employee);
    add(",");
    add(loan);
    add(",");
    add(concept_code);
    add(",");
    add(std::string_view(number, static_cast<std::size_t>(end - number)));
    add("\n");
    ++rows;
  }
  void flush() {
    std::fwrite(buffer_, 1, used_, stdout);
    used_ = 0;
  }
  long rows = 0;

 private:
  char buffer_[1 << 16];
  std::size_t used_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string path, period;
  // Arguments are taken in pairs; a pair with an unknown name is passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--db") path = argv[i + 1];
    else if (std::string_view(argv[i]) == "--period") period = argv[i + 1];
  }
  if (path.empty() || period.empty()) {
    std::fprintf(stderr, "usage: bench_baseline --db FILE --period CODE\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail(db, "open");
  }

  // The period and its payroll type.
  int64_t first = 0, last = 0;
  double period_days = 0, factor = 0, divisor = 0;
  {
    sqlite3_stmt* s = prepare(db,
        "SELECT F_INI, F_FIN, DIAS_PERIODO, FACTOR_CARGO, DIVISOR_CARGO FROM CPR "
        "JOIN TNM ON TNM.CODIGO = CPR.TNM WHERE CPR.CODIGO = ?1");
    sqlite3_bind_text(s, 1, period.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) fail(db, "no such period");
    first = day(s, 0);
    last = day(s, 1);
    period_days = sqlite3_column_double(s, 2);
    factor = sqlite3_column_double(s, 3);
    divisor = sqlite3_column_double(s, 4);
    sqlite3_finalize(s);
  }
  // Counts both end dates but never more than the payroll type's days: 16 to 28 February gives 13
  // under a 15-day type, while 16 to 31 March gives 16, cut to 15.
  const double days = std::fmin(static_cast<double>(last - first + 1), period_days);

  std::vector<ParameterSet> sets;
  {
    // The subquery turns payment control on when either setting of the capital concept is S in
    // upper or lower case; a value such as "No" leaves it off.
    sqlite3_stmt* s = prepare(db,
        "SELECT CODIGO, CPT_CAPITAL, CPT_INTERES, CPT_CARGO, AJUSTE_SALDO, TOPE_PRESTAMO, "
        "(SELECT count(*) FROM CONCEPT_SETTINGS c WHERE c.CONCEPTO = CMP.CPT_CAPITAL "
        "AND c.NAME IN ('Msp:CtlPag', 'Msp:VerificaPag') AND upper(c.VALUE) = 'S') FROM CMP");
    while (sqlite3_step(s) == SQLITE_ROW) {
      // The strings are copied because the column text is gone at the next step.
      sets.push_back({std::string(text(s, 0)), std::string(text(s, 1)), std::string(text(s, 2)),
                      std::string(text(s, 3)), sqlite3_column_double(s, 4),
                      sqlite3_column_double(s, 5), sqlite3_column_int(s, 6) > 0});
    }
    sqlite3_finalize(s);
  }

  // COALESCE sorts loans with a NULL employee together with those whose employee is empty.
  sqlite3_stmt* loans = prepare(db,
      "SELECT N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, F_ULT_DSCTO, VALOR_PRESTAMO, "
      "TASA_INTERES, CUOTA, TASA_CARGO, AMORTIZACION FROM MSP "
      "ORDER BY COALESCE(EMPLEADO, '') COLLATE BINARY, N_PRESTAMO COLLATE BINARY");
  sqlite3_stmt* balance =
      prepare(db, "SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = ?1 AND CONCEPTO = ?2");
  sqlite3_stmt* ledger =
      prepare(db, "SELECT * FROM LIB WHERE EMPLEADO = ?1 AND N_PRESTAMO = ?2 ORDER BY FECHA");

  Out out;
  // The header goes through add, not row, so it is not counted in out.rows.
  out.add("EMPLEADO,N_PRESTAMO,CONCEPTO,IMPORTE\n");
  long count = 0;
  while (sqlite3_step(loans) == SQLITE_ROW) {
    ++count;
    // These views belong to the current row of loans and stay usable through the loop body because
    // loans is not stepped again until the next pass.
    const std::string_view loan = text(loans, 0), employee = text(loans, 1), code = text(loans, 2);
    const ParameterSet* set = nullptr;
    for (const auto& s : sets) {
      if (s.code == code) set = &s;
    }
    if (!set) continue;
    const double amortization = sqlite3_column_double(loans, 9);
    // A loan whose amortization equals the period's days is taken as due without looking at its
    // dates, as is any loan without payment control.
    if (amortization != period_days && set->control) {
      int64_t last_deduction = day(loans, 4);
      const int64_t next_due = last_deduction + static_cast<int64_t>(amortization);
      // A loan with no deduction yet is measured from the date it was lent. next_due was set
      // before this and is then just the amortization, so the second test below decides.
      if (last_deduction <= 0) last_deduction = day(loans, 3);
      // With a last deduction on 15 February and 30 days of amortization, next_due is 17 March; a
      // period ending on 28 February skips the loan.
      if (last < next_due || static_cast<double>(last - last_deduction) < amortization) continue;
    }

    sqlite3_bind_text(balance, 1, loan.data(), static_cast<int>(loan.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(balance, 2, set->capital.data(), static_cast<int>(set->capital.size()),
                      SQLITE_STATIC);
    // A loan without a balance row counts as owing 0, which leaves no capital or charge to write.
    const double saldo = sqlite3_step(balance) == SQLITE_ROW ? sqlite3_column_double(balance, 0) : 0;
    // A statement that has been stepped must be reset before it can be bound again for the next
    // loan.
    sqlite3_reset(balance);

    double installment = sqlite3_column_double(loans, 7);
    if (!set->interest.empty()) {
      // Yearly percentage over a 360-day year, rounded to a whole unit: a balance of 10000 at 24
      // percent for 13 days, with no adjustment, gives 86.67, so 87.
      const double interest = std::round((saldo - set->adjustment) * sqlite3_column_double(loans, 6) /
                                         100 / 360 * days);
      if (interest > 0) {
        out.row(employee, loan, set->interest, interest);
        // The installment includes the interest, so only the rest goes to capital: 500 less 87
        // leaves 413.
        installment -= interest;
      }
    }

    sqlite3_bind_text(ledger, 1, employee.data(), static_cast<int>(employee.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(ledger, 2, loan.data(), static_cast<int>(loan.size()), SQLITE_TRANSIENT);
    double pending = 0;
    while (sqlite3_step(ledger) == SQLITE_ROW) {
      // Columns are read by position from SELECT *, so this depends on the column order of LIB: 3
      // is the value, 4 the part excluded from it and 5 the reference. Rows that are not positive
      // or have no reference are left out of the pending total.
      const double valor = sqlite3_column_double(ledger, 3);
      if (valor > 0 && sqlite3_column_bytes(ledger, 5) > 0) {
        pending += valor - sqlite3_column_double(ledger, 4);
      }
    }
    sqlite3_reset(ledger);
    // The balance caps the installment first, then the pending total takes its share. With a
    // balance of 1000, an installment of 300 and 800 pending, 800 exceeds 700 and the installment
    // drops to 200. When pending reaches the whole balance the result is zero or less and no row
    // is written.
    if (saldo < installment) installment = saldo;
    if (pending > saldo - installment) installment = saldo - pending;
    if (installment > 0) out.row(employee, loan, set->capital, installment);

    const double amount = sqlite3_column_double(loans, 5), rate = sqlite3_column_double(loans, 8);
    // The charge is worked out on the amount lent, not on the balance, is not rounded and does not
    // reduce the installment. The divisor test avoids a division by zero.
    if (!set->charge.empty() && rate > 0 && amount > set->threshold && saldo > 0 && divisor != 0) {
      out.row(employee, loan, set->charge, rate / 100 * amount * days * factor / (divisor * 1000));
    }
  }
  out.flush();
  std::fprintf(stderr, "bench_baseline: %ld loans, %ld rows\n", count, out.rows);
  // Statements are finalized before the close, because sqlite3_close refuses to close a connection
  // that still has any.
  sqlite3_finalize(loans);
  sqlite3_finalize(balance);
  sqlite3_finalize(ledger);
  sqlite3_close(db);
  return 0;
}
