// A loan's statement over a range of periods: what each payslip took, what
// the book logged, and what is left.
//
// The periods are those of table CPR in which the loan has saved rows
// (TAB_N) or logged changes (runner/book/book_changes.h), in calendar
// order: a closed one is paid, with its interest, capital and charge items
// and the capital balance its close left; a saved period not closed is
// pending (its items shown, counted in no total, no balance moved). The
// balances are the texts the close log keeps (the balance before the first
// change in or after the range opens it, the balance after the last change
// up to its end closes it; a loan whose book no close in or after the
// range moved has the balance of BALANCES throughout), so that they are
// the book's own figures. Items are payroll items at the setting
// "TERVOK:Decimales" (runner/store/money.h), and the totals sums of
// their units.
//
// A range is every period, --from/--to (the periods that end from the
// first day of one to the last day of the other) or a year (the periods
// that end in it).
//
// Thread-safety: one call at a time on a connection.
#ifndef TERVOK_RUNNER_BOOK_LOAN_STATEMENT_H_
#define TERVOK_RUNNER_BOOK_LOAN_STATEMENT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/book/book_changes.h"
#include "runner/db/database.h"
#include "runner/output/output.h"

namespace tervok::runner {

struct StatementRequest {
  std::optional<std::string> loan;      // one loan (MSP.N_PRESTAMO)
  std::optional<std::string> employee;  // or every loan of an employee (MSP.EMPLEADO)
  std::optional<std::string> from, to;  // CPR.CODIGO; both or neither
  std::optional<int> year;              // or the periods that end in this year
};

// The three kinds of item a loan's run posts, in the statement's order.
enum class ItemKind { kInterest, kCapital, kCharge };
inline constexpr std::size_t kItemKinds = 3;

// One period of a loan's statement.
struct StatementPeriod {
  std::string period;
  int32_t f_ini = 0, f_fin = 0;  // day numbers
  bool paid = false;             // closed; otherwise saved and pending
  std::vector<std::pair<ItemKind, PostedRow>> rows;  // the saved items, in posting order
  std::array<ConceptTotal, kItemKinds> items;        // their sums by ItemKind
  std::optional<PostedRow> balance_after;      // paid periods: the balance the close left
};

struct LoanStatement {
  std::string n_prestamo, empleado, nombre;  // nombre: EMPLEADOS.NOMBRE, or empty
  std::optional<PostedRow> opening, closing;  // none: the loan has no capital balance
  std::vector<StatementPeriod> periods;
  std::vector<BookChange> changes;  // those of the range's periods
  std::array<ConceptTotal, kItemKinds> paid;  // totals of the paid periods, by ItemKind
};

struct Statement {
  Money money;
  std::string range;  // the range in words ("2027", "2027-01-1 to 2027-06-2", "every period")
  std::vector<LoanStatement> loans;
};

// Works out the statement. Refused with DataError (naming table, row and
// field): a loan or employee not in MSP, a period of --from or --to not in
// CPR, --from after --to, a saved row that cannot be read. Throws
// DatabaseError when the database cannot be read.
Statement loan_statement(Database& db, const StatementRequest& request);

// The name of `kind` as the outputs head its column: INTEREST, CAPITAL, CHARGE.
const char* item_kind_name(ItemKind kind);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_STATEMENT_H_
